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
  uint32_t checksum;         // FNV-1a over the stored structure and weights
  // The weights' bytes from this offset on are float32 values stored as halves, as the
  // processor computes in half precision; 0: the weights are stored as they are.
  uint32_t half_from;
  uint32_t reserved;
};
static_assert(offsetof(HtpContextBlobHeader, half_from) == 32 &&
              sizeof(HtpContextBlobHeader) == 40);

inline constexpr char kHtpContextTag[8] = {'O', 'R', 'V', 'H', 'T', 'P', 'C', 'X'};
inline constexpr uint32_t kHtpContextVersion = 1;

// A view of a checked blob's two parts.
struct HtpContextParts {
  std::span<const uint8_t> structure;
  std::span<const uint8_t> weights;  // as stored
  uint32_t channels = 0;
  uint32_t half_from = 0;
};

// The weights blob that the engine reads: the stored bytes with the halves widened.
std::vector<uint8_t> WidenWeights(const HtpContextParts& parts);

// Wraps a network into a blob of exactly `padded_bytes`, storing the weights from `half_from`
// on (0: none) as halves; empty when it does not fit.
std::vector<uint8_t> WrapHtpContext(std::span<const uint8_t> structure,
                                    std::span<const uint8_t> weights, uint32_t channels,
                                    size_t padded_bytes, uint32_t half_from = 0);

// Checks tag, version, sizes and checksum; false for anything else.
bool ReadHtpContext(std::span<const uint8_t> blob, HtpContextParts* parts);

}  // namespace dl::devices
