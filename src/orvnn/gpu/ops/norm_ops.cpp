/*
 * Implements the normalisations, most of them as two kernels where the first writes an
 * intermediate result that the second reads. For instance and layer normalisation that result is a
 * pair of statistics buffers, made at Init and kept in the record as raw tensor bytes; the
 * channel-maximum normalisation uses a scratch tensor on a pool block instead. Prepare binds both
 * kernels and sizes them. Classes 280 and 840 can also take their statistics from the network's
 * external parameter block: binding makes two views of its device copy, and each run chooses
 * between those views and the computed buffers.
 */
#include "orvnn/gpu/ops/norm_ops.h"

#include <algorithm>
#include <cstring>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/ext_param_block.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/pool_op.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu {
namespace {

// ---- statistics tensors -------------------------------------------------------------------

// The statistics buffers of an operator, made at Init from the tensors' padded extents (or,
// for class 840, their dims).
Status MakeStats(std::initializer_list<uint8_t*> tensors, bool from_dims) {
  // Tensors sit in the record as bytes, so each is copied out, changed and copied back. The copy
  // back comes before the null check: after a failure the record holds null for that tensor, and a
  // buffer already made for an earlier one stays where DeleteStats finds it.
  for (uint8_t* bytes : tensors) {
    NetTensor s = LoadTensor(bytes);
    s.data =
        from_dims
            ? OclDataCreateBuffer(s.data_type, s.dims[kDimW], s.dims[kDimH], s.dims[kDimC], 1, 1, 1)
            : OclDataCreateBuffer(s.data_type, s.factors[0], s.factors[1], s.factors[2], 1, 1, 1);
    StoreTensor(bytes, s);
    if (s.data == nullptr) return kNnNoMemory;
  }
  return kNnOk;
}
// Null is written back after the delete, so the record does not keep a pointer to a freed buffer.
void DeleteStats(std::initializer_list<uint8_t*> tensors) {
  for (uint8_t* bytes : tensors) {
    NetTensor s = LoadTensor(bytes);
    OclDataDelete(TensorData(&s));
    s.data = nullptr;
    StoreTensor(bytes, s);
  }
}
// The plane size follows from the padded extents: factors of 8 and 4 give 32.
uint32_t StatsPlane(const uint8_t* bytes) {
  const NetTensor s = LoadTensor(bytes);
  return s.factors[0] * s.factors[1];
}
cl_mem StatsMem(const uint8_t* bytes) {
  const NetTensor s = LoadTensor(bytes);
  return MemOf(&s);
}

// ---- the external parameter block ---------------------------------------------------------

ExtParamBlock* BoundBlock(NetArena* net) {
  // Gives null when the network has no parameters, when the header extension is absent, or when
  // nothing has been bound yet; callers must tell these cases apart with HasExtParams.
  if ((net->header.flags & header_flags::kHasParameters) == 0) return nullptr;
  const NnModelHeaderExt* ext = HeaderExt(net, 1);
  return ext == nullptr ? nullptr : static_cast<ExtParamBlock*>(ext->bound_ext_block);
}
// Says whether the network can take a block at all, not whether one is bound.
bool HasExtParams(NetArena* net) {
  return (net->header.flags & header_flags::kHasParameters) != 0 &&
         net->header.extension_level >= 1;
}

// The two views of the block's device copy an operator keeps while a block is bound.
struct Views {
  OclData* s[2];
};
// The view bytes start at offset 764 in the record of class 280 and at 388 in that of 840, neither
// a multiple of eight, so the pointers are copied out with memcpy and not read in place.
Views LoadViews(const uint8_t* bytes) {
  Views v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}
// Zeroing the bytes matters as much as the deletes: StatsFromBlock takes two non-null pointers as
// proof that the views can be used.
void DeleteViews(uint8_t* bytes) {
  const Views v = LoadViews(bytes);
  OclDataDelete(v.s[0]);
  OclDataDelete(v.s[1]);
  std::memset(bytes, 0, sizeof(Views));
}

// Statistics come from the block while one is bound and enabled and its views exist.
bool StatsFromBlock(NetArena* net, const uint8_t* views) {
  const ExtParamBlock* block = BoundBlock(net);
  const Views v = LoadViews(views);
  // Testing both views lets RunWithStats dereference them without a further check. If any
  // condition fails, the run falls back to computing its own statistics.
  return HasExtParams(net) && block != nullptr &&
         (block->enable_word & ext_block_flags::kDisabled) == 0 && v.s[0] != nullptr &&
         v.s[1] != nullptr;
}

// Views of S0 and S1 at their offsets inside the block's device copy. The operator's own
// statistics buffers stay: the statistics pass writes them whenever the block is not used,
// never the device copy.
Status BindViews(NetArena* net, const uint8_t* s0, const uint8_t* s1, const uint32_t offsets[2],
                 uint8_t* views) {
  // A network that cannot take a block succeeds here with nothing to do; one that can but has none
  // bound gets kNnNotSupported. These exits, and the one for a missing device copy, come before
  // DeleteViews and leave earlier views in place.
  if (!HasExtParams(net)) return kNnOk;
  const ExtParamBlock* block = BoundBlock(net);
  if (block == nullptr) return kNnNotSupported;
  const OclData* copy = nullptr;
  // `device_copy_slot` is a byte offset from the start of the block to a stored pointer, so the
  // pointer itself is what gets copied out.
  std::memcpy(&copy, reinterpret_cast<const uint8_t*>(block) + block->device_copy_slot,
              sizeof copy);
  if (copy == nullptr) return kNnBadArgument;
  DeleteViews(views);
  Views v{};
  const uint8_t* tensors[2] = {s0, s1};
  for (int i = 0; i < 2; ++i) {
    const NetTensor s = LoadTensor(tensors[i]);
    // Each view takes its layout, type and extents from the operator's own statistics tensor, so
    // the second kernel can read either source in the same way.
    v.s[i] = OclDataCreateView(copy, offsets[i], s.layout, s.data_type, s.dims[kDimW],
                               s.dims[kDimH], s.dims[kDimC]);
    if (v.s[i] == nullptr) {
      // The new views have not reached the record yet, so the first must be released here if the
      // second fails. The record's bytes were zeroed above, and later runs compute their
      // statistics.
      OclDataDelete(v.s[0]);
      return kNnNoMemory;
    }
  }
  std::memcpy(views, &v, sizeof v);
  return kNnOk;
}

// Runs the statistics pass and the normalisation, or the normalisation alone on the block's
// statistics: the normalisation's statistics arguments (at `first_stat`) are bound to
// whichever statistics this run uses. Both run even after one failed.
Status RunWithStats(NetArena* net, OclKernelHandle* step0, OclKernelHandle* step1,
                    uint32_t first_stat, const uint8_t* s0, const uint8_t* s1,
                    const uint8_t* views) {
  const bool from_block = StatsFromBlock(net, views);
  const Views v = LoadViews(views);
  const cl_mem stats[2] = {from_block ? v.s[0]->GetMem() : StatsMem(s0),
                           from_block ? v.s[1]->GetMem() : StatsMem(s1)};
  // The argument cursor is moved to the first statistics argument, the two buffers are set one
  // after the other, and the cursor goes back to 0 for the next full binding. This happens on
  // every run because the previous one may have left the other source bound. If either call fails,
  // no kernel is submitted.
  step1->next_arg = first_stat;
  bool failed = OclKernelSetArg(step1, sizeof(cl_mem), &stats[0]) != 0;
  failed |= OclKernelSetArg(step1, sizeof(cl_mem), &stats[1]) != 0;
  step1->next_arg = 0;
  if (failed) return kNnNotReady;
  return from_block ? RunSlots({step1}) : RunSlots({step0, step1});
}

// ---- the statistics pass ------------------------------------------------------------------

// Reduces `entries` groups of g planes each with one work group apiece.
Status BindStatsPass(OclKernelHandle* slot, const NetTensor* in, const uint8_t* s0,
                     const uint8_t* s1, uint32_t epsilon, uint32_t g, uint32_t entries) {
  // Padded values per entry, with g raised to at least 1 so that n does not vanish for a group
  // count of 0. W = 10, H = 3, g = 2 gives 12 * 3 * 2 = 72, which picks the group size; the shape
  // block still carries g unchanged.
  const uint32_t n = AlignUp(in->dims[kDimW], 4) * in->dims[kDimH] * std::max(g, 1u);
  const uint32_t group = ReductionGroupSize(n, OclKernelMaxWorkGroup(slot));
  slot->local[0] = group, slot->local[1] = 1, slot->local[2] = 1;
  const ShapeBlock8 b{
      {in->dims[kDimW], in->dims[kDimH], Row(in), Plane(in), StatsPlane(s0), StatsPlane(s1), g, 0}};
  // The global size is `group` by `entries` and the local size `group` by 1, which gives one work
  // group for each entry.
  return BindSized(slot, {group, entries, 1, 1, 1}, MemOf(in), StatsMem(s0), StatsMem(s1), epsilon,
                   b);
}

// The third owned tensor (slopes) or a stand-in with plane 0.
struct Owned {
  cl_mem mem;
  uint32_t plane;
};
// Lets the callers bind the same argument list with or without slopes; plane 0 marks their
// absence.
Owned Third(NetArena* net, uint32_t layer) {
  if (LayerAt(net, layer)->owned.count < 3) {
    // No memory in buffers (the kernel reads it only for slopes); the zero image in images.
    return {OclDataAbsentConstant(nullptr), 0};
  }
  const NetTensor* t = OwnedOf(net, layer, 2);
  return {MemOf(t), Plane(t)};
}

// The normalisation step of instance and layer normalisation.
Status BindNormStep(NetArena* net, uint32_t layer, OclKernelHandle* slot, const uint8_t* s0,
                    const uint8_t* s1, uint32_t g, uint32_t activation, uint32_t bound) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* p0 = OwnedOf(net, layer, 0);
  const NetTensor* p1 = OwnedOf(net, layer, 1);
  const Owned p2 = Third(net, layer);
  const ShapeBlock16 b{{Row(in), Plane(in), out->dims[kDimD], out->dims[kDimC], Row(out),
                        Plane(out), StatsPlane(s0), StatsPlane(s1), Plane(p0), Plane(p1), p2.plane,
                        g, activation, 0, 0, 0}};
  uint32_t dims[5];
  DimsOf(in, dims);
  return BindSized(slot, dims, MemOf(in), MemOf(out), StatsMem(s0), StatsMem(s1), MemOf(p0),
                   MemOf(p1), p2.mem, bound, b);
}

