#include "tools/model_writer/gpu_lowering.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/kernel_table.h"
#include "orvnn/gpu/ops/activation_ops.h"
#include "orvnn/gpu/ops/colour_ops.h"
#include "orvnn/gpu/ops/concat_op.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/deconv_op.h"
#include "orvnn/gpu/ops/eltwise_op.h"
#include "orvnn/gpu/ops/io_ops.h"
#include "orvnn/gpu/ops/layout_ops.h"
#include "orvnn/gpu/ops/norm_ops.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/other_ops.h"
#include "orvnn/gpu/ops/reduce_ops.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"
#include "orvnn/gpu/ops/slice_pad_ops.h"
#include "platform/half_float.h"
#include "tools/model_writer/gpu_records.h"

namespace orvnn::writer {
namespace {

using gpu::GpuMemBlock;
using gpu::GpuMemEnv;
using gpu::GpuMemSlot;
using gpu::HasBuiltInKernel;
using gpu::InputOf;
using gpu::kActivationLeaky;
using gpu::kActivationNone;
using gpu::kActivationRectify;
using gpu::kEltwiseMaxInputs;
using gpu::kGpuMemEnvRawId;
using gpu::kOclConcatRawId;
using gpu::kOclConvRawId;
using gpu::kOclDeConvRawId;
using gpu::kOclEltwiseRawId;
using gpu::kOclInputRawId;
using gpu::kOclOutputRawId;
using gpu::OclConcatOpEnv;
using gpu::OclConvOpEnv;
using gpu::OclDeConvOpEnv;
using gpu::OclEltwiseOpEnv;
using gpu::OclInputOpEnv;
using gpu::OclResizeBilinearOpEnv;
using gpu::OclResizeOpEnv;
using gpu::OclSingleKernelOpEnv;
using gpu::OclSoftmaxOpEnv;
using gpu::OutputOf;
using gpu::StoreTensor;

// The instance normalisation's word for a scale (first constant) and an offset (second).
constexpr uint32_t kInstanceNormAffine = 4;
// Constants start on multiples of this many payload bytes (the device views them there).
constexpr uint32_t kConstantAlign = 128;
// Layout code of a constant: rows of W x H taps, one per channel, one plane per batch entry.
constexpr uint32_t kConstantLayout = 1;
// The extents a view of a constant covers: channels are rounded up to 4 planes.
uint32_t ConstantBytes(const NetTensor& t) {
  const uint32_t d = std::max(t.dims[kDimD], 1u);
  return t.dims[kDimW] * t.dims[kDimH] * d * t.dims[kDimC] * AlignUp(t.dims[kDimB], kGpuPad) *
         ElementSize(t.data_type);
}

std::vector<uint8_t> DeviceValues(const Constant& c, uint32_t data_type) {
  if (!c.raw.empty()) return c.raw;
  std::vector<uint8_t> bytes(c.values.size() * ElementSize(data_type));
  if (data_type == dtype::kFloat16) {
    for (size_t i = 0; i < c.values.size(); ++i) {
      const dl::Half h = static_cast<dl::Half>(c.values[i]);
      std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
  } else {
    std::memcpy(bytes.data(), c.values.data(), bytes.size());
  }
  return bytes;
}

// ---- operator records -------------------------------------------------------------------

}  // namespace

uint32_t BlockPlan::Take(Extents e, uint32_t data_type) {
  // A block grows to the largest rows, row count and planes of the tensors it serves, each on
  // its own: a large image and a deep but small tensor on one block would take the image's rows
  // times the deep one's planes. So the free block that must grow least is taken (of those, the
  // smallest), and a new block is made when even that growth exceeds the request itself.
  auto volume = [](const Extents& x) { return uint64_t{x.w} * x.h * x.c; };
  int64_t best = -1;
  uint64_t best_growth = 0, best_size = 0;
  for (uint32_t k = 0; k < blocks_.size(); ++k) {
    const Block& b = blocks_[k];
    if (!b.free || b.data_type != data_type) continue;
    const uint64_t size = volume(b.e);
    const uint64_t growth =
        volume({std::max(b.e.w, e.w), std::max(b.e.h, e.h), std::max(b.e.c, e.c)}) - size;
    if (best < 0 || growth < best_growth || (growth == best_growth && size < best_size)) {
      best = k, best_growth = growth, best_size = size;
    }
  }
  if (best < 0 || best_growth > volume(e)) {
    blocks_.push_back({e, data_type, false});
    return static_cast<uint32_t>(blocks_.size() - 1);
  }
  Block& b = blocks_[static_cast<size_t>(best)];
  b.free = false;
  b.e = {std::max(b.e.w, e.w), std::max(b.e.h, e.h), std::max(b.e.c, e.c)};
  return static_cast<uint32_t>(best);
}

bool GpuActivation(uint32_t act_type, bool slopes, uint32_t* kind, float* bound) {
  *kind = act_type == 0                   ? kActivationNone
          : act_type == fused_act::kPReLU ? kActivationLeaky
                                          : kActivationRectify;
  *bound = act_type == 2 ? 6.0f : kNoBound;
  return act_type <= 2 || (act_type == fused_act::kPReLU && slopes);
}

bool BiasedGpuActivation(NetArena* net, uint32_t layer, uint32_t bias_term, uint32_t act_type,
                         uint32_t before, uint32_t* kind, float* bound) {
  const uint32_t owned = OwnedCount(net, layer);
  return bias_term == 1 && owned >= before && GpuActivation(act_type, owned > before, kind, bound);
}

NetTensor ScratchTensor(const NetTensor& like, uint32_t channels) {
  NetTensor t{};
  t.data_type = like.data_type;
  t.dims[kDimB] = 1;
  t.dims[kDimD] = 1;
  t.dims[kDimC] = channels;
  return t;
}

namespace {

class GpuLowering {
 public:
  GpuLowering(NetArena* net, const BuiltNet& built, WeightsWriter& weights,
              const WriteOptions& options)
      : net_(net), built_(built), weights_(weights), options_(options) {}

