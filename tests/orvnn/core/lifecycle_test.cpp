// Bringing operators up and preparing them, with test operator classes: a failed Init is
// unwound, and a failed Prepare is retried by the next prepare.
#include <gtest/gtest.h>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/tables.h"
#include "test_arena.h"

namespace orvnn {
namespace {

// These raw ids tie each description to its row in kTestTypes: the construct hook writes
// RawTypeWord of the id into the new object, and the row lists the same id.
constexpr uint32_t kMemEnvId = 9001, kOpId = 9002;

// Calls seen by the hooks, plus two settings that steer them. A failing_init_layer of 0 fails
// nothing, since 0 is never a layer's offset in the arena.
struct Counts {
  int alloc = 0, bind = 0, unbind = 0, release = 0, init = 0, uninit = 0, prepare = 0, run = 0;
  uint32_t failing_init_layer = 0;
  Status prepare_status = kNnOk;
};
// The hooks are plain function pointers and can capture nothing, so they report through this
// global. It outlives a test and has to be cleared before its counts mean anything.
Counts g;

// Eight bytes, matching object_size in both descriptions below. The type word comes first: a test
// further down replaces it by writing the first word of the object.
struct TestOp {
  uint32_t type_word;
  uint32_t pad;
};

const NetMemEnvDesc kMemEnv = {
    .object_size = 8,
    .construct = [](NetArena*,
                    void* r) { static_cast<TestOp*>(r)->type_word = RawTypeWord(kMemEnvId); },
    .destroy = &OpEnvNop,
    .clear_blocks = [](NetArena*, uint32_t) {},
    .alloc_pool = [](NetArena*, uint32_t) { return ++g.alloc, kNnOk; },
    .bind_tensor = [](NetArena*, uint32_t, uint32_t) { return ++g.bind, kNnOk; },
    .unbind_tensor = [](NetArena*, uint32_t, uint32_t) { ++g.unbind; },
    .release_pool = [](NetArena*, uint32_t) { return ++g.release, kNnOk; },
};

const OpEnvDesc kOp = {
    .object_size = 8,
    .construct = [](NetArena*,
                    void* r) { static_cast<TestOp*>(r)->type_word = RawTypeWord(kOpId); },
    .destroy = &OpEnvNop,
    .init =
        [](NetArena*, uint32_t, uint32_t layer, uint32_t) {
          // Counted before the verdict, so the failing call is included: a failure on the third
          // layer leaves init at 3.
          ++g.init;
          return layer == g.failing_init_layer ? kNnNoMemory : kNnOk;
        },
    .uninit = [](NetArena*, uint32_t, uint32_t, uint32_t) { return ++g.uninit, kNnOk; },
    .prepare = [](NetArena*, uint32_t, uint32_t) { return ++g.prepare, g.prepare_status; },
    .run = [](NetArena*, uint32_t, uint32_t) { return ++g.run, kNnOk; },
};

const ObjectTypeEntry kTestTypes[] = {{.raw_id = kMemEnvId, .mem_env = &kMemEnv},
                                      {.raw_id = kOpId, .op = &kOp}};

// Three ReLU layers in a chain, each with a test operator, and a test memory environment.
struct Chain {
  testing::TestArena arena;
  uint32_t layers[3];
  Chain() {
    // The installation has to come before the NetCreateObject calls below, because both test ids
    // are known only through kTestTypes.
    EXPECT_TRUE(InstallBackend({.backend_type = backend_type::kVpu,
                                .backend = nullptr,
                                .device = nullptr,
                                .part = TablePart::kVpu,
                                .objects = kTestTypes}));
    // Clears whatever an earlier test counted. A test must therefore choose its failing layer or
    // prepare status after building the Chain, or the choice is wiped here.
    g = Counts{};
    NetArena* net = arena.net();
    NnModelHeader& h = net->header;
    ArenaList_Init(net, &h.input_layers, 1);
    ArenaList_Init(net, &h.middle_layers, 2);
    ArenaList_Init(net, &h.output_layers, 1);
    ArenaList_Init(net, &h.tensors, 4);
    uint32_t t = arena.Tensor({1, 2, 3, 4, 1});
    for (int i = 0; i < 3; ++i) {
      layers[i] = arena.Layer(layer_id::kReLU, {t});
      LayerAt(net, layers[i])->op_env = NetCreateObject(net, kOpId);
      // The output of this layer becomes the input of the next. Only these outputs go on the
      // tensor list, not the chain's first input, which agrees with the three binds expected
      // below.
      t = IoPairGet(net, LayerAt(net, layers[i])->outputs, 0);
      ArenaList_Append(net, &h.tensors, h.tensors.count, t);
    }
    // The layers are spread as one input layer and two middle layers, with the output list left
    // empty. The pause test depends on this split for its list and position.
    ArenaList_Append(net, &h.input_layers, 0, layers[0]);
    ArenaList_Append(net, &h.middle_layers, 0, layers[1]);
    ArenaList_Append(net, &h.middle_layers, 1, layers[2]);
    h.mem_env = NetCreateObject(net, kMemEnvId);
  }
};

TEST(LifecycleTest, FailedInitIsUnwound) {
  Chain c;
  g.failing_init_layer = c.layers[2];
  EXPECT_EQ(InitOps(c.arena.net()), kNnNoMemory);
  EXPECT_EQ(g.init, 3);
  // The operator whose init failed is not uninitialised itself. The tensors are bound before any
  // operator starts, so all three are unbound and the pool is released once.
  EXPECT_EQ(g.uninit, 2) << "the two operators initialised before the failing one";
  EXPECT_EQ(g.bind, 3);
  EXPECT_EQ(g.unbind, 3);
  EXPECT_EQ(g.release, 1);

  // This clears failing_init_layer as well, so the same net now comes up completely, which shows
  // that the unwinding left it usable.
  g = Counts{};
  EXPECT_EQ(InitOps(c.arena.net()), kNnOk);
  EXPECT_EQ(UninitOps(c.arena.net()), kNnOk);
  EXPECT_EQ(g.uninit, 3);
  EXPECT_EQ(g.release, 1);
}

TEST(LifecycleTest, FailedPrepareIsRetried) {
  Chain c;
  NetArena* net = c.arena.net();
  net->header.flags = header_flags::kPrepareNeeded;
  g.prepare_status = kNnBadArgument;
  EXPECT_EQ(NetPrepare(net), kNnBadArgument);
  EXPECT_NE(net->header.flags & header_flags::kPrepareNeeded, 0u) << "still asks for a prepare";
  g.prepare_status = kNnOk;
  // The failed pass has already counted at least one call. From zero, the 3 below means that the
  // retry prepares every layer, including any reached before the failure.
  g.prepare = 0;
  EXPECT_EQ(NetPrepare(net), kNnOk);
  EXPECT_EQ(g.prepare, 3);
  EXPECT_EQ(net->header.flags & header_flags::kPrepareNeeded, 0u);
  EXPECT_EQ(NetPrepare(net), kNnOk);
  EXPECT_EQ(g.prepare, 3) << "nothing changed, nothing prepared";
}

TEST(LifecycleTest, UnknownOperatorAndNoMemoryEnvironment) {
  Chain c;
  NetArena* net = c.arena.net();
  *At<uint32_t>(net, LayerAt(net, c.layers[0])->op_env) = RawTypeWord(4242);
  EXPECT_EQ(InitOps(net), kNnBadArgument);
  net->header.mem_env = 0;
  g = Counts{};
  // The unknown type word is still in place, so success here shows that without a memory
  // environment InitOps returns before it looks at any operator.
  EXPECT_EQ(InitOps(net), kNnOk);
  EXPECT_EQ(g.init, 0);
}

TEST(LifecycleTest, ResumableRunPausesAndResumes) {
  Chain c;
  NetArena* net = c.arena.net();
  RunProgress progress{};
  // Stop after the second layer (the first middle layer).
  const RunCallback callback = {[](RunProgress* p, void*) { p->stop_request = g.run == 2; },
                                nullptr};
  EXPECT_EQ(NetRun(net, nullptr, &progress, &callback), kNnPaused);
  EXPECT_EQ(g.run, 2);
  // The saved place names the layer to run next, not the last one run: list 1 is the middle list,
  // and its position 1 holds layers[2].
  EXPECT_EQ(progress.list, 1u);
  EXPECT_EQ(progress.position, 1u);
  EXPECT_EQ(progress.stage, 1u);
  // The caller withdraws the request; the resumed run has no callback that would do it.
  progress.stop_request = 0;
  EXPECT_EQ(NetRun(net, nullptr, &progress, nullptr), kNnOk);
  EXPECT_EQ(g.run, 3) << "the run resumed at the third layer";
  EXPECT_EQ(NetRun(net, &progress, nullptr, nullptr), kNnNotSupported)
      << "external parameters on a model without them";
}

}  // namespace
}  // namespace orvnn

