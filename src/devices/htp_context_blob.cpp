/*
 * Packs a network's structure and weights into one zero-padded blob with a checksum, and reads it
 * back. Wrapping narrows the float part of the weights first, so the header's sizes and checksum
 * describe the stored bytes. Reading copies nothing: the parts are views into the caller's blob,
 * which must outlive them until the weights are widened into a vector of their own.
 */
#include "devices/htp_context_blob.h"
#include "platform/half_float.h"

#include <cstring>

namespace dl::devices {
namespace {

size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// Hashes both spans as one run of bytes, so where the first ends does not affect the result.
uint32_t Fnv1a(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (auto part : {a, b}) {
    for (uint8_t byte : part) h = (h ^ byte) * 16777619u;
  }
  return h;
}

std::vector<uint8_t> Narrow(std::span<const uint8_t> weights, uint32_t half_from) {
  if (half_from == 0) return {weights.begin(), weights.end()};
  std::vector<uint8_t> out(weights.begin(), weights.begin() + half_from);
  const size_t n = (weights.size() - half_from) / sizeof(float);
  out.resize(half_from + n * sizeof(dl::Half));
  for (size_t i = 0; i < n; ++i) {
    float f;
    // Copied as bytes because half_from need not be a multiple of four.
    std::memcpy(&f, weights.data() + half_from + i * sizeof(float), sizeof(f));
    const auto h = static_cast<dl::Half>(f);
    std::memcpy(out.data() + half_from + i * sizeof(h), &h, sizeof(h));
  }
  return out;
}

}  // namespace

std::vector<uint8_t> WidenWeights(const HtpContextParts& parts) {
  const auto& w = parts.weights;
  if (parts.half_from == 0) return {w.begin(), w.end()};
  std::vector<uint8_t> out(w.begin(), w.begin() + parts.half_from);
  // With half_from 16 and 24 stored bytes, n is 4 and the result has 16 + 16 = 32 bytes.
  const size_t n = (w.size() - parts.half_from) / sizeof(dl::Half);
  out.resize(parts.half_from + n * sizeof(float));
  for (size_t i = 0; i < n; ++i) {
    dl::Half h;
    std::memcpy(&h, w.data() + parts.half_from + i * sizeof(h), sizeof(h));
    const auto f = static_cast<float>(h);
    std::memcpy(out.data() + parts.half_from + i * sizeof(f), &f, sizeof(f));
  }
  return out;
}

std::vector<uint8_t> WrapHtpContext(std::span<const uint8_t> structure,
                                    std::span<const uint8_t> weights_in, uint32_t channels,
                                    size_t padded_bytes, uint32_t half_from) {
  // The first test keeps the unsigned subtraction from wrapping. The second applies even when
  // half_from is 0.
  if (half_from > weights_in.size() || (weights_in.size() - half_from) % sizeof(float) != 0) {
    return {};
  }
  const std::vector<uint8_t> stored = Narrow(weights_in, half_from);
  const std::span<const uint8_t> weights = stored;
  // A structure of 13 bytes ends at 40 + 13 = 53, so the weights start at 56.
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
  header.half_from = half_from;
  std::vector<uint8_t> blob(padded_bytes, 0);
  std::memcpy(blob.data(), &header, sizeof(header));
  std::memcpy(blob.data() + sizeof(header), structure.data(), structure.size());
  std::memcpy(blob.data() + weights_at, weights.data(), weights.size());
  return blob;
}

// The parts are filled in before the checksum is compared, so they count only when the result is
// true.
bool ReadHtpContext(std::span<const uint8_t> blob, HtpContextParts* parts) {
  HtpContextBlobHeader header;
  if (blob.size() < sizeof(header)) return false;
  std::memcpy(&header, blob.data(), sizeof(header));
  if (std::memcmp(header.tag, kHtpContextTag, sizeof(header.tag)) != 0 ||
      header.version != kHtpContextVersion || header.header_bytes != sizeof(header) ||
      header.channels == 0 || header.half_from > header.weights_bytes ||
      (header.half_from != 0 && (header.weights_bytes - header.half_from) % 2 != 0)) {
    return false;
  }
  // Widened to size_t before adding, so that a large 32-bit size does not wrap where size_t has 64
  // bits.
  const size_t weights_at = RoundUp8(size_t{sizeof(header)} + header.structure_bytes);
  if (weights_at + header.weights_bytes > blob.size()) return false;
  parts->structure = blob.subspan(sizeof(header), header.structure_bytes);
  parts->weights = blob.subspan(weights_at, header.weights_bytes);
  parts->channels = header.channels;
  parts->half_from = header.half_from;
  return Fnv1a(parts->structure, parts->weights) == header.checksum;
}

}  // namespace dl::devices