  Status Run(PlanReport* report) {
    PadActivations();
    std::vector<uint32_t> last_use(built_.tensors.size(), 0);
    for (uint32_t step = 0; step < built_.steps.size(); ++step) {
      const NetLayer* l = LayerAt(net_, built_.steps[step]);
      for (uint32_t i = 0; i < l->inputs.count; ++i)
        last_use[IndexOf(LayerInputTensor(net_, built_.steps[step], i))] = step;
    }
    std::vector<int32_t> block_of(built_.tensors.size(), -1);
    std::vector<uint32_t> first_step(built_.tensors.size(), 0);
    for (uint32_t step = 0; step < built_.steps.size(); ++step) {
      const uint32_t layer = built_.steps[step];
      const NetLayer* l = LayerAt(net_, layer);
      for (uint32_t i = 0; i < l->outputs.count; ++i) {
        const uint32_t t = IndexOf(LayerOutputTensor(net_, layer, i));
        const NetTensor& tensor = *TensorAt(net_, built_.tensors[t]);
        block_of[t] = static_cast<int32_t>(plan_.Take(
            {tensor.factors[0], tensor.factors[1], tensor.factors[2]}, tensor.data_type));
        first_step[t] = step;
      }
      const Status s = Record(layer);
      if (s != kNnOk) return s;
      for (uint32_t i = 0; i < l->inputs.count; ++i) {
        const uint32_t t = IndexOf(LayerInputTensor(net_, layer, i));
        if (last_use[t] == step && block_of[t] >= 0) plan_.Give(static_cast<uint32_t>(block_of[t]));
      }
    }
    if (report != nullptr) {
      for (uint32_t t = 0; t < built_.tensors.size(); ++t) {
        if (block_of[t] < 0) continue;
        report->blocks.push_back({t + 1, static_cast<uint32_t>(block_of[t]),
                                  BlockBytes(block_of[t]), first_step[t],
                                  std::max(last_use[t], first_step[t])});
      }
      for (uint32_t k = 0; k < plan_.blocks().size(); ++k)
        report->planned_size += BlockBytes(static_cast<int32_t>(k));
    }
    return MakeMemEnv(block_of);
  }

 private:
  uint32_t IndexOf(uint32_t tensor) const {
    return static_cast<uint32_t>(std::find(built_.tensors.begin(), built_.tensors.end(), tensor) -
                                 built_.tensors.begin());
  }
  uint32_t BlockBytes(int32_t k) const {
    const BlockPlan::Block& b = plan_.blocks()[static_cast<uint32_t>(k)];
    return b.e.w * b.e.h * b.e.c * ElementSize(b.data_type);
  }

  // Rows and planes of every activation are padded to 4; the strides stay those of the
  // largest shape when the input shrinks.
  void PadActivations() {
    for (uint32_t offset : built_.tensors) {
      NetTensor* t = TensorAt(net_, offset);
      if (t->dims[kDimD] == 0) t->dims[kDimD] = 1;
      // Planes run over the depth inside each channel and over the channels of each batch item.
      const Extents e = PaddedExtents(t->dims[kDimW], t->dims[kDimH],
                                      t->dims[kDimC] * t->dims[kDimD] * t->dims[kDimB]);
      t->factors[0] = e.w;
      t->factors[1] = e.h;
      t->factors[2] = e.c;
    }
  }

