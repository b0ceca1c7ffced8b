// Create's checks, the CPU backend's work memory and plan, and a forward that allocates
// nothing over a caller's work buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "cpu_net.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"

#if !defined(__SANITIZE_ADDRESS__)
// Counts heap allocations while armed; the sanitizers bring allocators of their own.
extern "C" void* __libc_malloc(size_t);
namespace {
// The tests share one path: a one-layer ReLU graph is written to structure and weights blobs, a
// network is created over them, run and destroyed. These two globals serve the allocation check,
// which arms the counter around its forwards alone. They are atomic because malloc can be called
// from any thread.
std::atomic<bool> g_armed{false};
std::atomic<int> g_allocations{0};
}  // namespace
// Defining malloc here replaces the C library's for the whole program, so the engine's calls are
// seen too. It forwards to glibc's own entry point; calling malloc would recurse.
extern "C" void* malloc(size_t n) {
  if (g_armed) ++g_allocations;
  return __libc_malloc(n);
}
#endif

namespace orvnn {
namespace {

using testing::CpuNet;
using testing::PassThrough;

writer::Graph Relu(writer::Shape shape) {
  writer::Graph g;
  g.MarkOutput(g.Output(g.AddLayer(layer_id::kReLU, {g.AddInput(shape)})));
  return g;
}

// The structure is held in 64-bit words so that the header cast is aligned. The vector's length is
// rounded up, so size keeps the byte count that the create calls need.
struct Blobs {
  std::vector<uint64_t> structure;
  std::vector<uint8_t> weights;
  uint32_t size = 0;
  NnModelHeader& header() { return *reinterpret_cast<NnModelHeader*>(structure.data()); }
  NnWeightsHeader& weights_header() { return *reinterpret_cast<NnWeightsHeader*>(weights.data()); }
};

Blobs Written() {
  CpuBackendInstall();
  writer::ModelBlobs m;
  EXPECT_EQ(writer::WriteModel(Relu({.c = 2, .h = 3, .w = 3}), {}, &m), kNnOk);
  Blobs b;
  b.size = static_cast<uint32_t>(m.structure.size());
  // Rounds up to whole words: 161 bytes would take 21 words, or 168 bytes, with the tail zero.
  b.structure.assign((m.structure.size() + 7) / 8, 0);
  std::memcpy(b.structure.data(), m.structure.data(), m.structure.size());
  b.weights = m.weights;
  return b;
}

TEST(CreateTest, StatusesOfTheChecks) {
  struct Case {
    const char* what;
    std::function<void(Blobs&, uint32_t& structure_size, uint32_t& weights_size,
                       uint32_t& work_size)>
        edit;
    Status status;
  };
  // The edits spoil one thing at a time, either a header field or a size the caller states.
  // Shortening a stated size leaves the bytes themselves in place, so the check must rest on the
  // number passed.
  const Case cases[] = {
      {"as written", [](Blobs&, uint32_t&, uint32_t&, uint32_t&) {}, kNnOk},
      {"format tag 1.3",
       [](Blobs& b, uint32_t&, uint32_t&, uint32_t&) { b.header().format_tag.minor = 3; },
       kNnNotPaired},
      {"other weights",
       [](Blobs& b, uint32_t&, uint32_t&, uint32_t&) { b.weights_header().pairing_id ^= 1; },
       kNnNotPaired},
      {"structure one byte short",
       [](Blobs& b, uint32_t& s, uint32_t&, uint32_t&) { s = b.header().arena_size - 1; },
       kNnNoMemory},
      {"truncated below the header", [](Blobs&, uint32_t& s, uint32_t&, uint32_t&) { s = 100; },
       kNnNoMemory},
      {"weights short",
       [](Blobs& b, uint32_t&, uint32_t& w, uint32_t&) { w = b.header().weights_size - 1; },
       kNnNoMemory},
      {"no free pair",
       [](Blobs& b, uint32_t&, uint32_t&, uint32_t&) { b.header().free_pair_count = 0; },
       kNnBadArgument},
      {"free pairs beyond the arena",
       [](Blobs& b, uint32_t&, uint32_t&, uint32_t&) { b.header().free_pair_count = 0x40000000; },
       kNnBadArgument},
      {"first free past the end",
       [](Blobs& b, uint32_t&, uint32_t&, uint32_t&) {
         // Offsets in the arena run up to arena_size - 1, so arena_size itself is the smallest
         // value past the end.
         b.header().first_free = b.header().arena_size;
       },
       kNnBadArgument},
      {"work buffer short",
       [](Blobs& b, uint32_t&, uint32_t&, uint32_t& work) { work = b.header().work_size - 1; },
       kNnNoMemory},
      {"plan above the work size",
       [](Blobs& b, uint32_t&, uint32_t&, uint32_t&) { b.header().work_size -= 16; }, kNnNoMemory},
      {"unknown backend",
       [](Blobs& b, uint32_t&, uint32_t&, uint32_t&) { b.header().backend_type = 5; },
       kNnNoBackend},
  };
  for (const Case& c : cases) {
    // A fresh model for each case: edits change the blobs, and a network lives inside its
    // structure blob, as the handle comparison below shows.
    Blobs b = Written();
    uint32_t structure_size = b.size, weights_size = static_cast<uint32_t>(b.weights.size());
    // Read before the edit. When a case lowers the header's work size by 16, the caller still
    // states the old, larger size, so the refusal comes from the plan and not from a short buffer.
    uint32_t work_size = b.header().work_size;
    c.edit(b, structure_size, weights_size, work_size);
    std::vector<uint8_t> work(b.header().work_size + 16);
    // A 16-byte aligned buffer, so that the work size alone decides.
    uint8_t* aligned = work.data() + (16 - reinterpret_cast<uintptr_t>(work.data()) % 16) % 16;
    // A non-null marker, so that the check after a missing backend proves the handle was written.
    OrvNN_Handle net = reinterpret_cast<OrvNN_Handle>(1);
    const Status s = OrvNN_CreateNet(&net, b.structure.data(), structure_size, b.weights.data(),
                                     weights_size, aligned, work_size, nullptr);
    EXPECT_EQ(s, c.status) << c.what;
    if (s == kNnOk) {
      EXPECT_EQ(OrvNN_DestroyNet(net), kNnOk);
    }
    // With no backend found, the handle already points at the structure blob although creation
    // failed; a non-null handle is therefore no sign of success.
    if (c.status == kNnNoBackend) {
      EXPECT_EQ(net, reinterpret_cast<OrvNN_Handle>(b.structure.data()));
    }
  }
  OrvNN_Handle net = nullptr;
  Blobs b = Written();
  EXPECT_EQ(OrvNN_CreateNet(nullptr, b.structure.data(), b.size, b.weights.data(), 128, nullptr, 0,
                            nullptr),
            kNnBadArgument);
  EXPECT_EQ(OrvNN_CreateNet(&net, nullptr, b.size, b.weights.data(), 128, nullptr, 0, nullptr),
            kNnBadArgument);
  EXPECT_EQ(OrvNN_CreateNet(&net, b.structure.data(), b.size, b.weights.data(),
                            static_cast<uint32_t>(b.weights.size()), nullptr, 0, nullptr),
            kNnBadArgument)
      << "no work buffer for a model that needs one";
  // The refused calls that were given this handle leave it null.
  EXPECT_EQ(net, nullptr);
}

TEST(CreateTest, GpuWorkBufferTooSmall) {
  Blobs b = Written();
  b.header().backend_type = backend_type::kGpu;
  b.header().work_size = 1664;
  OrvNN_Handle net = nullptr;
  uint8_t work[16];
  // The stated work size is 0, whatever the array holds. For this backend type the result is
  // kNnNotPaired, where the CPU cases above get kNnNoMemory for a short buffer.
  EXPECT_EQ(OrvNN_CreateNet(&net, b.structure.data(), b.size, b.weights.data(),
                            static_cast<uint32_t>(b.weights.size()), work, 0, nullptr),
            kNnNotPaired);
}

TEST(CreateTest, MisalignedWorkBufferIsAlignedAndOwnMemoryFreed) {
  Blobs b = Written();
  std::vector<uint8_t> work(b.header().work_size + 32);
  // Finds an address that is 4 modulo 16. If the vector starts at remainder 8, (20 - 8) % 16 = 12
  // bytes are skipped and 8 + 12 = 20 leaves 4. At most 15 bytes are skipped, and with the 12 of
  // padding that fits the 32 spare bytes.
  uint8_t* at4 = work.data() + (20 - reinterpret_cast<uintptr_t>(work.data()) % 16) % 16;
  ASSERT_EQ(reinterpret_cast<uintptr_t>(at4) % 16, 4u);
  OrvNN_Handle net = nullptr;
  // Aligning from remainder 4 costs 12 bytes, so work_size + 12 is just enough for the planned
  // memory.
  ASSERT_EQ(OrvNN_CreateNet(&net, b.structure.data(), b.size, b.weights.data(),
                            static_cast<uint32_t>(b.weights.size()), at4, b.header().work_size + 12,
                            nullptr),
            kNnOk);
  // The header stores the work address less kWorkBaseBias; adding the bias back gives the first
  // usable byte.
  EXPECT_EQ(net->header.work_base + kWorkBaseBias, at4 + 12);
  EXPECT_EQ(OrvNN_DestroyNet(net), kNnOk);

  Blobs own = Written();
  ASSERT_EQ(OrvNN_CreateNetOwnMem(&net, own.structure.data(), own.size, own.weights.data(),
                                  static_cast<uint32_t>(own.weights.size()), nullptr),
            kNnOk);
  EXPECT_NE(net->header.flags & header_flags::kOwnWorkMemory, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(net->header.work_base + kWorkBaseBias) % 16, 0u);
  EXPECT_EQ(OrvNN_DestroyNet(net), kNnOk);
  EXPECT_EQ(net->header.work_base, nullptr);
  // The handle points into own.structure, which is still alive, so these calls read valid memory
  // and can find the destroyed state there.
  EXPECT_EQ(OrvNN_Forward(net, nullptr), kNnNotReady) << "a destroyed network runs nothing";
  EXPECT_EQ(OrvNN_DestroyNet(net), kNnNotReady);
}

TEST(ForwardTest, PreparesOnceAndAllocatesNothing) {
  CpuNet n(Relu({.c = 2, .h = 3, .w = 3}));
  const uint32_t dims[5] = {1, 2, 3, 3, 1};
  // Negative input makes ReLU give 0, and the output starts at 5, so an output that was not
  // written cannot pass. The shape 1 x 2 x 3 x 3 has 18 values.
  std::vector<float> in(18, -1.0f), out(18, 5.0f);
  n.SetInput(dtype::kFloat32, layout::kNchw, dims, in.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, out.data());
#if !defined(__SANITIZE_ADDRESS__)
  g_allocations = 0;
  g_armed = true;
#endif
  // Statuses are kept and checked after disarming, since gtest may allocate while it reports. The
  // first run includes preparation, so that must not allocate either.
  const Status first = OrvNN_Forward(n.net(), nullptr);
  const Status second = OrvNN_Forward(n.net(), nullptr);
#if !defined(__SANITIZE_ADDRESS__)
  g_armed = false;
  EXPECT_EQ(g_allocations, 0);
#endif
  EXPECT_EQ(first, kNnOk);
  EXPECT_EQ(second, kNnOk);
  EXPECT_EQ(n.net()->header.flags & 0x7u, 0u) << "nothing left to prepare";
  EXPECT_EQ(out, std::vector<float>(18, 0.0f));
  EXPECT_EQ(OrvNN_Forward(n.net(), &in), kNnNotSupported) << "no external parameters";
}

TEST(ForwardTest, IndexedSlots) {
  CpuNet n(Relu({.c = 3, .h = 256, .w = 256}));
  uint32_t shape[6] = {};
  // The return value is the number of dimensions, here 4, and the entries after them are not
  // filled.
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 0, shape, 6), 4u);
  EXPECT_EQ(shape[3], 256u);
  EXPECT_EQ(shape[4], 0u);
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 3, shape, 6), 0u);
  // An index past the inputs gets a neutral scale of 1, not an error.
  EXPECT_EQ(OrvNN_GetInputScale(n.net(), 7), 1.0f);
  OrvNN_SetInputBuffer(n.net(), 9, shape);  // ignored
  // The zero in third place ends the update, so neither it nor the 5 after it is applied and the
  // height stays 256.
  const uint32_t partial[5] = {1, 3, 0, 5, 1};
  OrvNN_SetInputShape(n.net(), 0, partial);
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 0, shape, 6), 4u);
  EXPECT_EQ(shape[2], 256u) << "stops at the first entry below 1";
  EXPECT_EQ(OrvNN_Reserved19(n.net(), 0), kNnNotSupported);
  NetTensor* tensor = nullptr;
  OrvNN_GetInputTensor(n.net(), 0, &tensor);  // an empty slot of the CPU table: not called
  EXPECT_EQ(tensor, nullptr);
  EXPECT_EQ(OrvNN_QueryModel(n.net(), query::kCapability2), 1u);
}

}  // namespace
}  // namespace orvnn