// Both steps of a two-kernel record (its kernels at 4 and 76), the second even after the first
// failed.
Status RunBothSteps(NetArena* net, uint32_t op_env, uint32_t) {
  // The offsets hold for each record that starts with a type word and two consecutive kernel
  // slots, as those of classes 311, 413 and 908 do.
  return RunSlots({At<OclKernelHandle>(net, op_env + 4), At<OclKernelHandle>(net, op_env + 76)});
}

// The slots of the two records that keep statistics views (instance normalisation and its
// multiply-add form): the normalisation's statistics arguments start at kFirstStat.
template <class R>
Status ViewsUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  R* r = At<R>(net, op_env);
  OclKernelDestroy(&r->step0);
  OclKernelDestroy(&r->step1);
  DeleteStats({r->s0, r->s1});
  DeleteViews(r->ext_views);
  return kNnOk;
}
template <class R, uint32_t kFirstStat>
Status ViewsRun(NetArena* net, uint32_t op_env, uint32_t) {
  R* r = At<R>(net, op_env);
  return RunWithStats(net, &r->step0, &r->step1, kFirstStat, r->s0, r->s1, r->ext_views);
}
template <class R>
Status ViewsBind(NetArena* net, uint32_t op_env, uint32_t) {
  R* r = At<R>(net, op_env);
  return BindViews(net, r->s0, r->s1, r->ext_offsets, r->ext_views);
}