  Status Record(uint32_t layer) {
    switch (LayerDescOf(net_, layer)->op_type) {
      case op_type::kInput:
        return NewRecord<OclInputOpEnv>(net_, layer, kOclInputRawId) != 0 ? kNnOk : kNnNoMemory;
      case op_type::kOutput:
        return NewRecord<OclInputOpEnv>(net_, layer, kOclOutputRawId) != 0 ? kNnOk : kNnNoMemory;
      case op_type::kConvolution:
        return Convolution(layer);
      case op_type::kDeConv:
        return Deconvolution(layer);
      case op_type::kEltwise:
        return Eltwise(layer);
      case op_type::kConcat:
        return Concat(layer);
      case op_type::kShuffleChannelConcat:
        return ShuffleConcat(layer);
      case op_type::kSoftmax:
        return Single<OclSingleKernelOpEnv>(layer, OclSoftmaxOpEnv::kRawId);
      case op_type::kResizeBilinear:
        return Single<OclResizeOpEnv>(layer, OclResizeBilinearOpEnv::kRawId);
      case op_type::kPooling:
        return LowerGpuPooling(net_, plan_, layer);
      case op_type::kPooling3d:
        return LowerGpuPooling3D(net_, layer);
      case op_type::kConv3d:
        return LowerGpuConv3D(net_, plan_, layer);
      default:
        return LayoutOrActivation(layer);
    }
  }

