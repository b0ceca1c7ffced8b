/*
 * Runs a convolution as kernel launches whose state lives in one OclConvWinogradOpEnv record. Init
 * creates the kernels and transforms the weights, keeping the result in the record. Prepare reads
 * that result back, lays out the scratch tensors for the current shapes and binds steps 1 to 3, so
 * it needs a successful Init. Run only launches what Prepare bound. Uninit deletes the kernels and
 * the weight buffer and clears the scratch records.
 */
#include "orvnn/gpu/ops/winograd_op.h"

#include <string>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ocl_data.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

constexpr uint32_t kPositions = 36;  // 6 x 6 values of a transformed tile

// Groups of four, rounded up: 9 gives 3 and 8 gives 2. It counts output tiles along an axis and
// also four-channel groups.
uint32_t Tiles(uint32_t extent) { return (extent + 3) / 4; }

// The transformed weights, in the weights' type: a plane per position, a row per output
// channel, the input channels along the row.
Status TransformWeights(OclConvWinogradOpEnv* r, const NetTensor& in, const NetTensor& w) {
  // The weight tensor holds its output channels in the batch dimension and its input channels in
  // the channel dimension.
  const uint32_t in_c = w.dims[kDimC], out_c = w.dims[kDimB];
  OclData* memory = OclDataCreate3D(w.data_type, in_c, out_c, kPositions, 4, 4, 4);
  if (memory == nullptr) return kNnNoMemory;
  // Starting from a copy of w keeps its data type and the other fields not set below. The factors
  // hold padded extents: 6 input channels give 8, while 36 is already a multiple of four.
  NetTensor u = w;
  u.layout = in.layout;
  u.dims[kDimB] = 1;
  u.dims[kDimC] = kPositions;
  u.dims[kDimH] = out_c;
  u.dims[kDimW] = in_c;
  u.dims[kDimD] = 1;
  u.factors[0] = AlignUp(in_c, 4);
  u.factors[1] = AlignUp(out_c, 4);
  u.factors[2] = kPositions;
  u.data = memory;
  // Stored before the bind and the launch, so that after a failure below WinogradUninit still
  // finds the buffer in the record and can delete it.
  StoreTensor(r->weights, u);
  OclKernelHandle& step = r->steps[0];
  const ShapeBlock8 shape{{in_c, Row(&w), Plane(&w), Row(&u), Plane(&u), 0, 0, 0}};
  if (OclKernelBind(&step, MemOf(&w), memory->GetMem(), shape) != 0 ||
      OclKernelSetDims(&step, in_c, out_c, 1, 1, 1) != 0) {
    return kNnBadArgument;
  }
  // The finish call comes before the kernel is destroyed, and its failure counts as a failed
  // transform.
  const bool ran = OclKernelRun(&step) == 0 && OclRuntimeFinish() == 0;
  OclKernelDestroy(&step);
  return ran ? kNnOk : kNnNotReady;
}

