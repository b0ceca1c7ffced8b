/*
 * Creates, binds and runs the kernels of several GPU operators, reached through the descriptors at
 * the end. A single-kernel operator makes its kernel in Init, packs extents, strides and layer
 * words into a block in Prepare, and leaves running and destroying to the shared RunFirst and
 * DestroyFirst. The LSTM differs: it holds three kernels, borrows one pool block, owns two state
 * tensors and dispatches once per time step. Prepare relies on Init having made the kernels, and
 * Run on the arguments that Prepare bound.
 */
#include "orvnn/gpu/ops/other_ops.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu {
namespace {

uint32_t InputCount(NetArena* net, uint32_t layer) { return LayerAt(net, layer)->inputs.count; }
// Copies the four bytes as they are, so the layer word is reinterpreted as a float and not
// converted from an integer.
float LayerF32(NetArena* net, uint32_t layer, uint32_t offset) {
  float v;
  std::memcpy(&v, At<uint8_t>(net, layer) + offset, sizeof v);
  return v;
}
// Lets a float travel inside a block of 32-bit words with its bits unchanged: 1.0f becomes
// 0x3F800000.
uint32_t F32Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// ---- prior boxes --------------------------------------------------------------------------

Status PriorBoxPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* feature = InputOf(net, layer, 0);
  // With a single input the feature map also stands for the image, so the image extents below are
  // then its own.
  const NetTensor* image = InputOf(net, layer, InputCount(net, layer) > 1 ? 1 : 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* mins = OwnedOf(net, layer, 0);
  const NetTensor* maxs = OwnedOf(net, layer, 1);
  const NetTensor* ratios = OwnedOf(net, layer, 2);
  const int32_t given_h = LayerI32(net, layer, 32), given_w = LayerI32(net, layer, 36);
  // The layer's size counts only when both numbers are nonzero; with one of them 0, both extents
  // come from the image tensor.
  const bool given = given_h != 0 && given_w != 0;
  const uint32_t img_h = given ? static_cast<uint32_t>(given_h) : image->dims[kDimH];
  const uint32_t img_w = given ? static_cast<uint32_t>(given_w) : image->dims[kDimW];
  float step_h = LayerF32(net, layer, 40), step_w = LayerF32(net, layer, 44);
  // One zero step is enough to derive both again, so a single given step is dropped. The quotient
  // keeps its fraction: an image 300 wide over a feature map 38 wide gives a step of about 7.89.
  if (step_h == 0.0f || step_w == 0.0f) {
    step_h = static_cast<float>(img_h) / static_cast<float>(feature->dims[kDimH]);
    step_w = static_cast<float>(img_w) / static_cast<float>(feature->dims[kDimW]);
  }
  // The word order is the kernel's argument layout. The layer stores height before width, but the
  // block takes width first, for the feature map and the image alike.
  const ShapeBlock16 b{{mins->dims[kDimB], maxs->dims[kDimB], ratios->dims[kDimB], out->dims[kDimW],
                        out->dims[kDimH], out->dims[kDimC], Row(out), Plane(out),
                        feature->dims[kDimW], feature->dims[kDimH], img_w, img_h,
                        LayerU32(net, layer, 448), LayerU32(net, layer, 452),
                        LayerU32(net, layer, 444), 0}};
  // Width step, height step and one layer word fill the first three places; the loop puts the
  // words at offsets 48, 52, 56 and 60 into places 3 to 6. Place 7 stays 0 because the initializer
  // leaves it out.
  ShapeBlock8 steps{{F32Bits(step_w), F32Bits(step_h), LayerU32(net, layer, 440)}};
  for (uint32_t i = 0; i < 4; ++i) steps.v[3 + i] = LayerU32(net, layer, 48 + 4 * i);
  // The work size is the feature map's W x H, not the output's extents: one work item for each
  // feature cell.
  return BindSized(FirstSlot(net, op_env), {feature->dims[kDimW], feature->dims[kDimH], 1, 1, 1},
                   MemOf(mins), MemOf(maxs), MemOf(ratios), MemOf(out), b, steps);
}

// ---- grid sampling ------------------------------------------------------------------------

Status GridSampleInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  // The mode is read from the record's first parameter word, which must hold its value before Init
  // runs. 0 picks the 4D kernel, 1 the 5D kernel, and larger values end without creating one.
  const uint32_t mode = At<OclSingleKernelOpEnv>(net, op_env)->words[0];
  if (mode > 1) return kNnNoBackend;
  return CreateFor(net, layer, FirstSlot(net, op_env),
                   mode == 0 ? "grid_sample_4d" : "grid_sample_5d");
}
Status GridSamplePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t inputs = InputCount(net, layer);
  cl_mem grid = nullptr;
  uint32_t grid_row = 0, grid_plane = 0;
  // The grid is either a second input or, for a layer with one input, a tensor that the layer
  // owns. Both cases fill the same three variables, so the kernel sees no difference.
  if (inputs == 2) {
    const NetTensor* g = InputOf(net, layer, 1);
    grid = MemOf(g), grid_row = Row(g), grid_plane = Plane(g);
  } else if (inputs == 1) {
    const NetTensor* g = OwnedOf(net, layer, 0);
    grid = MemOf(g), grid_row = Row(g), grid_plane = Plane(g);
  }
  // All sixteen words are in use. The last three come from layer offsets 40, 32 and 36, in that
  // order, so they can't be copied as one run.
  const ShapeBlock16 b{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimD], in->dims[kDimC], Row(in),
                        Plane(in), out->dims[kDimH], out->dims[kDimD], out->dims[kDimC], Row(out),
                        Plane(out), grid_row, grid_plane, LayerU32(net, layer, 40),
                        LayerU32(net, layer, 32), LayerU32(net, layer, 36)}};
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(in), MemOf(out), grid, b);
}