// ---- instance normalisation (280, 311) ----------------------------------------------------

OclInstanceNormOpEnv* InstanceRecord(NetArena* net, uint32_t op_env) {
  return At<OclInstanceNormOpEnv>(net, op_env);
}

// Stops at the first failure and leaves what was already created in the record for Uninit to
// release.
Status InstanceInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclInstanceNormOpEnv* r = InstanceRecord(net, op_env);
  if (const Status s = CreateFor(net, layer, &r->step0, "instance_norm_step0"); s != kNnOk)
    return s;
  if (const Status s = CreateFor(net, layer, &r->step1, "instance_norm_step1"); s != kNnOk)
    return s;
  return MakeStats({r->s0, r->s1}, false);
}

// Planes a statistics entry covers and the entries: a channel's depth slices for each
// channel of each batch item, or a group of channels (class 311).
template <bool kGrouped>
Status InstancePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclInstanceNormOpEnv* r = InstanceRecord(net, op_env);
  const NetTensor* in = InputOf(net, layer, 0);
  const uint32_t d = std::max(in->dims[kDimD], 1u);
  const int32_t groups = LayerI32(net, layer, 36);
  // With C = 32, D = 1, B = 2, the plain form has g = 1 and 32 * 2 = 64 entries; with 4 groups it
  // has g = 32 / 4 = 8 and 4 * 2 = 8 entries. A group count of 0 gives g = 0 and avoids the
  // division.
  const uint32_t g =
      !kGrouped     ? d
      : groups == 0 ? 0
                    : static_cast<uint32_t>(static_cast<int32_t>(in->dims[kDimC] * d) / groups);
  const uint32_t entries =
      (kGrouped ? static_cast<uint32_t>(groups) : in->dims[kDimC]) * in->dims[kDimB];
  if (BindStatsPass(&r->step0, in, r->s0, r->s1, LayerU32(net, layer, 32), g, entries) != kNnOk)
    return kNnBadArgument;
  return BindNormStep(net, layer, &r->step1, r->s0, r->s1, g, r->activation, r->bound);
}

