/*
 * Joins tensors with kernels that take two operands at a time, so n operands need n - 1 passes.
 * The plain concatenation lets each pass write its share straight into the output at a running
 * offset. The shuffling one chains its passes: each result is an intermediate tensor that becomes
 * the first operand of the next, and the last pass writes the output. For both, init creates the
 * pass kernels, prepare binds and sizes them, run executes them in order and uninit destroys them.
 */
#include "orvnn/gpu/ops/concat_op.h"

#include <algorithm>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

constexpr uint32_t kAxisBatch = 0, kAxisChannels = 1, kAxisHeight = 2;

uint32_t Axis(NetArena* net, uint32_t layer) { return At<LayerConcat>(net, layer)->axis; }

// Indices past the layer's inputs mean the extra operand, which is owned tensor 0. This holds only
// when the layer owns two tensors, as ConcatInit arranges.
NetTensor* Operand(NetArena* net, uint32_t layer, uint32_t i) {
  const uint32_t inputs = At<NetLayer>(net, layer)->inputs.count;
  return i < inputs ? InputOf(net, layer, i) : OwnedOf(net, layer, 0);
}

// Any axis other than height and batch reads as channels; ConcatInit has already refused codes
// above 2.
uint32_t Extent(const NetTensor* t, uint32_t axis) {
  return axis == kAxisHeight  ? t->dims[kDimH]
         : axis == kAxisBatch ? t->dims[kDimB]
                              : t->dims[kDimC];
}

Status ConcatInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclConcatOpEnv* r = At<OclConcatOpEnv>(net, op_env);
  const NetLayer& l = *At<NetLayer>(net, layer);
  // Two owned tensors mean that the first is an operand and the second the vector; a single one is
  // the vector. Three inputs with two owned tensors thus make 4 operands and 3 passes.
  if (l.owned.count == 2) r->extra_operand = 1;
  r->operands = r->extra_operand + l.inputs.count;
  const uint32_t axis = Axis(net, layer);
  // Checked before the loop, which would otherwise index past the record's passes.
  if (axis > kAxisHeight || r->operands > kConcatMaxOperands) return kNnBadArgument;
  // Written as k + 1 < operands because operands - 1 would wrap around for an unsigned count of 0.
  for (uint32_t k = 0; k + 1 < r->operands; ++k) {
    OclKernelCreate(&r->passes[k], "concat_common", OutputOf(net, layer, 0)->data_type);
    if (r->passes[k].kernel() == nullptr) return kNnNoBackend;
  }
  return kNnOk;
}

Status ConcatPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclConcatOpEnv* r = At<OclConcatOpEnv>(net, op_env);
  const uint32_t axis = Axis(net, layer);
  NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* first = Operand(net, layer, 0);
  const NetLayer& l = *At<NetLayer>(net, layer);
  const cl_mem vector = l.owned.count == 2  ? MemOf(OwnedOf(net, layer, 1))
                        : l.owned.count > 0 ? MemOf(OwnedOf(net, layer, 0))
                                            : OclDataAbsentConstant(MemOf(out));
  // Where operand k + 1 begins along the axis: the extents before it.
  uint32_t offset = Extent(first, axis);
  // For channel counts 8, 16 and 4, pass 0 gets offset 8 and extent 24, which spans both of its
  // operands; pass 1 gets offset 24 and extent 4, and the offset ends at 28.
  for (uint32_t k = 0; k + 1 < r->operands; ++k) {
    const NetTensor* op = Operand(net, layer, k + 1);
    // Pass 0 covers the first two operands.
    const uint32_t extent = (k == 0 ? offset : 0) + Extent(op, axis);
    // A depth of 0 means no depth axis and counts as one slice, since a dispatch of zero slices
    // would do no work.
    const uint32_t d = out->dims[kDimD] == 0 ? 1 : out->dims[kDimD];
    const ShapeBlock16 shape{{first->dims[kDimW], first->dims[kDimH], d, first->dims[kDimC],
                              first->dims[kDimB], Row(first), Plane(first), d, op->dims[kDimC],
                              Row(op), Plane(op), d, out->dims[kDimC], Row(out), Plane(out),
                              r->activation}};
    // Only the concatenation axis receives the offset; the other two stay 0.
    const uint32_t h_off = axis == kAxisHeight ? offset : 0;
    const uint32_t c_off = axis == kAxisChannels ? offset : 0;
    const uint32_t b_off = axis == kAxisBatch ? offset : 0;
    // Along the axis a pass is dispatched over its own extent only, and elsewhere over the whole
    // output. Using the full output along the axis would make passes overlap.
    const uint32_t c_extent = axis == kAxisChannels ? extent : out->dims[kDimC];
    const uint32_t h_extent = axis == kAxisHeight ? extent : out->dims[kDimH];
    const uint32_t b_extent = axis == kAxisBatch ? extent : out->dims[kDimB];
    const ShapeBlock8 at{{0, h_off, 0, c_off, b_off, d, c_extent, k}};
    if (OclKernelBind(&r->passes[k], MemOf(first), MemOf(op), MemOf(out), vector, r->bound, shape,
                      at) != 0 ||
        OclKernelSetDims(&r->passes[k], out->dims[kDimW], h_extent, d, c_extent, b_extent) != 0) {
      return kNnBadArgument;
    }
    // Advanced only after binding, because this pass needs the start of its operand and the next
    // one needs its end.
    offset += Extent(op, axis);
  }
  return kNnOk;
}

