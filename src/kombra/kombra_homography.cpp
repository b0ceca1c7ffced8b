// Homography stage.
// TODO(kombra): estimate the homographies from tracked corners; until then every frame is
// marked as having none, so the weight stage relies on the block matches alone.
#include "kombra/kombra_context.h"

namespace kombra {

void kombra_homography(kombra_context* ctx) {
  ctx->homographies.assign(ctx->count, {1, 0, 0, 0, 1, 0, 0, 0, kNoHomography});
  ctx->homographies[0][8] = 1;
}

}  // namespace kombra