  // Layers of one kernel that move elements or apply a function to each; 101 for the rest.
  Status LayoutOrActivation(uint32_t layer) {
    // Operation numbers of the padding, strided-slice and constant-expansion layers.
    constexpr uint32_t kPadding3D = 26, kConstExpand = 58, kStridedSlice = 61, kPadding = 68;
    constexpr uint32_t kGather = 111;  // the axis at +32, the layout code at +36
    constexpr uint32_t kLayerGroupWord = 48;
    switch (LayerDescOf(net_, layer)->op_type) {
      case op_type::kReLU:
      case op_type::kPReLU:  // its slopes: one value a channel
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclReluOpEnv::kRawId);
      case op_type::kReLU6:
        return SingleWithWord(layer, gpu::OclReluOpEnv::kRawId, 0x40C00000u);  // capped at 6.0
      case op_type::kSigmoid:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclSigmoidOpEnv::kRawId);
      case op_type::kTanH:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclTanHOpEnv::kRawId);
      case op_type::kClamp:  // per-channel upper and lower bounds
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclClampOpEnv::kRawId);
      case op_type::kPermute:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclPermuteOpEnv::kRawId);
      case op_type::kReshape:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclReshapeOpEnv::kRawId);
      case op_type::kTile:
        return SingleWithWord(layer, gpu::OclTileOpEnv::kRawId, gpu::kTileAll);
      case op_type::kTranspose:
        return Transpose(layer);
      case op_type::kChannelShuffle: {
        // The processor reads the group count at +32, the GPU at +48: the record holds both.
        const uint32_t group = At<LayerChannelShuffle>(net_, layer)->group;
        std::memcpy(At<uint8_t>(net_, layer) + kLayerGroupWord, &group, sizeof group);
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclShuffleChannelOpEnv::kRawId);
      }
      case op_type::kSlice:
        if (LayerAt(net_, layer)->outputs.count > gpu::kSliceMaxOutputs) return kNnBadArgument;
        return Single<gpu::OclSliceOpEnv>(layer, gpu::kOclSliceRawId);
      case kStridedSlice:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclStridedSlice795OpEnv::kRawId);
      case kPadding:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclPaddingOpEnv::kRawId);
      case kPadding3D:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclPadding3DOpEnv::kRawId);
      case kConstExpand:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclConstExpandOpEnv::kRawId);
      case kGather:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclGatherOpEnv::kRawId);
      case op_type::kReduction:
        return Reduction(layer);
      case op_type::kArgMax:
        // Over the channels; the processor's other axis codes name other forms.
        if (At<LayerArgMax>(net_, layer)->axis_code != 1) return kNnNotSupported;
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclArgMaxOpEnv::kRawId);
      case op_type::kPriorBox: {
        // The GPU takes its maximum sizes' count from the vector, which cannot be empty; one
        // variance stands for all four, as the processor reads it.
        LayerPriorBox& p = *At<LayerPriorBox>(net_, layer);
        if (p.max_count == 0 || p.min_count == 0 || p.aspect_count == 0) return kNnNotSupported;
        if (p.variance_count == 1) std::fill(p.variances + 1, p.variances + 4, p.variances[0]);
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclPriorBoxOpEnv::kRawId);
      }
      case op_type::kInstanceNorm:
        return InstanceNorm(layer);
      case op_type::kMaxSelect:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclMaxSelectOpEnv::kRawId);
      case op_type::kNormalizeNN:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclNormalizeNNOpEnv::kRawId);
      case op_type::kMaxSelectNorm: {
        const uint32_t op =
            NewRecord<gpu::OclMaxSelectNormOpEnv>(net_, layer, gpu::kOclMaxSelectNormRawId);
        if (op == 0) return kNnNoMemory;
        const NetTensor& in = *InputOf(net_, layer, 0);
        gpu::OclMaxSelectNormOpEnv& r = *At<gpu::OclMaxSelectNormOpEnv>(net_, op);
        NetTensor scratch = ScratchTensor(in, in.dims[kDimC]);
        const Extents e =
            PaddedExtents(in.dims[kDimW], in.dims[kDimH], in.dims[kDimC] * in.dims[kDimB]);
        scratch.factors[0] = e.w, scratch.factors[1] = e.h, scratch.factors[2] = e.c;
        r.block = plan_.Scratch(e, in.data_type);
        StoreTensor(r.scratch, scratch);
        return kNnOk;
      }
      case op_type::kNV21ToRGB:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclNV21ToRGBOpEnv::kRawId);
      case op_type::kRGBToNV21:
        return Single<OclSingleKernelOpEnv>(layer, gpu::OclRGBToNV21OpEnv::kRawId);
      default:
        return LowerGpuLayer(net_, layer);
    }
  }

  // Instance normalisation: statistics in f32, one entry a channel of each batch item, and the
  // layer's fused activation.
  Status InstanceNorm(uint32_t layer) {
    const LayerInstanceNorm& l = *At<LayerInstanceNorm>(net_, layer);
    uint32_t kind;
    float bound;
    if (l.affine != kInstanceNormAffine) {
      if (const Status s = UnitScaleAndOffset(layer); s != kNnOk) return s;
    }
    if (OwnedCount(layer) < 2 || !GpuActivation(l.act_type, OwnedCount(layer) > 2, &kind, &bound))
      return kNnNotSupported;
    const uint32_t op =
        NewRecord<gpu::OclInstanceNormOpEnv>(net_, layer, gpu::kOclInstanceNormRawId);
    if (op == 0) return kNnNoMemory;
    gpu::OclInstanceNormOpEnv& r = *At<gpu::OclInstanceNormOpEnv>(net_, op);
    const NetTensor& in = *InputOf(net_, layer, 0);
    NetTensor s{};
    s.data_type = dtype::kFloat32;
    s.layout = 2;
    s.dims[kDimB] = s.dims[kDimW] = s.dims[kDimH] = 1;
    s.dims[kDimC] = in.dims[kDimC] * in.dims[kDimB];
    s.factors[0] = s.factors[1] = 1;
    s.factors[2] = AlignUp(s.dims[kDimC], kGpuPad);
    StoreTensor(r.s0, s);
    StoreTensor(r.s1, s);
    r.activation = kind;
    std::memcpy(&r.bound, &bound, sizeof bound);
    return kNnOk;
  }

  // The GPU normalisation always scales and offsets: a layer without them gets a scale of 1
  // and an offset of 0 for every channel, its slopes (the CPU's last constant) after them.
  Status UnitScaleAndOffset(uint32_t layer) {
    const NetTensor& in = *InputOf(net_, layer, 0);
    const uint32_t channels = in.dims[kDimC];
    const bool slopes = At<LayerInstanceNorm>(net_, layer)->act_type == fused_act::kPReLU;
    const uint32_t owned = OwnedCount(layer);
    if (slopes && owned == 0) return kNnNotSupported;
    const uint32_t slope_tensor = slopes ? LayerOwnedTensor(net_, layer, owned - 1) : 0;
    const uint32_t type = in.data_type;
    const uint32_t ones = PlaceGpuConstant(
        net_, weights_, {.shape = {.w = channels}, .values = std::vector<float>(channels, 1.0f)},
        type);
    const uint32_t zeros = PlaceGpuConstant(
        net_, weights_, {.shape = {.w = channels}, .values = std::vector<float>(channels, 0.0f)},
        type);
    if (ones == 0 || zeros == 0) return kNnNoMemory;
    IoPair pair{};
    IoPair_Init(net_, &pair, slopes ? 3 : 2);
    IoPairSet(net_, pair, 0, ones);
    IoPairSet(net_, pair, 1, zeros);
    if (slopes) IoPairSet(net_, pair, 2, slope_tensor);
    LayerAt(net_, layer)->owned = pair;
    return kNnOk;
  }

  // Permutations of the four axes, and the processor's swap of the channels and the depth of
  // a four-dimensional tensor: its planes, an a x b grid of blocks (extents at +64, +68) of
  // whole planes (the plane's extents at +72, +76), move from (i, j) to (j, i). The GPU takes
  // the grid from +76 and +72, which the writer sets for it.
  Status Transpose(uint32_t layer) {
    LayerTranspose& l = *At<LayerTranspose>(net_, layer);
    if (l.perm[4] == 0)
      return SingleWithWord(layer, gpu::OclTransposeOpEnv::kRawId, gpu::kTransposePermute);
    const NetTensor& in = *InputOf(net_, layer, 0);
    const uint32_t* e = l.block;
    const bool swap_cd =
        l.perm[0] == 0 && l.perm[1] == 2 && l.perm[2] == 1 && l.perm[3] == 3 && l.perm[4] == 4;
    if (!swap_cd || in.dims[kDimD] > 1 || e[0] * e[1] != in.dims[kDimC] ||
        e[2] * e[3] != in.dims[kDimH] * in.dims[kDimW]) {
      return kNnNotSupported;
    }
    const uint32_t grid[2] = {e[0], e[1]};
    l.block[2] = grid[0];
    l.block[3] = grid[1];
    return SingleWithWord(layer, gpu::OclTransposeOpEnv::kRawId, gpu::kTransposeLayerBlocks);
  }

  // Over the channels, or over each plane (rows and columns, and the depth with them).
  Status Reduction(uint32_t layer) {
    const uint32_t* r = At<LayerReduction>(net_, layer)->reduce;
    const bool channels = r[kDimB] == 0 && r[kDimC] != 0 && r[kDimH] == 0 && r[kDimW] == 0;
    const bool planes = r[kDimB] == 0 && r[kDimC] == 0 && r[kDimH] != 0 && r[kDimW] != 0;
    if (!channels && !planes) return kNnNotSupported;
    return SingleWithWord(layer, gpu::OclReduceOpEnv::kRawId,
                          channels ? gpu::kReduceChannels : gpu::kReducePlanes);
  }

  // A one-kernel record whose first word (at 76) is set.
  Status SingleWithWord(uint32_t layer, uint32_t raw_id, uint32_t word) {
    const uint32_t op = NewRecord<OclSingleKernelOpEnv>(net_, layer, raw_id);
    if (op == 0) return kNnNoMemory;
    At<OclSingleKernelOpEnv>(net_, op)->words[0] = word;
    return kNnOk;
  }

  template <class R>
  Status Single(uint32_t layer, uint32_t raw_id) {
    return SingleRecord<R>(net_, layer, raw_id);
  }

  Status Convolution(uint32_t layer) {
    if (LayerAt(net_, layer)->inputs.count == 2) return LowerGpuDynamicConv(net_, plan_, layer);
    const LayerConvolution l = *At<LayerConvolution>(net_, layer);
    const NetTensor& in = *InputOf(net_, layer, 0);
    const NetTensor& out = *OutputOf(net_, layer, 0);
    uint32_t kind;
    float bound;
    if (!GpuActivation(l.i32ActType, OwnedCount(layer) > 2, &kind, &bound) || l.i32BiasTerm == 0)
      return kNnNotSupported;
    if (UseGpuWinograd(net_, layer, options_))
      return LowerGpuWinograd(net_, plan_, layer, kind, bound);
    const uint32_t op = NewRecord<OclConvOpEnv>(net_, layer, kOclConvRawId);
    if (op == 0) return kNnNoMemory;
    OclConvOpEnv& r = *At<OclConvOpEnv>(net_, op);
    r.activation = kind;
    r.bound = bound;
    r.block = -1;
    const bool depthwise =
        l.i32Group >= 2 && l.i32Group == in.dims[kDimC] && l.i32Group == out.dims[kDimC];
    // Depthwise kernels read zeros outside the input at the pads their names carry; a layer
    // whose pads no held kernel carries runs as a grouped convolution on a padded copy.
    char name[96];
    std::snprintf(name, sizeof name, "depthwise_conv_k%ux%u_s%ux%u_d%ux%u_p%ux%ux%ux%u",
                  l.i32KernelH, l.i32KernelW, l.i32StrideH, l.i32StrideW, l.i32DilationH,
                  l.i32DilationW, l.i32PadLeft, l.i32PadRight, l.i32PadTop, l.i32PadBottom);
    if (depthwise && HasBuiltInKernel(name)) {
      r.depthwise = 1;
      return kNnOk;
    }
    if (l.i32PadTop + l.i32PadLeft + l.i32PadBottom + l.i32PadRight == 0) return kNnOk;
    r.padding_flag = 1;
    const Extents e = PaddedExtents(in.dims[kDimW] + l.i32PadLeft + l.i32PadRight,
                                    in.dims[kDimH] + l.i32PadTop + l.i32PadBottom, in.dims[kDimC]);
    r.block = plan_.Scratch(e, in.data_type);
    StoreTensor(r.padded, ScratchTensor(in, in.dims[kDimC]));
    return kNnOk;
  }

  // The deconvolution reads its input as it lies (its kernel keeps inside the input) and writes
  // the whole transposed result; pads become a crop of that result, made by the kernels that
  // carry one (a leading row and column, at most one more at the end), else through a raw block.
  Status Deconvolution(uint32_t layer) {
    const LayerDeConv l = *At<LayerDeConv>(net_, layer);
    const NetTensor& out = *OutputOf(net_, layer, 0);
    uint32_t kind;
    float bound;
    const bool extra = l.extra_rows_1 + l.extra_cols_1 + l.extra_rows_2 + l.extra_cols_2 != 0;
    if (!GpuActivation(l.act_type, OwnedCount(layer) > 2, &kind, &bound) || l.bias_term == 0 ||
        extra) {
      return kNnNotSupported;
    }
    const Paddings pad = l.pad;
    const uint32_t crops[4] = {pad.top, pad.left, pad.bottom, pad.right};
    const bool cropped = pad.top + pad.left + pad.bottom + pad.right != 0;
    const std::string carried = gpu::OclDeConvKernelName(l, 0, crops);
    const bool by_kernel =
        cropped && pad.bottom <= 1 && pad.right <= 1 && carried.find("_p1x1") != std::string::npos;
    const uint32_t crop_flag = cropped && !by_kernel ? 1 : 0;
    if (!HasBuiltInKernel(gpu::OclDeConvKernelName(l, crop_flag, crops))) return kNnNotSupported;
    const uint32_t op = NewRecord<OclDeConvOpEnv>(net_, layer, kOclDeConvRawId);
    if (op == 0) return kNnNoMemory;
    OclDeConvOpEnv& r = *At<OclDeConvOpEnv>(net_, op);
    r.activation = kind;
    r.bound = bound;
    r.block = -1;
    r.raw_block = -1;
    std::copy(std::begin(crops), std::end(crops), r.crops);
    if (crop_flag == 0) return kNnOk;
    r.crop_flag = 1;
    const Extents e = PaddedExtents(out.dims[kDimW] + pad.left + pad.right,
                                    out.dims[kDimH] + pad.top + pad.bottom, out.dims[kDimC]);
    r.raw_block = plan_.Scratch(e, out.data_type);
    StoreTensor(r.raw, ScratchTensor(out, out.dims[kDimC]));
    return kNnOk;
  }

  uint32_t OwnedCount(uint32_t layer) const { return writer::OwnedCount(net_, layer); }

  Status Eltwise(uint32_t layer) {
    const LayerEltwise& l = *At<LayerEltwise>(net_, layer);
    const uint32_t inputs = LayerAt(net_, layer)->inputs.count;
    if (inputs < 2 || inputs > kEltwiseMaxInputs) return kNnBadArgument;
    uint32_t kind;
    float bound;
    if (!GpuActivation(l.act_type, OwnedCount(layer) > 0, &kind, &bound)) return kNnNotSupported;
    const uint32_t op = NewRecord<OclEltwiseOpEnv>(net_, layer, kOclEltwiseRawId);
    if (op == 0) return kNnNoMemory;
    OclEltwiseOpEnv& r = *At<OclEltwiseOpEnv>(net_, op);
    r.activation = kind;
    r.bound = bound;
    const NetTensor& out = *OutputOf(net_, layer, 0);
    for (uint32_t k = 0; k + 1 < inputs; ++k) {
      const NetTensor& b = *InputOf(net_, layer, k + 1);
      const bool whole = b.dims[kDimW] == out.dims[kDimW] && b.dims[kDimH] == out.dims[kDimH];
      const bool per_channel = b.dims[kDimW] == 1 && b.dims[kDimH] == 1;
      r.operand_shape[k] = whole ? 0 : per_channel && b.dims[kDimC] != 1 ? 1 : 2;
    }
    std::fill(std::begin(r.blocks), std::end(r.blocks), -1);
    // Sums of more than two operands pass through intermediates, each live for the layer.
    std::vector<uint32_t> taken;
    for (uint32_t k = 0; k + 2 < inputs; ++k) {
      const uint32_t block =
          plan_.Take({out.factors[0], out.factors[1], out.factors[2]}, out.data_type);
      taken.push_back(block);
      r.blocks[k] = static_cast<int32_t>(block);
      StoreTensor(r.intermediates[k], ScratchTensor(out, out.dims[kDimC]));
    }
    for (uint32_t block : taken) plan_.Give(block);
    return kNnOk;
  }

  Status Concat(uint32_t layer) {
    const uint32_t op = NewRecord<OclConcatOpEnv>(net_, layer, kOclConcatRawId);
    if (op == 0) return kNnNoMemory;
    OclConcatOpEnv& r = *At<OclConcatOpEnv>(net_, op);
    r.activation = kActivationNone;
    r.bound = kNoBound;
    r.operands = LayerAt(net_, layer)->inputs.count;
    return kNnOk;
  }

  // Two inputs interleaved along the channels, as the processor's operator takes them; it
  // applies no fused activation, and the record asks for none.
  Status ShuffleConcat(uint32_t layer) {
    if (At<LayerConcat>(net_, layer)->axis != 1 || LayerAt(net_, layer)->inputs.count != 2)
      return kNnNotSupported;
    const uint32_t op = NewRecord<gpu::OclShuffleChannelConcatOpEnv>(
        net_, layer, gpu::kOclShuffleChannelConcatRawId);
    if (op == 0) return kNnNoMemory;
    gpu::OclShuffleChannelConcatOpEnv& r = *At<gpu::OclShuffleChannelConcatOpEnv>(net_, op);
    r.activation = kActivationNone;
    r.bound = kNoBound;
    return kNnOk;
  }

  // One slot per activation tensor (slot s is tensor s's), each on its planned block.
  Status MakeMemEnv(const std::vector<int32_t>& block_of) {
    const uint32_t env = NetArenaAlloc(net_, sizeof(GpuMemEnv));
    if (env == 0) return kNnNoMemory;
    GpuMemEnv e{};
    e.type_word = RawTypeWord(kGpuMemEnvRawId);
    const auto& blocks = plan_.blocks();
    ArenaList_Init(net_, &e.blocks, static_cast<uint32_t>(std::max<size_t>(blocks.size(), 1)));
    for (uint32_t k = 0; k < blocks.size(); ++k) {
      const uint32_t b = NetArenaAlloc(net_, sizeof(GpuMemBlock));
      if (b == 0) return kNnNoMemory;
      GpuMemBlock* block = At<GpuMemBlock>(net_, b);
      std::memset(block, 0, sizeof *block);
      block->memory.layout = layout::kNchw;
      block->memory.data_type = blocks[k].data_type;
      block->memory.factors[0] = blocks[k].e.w;
      block->memory.factors[1] = blocks[k].e.h;
      block->memory.factors[2] = blocks[k].e.c;
      ArenaList_Append(net_, &e.blocks, k, b);
    }
    ArenaList_Init(net_, &e.slots, static_cast<uint32_t>(std::max<size_t>(block_of.size(), 1)));
    for (uint32_t t = 0; t < block_of.size(); ++t) {
      const uint32_t s = NetArenaAlloc(net_, sizeof(GpuMemSlot));
      if (s == 0 || block_of[t] < 0) return s == 0 ? kNnNoMemory : kNnBadArgument;
      *At<GpuMemSlot>(net_, s) = {static_cast<uint32_t>(block_of[t]), 0};
      ArenaList_Append(net_, &e.slots, t, s);
      TensorAt(net_, built_.tensors[t])->slot = t + 1;
    }
    *At<GpuMemEnv>(net_, env) = e;
    net_->header.mem_env = env;
    // The work memory holds the shared constant buffer's pointer and the pool's reserved word.
    net_->header.work_size = kSharedConstantsWork;
    return kNnOk;
  }

  static constexpr uint32_t kSharedConstantsWork = 16;
  NetArena* net_;
  const BuiltNet& built_;
  WeightsWriter& weights_;
  const WriteOptions& options_;
  BlockPlan plan_;
};

}  // namespace