// ---- cost volume, equality select, gman ---------------------------------------------------

Status CostVolumePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* a = InputOf(net, layer, 0);
  const NetTensor* b = InputOf(net, layer, 1);
  const NetTensor* out = OutputOf(net, layer, 0);
  // Ten words are given and the other six are 0. The layer word at offset 40 goes before the one
  // at 36.
  const ShapeBlock16 block{{Row(a), Plane(a), Row(b), Plane(b), Row(out), Plane(out),
                            a->dims[kDimC], out->dims[kDimC], LayerU32(net, layer, 40),
                            LayerU32(net, layer, 36)}};
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(a), MemOf(b), MemOf(out), block);
}

Status EqualSelectPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* a = InputOf(net, layer, 0);
  const NetTensor* b = InputOf(net, layer, 1);
  const NetTensor* out = OutputOf(net, layer, 0);
  // Four pairs of row and plane strides, in the same order as the four memory arguments bound
  // below; a change to one order must be made in the other.
  const ShapeBlock8 block{
      {Row(a), Plane(a), Row(b), Plane(b), Row(b), Plane(b), Row(out), Plane(out)}};
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(a), MemOf(b), MemOf(b), MemOf(out), block);
}

Status GmanPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* p0 = OwnedOf(net, layer, 0);
  const NetTensor* p1 = OwnedOf(net, layer, 1);
  const int32_t channels = static_cast<int32_t>(in->dims[kDimC]);
  // A channel count of 0 gives 0 instead of a division by zero. The division is signed and drops
  // the remainder: 70 over 16 channels gives 4.
  const uint32_t word =
      channels == 0 ? 0 : static_cast<uint32_t>(LayerI32(net, layer, 32) / channels);
  // The two owned tensors pass only their plane strides, while input and output pass row and
  // plane.
  const ShapeBlock8 b{{Row(in), Plane(in), Row(out), Plane(out), Plane(p0), Plane(p1), word, 0}};
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(in), MemOf(out), MemOf(p0), MemOf(p1), b);
}

// ---- bilateral slicing --------------------------------------------------------------------

// The library holds no bilateral-slicing program: Init fails with 3 on every GPU target.
Status BilateralPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* grid = InputOf(net, layer, 0);
  const NetTensor* guide = InputOf(net, layer, 1);
  const NetTensor* image = InputOf(net, layer, 2);
  const NetTensor* out = OutputOf(net, layer, 0);
  // A nonzero layer word adds one to the image's channel count. With 3 image channels and the word
  // set, k is 4, and for 3 output channels the product in the block is 12.
  const uint32_t k = image->dims[kDimC] + (LayerU32(net, layer, 32) != 0 ? 1 : 0);
  const ShapeBlock16 b{{Row(image), Plane(image), image->dims[kDimC], Row(guide), Plane(guide),
                        Row(grid), Plane(grid), Row(out), Plane(out), LayerU32(net, layer, 40),
                        LayerU32(net, layer, 44), LayerU32(net, layer, 48), k, out->dims[kDimC] * k,
                        0, 0}};
  const float scale[2] = {1.0f / static_cast<float>(image->dims[kDimW]),
                          1.0f / static_cast<float>(image->dims[kDimH])};
  uint32_t dims[5];
  DimsOf(out, dims);
  // The memory objects are bound as image, guide, grid, output, although the layer lists its
  // inputs as grid, guide, image.
  return BindSized(FirstSlot(net, op_env), dims, MemOf(image), MemOf(guide), MemOf(grid),
                   MemOf(out), b, scale);
}

