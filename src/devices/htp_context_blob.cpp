#include "devices/htp_context_blob.h"

#include <cstring>

namespace dl::devices {
namespace {

size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

uint32_t Fnv1a(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (auto part : {a, b}) {
    for (uint8_t byte : part) h = (h ^ byte) * 16777619u;
  }
  return h;
}

}  // namespace

std::vector<uint8_t> WrapHtpContext(std::span<const uint8_t> structure,
                                    std::span<const uint8_t> weights, uint32_t channels,
                                    size_t padded_bytes) {
  const size_t weights_at = RoundUp8(sizeof(HtpContextBlobHeader) + structure.size());
  if (weights_at + weights.size() > padded_bytes) return {};
  HtpContextBlobHeader header{};
  std::memcpy(header.tag, kHtpContextTag, sizeof(header.tag));
  header.version = kHtpContextVersion;
  header.header_bytes = sizeof(header);
  header.structure_bytes = static_cast<uint32_t>(structure.size());
  header.weights_bytes = static_cast<uint32_t>(weights.size());
  header.channels = channels;
  header.checksum = Fnv1a(structure, weights);
  std::vector<uint8_t> blob(padded_bytes, 0);
  std::memcpy(blob.data(), &header, sizeof(header));
  std::memcpy(blob.data() + sizeof(header), structure.data(), structure.size());
  std::memcpy(blob.data() + weights_at, weights.data(), weights.size());
  return blob;
}

bool ReadHtpContext(std::span<const uint8_t> blob, HtpContextParts* parts) {
  HtpContextBlobHeader header;
  if (blob.size() < sizeof(header)) return false;
  std::memcpy(&header, blob.data(), sizeof(header));
  if (std::memcmp(header.tag, kHtpContextTag, sizeof(header.tag)) != 0 ||
      header.version != kHtpContextVersion || header.header_bytes != sizeof(header) ||
      header.channels == 0) {
    return false;
  }
  const size_t weights_at = RoundUp8(size_t{sizeof(header)} + header.structure_bytes);
  if (weights_at + header.weights_bytes > blob.size()) return false;
  parts->structure = blob.subspan(sizeof(header), header.structure_bytes);
  parts->weights = blob.subspan(weights_at, header.weights_bytes);
  parts->channels = header.channels;
  return Fnv1a(parts->structure, parts->weights) == header.checksum;
}

}  // namespace dl::devices