// ---- statistics and multiply-add (840) ----------------------------------------------------

OclInstanceNormMadInOpEnv* MadRecord(NetArena* net, uint32_t op_env) {
  return At<OclInstanceNormMadInOpEnv>(net, op_env);
}

Status MadInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  // Refuses an unsupported layer mode before any kernel or buffer is made, so nothing has to be
  // undone.
  if (LayerU32(net, layer, 32) != 0) return kNnBadArgument;
  OclInstanceNormMadInOpEnv* r = MadRecord(net, op_env);
  if (const Status s = CreateFor(net, layer, &r->step0, "instance_norm_step0"); s != kNnOk)
    return s;
  if (const Status s = CreateFor(net, layer, &r->step1, "mad_in"); s != kNnOk) return s;
  return MakeStats({r->s0, r->s1}, true);
}

// Unlike class 280, epsilon comes from the layer word at 36, because the word at 32 is the mode
// checked at Init.
Status MadPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclInstanceNormMadInOpEnv* r = MadRecord(net, op_env);
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* a = InputOf(net, layer, 1);
  const NetTensor* b = InputOf(net, layer, 2);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t d = std::max(in->dims[kDimD], 1u);
  // Statistics for every channel of every batch item (the batch factor was missing).
  if (BindStatsPass(&r->step0, in, r->s0, r->s1, LayerU32(net, layer, 36), d,
                    in->dims[kDimC] * in->dims[kDimB]) != kNnOk) {
    return kNnBadArgument;
  }
  const NetTensor* p0 = OwnedOf(net, layer, 0);
  const NetTensor* p1 = OwnedOf(net, layer, 1);
  const Owned p2 = Third(net, layer);
  // The last word is the input's depth as stored, not `d`, which was raised to at least 1 for the
  // statistics pass.
  const ShapeBlock16 shape{{Row(in), Plane(in), Row(a), Plane(a), Row(b), Plane(b),
                            out->dims[kDimD], out->dims[kDimC], Row(out), Plane(out),
                            StatsPlane(r->s0), StatsPlane(r->s1), Plane(p0), Plane(p1), p2.plane,
                            in->dims[kDimD]}};
  uint32_t dims[5];
  DimsOf(in, dims);
  // Three inputs and the output come first, so the statistics are arguments 4 and 5, matching the
  // kFirstStat of 4 in this class's descriptor. Here activation and bound are both separate
  // arguments, outside the shape block.
  return BindSized(&r->step1, dims, MemOf(in), MemOf(a), MemOf(b), MemOf(out), StatsMem(r->s0),
                   StatsMem(r->s1), MemOf(p0), MemOf(p1), p2.mem, r->activation, r->bound, shape);
}

// ---- layer normalisation (908) ------------------------------------------------------------

OclLayerNormOpEnv* LayerRecord(NetArena* net, uint32_t op_env) {
  return At<OclLayerNormOpEnv>(net, op_env);
}
// Init chooses the kernels and Prepare the dispatch by this same test; the two must agree, since
// the W form and the grouped form are sized differently.
bool AlongW(NetArena* net, uint32_t layer) { return LayerU32(net, layer, 36) == 0; }

