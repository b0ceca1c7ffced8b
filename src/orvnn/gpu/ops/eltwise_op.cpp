/*
 * Combines two to eight tensors element by element as a chain of GPU passes. Pass 0 joins inputs 0
 * and 1, and each later pass joins the previous result with the next input, until the last one
 * writes the output. Init picks a kernel per pass from the operand shapes in the record, Prepare
 * binds the chain to the current extents and memory, and Run submits the passes in index order,
 * since each reads what the one before it wrote.
 */
#include "orvnn/gpu/ops/eltwise_op.h"

#include <utility>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

// Indexed by the record's operand_shape, so the order must stay matrix, vector, scalar.
constexpr const char* kPassKernels[] = {"eltwise_matrix_matrix", "eltwise_matrix_vector",
                                        "eltwise_matrix_scalar"};

uint32_t InputCount(const NetArena* net, uint32_t layer) {
  return At<NetLayer>(net, layer)->inputs.count;
}

uint32_t Depth(const NetTensor* t) { return t->dims[kDimD] == 0 ? 1 : t->dims[kDimD]; }

// Binds one pass of A op B into `dest`; -1 on failure.
int BindPass(OclKernelHandle* pass, const NetTensor* a, const NetTensor* b, const NetTensor* dest,
             cl_mem vector, uint32_t vector_plane, float bound, uint32_t activation,
             uint32_t operation, uint32_t swapped) {
  // The kernel receives this block as raw words, so their order is fixed: four for A, four for B,
  // four for the destination, then the vector plane and the three mode words.
  const ShapeBlock16 shape{{Depth(a), a->dims[kDimC], Row(a), Plane(a), Depth(b), b->dims[kDimC],
                            Row(b), Plane(b), Depth(dest), dest->dims[kDimC], Row(dest),
                            Plane(dest), vector_plane, activation, operation, swapped}};
  if (OclKernelBind(pass, MemOf(a), MemOf(b), MemOf(dest), vector, bound, shape) != 0) return -1;
  return SizeOver(pass, dest);
}

bool SamePlane(const NetTensor* a, const NetTensor* b) {
  return a->dims[kDimW] == b->dims[kDimW] && a->dims[kDimH] == b->dims[kDimH] &&
         Depth(a) == Depth(b);
}

// Channels and depth as one axis: a plane (c, d) becomes channel c x D + d of depth 1.
NetTensor Folded(const NetTensor* t) {
  // A view on the same memory, with only the extents changed: 8 channels of depth 4 become 32
  // channels of depth 1, and plane (3, 2) becomes channel 3 x 4 + 2 = 14.
  NetTensor f = *t;
  f.dims[kDimC] = t->dims[kDimC] * Depth(t);
  f.dims[kDimD] = 1;
  return f;
}

// The operand order of the last pass: the broadcast operand goes second. Equal channels of
// different depths are folded into `folded` (A, B, output), the deeper operand first; true
// when the pass binds those.
bool OrderOperands(uint32_t shape, const NetTensor*& a, const NetTensor*& b, const NetTensor* out,
                   NetTensor folded[3], uint32_t& swapped) {
  swapped = 0;
  if (shape != 0) {
    // If A does not cover the output's plane, it is the broadcast operand. The flag tells the
    // kernel that A and B were exchanged, which matters for operations that depend on their order.
    if (!SamePlane(a, out)) std::swap(a, b), swapped = 1;
    return false;
  }
  const bool same_rows = a->dims[kDimW] == b->dims[kDimW] && a->dims[kDimH] == b->dims[kDimH];
  if (!same_rows) return false;
  if (a->dims[kDimC] != b->dims[kDimC]) {
    // At equal depth the operand with more channels goes first: A with 1 channel and B with 16 are
    // exchanged.
    if (Depth(a) == Depth(b) && b->dims[kDimC] > a->dims[kDimC]) std::swap(a, b), swapped = 1;
    return false;
  }
  if (Depth(a) == Depth(b)) return false;
  if (Depth(b) > Depth(a)) std::swap(a, b), swapped = 1;
  // With 16 channels each and depths 4 and 1, the operands become 64 and 16 channels; the output
  // is folded too, so that its channels match the deeper operand's.
  folded[0] = Folded(a);
  folded[1] = Folded(b);
  folded[2] = Folded(out);
  return true;
}

}  // namespace