Status ConcatRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclConcatOpEnv* r = At<OclConcatOpEnv>(net, op_env);
  bool failed = false;
  for (uint32_t k = 0; k + 1 < r->operands && k < kConcatMaxOperands - 1; ++k) {
    // A failed pass does not stop the later ones; the failure is remembered and reported once at
    // the end.
    failed |= RunSlots({&r->passes[k]}) != kNnOk;
  }
  return failed ? kNnNotReady : kNnOk;
}

Status ConcatUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  // Goes over every slot in the record, not just those the operand count uses.
  for (OclKernelHandle& pass : At<OclConcatOpEnv>(net, op_env)->passes) OclKernelDestroy(&pass);
  return kNnOk;
}

// ---- the shuffling concatenation -------------------------------------------------------------

uint32_t InputCount(NetArena* net, uint32_t layer) {
  return At<NetLayer>(net, layer)->inputs.count;
}

Status ShuffleConcatInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclShuffleChannelConcatOpEnv* r = At<OclShuffleChannelConcatOpEnv>(net, op_env);
  const uint32_t inputs = InputCount(net, layer);
  if (inputs > kShuffleConcatMaxInputs) return kNnBadArgument;  // the record holds 7 passes
  // With fewer than two inputs no kernel is created and init still succeeds; prepare is where such
  // a layer is refused.
  for (uint32_t k = 0; k + 1 < inputs; ++k) {
    OclKernelCreate(&r->passes[k], "shuffle_channel_concat", OutputOf(net, layer, 0)->data_type);
    if (r->passes[k].kernel() == nullptr) return kNnNoBackend;
  }
  return kNnOk;
}

// Whether the kernel can place this pass: it learns neither the channel count nor the batch, so
// both operands have half the destination's channels, all three the same rows and batch, and no
// depth (the destination's plane z reads plane z / 2 of operand z % 2).
bool Interleaves(const NetTensor* a, const NetTensor* b, const NetTensor* dest) {
  // A batch of 0 and a batch of 1 are treated as equal, so tensors that differ only in this are
  // accepted.
  for (const NetTensor* t : {a, b, dest})
    if (t->dims[kDimW] != dest->dims[kDimW] || t->dims[kDimH] != dest->dims[kDimH] ||
        std::max(t->dims[kDimB], 1u) != std::max(dest->dims[kDimB], 1u) || t->dims[kDimD] > 1)
      return false;
  // Two 8-channel operands need a 16-channel destination. In a chain, the next input must then
  // have 16 channels too, for a destination of 32.
  return a->dims[kDimC] == b->dims[kDimC] && dest->dims[kDimC] == 2 * a->dims[kDimC];
}

// Whether an intermediate's rows, their count and its planes lie inside its block's memory.
bool FitsItsBlock(const NetTensor* t) {
  // Computed in 64 bits so that large extents do not wrap and pass the test. With a row of 8, a
  // plane of 64, 16 channels, no batch and half precision, the block must hold 64 * 16 * 2 = 2048
  // bytes. Depth is left out of the product; Interleaves refuses a depth above 1.
  const uint64_t row = Row(t), plane = Plane(t), element = t->data_type == kTypeHalf ? 2 : 4;
  const uint64_t planes = uint64_t{t->dims[kDimC]} * std::max(t->dims[kDimB], 1u);
  return t->data != nullptr && row >= t->dims[kDimW] && plane >= row * t->dims[kDimH] &&
         plane * planes * element <= OclTensorByteSize(t);
}