namespace orvnn {
namespace {

TEST(ParamTest, SetParamMarksAPrepareOnlyOnChange) {
  testing::TestArena a;
  NetArena* net = a.net();
  const uint32_t up = a.Layer(layer_id::kUpSample, {a.Tensor({1, 1, 2, 2, 1})});
  const uint32_t ids = NetArenaAlloc(net, 8), offsets = NetArenaAlloc(net, 8);
  At<uint32_t>(net, ids)[0] = 3, At<uint32_t>(net, ids)[1] = 9;
  // A parameter's offset counts from the start of the arena, not of its layer, so the layer's own
  // offset is added to that of the field.
  At<uint32_t>(net, offsets)[0] = up + offsetof(LayerUpSample, multiplier);
  At<uint32_t>(net, offsets)[1] = 0;  // not settable
  NnModelHeader& h = net->header;
  h.param_count = 2, h.param_ids = ids, h.param_offsets = offsets;
  const float same = 1.0f, other = 2.5f;
  NetSetParam(net, 3, &other, dtype::kFloat32);
  EXPECT_EQ(h.flags & header_flags::kPrepareNeeded, 0u) << "parameters not enabled";
  h.flags = header_flags::kHasParameters;
  NetSetParam(net, 3, &same, dtype::kFloat32);
  EXPECT_EQ(h.flags & header_flags::kPrepareNeeded, 0u) << "the stored value";
  // Id 9 is listed but has offset 0, and id 4 is not listed at all; both are passed over without
  // touching the flags.
  NetSetParam(net, 9, &other, dtype::kFloat32);
  NetSetParam(net, 4, &other, dtype::kFloat32);
  EXPECT_EQ(h.flags & header_flags::kPrepareNeeded, 0u) << "unsettable and unknown ids";
  NetSetParam(net, 3, &other, dtype::kFloat32);
  EXPECT_NE(h.flags & header_flags::kPrepareNeeded, 0u);
  EXPECT_EQ(a.Params<LayerUpSample>(up).multiplier, 2.5f);
}

}  // namespace
}  // namespace orvnn