Status LayerInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclLayerNormOpEnv* r = LayerRecord(net, op_env);
  const bool w = AlongW(net, layer);
  if (const Status s =
          CreateFor(net, layer, &r->step0, w ? "layer_norm_w_step0" : "instance_norm_step0");
      s != kNnOk)
    return s;
  if (const Status s =
          CreateFor(net, layer, &r->step1, w ? "layer_norm_w_step1" : "instance_norm_step1");
      s != kNnOk)
    return s;
  return MakeStats({r->s0, r->s1}, false);
}
// This record has no views of an external block, so it needs its own release function.
Status LayerUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclLayerNormOpEnv* r = LayerRecord(net, op_env);
  OclKernelDestroy(&r->step0);
  OclKernelDestroy(&r->step1);
  DeleteStats({r->s0, r->s1});
  return kNnOk;
}
// Sizes the statistics pass by mode, then shares the second step's binding with instance
// normalisation.
Status LayerPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclLayerNormOpEnv* r = LayerRecord(net, op_env);
  const NetTensor* in = InputOf(net, layer, 0);
  const uint32_t planes = in->dims[kDimC] * std::max(in->dims[kDimD], 1u);
  // Planes per group, or 0 without a division when there are no groups: C = 16, D = 2 and 4 groups
  // give 32 / 4 = 8.
  const uint32_t g =
      r->groups == 0 ? 0 : static_cast<uint32_t>(static_cast<int32_t>(planes) / r->groups);
  const uint32_t epsilon = LayerU32(net, layer, 32);
  Status s;
  if (AlongW(net, layer)) {
    const ShapeBlock8 b{{in->dims[kDimW], in->dims[kDimH], Row(in), Plane(in), StatsPlane(r->s0),
                         StatsPlane(r->s1), g, 0}};
    // Along W there is one statistics entry per row, so the pass runs over rows by planes: H = 5,
    // 32 planes and B = 3 give 5 by 96. No local size is chosen here, unlike in BindStatsPass.
    s = BindSized(&r->step0, {in->dims[kDimH], planes * in->dims[kDimB], 1, 1, 1}, MemOf(in),
                  StatsMem(r->s0), StatsMem(r->s1), epsilon, b);
  } else {
    s = BindStatsPass(&r->step0, in, r->s0, r->s1, epsilon, g,
                      static_cast<uint32_t>(r->groups) * in->dims[kDimB]);
  }
  if (s != kNnOk) return kNnBadArgument;
  return BindNormStep(net, layer, &r->step1, r->s0, r->s1, g, r->activation, r->bound);
}

// ---- channel maximum: select and normalisation --------------------------------------------

Status MaxSelectInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env), "max_select");
}
// The dispatch covers the output's extents, while the input contributes its memory and its row and
// plane sizes.
Status MaxSelectPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t b[4] = {Row(in), Plane(in), Row(out), Plane(out)};
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(in), MemOf(out), b);
}

OclMaxSelectNormOpEnv* SelectNormRecord(NetArena* net, uint32_t op_env) {
  return At<OclMaxSelectNormOpEnv>(net, op_env);
}
Status SelectNormInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclMaxSelectNormOpEnv* r = SelectNormRecord(net, op_env);
  if (const Status s = CreateFor(net, layer, &r->step0, "max_select_norm_step0"); s != kNnOk)
    return s;
  return CreateFor(net, layer, &r->step1, "max_select_norm_step1");
}
Status SelectNormUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclMaxSelectNormOpEnv* r = SelectNormRecord(net, op_env);
  OclKernelDestroy(&r->step0);
  OclKernelDestroy(&r->step1);
  // The scratch memory was borrowed from the pool, so the tensor is cleared and its data is not
  // deleted.
  ClearScratch(r->scratch);  // the pool's block
  return kNnOk;
}
Status SelectNormPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclMaxSelectNormOpEnv* r = SelectNormRecord(net, op_env);
  // The pool block's data is looked up again at each Prepare and stored in the record, so that the
  // scratch tensor follows the memory the pool currently assigns to this block.
  NetTensor e = LoadTensor(r->scratch);
  e.data = GpuMemEnv_GetBlockData(net, r->block);
  StoreTensor(r->scratch, e);
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t e_row = e.factors[0], e_plane = e.factors[0] * e.factors[1];
  const uint32_t epsilon = LayerU32(net, layer, 36);
  const ShapeBlock8 b0{{in->dims[kDimC], Row(in), Plane(in), e.dims[kDimC], e_row, e_plane, 0, 0}};
  const ShapeBlock8 b1{
      {e.dims[kDimC], e_row, e_plane, out->dims[kDimC], Row(out), Plane(out), 0, 0}};
  uint32_t in_dims[5], out_dims[5];
  DimsOf(in, in_dims);
  DimsOf(out, out_dims);
  // The first step runs over the input and writes the scratch tensor; the second runs over the
  // output and reads it. That is why the steps have separate dimensions and why their order in
  // RunBothSteps matters.
  if (BindSized(&r->step0, in_dims, MemOf(in), MemOf(&e), LayerU32(net, layer, 40), epsilon, b0) !=
      kNnOk)
    return kNnBadArgument;
  return BindSized(&r->step1, out_dims, MemOf(&e), MemOf(out), epsilon, b1);
}

