// Structure blobs whose records lead outside themselves: create refuses each with 2 before it
// follows any offset, so a damaged blob reads nothing outside its buffers. The blob is laid out
// by hand (a scale layer with two constants between an input and an output) and damaged in
// one word per case.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_env.h"
#include "tests/orvnn/support/blob_builder.h"

namespace orvnn {
namespace {

using testing::BlobBuilder;
using testing::Float4d;
using testing::HandBlobs;
using testing::HandNet;

// Offsets of the hand blob's records.
struct ScaleBlob {
  HandBlobs blobs;
  // Byte offsets from the start of the structure, so they hold for any copy of the blob.
  uint32_t x, y, scale, bias, layer, op_env, output;
};

ScaleBlob MakeScaleBlob() {
  BlobBuilder b;
  ScaleBlob s{};
  s.x = b.Tensor(Float4d({1, 3, 2, 2}));
  s.y = b.Tensor(Float4d({1, 3, 2, 2}));
  s.scale = b.Constant(Float4d({1, 1, 1, 3}), std::vector<float>{0.5f, 2.0f, -1.0f});
  s.bias = b.Constant(Float4d({1, 1, 1, 3}), std::vector<float>{1.0f, 0.0f, 0.25f});
  b.Input(s.x);
  // The lists are the layer's inputs, its outputs and the constants it owns. One input and two
  // constants give the cases below both kinds of reference: a single tensor offset and an array of
  // offsets.
  s.layer = b.Layer<LayerScale>(layer_id::kScale, {s.x}, {s.y}, {s.scale, s.bias},
                                {cpu_class::kScale, 40});
  s.output = b.Output(s.y);
  // Layer returns the offset of the layer record, so the operator record's offset is read back
  // from that record.
  s.op_env = b.Get<NetLayer>(s.layer)->op_env;
  s.blobs = b.Finish();
  return s;
}

// One way to spoil a copy of the blob. The callback edits the copy in place and takes its offsets
// from the intact blob; the text names the case when an expectation fails.
struct Damage {
  const char* what;
  std::function<void(NetArena*, const ScaleBlob&)> apply;
};

template <class T>
T& Rec(NetArena* net, uint32_t offset) {
  // The type is the caller's claim about what lies at the offset, so pass offsets recorded in
  // ScaleBlob with their matching record type.
  return *At<T>(net, offset);
}

TEST(MalformedBlobTest, RecordsOutsideTheArenaAreRefusedAtCreate) {
  const ScaleBlob base = MakeScaleBlob();
  {
    // The untouched blob has to be accepted first; otherwise a slip in the hand layout could cause
    // the refusals below and they would prove nothing.
    HandNet intact(base.blobs);
    ASSERT_EQ(intact.created(), kNnOk);
  }
  // Some values also overflow 32-bit arithmetic: 2^30 four-byte offsets take 2^32 bytes, and
  // 0xfffffff8 plus a record's size wraps to a small number. A bound computed as offset plus size
  // in 32 bits could accept them.
  const std::vector<Damage> cases = {
      {"a layer list past the used space",
       [](NetArena* n, const ScaleBlob&) { n->header.middle_layers.array = n->header.first_free; }},
      {"a list counting more than it holds",
       [](NetArena* n, const ScaleBlob&) { ++n->header.input_layers.count; }},
      {"a layer past the arena",
       [](NetArena* n, const ScaleBlob&) {
         // The offset itself is inside the arena, but a layer record starting eight bytes before
         // the end does not fit.
         ArenaListData(n, n->header.middle_layers)[0] = n->header.arena_size - 8;
       }},
      {"a layer between two records",
       [](NetArena* n, const ScaleBlob& s) {
         // Within the arena and the used space, but in the middle of a genuine record, so a range
         // check alone would let it pass.
         ArenaListData(n, n->header.middle_layers)[0] = s.layer + 4;
       }},
      {"a layer in the header",
       [](NetArena* n, const ScaleBlob&) { ArenaListData(n, n->header.middle_layers)[0] = 8; }},
      {"a middle layer in the input list",
       [](NetArena* n, const ScaleBlob& s) {
         // The offset leads to a complete, genuine layer; only its kind is wrong for this list.
         ArenaListData(n, n->header.input_layers)[0] = s.layer;
       }},
      {"a layer of an unknown type",
       [](NetArena* n, const ScaleBlob& s) {
         Rec<NetLayer>(n, s.layer).type_word = RawTypeWord(0x7fff);
       }},
      {"a tensor past the used space",
       [](NetArena* n, const ScaleBlob& s) {
         // With a single input the value is the tensor's own offset. Its record begins in the used
         // space and runs past the end of it.
         Rec<NetLayer>(n, s.layer).inputs.value = n->header.first_free - 16;
       }},
      {"a pair's array past the used space",
       [](NetArena* n, const ScaleBlob& s) {
         // With two constants the value leads to an array of offsets, here starting where the used
         // space ends.
         Rec<NetLayer>(n, s.layer).owned.value = n->header.first_free;
       }},
      {"a pair counting past its array",
       [](NetArena* n, const ScaleBlob& s) { Rec<NetLayer>(n, s.layer).owned.count = 1u << 30; }},
      {"a tensor written by a layer past the used space",
       [](NetArena* n, const ScaleBlob& s) {
         Rec<NetTensor>(n, s.y).producer = n->header.first_free;
       }},
      {"two layers sharing one operator record",
       [](NetArena* n, const ScaleBlob& s) {
         // Each operator record is intact by itself; what is refused is that the scale layer and
         // the output layer both point to one.
         Rec<NetLayer>(n, s.layer).op_env = Rec<NetLayer>(n, s.output).op_env;
       }},
      {"a tensor over a layer",
       [](NetArena* n, const ScaleBlob& s) { Rec<NetLayer>(n, s.layer).outputs.value = s.layer; }},
      {"a listed tensor past the arena",
       [](NetArena* n, const ScaleBlob&) { ArenaListData(n, n->header.tensors)[0] = 0xfffffff8u; }},
      {"no operator record",
       [](NetArena* n, const ScaleBlob& s) { Rec<NetLayer>(n, s.layer).op_env = 0; }},
      {"an operator record of an unknown class",
       [](NetArena* n, const ScaleBlob& s) { Rec<uint32_t>(n, s.op_env) = RawTypeWord(0x7fff); }},
      {"a layer where the operator record should be",
       [](NetArena* n, const ScaleBlob& s) { Rec<NetLayer>(n, s.layer).op_env = s.layer; }},
      {"a memory environment of an operator's class",
       [](NetArena* n, const ScaleBlob& s) { n->header.mem_env = s.op_env; }},
      {"written tensors without a memory environment",
       [](NetArena* n, const ScaleBlob&) { n->header.mem_env = 0; }},
      {"a tensor in a block the plan lacks",
       [](NetArena* n, const ScaleBlob& s) { Rec<NetTensor>(n, s.y).slot = 3; }},
      {"a tensor running past the plan",
       [](NetArena* n, const ScaleBlob& s) { Rec<NetTensor>(n, s.y).dims[kDimW] = 1000; }},
      {"a constant past the weights",
       [](NetArena* n, const ScaleBlob& s) {
         // For a constant the slot is a position in the weights, whereas for the written tensor
         // above it selects a block of the plan. A start equal to the weights' size leaves no byte
         // to read.
         Rec<NetTensor>(n, s.bias).slot = n->header.weights_size;
       }},
      {"a constant larger than the weights",
       [](NetArena* n, const ScaleBlob& s) {
         // 2^30 four-byte floats come to a multiple of 2^32 bytes, so a size kept in 32 bits would
         // wrap to 0 and seem to fit.
         Rec<NetTensor>(n, s.scale).dims[kDimC] = 0x40000000;
       }},
      {"parameters listed past the used space",
       [](NetArena* n, const ScaleBlob&) {
         n->header.flags |= header_flags::kHasParameters;
         n->header.param_count = 2;
         // Two ids are announced four bytes before the end of the used space; with four-byte ids
         // the second one starts at first_free.
         n->header.param_ids = n->header.first_free - 4;
         n->header.param_offsets = n->header.first_free - 8;
       }},
      {"an extension level the format lacks",
       [](NetArena* n, const ScaleBlob&) { n->header.extension_level = 3; }},
  };
  for (const Damage& d : cases) {
    // Each case damages its own copy, so changes do not add up and base keeps supplying correct
    // offsets.
    HandBlobs damaged = base.blobs;
    d.apply(reinterpret_cast<NetArena*>(damaged.structure.data()), base);
    HandNet net(damaged);
    // Create must both report the error and leave no network behind. These are expectations, not
    // assertions, so one failing case does not hide those after it.
    EXPECT_EQ(net.created(), kNnBadArgument) << d.what;
    EXPECT_EQ(net.net(), nullptr) << d.what;
  }
}

}  // namespace
}  // namespace orvnn