Status OclEltwiseInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclEltwiseOpEnv* r = At<OclEltwiseOpEnv>(net, op_env);
  const uint32_t inputs = InputCount(net, layer);
  if (inputs > kEltwiseMaxInputs) return kNnBadArgument;  // the record holds 7 passes
  const uint32_t type = OutputOf(net, layer, 0)->data_type;
  // Written as k + 1 < inputs because inputs - 1 would wrap around for an empty input list.
  for (uint32_t k = 0; k + 1 < inputs; ++k) {
    // Checked before it indexes the table of three names.
    if (r->operand_shape[k] > 2) return kNnBadArgument;
    OclKernelCreate(&r->passes[k], kPassKernels[r->operand_shape[k]], type);
    if (r->passes[k].kernel() == nullptr) return kNnNoBackend;
  }
  return kNnOk;
}

Status OclEltwisePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclEltwiseOpEnv* r = At<OclEltwiseOpEnv>(net, op_env);
  const LayerEltwise& l = *At<LayerEltwise>(net, layer);
  const uint32_t inputs = InputCount(net, layer);
  if (inputs < 2 || inputs > kEltwiseMaxInputs) return kNnBadArgument;
  NetTensor* out = OutputOf(net, layer, 0);
  const auto [vector_mem, vector_plane] = ChannelVectorOf(net, layer, out);
  // Intermediate passes carry no activation: the chain is rectified once, by the last pass.
  NetTensor inter[kEltwiseMaxInputs - 2];
  const NetTensor* a = InputOf(net, layer, 0);
  // With four inputs this binds passes 0 and 1 and leaves pass 2 to the code after the loop; with
  // two inputs it does not run at all.
  for (uint32_t k = 0; k + 2 < inputs; ++k) {
    inter[k] = LoadTensor(r->intermediates[k]);
    // The intermediate follows the output's current extents and strides, while its channel count
    // stays as stored in the record.
    inter[k].dims[kDimW] = out->dims[kDimW];
    inter[k].dims[kDimH] = out->dims[kDimH];
    inter[k].dims[kDimD] = out->dims[kDimD];
    inter[k].factors[0] = out->factors[0];
    inter[k].factors[1] = out->factors[1];
    inter[k].data = GpuMemEnv_GetBlockData(net, r->blocks[k]);
    StoreTensor(r->intermediates[k], inter[k]);
    if (BindPass(&r->passes[k], a, InputOf(net, layer, k + 1), &inter[k], vector_mem, vector_plane,
                 r->bound, kActivationNone, l.operation, 0) != 0) {
      return kNnBadArgument;
    }
    // The next pass reads this result; the array lives outside the loop so that the pointer stays
    // valid.
    a = &inter[k];
  }
  const NetTensor* b = InputOf(net, layer, inputs - 1);
  NetTensor folded[3];
  uint32_t swapped = 0;
  if (OrderOperands(r->operand_shape[inputs - 2], a, b, out, folded, swapped)) {
    a = &folded[0], b = &folded[1], out = &folded[2];
  }
  if (BindPass(&r->passes[inputs - 2], a, b, out, vector_mem, vector_plane, r->bound, r->activation,
               l.operation, swapped) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status OclEltwiseRun(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclEltwiseOpEnv* r = At<OclEltwiseOpEnv>(net, op_env);
  const uint32_t passes = InputCount(net, layer) - 1;
  bool failed = false;
  // The second bound keeps k within the seven slots whatever the input count is.
  for (uint32_t k = 0; k < passes && k < kEltwiseMaxInputs - 1; ++k) {
    // A failed pass does not stop the later ones; the failure is remembered and reported once at
    // the end.
    failed |= RunSlots({&r->passes[k]}) != kNnOk;
  }
  return failed ? kNnNotReady : kNnOk;
}

Status OclEltwiseUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclEltwiseOpEnv* r = At<OclEltwiseOpEnv>(net, op_env);
  for (OclKernelHandle& pass : r->passes) OclKernelDestroy(&pass);
  return kNnOk;
}

const OpEnvDesc kOclEltwiseDesc =
    MadeRecordDesc<&OclEltwiseInit, &OclEltwiseUninit, &OclEltwisePrepare, &OclEltwiseRun>(
        sizeof(OclEltwiseOpEnv));

}  // namespace orvnn::gpu