namespace orvnn {
namespace {

TEST(MemoryPlanTest, PoolOffsetByFormatAndRelease) {
  // One format on each side of kPoolAlignedFormat, since the pool's offset depends on which side
  // the model falls.
  for (uint32_t format : {36u, 177u}) {
    writer::Graph g;
    g.MarkOutput(g.Output(g.AddLayer(layer_id::kReLU, {g.AddInput({.c = 2, .h = 3, .w = 3})})));
    testing::CpuNet n(g, {.format_number = format});
    NetArena* net = n.net();
    const CpuMemEnv& env = *At<CpuMemEnv>(net, net->header.mem_env);
    EXPECT_EQ(env.pool_offset, format < kPoolAlignedFormat ? 8u : 0u) << format;
    // Slot 1's block (offset 8) lands on the first aligned byte from format 37 on.
    const uint8_t* first = net->header.work_base + kWorkBaseBias;
    EXPECT_EQ(static_cast<const uint8_t*>(n.InputTensor().data) - first,
              format < kPoolAlignedFormat ? 8 : 0);
    // After the release the free list must have merged back into a single block at the pool's
    // start; leftover fragments would show as a higher count. Allocating again then proves the
    // plan can be repeated on the same network.
    ASSERT_EQ(CpuMemEnv_ReleasePool(net, net->header.mem_env), kNnOk);
    const ArenaList& pool = net->header.work_pool;
    ASSERT_EQ(pool.count, 1u);
    EXPECT_EQ(At<FreePair>(net, pool.array)[0].offset, kWorkPoolStart) << "one block again";
    ASSERT_EQ(CpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
  }
}

// A shape larger than the one the plan was made for is refused at prepare, whether the blob
// records its blocks' sizes (the writer's) or keeps those words zero (stored models), and
// however far the shape's strides would wrap in 32 bits.
TEST(MemoryPlanTest, LargerShapesAreRefused) {
  const auto zero_sizes = [](NetArena* net) {
    const ArenaList& list = net->header.tensors;
    for (uint32_t i = 0; i < list.count; ++i)
      TensorAt(net, ArenaListData(net, list)[i])->planned_bytes = 0;
  };
  struct Case {
    const char* what;
    uint32_t dims[5];
  };
  // The plan holds 18 values. The first shape needs 2 x 5 x 5 = 50; the second 65536 x 65536 x 2 =
  // 2^33; the third a batch stride of 65536 x 2 x 2 = 2^18 values, times 65536 batches, or 2^34.
  // The last two are 0 modulo 2^32, so a 32-bit size check would let them through.
  const Case cases[] = {
      {"more rows and columns", {1, 2, 5, 5, 1}},
      {"2^33 values, 0 in 32 bits", {1, 65536, 65536, 2, 1}},
      {"a wrapped batch stride times B", {65536, 65536, 2, 2, 1}},
  };
  for (bool recorded : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << k.what << (recorded ? "" : ", sizes not recorded"));
      writer::Graph g;
      g.MarkOutput(g.Output(g.AddLayer(layer_id::kReLU, {g.AddInput({.c = 2, .h = 3, .w = 3})})));
      testing::CpuNet n(g, {}, recorded ? std::function<void(NetArena*)>{} : zero_sizes);
      std::vector<float> x(18, 1.0f), y(18);
      const uint32_t fits[5] = {1, 2, 3, 3, 1};
      n.SetInput(dtype::kFloat32, layout::kNchw, fits, x.data());
      n.SetOutput(dtype::kFloat32, layout::kNchw, y.data());
      // Running once with the planned shape first shows that the network works, so the later
      // refusal is due to the new shape alone.
      ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
      OrvNN_SetInputShape(n.net(), 0, k.dims);
      // The buffers still hold 18 floats, so the refusal has to come before any kernel runs over
      // the larger shape.
      EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnBadArgument);
    }
  }
}

TEST(WorkspaceTest, PlannedWorkspaceOrHeap) {
  alignas(16) uint8_t storage[256];
  uint8_t* workspace = storage + 4;
  int32_t remaining = 200;
  // Moving from offset 4 to the aligned 16 costs 12 bytes. The request takes 104 more in the
  // count, so 200 falls to 84.
  void* a = WorkspaceAlloc(100, &remaining, &workspace);
  EXPECT_EQ(a, storage + 16);
  EXPECT_EQ(remaining, 84);
  // Only 84 bytes remain for a request of 100. A planned workspace that runs short gives null and
  // does not fall back to the heap.
  EXPECT_EQ(WorkspaceAlloc(100, &remaining, &workspace), nullptr);
  // No workspace and nothing remaining selects the heap instead. Such a block is the caller's to
  // release, with the same 0 passed to WorkspaceFree.
  int32_t none = 0;
  void* heap = WorkspaceAlloc(100, &none, nullptr);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(heap) % 16, 0u);
  WorkspaceFree(heap, 0);
  void* block = FastMalloc_Align16Byte(33);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  FastFree_Align16Byte(block);
  FastFree_Align16Byte(nullptr);
}

}  // namespace
}  // namespace orvnn