Status WinogradInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclConvWinogradOpEnv* r = At<OclConvWinogradOpEnv>(net, op_env);
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  const uint32_t type = OutputOf(net, layer, 0)->data_type;
  if (r->padding_flag != 0) {
    OclKernelCreate(&r->padding, OclPaddingKernelName(l.i32PadType), type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  // The kernel names end in step0 to step3, matching their slots. On a failure the kernels made so
  // far stay in the record for WinogradUninit.
  for (uint32_t k = 0; k < 4; ++k) {
    OclKernelCreate(&r->steps[k], ("winograd_4x4_3x3_step" + std::to_string(k)).c_str(), type);
    if (r->steps[k].kernel() == nullptr) return kNnNoBackend;
  }
  return TransformWeights(r, *InputOf(net, layer, 0), *OwnedOf(net, layer, 0));
}

// A scratch tensor of `planes` planes of `rows` rows of `columns` in block `block`.
NetTensor Scratch(const void* record, uint32_t columns, uint32_t rows, uint32_t planes,
                  NetArena* net, int32_t block) {
  // Fields not overwritten here keep the values of the stored record. The data pointer is fetched
  // on every call, so it follows the block's current memory.
  NetTensor t = LoadTensor(record);
  t.dims[kDimW] = columns;
  t.dims[kDimH] = rows;
  t.dims[kDimC] = planes;
  t.factors[0] = AlignUp(columns, 4);
  t.factors[1] = AlignUp(rows, 4);
  t.data = GpuMemEnv_GetBlockData(net, block);
  return t;
}

Status WinogradPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclConvWinogradOpEnv* r = At<OclConvWinogradOpEnv>(net, op_env);
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  NetTensor* bias = OwnedOf(net, layer, 1);
  // Without a third owned tensor the bias takes its place, because step 3 has an argument for it
  // either way.
  NetTensor* third = LayerOwnedTensor(net, layer, 2) != 0 ? OwnedOf(net, layer, 2) : bias;
  const NetTensor u = LoadTensor(r->weights);
  const uint32_t ow = out->dims[kDimW], oh = out->dims[kDimH], batch = in->dims[kDimB];
  const uint32_t in_c = in->dims[kDimC], out_c = out->dims[kDimC];
  std::optional<NetTensor> padded;
  if (r->padding_flag != 0) {
    // Whole 4 x 4 output tiles.
    padded = OclPreparePadding(net, &r->padding, r->padded, r->block, in, PadsOf(l), l.fPadValue,
                               AlignUp(ow, 4) - ow, AlignUp(oh, 4) - oh);
    if (!padded) return kNnBadArgument;
  }
  const NetTensor* conv_in = padded ? &*padded : in;
  // An output of 10 x 7 gives 3 x 2 = 6 tiles, and the padding above adds 2 columns and 1 row to
  // fill them. With a batch of 2 each scratch tensor then has 72 planes of 6 rows.
  const uint32_t tiles = Tiles(ow) * Tiles(oh);
  const NetTensor v =
      Scratch(r->transformed, in_c, tiles, kPositions * batch, net, r->transformed_block);
  const NetTensor m =
      Scratch(r->products, out_c, tiles, kPositions * batch, net, r->products_block);
  StoreTensor(r->transformed, v);
  StoreTensor(r->products, m);
  const ShapeBlock8 step1{{in_c, Row(conv_in), Plane(conv_in), Row(&v), Plane(&v), 0, 0, 0}};
  const ShapeBlock8 step2{
      {Row(&v), Plane(&v), Row(&m), Plane(&m), Row(&u), Plane(&u), Tiles(in_c), 0}};
  const ShapeBlock8 step3{
      {Row(&m), Plane(&m), out_c, Row(out), Plane(out), Plane(bias), Plane(third), r->activation}};
  // The chain stops at the first failure and leaves the later steps unbound, so Run may only
  // follow a Prepare that returned kNnOk.
  if (OclKernelBind(&r->steps[1], MemOf(conv_in), MemOf(&v), step1) != 0 ||
      OclKernelSetDims(&r->steps[1], ow, oh, 1, in_c, batch) != 0 ||
      OclKernelBind(&r->steps[2], MemOf(&v), MemOf(&m), MemOf(&u), step2) != 0 ||
      OclKernelSetDims(&r->steps[2], tiles, Tiles(out_c), 1, kPositions, batch) != 0 ||
      OclKernelBind(&r->steps[3], MemOf(&m), MemOf(out), MemOf(bias), MemOf(third), r->bound,
                    step3) != 0 ||
      SizeOver(&r->steps[3], out) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status WinogradRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclConvWinogradOpEnv* r = At<OclConvWinogradOpEnv>(net, op_env);
  // The order is the data flow: each step reads what the one before wrote. The padding slot is
  // listed even when Init made no kernel for it.
  return RunSlots({&r->padding, &r->steps[1], &r->steps[2], &r->steps[3]});
}

Status WinogradUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclConvWinogradOpEnv* r = At<OclConvWinogradOpEnv>(net, op_env);
  for (OclKernelHandle& step : r->steps) OclKernelDestroy(&step);
  OclKernelDestroy(&r->padding);
  // The weight buffer is the only tensor memory deleted here. Storing an empty tensor afterwards
  // keeps the deleted pointer out of the record, while the scratch tensors lie in work-memory
  // blocks and only their records are cleared.
  const NetTensor u = LoadTensor(r->weights);
  OclDataDelete(TensorData(&u));
  StoreTensor(r->weights, NetTensor{});
  ClearScratch(r->padded);
  ClearScratch(r->transformed);
  ClearScratch(r->products);
  return kNnOk;
}

}  // namespace

const OpEnvDesc kOclConvWinogradDesc =
    MadeRecordDesc<&WinogradInit, &WinogradUninit, &WinogradPrepare, &WinogradRun>(
        sizeof(OclConvWinogradOpEnv));

}  // namespace orvnn::gpu
