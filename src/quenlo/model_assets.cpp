// The built-in models' assets.
// TODO(quenlo): embed the context blobs written from models/quenlo/ once the model writer
// lowers the denoiser's deconvolutions, sums and leaky rectifiers; until then no model has a
// context, so the tensor processor refuses to create one and the frame passes unchanged.
#include "quenlo/model_assets.h"

namespace dl::quenlo {

std::span<const uint8_t> HtpContextBlob(int32_t) { return {}; }

}  // namespace dl::quenlo