Status NormalizeInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env), "normalizenn_axis_c");
}
Status NormalizePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const ShapeBlock8 b{
      {in->dims[kDimD], in->dims[kDimC], Row(in), Plane(in), Row(out), Plane(out), 0, 0}};
  // Two separate layer words are packed side by side because the kernel takes them as one
  // eight-byte argument, after the shape block.
  const uint32_t order_epsilon[2] = {LayerU32(net, layer, 32), LayerU32(net, layer, 40)};
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(in), MemOf(out), b, order_epsilon);
}

// Adds the optional hook for binding an external block to a made-record descriptor. Left out,
// `extra` is null and the class has no such step.
template <auto Init, auto Uninit, auto Prepare, auto Run, auto Bind = nullptr>
constexpr OpEnvDesc Desc(uint32_t size) {
  OpEnvDesc d = MadeRecordDesc<Init, Uninit, Prepare, Run>(size);
  d.extra = Bind;
  return d;
}

constexpr uint32_t kOneKernelBytes = sizeof(OclSingleKernelOpEnv);

}  // namespace

// The 2 is the index of the first statistics argument in BindNormStep.
const OpEnvDesc kOclInstanceNormDesc =
    Desc<&InstanceInit, &ViewsUninit<OclInstanceNormOpEnv>, &InstancePrepare<false>,
         &ViewsRun<OclInstanceNormOpEnv, 2>, &ViewsBind<OclInstanceNormOpEnv>>(
        sizeof(OclInstanceNormOpEnv));
// The grouped class shares Init and Uninit with class 280 but has no Bind and uses RunBothSteps,
// so it computes its statistics on every run.
const OpEnvDesc kOclInstanceNorm311Desc =
    Desc<&InstanceInit, &ViewsUninit<OclInstanceNormOpEnv>, &InstancePrepare<true>, &RunBothSteps>(
        sizeof(OclInstanceNorm311OpEnv));
// The 4 is the index of the first statistics argument as MadPrepare binds them.
const OpEnvDesc kOclInstanceNormMadInDesc =
    Desc<&MadInit, &ViewsUninit<OclInstanceNormMadInOpEnv>, &MadPrepare,
         &ViewsRun<OclInstanceNormMadInOpEnv, 4>, &ViewsBind<OclInstanceNormMadInOpEnv>>(
        sizeof(OclInstanceNormMadInOpEnv));
// Both modes of layer normalisation run through RunBothSteps; the mode was already settled by the
// kernels and sizes in the slots.
const OpEnvDesc kOclLayerNormDesc =
    Desc<&LayerInit, &LayerUninit, &LayerPrepare, &RunBothSteps>(sizeof(OclLayerNormOpEnv));
const OpEnvDesc kOclMaxSelectDesc =
    OneKernelDesc<&MaxSelectInit, &MaxSelectPrepare>(kOneKernelBytes);
const OpEnvDesc kOclMaxSelectNormDesc =
    Desc<&SelectNormInit, &SelectNormUninit, &SelectNormPrepare, &RunBothSteps>(
        sizeof(OclMaxSelectNormOpEnv));
const OpEnvDesc kOclNormalizeNNDesc =
    OneKernelDesc<&NormalizeInit, &NormalizePrepare>(kOneKernelBytes);

}  // namespace orvnn::gpu