// ---- the LSTM -----------------------------------------------------------------------------

OclLstmOpEnv* LstmRecord(NetArena* net, uint32_t op_env) { return At<OclLstmOpEnv>(net, op_env); }

// InitOrUndo also calls this after a failed LstmInit, when some of the kernels or state tensors
// may not have been made.
Status LstmUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclLstmOpEnv* r = LstmRecord(net, op_env);
  for (OclKernelHandle& k : r->steps) OclKernelDestroy(&k);
  ClearScratch(r->contribution);  // the pool's block
  // These two tensors belong to the record, so their data is deleted here, unlike the pool's
  // block. The loaded tensor is a copy; the null pointer has to be stored back, or the record
  // would keep the deleted address.
  for (uint8_t* bytes : {r->gates, r->cell}) {
    NetTensor t = LoadTensor(bytes);
    OclDataDelete(TensorData(&t));
    t.data = nullptr;
    StoreTensor(bytes, t);
  }
  return kNnOk;
}

Status LstmInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclLstmOpEnv* r = LstmRecord(net, op_env);
  // Kernels come before memory, so a kernel that can't be made ends Init before any state tensor
  // is allocated.
  for (uint32_t i = 0; i < 3; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "lstm_step%u", i);
    if (const Status s = CreateFor(net, layer, &r->steps[i], name); s != kNnOk) return s;
  }
  // Types and extents are already in the record; Init only adds the data pointers.
  NetTensor gates = LoadTensor(r->gates), cell = LoadTensor(r->cell);
  // An absent depth or batch is stored as 0 and counts as 1 here: C 4, D 0, B 2 gives 8 planes. C
  // itself is not raised.
  auto planes = [](const NetTensor& t) {
    return t.dims[kDimC] * std::max(t.dims[kDimD], 1u) * std::max(t.dims[kDimB], 1u);
  };
  gates.data = OclDataCreate2D(gates.data_type, gates.dims[kDimW], gates.dims[kDimH], planes(gates),
                               4, 1, 1);
  cell.data = OclDataCreateBuffer(cell.data_type, cell.dims[kDimW], cell.dims[kDimH], planes(cell),
                                  4, 1, 1);
  // Both tensors are stored before the check, so when only one allocation succeeded LstmUninit
  // still finds that one in the record and deletes it.
  StoreTensor(r->gates, gates);
  StoreTensor(r->cell, cell);
  return gates.data == nullptr || cell.data == nullptr ? kNnNoMemory : kNnOk;
}

Status LstmPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclLstmOpEnv* r = LstmRecord(net, op_env);
  NetTensor s = LoadTensor(r->contribution);
  // The contribution's memory is looked up by block index and never allocated here. It is stored
  // back so that the record agrees with what the kernels are bound to.
  s.data = GpuMemEnv_GetBlockData(net, r->block);
  StoreTensor(r->contribution, s);
  const NetTensor gates = LoadTensor(r->gates), cell = LoadTensor(r->cell);
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* p0 = OwnedOf(net, layer, 0);
  const NetTensor* p1 = OwnedOf(net, layer, 1);
  const NetTensor* p2 = OwnedOf(net, layer, 2);
  // The tensors are local copies, so the strides are taken straight from their factors: factors of
  // 64 and 4 give a row of 64 and a plane of 256.
  const uint32_t s_row = s.factors[0], s_plane = s.factors[0] * s.factors[1];
  const uint32_t g_row = gates.factors[0], g_plane = gates.factors[0] * gates.factors[1];
  const uint32_t units = out->dims[kDimW], steps = out->dims[kDimH], batch = out->dims[kDimB];
  // A first value for argument 0 of kernels 1 and 2. LstmRun overwrites it before each dispatch,
  // so time has to stay the first argument of both.
  const uint32_t time = 0;
  const ShapeBlock16 b0{{in->dims[kDimW], Row(in), Plane(in), units, steps, s_row, s_plane, Row(p0),
                         Plane(p0), Row(p2), Plane(p2)}};
  // The time steps are a dimension of this dispatch, so one run covers the whole sequence.
  if (BindSized(&r->steps[0], {units, 4, steps, batch, 1}, MemOf(in), MemOf(&s), MemOf(p0),
                MemOf(p2), b0) != kNnOk)
    return kNnBadArgument;
  const ShapeBlock16 b1{{units, steps, Row(out), Plane(out), units, g_row, g_plane, Row(p1),
                         Plane(p1), s_row, s_plane}};
  // No time dimension here: the work size covers a single step, and the time argument selects
  // which one.
  if (BindSized(&r->steps[1], {units, 4, batch, 1, 1}, time, MemOf(out), MemOf(&gates), MemOf(p1),
                MemOf(&s), b1) != kNnOk)
    return kNnBadArgument;
  const ShapeBlock8 b2{{units, g_row, g_plane, steps, Row(out), Plane(out), cell.factors[0],
                        cell.factors[0] * cell.factors[1]}};
  return BindSized(&r->steps[2], {units, batch, 1, 1, 1}, time, MemOf(&gates), MemOf(out),
                   MemOf(&cell), b2);
}

