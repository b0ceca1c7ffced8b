// The tensor processor's context blob, as this stand-in stores it: a checked container of one
// CPU network (an engine structure blob and its weights blob), padded with zeros to the size
// the caller declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dl::devices {

struct HtpContextBlobHeader {
  char tag[8];               // kHtpContextTag
  uint32_t version;          // kHtpContextVersion
  uint32_t header_bytes;     // sizeof(HtpContextBlobHeader)
  uint32_t structure_bytes;  // follows the header
  uint32_t weights_bytes;    // follows the structure, at an 8-byte boundary
  uint32_t channels;         // of the graph's input and output tiles
  uint32_t checksum;         // FNV-1a over the structure and the weights
};
static_assert(offsetof(HtpContextBlobHeader, checksum) == 28 && sizeof(HtpContextBlobHeader) == 32);

inline constexpr char kHtpContextTag[8] = {'O', 'R', 'V', 'H', 'T', 'P', 'C', 'X'};
inline constexpr uint32_t kHtpContextVersion = 1;

// A view of a checked blob's two parts.
struct HtpContextParts {
  std::span<const uint8_t> structure;
  std::span<const uint8_t> weights;
  uint32_t channels = 0;
};

// Wraps a network into a blob of exactly `padded_bytes`; empty when it does not fit.
std::vector<uint8_t> WrapHtpContext(std::span<const uint8_t> structure,
                                    std::span<const uint8_t> weights, uint32_t channels,
                                    size_t padded_bytes);

// Checks tag, version, sizes and checksum; false for anything else.
bool ReadHtpContext(std::span<const uint8_t> blob, HtpContextParts* parts);

}  // namespace dl::devices
