// Chains of full-resolution layers of a U-shaped network, as the tensor processor runs them: in
// stripes of output rows, each stripe on one lane in chunks of a few rows that pass through the
// whole chain while they are in the lane's cache. Layer by layer, each layer of a chain writes a
// tensor of the whole tile and the next reads it back from memory.
//
// The head: a 3x3 stride-1 convolution and the 3x3 stride-2 convolution that reads it next, both
// as Winograd tiles; the first one's output is still written whole (a later layer reads it), but
// the second reads it from the lane's cache.
//
// The tail: the last upsampling (a 2x2 stride-2 transposed convolution), its sum with the skip
// tensor and the rectifier behind that, two 3x3 stride-1 convolutions as Winograd tiles, the sum
// with the network's input and the output layer's copy into the caller's buffer.
//
// Every value is computed by the same kernels from the same inputs as layer by layer, and each
// convolution's rows are cut at multiples of the Winograd tile as over the whole layer, so the
// result is the same bit for bit. A stripe recomputes the few rows of a chain's first
// convolution that its neighbours' outputs also read.
#pragma once

#include <cstdint>

#include "devices/htp_lanes.h"
#include "devices/htp_winograd.h"
#include "orvnn/core/nn_status.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/conv/cached_conv.h"
#include "orvnn/cpu/conv/deconv_op.h"

namespace dl::devices {

struct StripeConv {
  orvnn::CachedFloatCall call;
  const WinogradWeights* weights = nullptr;
};

struct HeadChain {
  StripeConv first, down;  // down reads first's output
};

// Whether layers[at] and layers[at + 1] are such a head, both convolutions ones that `winograd`
// takes, with the second's output clear of the first's input and output; fills `chain`.
bool PlanHeadChain(orvnn::OrvNN_Handle net, const uint32_t* layers, uint32_t count, uint32_t at,
                   WinogradLayers& winograd, HeadChain* chain);

// The head's stripes over the pool's lanes, the calling thread's scratch in `own`.
orvnn::Status RunHeadChain(const HeadChain& chain, LanePool& pool, LaneScratch& own);

// The planned tail; every tensor it reads or writes is float, one batch item, its planes
// height x width apart and its rows width apart.
struct TailChain {
  orvnn::DeConvFloatCall up;    // with the stand-in's kernel by rows, no activation
  const float* skip = nullptr;  // summed with up's output channel for channel
  // The rectifier behind the sum: one slope, or one a channel.
  orvnn::ReluVariant variant = orvnn::ReluVariant::kRectify;
  const float* slopes = nullptr;
  int32_t slope_count = 1;
  StripeConv mid, last;             // mid reads the rectified sum, last reads mid's output
  const float* residual = nullptr;  // summed with last's output
  float* result = nullptr;          // the caller's output buffer; may be `residual` itself
  int32_t height = 0, width = 0;
  int32_t layers = 0;  // of the network's layer list the chain takes
};

// Whether layers[at] .. layers[count - 1] are such a chain, to the network's end, the rectifier
// a separate layer, every convolution one that `winograd` takes, and the caller's output buffer
// clear of what the chain reads (but the residual, which it may be, element for element); fills
// `chain`.
bool PlanTailChain(orvnn::OrvNN_Handle net, const uint32_t* layers, uint32_t count, uint32_t at,
                   WinogradLayers& winograd, TailChain* chain);

// The chain's stripes over the pool's lanes, the calling thread's scratch in `own`.
orvnn::Status RunTailChain(const TailChain& chain, LanePool& pool, LaneScratch& own);

}  // namespace dl::devices