// Prior boxes carry their sizes in the layer record; the GPU reads them as three owned vectors
// (minimum sizes, maximum sizes, aspect ratios), their counts the vectors' lengths.
std::vector<Constant> PriorBoxSizes(const LayerPriorBox& p) {
  auto vector = [](const float* v, uint32_t n) {
    n = std::min(n, 30u);
    return Constant{.shape = {.w = n}, .values = std::vector<float>(v, v + n)};
  };
  return {vector(p.min_sizes, p.min_count), vector(p.max_sizes, p.max_count),
          vector(p.aspect_ratios, p.aspect_count)};
}

namespace {

// A constant read as an activation (the matrix product's constant operand): rows padded to 4
// values and planes to 4 rows, as an activation's memory lies.
Constant AsActivation(const Constant& c) {
  Constant padded = c;
  const uint32_t w = c.shape.w, h = c.shape.h, planes = c.shape.b * c.shape.c * c.shape.d;
  const uint32_t row = AlignUp(w, kGpuPad), rows = AlignUp(h, kGpuPad);
  padded.values.assign(size_t{row} * rows * planes, 0.0f);
  for (uint32_t p = 0; p < planes; ++p)
    for (uint32_t y = 0; y < h; ++y)
      std::copy_n(c.values.begin() + (size_t{p} * h + y) * w, w,
                  padded.values.begin() + (size_t{p} * rows + y) * row);
  return padded;
}

uint32_t Place(NetArena* net, WeightsWriter& weights, const Constant& given, uint32_t type,
               bool as_activation) {
  const Constant c = as_activation ? AsActivation(given) : given;
  const uint32_t tensor = NewOwnedTensor(net, c, c.raw.empty() ? type : c.data_type);
  if (tensor == 0) return 0;
  NetTensor* t = At<NetTensor>(net, tensor);
  t->layout = as_activation ? layout::kNchw : kConstantLayout;
  for (uint32_t& f : t->factors) f = 1;
  if (as_activation) {
    t->factors[0] = AlignUp(c.shape.w, kGpuPad);
    t->factors[1] = AlignUp(c.shape.h, kGpuPad);
  } else if (c.shape.b == 1 && c.shape.c == 1 && c.shape.h == 1) {
    // A vector is one value a plane (a bias or per-channel factor read by channel).
    t->dims[kDimB] = c.shape.w;
    t->dims[kDimW] = 1;
  }
  const std::vector<uint8_t> bytes = DeviceValues(c, t->data_type);
  const uint32_t covered = as_activation ? static_cast<uint32_t>(bytes.size()) : ConstantBytes(*t);
  std::vector<uint8_t>& blob = weights.bytes();
  blob.resize(AlignUp(static_cast<uint32_t>(blob.size()), kConstantAlign), 0);
  const uint32_t at = static_cast<uint32_t>(blob.size());
  blob.insert(blob.end(), bytes.begin(), bytes.end());
  // The device view covers the channels rounded up to 4: keep its bytes inside the payload.
  blob.resize(AlignUp(at + std::max<uint32_t>(covered, bytes.size()), kConstantAlign), 0);
  t = At<NetTensor>(net, tensor);
  t->slot = at + kWeightsBaseBias;
  return tensor;
}

// The matrix product's constant operand, its first constant in orders 1 and 2.
bool IsConstantOperand(NetArena* net, uint32_t layer, uint32_t i) {
  return i == 0 && LayerDescOf(net, layer)->op_type == op_type::kMatMul &&
         At<LayerMatMul>(net, layer)->order != 0;
}

}  // namespace

