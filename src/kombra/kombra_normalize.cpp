// Summary and normalize: the four accumulator groups are added, the overlap window is
// compensated where fewer than four blocks cover a sample, and the mean becomes the mosaic
// of frame 0.
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

#include "kombra/kombra_context.h"
#include "kombra/kombra_loop.h"

namespace kombra {
namespace {

// Undoes the window where blocks do not overlap fully. For blocks 8 samples apart the weights n
// and n + 8 add to 1, so an edge band lacks the partner along one axis only, and row 16 holds the
// reciprocal of what is left. A corner lies in one block and is divided by that block's own
// weight. The outermost column is multiplied by about 104, as its weight is about 0.0096.
void compensate_edges(cv::Mat& a, const cv::Mat& window) {
  const float* e = window.ptr<float>(16);
  const int rows = a.rows, cols = a.cols;
  if (rows >= 17)
    for (int y = 8; y < rows - 8; ++y) {
      float* p = a.ptr<float>(y);
      for (int j = 0; j < 8; ++j) {
        p[j] *= e[j];
        p[cols - 8 + j] *= e[8 + j];
      }
    }
  if (cols >= 17)
    for (int j = 0; j < 8; ++j) {
      float* top = a.ptr<float>(j);
      float* bottom = a.ptr<float>(rows - 8 + j);
      for (int x = 8; x < cols - 8; ++x) {
        top[x] *= e[j];
        bottom[x] *= e[8 + j];
      }
    }
  for (int j = 0; j < 8; ++j) {
    const float* w0 = window.ptr<float>(j);
    const float* w8 = window.ptr<float>(8 + j);
    float* top = a.ptr<float>(j);
    float* bottom = a.ptr<float>(rows - 8 + j);
    for (int x = 0; x < 8; ++x) {
      top[x] /= w0[x];
      top[cols - 8 + x] /= w0[8 + x];
      bottom[x] /= w8[x];
      bottom[cols - 8 + x] /= w8[8 + x];
    }
  }
}

}  // namespace

void kombra_summary(kombra_context* ctx) {
  parallel_loop(0, 4, -1, [&](std::atomic<int>& counter, int end) {
    // One claim covers channel k in all four groups, so no two workers write the same plane. The
    // sum lands in group 0, the one kombra_normalize reads.
    claim_each(counter, end, [&](int k) {
      cv::Mat& a = ctx->accum[0][k];
      for (int g = 1; g < 4; ++g) a += ctx->accum[g][k];
      compensate_edges(a, ctx->window);
      return true;
    });
  });
}

void kombra_normalize(kombra_context* ctx) {
  const float s = 1.0f / static_cast<float>(ctx->count);
  const int hc = ctx->hcols();
  const auto sat16 = [](float v) {
    // Clamping comes before the cast, which is undefined for values out of range. By default
    // nearbyint takes ties to even, so 2.5 becomes 2.
    return static_cast<int16_t>(std::clamp(std::nearbyint(v), -32768.0f, 32767.0f));
  };
  parallel_loop(0, ctx->hrows(), -1, [&](std::atomic<int>& counter, int end) {
    claim_chunks(counter, end, 100, [&](int a, int b) {
      for (int y = a; y < b; ++y) {
        const float* a0 = ctx->accum[0][0].ptr<float>(y);
        const float* a1 = ctx->accum[0][1].ptr<float>(y);
        const float* a2 = ctx->accum[0][2].ptr<float>(y);
        const float* a3 = ctx->accum[0][3].ptr<float>(y);
        // The result goes to input[0] even when another frame was the reference, because
        // kombra_select_reference swaps planes and luma but not input.
        int16_t* even = ctx->input[0].ptr<int16_t>(2 * y);
        int16_t* odd = ctx->input[0].ptr<int16_t>(2 * y + 1);
        for (int x = 0; x < hc; ++x) {
          even[2 * x] = sat16(s * a0[x]);
          even[2 * x + 1] = sat16(s * a1[x]);
          odd[2 * x] = sat16(s * a2[x]);
          odd[2 * x + 1] = sat16(s * a3[x]);
        }
      }
    });
  });
}

}  // namespace kombra
