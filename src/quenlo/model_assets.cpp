// The built-in models' assets, embedded at build time (model_blobs.S).
#include "quenlo/model_assets.h"

#include "quenlo/quenlo_handle.h"

// Maps a model number to spans over byte arrays linked into the library; nothing is copied, so the
// spans stay valid while the library is loaded and must not be freed. The macro declares a start
// and an end symbol for each blob.
#define QUENLO_BLOB(name) extern "C" const uint8_t name[], name##_end[];
QUENLO_BLOB(quenlo_htp_context_11)
QUENLO_BLOB(quenlo_htp_context_12)
QUENLO_BLOB(quenlo_htp_context_40)
QUENLO_BLOB(quenlo_gpu_structure_11)
QUENLO_BLOB(quenlo_gpu_weights_11)
QUENLO_BLOB(quenlo_gpu_structure_12)
QUENLO_BLOB(quenlo_gpu_weights_12)
QUENLO_BLOB(quenlo_gpu_structure_40)
QUENLO_BLOB(quenlo_gpu_weights_40)
#undef QUENLO_BLOB

namespace dl::quenlo {
namespace {

// The arrays have no known bound here, so the length comes from the distance between the two
// symbols, which must belong to the same blob.
std::span<const uint8_t> Between(const uint8_t* begin, const uint8_t* end) {
  return {begin, static_cast<size_t>(end - begin)};
}

}  // namespace

std::span<const uint8_t> HtpContextBlob(int32_t model) {
  switch (model) {
    case 11:
      return {quenlo_htp_context_11, kContextBlobBytes};
    case 12:
      return {quenlo_htp_context_12, kContextBlobBytes};
    case 40:
      return {quenlo_htp_context_40, kContextBlobBytes};
    default:
      return {};
  }
}

EngineModel EngineModelOf(int32_t model) {
  switch (model) {
    case 11:
      return {Between(quenlo_gpu_structure_11, quenlo_gpu_structure_11_end),
              Between(quenlo_gpu_weights_11, quenlo_gpu_weights_11_end)};
    case 12:
      return {Between(quenlo_gpu_structure_12, quenlo_gpu_structure_12_end),
              Between(quenlo_gpu_weights_12, quenlo_gpu_weights_12_end)};
    case 40:
      return {Between(quenlo_gpu_structure_40, quenlo_gpu_structure_40_end),
              Between(quenlo_gpu_weights_40, quenlo_gpu_weights_40_end)};
    default:
      // BuildNetwork turns these empty spans into kUnsupported.
      return {};
  }
}

}  // namespace dl::quenlo