uint32_t PlaceGpuConstant(NetArena* net, WeightsWriter& weights, const Constant& c, uint32_t type) {
  return Place(net, weights, c, type, false);
}

Status PackGpuConstants(LoweringContext& context) {
  NetArena* net = context.net;
  const bool prior_box = LayerDescOf(net, context.layer)->op_type == op_type::kPriorBox;
  const std::vector<Constant> sizes =
      prior_box ? PriorBoxSizes(*At<LayerPriorBox>(net, context.layer)) : std::vector<Constant>{};
  const auto& owned = prior_box ? sizes : context.source.owned;
  if (owned.empty()) return kNnOk;
  const uint32_t type = TensorAt(net, LayerInputTensor(net, context.layer, 0))->data_type;
  if (type != dtype::kFloat32 && type != dtype::kFloat16) return kNnNotSupported;
  IoPair pair{};
  IoPair_Init(net, &pair, static_cast<uint32_t>(owned.size()));
  for (uint32_t i = 0; i < owned.size(); ++i) {
    const uint32_t tensor =
        Place(net, context.weights, owned[i], type, IsConstantOperand(net, context.layer, i));
    if (tensor == 0) return kNnNoMemory;
    IoPairSet(net, pair, i, tensor);
  }
  LayerAt(net, context.layer)->owned = pair;
  return kNnOk;
}

Status LowerGpuNetwork(NetArena* net, const BuiltNet& built, WeightsWriter& weights,
                       const WriteOptions& options, PlanReport* report) {
  GpuLowering lowering(net, built, weights, options);
  return lowering.Run(report);
}

}  // namespace orvnn::writer
