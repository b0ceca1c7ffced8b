// The built-in models' assets, embedded at build time (model_blobs.S).
#include "quenlo/model_assets.h"

#include "quenlo/quenlo_handle.h"

extern "C" const uint8_t quenlo_htp_context_11[];
extern "C" const uint8_t quenlo_htp_context_12[];
extern "C" const uint8_t quenlo_htp_context_40[];

namespace dl::quenlo {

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

}  // namespace dl::quenlo