// The input contributions once, then for every step its gates and its states.
Status LstmRun(NetArena* net, uint32_t op_env, uint32_t layer) {
  // Failures are collected and the remaining dispatches still go out, so one failed step gives 7
  // only at the end.
  OclLstmOpEnv* r = LstmRecord(net, op_env);
  bool failed = OclKernelRun(&r->steps[0]) != 0;
  for (uint32_t t = 0; t < InputOf(net, layer, 0)->dims[kDimH]; ++t) {
    // The order matters: kernel 2 takes the gates that kernel 1 works out for the same step.
    for (OclKernelHandle* k : {&r->steps[1], &r->steps[2]}) {
      // Moves the argument cursor back to 0 so that t replaces the time value; the arguments after
      // it keep what Prepare bound.
      k->next_arg = 0;
      failed |= OclKernelSetArg(k, sizeof t, &t) != 0;
      k->next_arg = 0;
      failed |= OclKernelRun(k) != 0;
    }
  }
  return failed ? kNnNotReady : kNnOk;
}

// ---- no-ops -------------------------------------------------------------------------------

Status NoOp(NetArena*, uint32_t, uint32_t, uint32_t) { return kNnOk; }
// Prepare and Run take three parameters and Init and Uninit four, hence two functions that do
// nothing.
Status NoOp3(NetArena*, uint32_t, uint32_t) { return kNnOk; }

// Named arrays, because a string literal can't be a template argument and CreateNamed takes the
// kernel name as one.
constexpr char kPriorBox[] = "priorbox";
constexpr char kCostVolume[] = "cost_volume";
constexpr char kBilateral[] = "bilateral_slice_apply";
constexpr char kEqualSelect[] = "equal_select";
constexpr char kGman[] = "gman";
constexpr uint32_t kRecordBytes = sizeof(OclSingleKernelOpEnv);

}  // namespace

// Built without OneKernelDesc, since the LSTM has three kernels to destroy and memory of its own
// to release.
const OpEnvDesc kOclLstmDesc =
    MadeRecordDesc<&LstmInit, &LstmUninit, &LstmPrepare, &LstmRun>(sizeof(OclLstmOpEnv));
const OpEnvDesc kOclPriorBoxDesc =
    OneKernelDesc<&CreateNamed<kPriorBox>, &PriorBoxPrepare>(kRecordBytes);
// Has an Init of its own because the kernel name depends on the record's mode.
const OpEnvDesc kOclGridSampleDesc =
    OneKernelDesc<&GridSampleInit, &GridSamplePrepare>(kRecordBytes);
const OpEnvDesc kOclCostVolumeDesc =
    OneKernelDesc<&CreateNamed<kCostVolume>, &CostVolumePrepare>(kRecordBytes);
const OpEnvDesc kOclBilateralSliceApplyDesc =
    OneKernelDesc<&CreateNamed<kBilateral>, &BilateralPrepare>(kRecordBytes);
const OpEnvDesc kOclEqualSelectDesc =
    OneKernelDesc<&CreateNamed<kEqualSelect>, &EqualSelectPrepare>(kRecordBytes);
const OpEnvDesc kOclGmanDesc = OneKernelDesc<&CreateNamed<kGman>, &GmanPrepare>(kRecordBytes);
const OpEnvDesc kOclNoOpDesc =
    MadeRecordDesc<&NoOp, &NoOp, &NoOp3, &NoOp3>(sizeof(OclTypeWordRecord));

}  // namespace orvnn::gpu