Status ShuffleConcatPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclShuffleChannelConcatOpEnv* r = At<OclShuffleChannelConcatOpEnv>(net, op_env);
  const uint32_t inputs = InputCount(net, layer);
  // With one input there is no kernel to bind.
  if (inputs < 2 || inputs > kShuffleConcatMaxInputs || r->activation > kActivationRectify)
    return kNnBadArgument;
  NetTensor* out = OutputOf(net, layer, 0);
  const auto [vector_mem, vector_plane] = ChannelVectorOf(net, layer, out);
  // Of the n - 1 passes the last writes the output, which leaves n - 2 intermediates. They live in
  // this array for the whole function because `a` points into it on the next round.
  NetTensor inter[kShuffleConcatMaxInputs - 2];
  const NetTensor* a = InputOf(net, layer, 0);
  for (uint32_t k = 0; k + 1 < inputs; ++k) {
    const NetTensor* b = InputOf(net, layer, k + 1);
    const NetTensor* dest = out;
    // False only for the last pass, which keeps the output itself as its destination.
    if (k + 2 < inputs) {
      // A copy of the output's record with the channels combined so far, on block k.
      NetTensor& t = inter[k];
      t = *out;
      t.dims[kDimC] = a->dims[kDimC] + b->dims[kDimC];
      // The copied factors describe the output, so the padded extents are recomputed for the new
      // channel count. A width of 6, for instance, is padded to 8.
      t.factors[0] = AlignUp(t.dims[kDimW], 4);
      t.factors[1] = AlignUp(t.dims[kDimH], 4);
      t.factors[2] = AlignUp(t.dims[kDimC], 4) * std::max(t.dims[kDimD], 1u);
      t.data = GpuMemEnv_GetBlockData(net, r->blocks[k]);
      // Stored once extents, factors and memory are all set, so the record's copy is complete.
      StoreTensor(r->intermediates[k], t);
      if (!FitsItsBlock(&t)) return kNnBadArgument;
      dest = &t;
    }
    // Checked for each pass, since an input whose channels do not match the result so far shows up
    // only at its own step.
    if (!Interleaves(a, b, dest)) return kNnBadArgument;
    const ShapeBlock8 shape{
        {Row(a), Plane(a), Row(b), Plane(b), Row(dest), Plane(dest), vector_plane, r->activation}};
    if (OclKernelBind(&r->passes[k], MemOf(a), MemOf(b), MemOf(dest), vector_mem, r->bound,
                      shape) != 0 ||
        OclKernelSetDims(&r->passes[k], dest->dims[kDimW], dest->dims[kDimH], out->dims[kDimD],
                         dest->dims[kDimC], out->dims[kDimB]) != 0) {
      return kNnBadArgument;
    }
    // The destination becomes the next first operand, so the inputs combine from left to right.
    a = dest;
  }
  return kNnOk;
}

Status ShuffleConcatRun(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclShuffleChannelConcatOpEnv* r = At<OclShuffleChannelConcatOpEnv>(net, op_env);
  const uint32_t passes = std::min(InputCount(net, layer), kShuffleConcatMaxInputs);
  bool failed = false;
  // The order matters: pass k + 1 reads the intermediate that pass k writes, and the runtime's
  // in-order queue keeps them apart.
  for (uint32_t k = 0; k + 1 < passes; ++k) failed |= RunSlots({&r->passes[k]}) != kNnOk;
  return failed ? kNnNotReady : kNnOk;
}

Status ShuffleConcatUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclShuffleChannelConcatOpEnv* r = At<OclShuffleChannelConcatOpEnv>(net, op_env);
  for (OclKernelHandle& pass : r->passes) OclKernelDestroy(&pass);
  // Clears the tensor copies that prepare stored, so that none stays in the record after its
  // kernels are gone.
  for (auto& inter : r->intermediates) ClearScratch(inter);
  return kNnOk;
}

}  // namespace

const OpEnvDesc kOclConcatDesc =
    MadeRecordDesc<&ConcatInit, &ConcatUninit, &ConcatPrepare, &ConcatRun>(sizeof(OclConcatOpEnv));
const OpEnvDesc kOclShuffleChannelConcatDesc =
    MadeRecordDesc<&ShuffleConcatInit, &ShuffleConcatUninit, &ShuffleConcatPrepare,
                   &ShuffleConcatRun>(sizeof(OclShuffleChannelConcatOpEnv));

}  // namespace orvnn::gpu
