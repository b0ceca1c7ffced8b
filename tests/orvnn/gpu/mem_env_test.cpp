// The device-memory pool: one object per planned block, shared by the block's tensors.
#include <cstring>

#include "../core/test_arena.h"
#include "gpu_fixture.h"
#include "orvnn/core/arena.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ocl_tensor.h"

namespace orvnn::gpu::test {
namespace {

// The pool below covers the 56 bytes from offset 8 to the end of these 64.
constexpr uint32_t kWorkSize = 64;
constexpr uint32_t kWorkPool = offsetof(NnModelHeader, work_pool);

// Blocks: 0 holds 8 x 8 x 4 floats, 1 holds 12 x 4 x 8 halves. Memory slots 1 and 2 lie on
// block 0, slot 3 on block 1.
class MemEnvTest : public GpuTest {
 protected:
  // Lays out two blocks, three slots and four tensors in the arena, without device memory; each
  // test allocates the pool itself.
  MemEnvTest() {
    NetArena* net = arena_.net();
    net->header.work_size = kWorkSize;
    PoolListInit(net, kWorkPool, 8, kWorkSize - 8);
    env_ = NetArenaAlloc(net, sizeof(GpuMemEnv));
    // The lists are completed in this local copy, which is stored in the arena after the last
    // append. A list changed after that would not reach the stored record.
    GpuMemEnv env{};
    ArenaList_Init(net, &env.slots, 3);
    ArenaList_Init(net, &env.blocks, 2);
    const uint32_t extents[2][4] = {{8, 8, 4, 20}, {12, 4, 8, 34}};
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t block = NetArenaAlloc(net, sizeof(GpuMemBlock));
      GpuMemBlock* b = At<GpuMemBlock>(net, block);
      std::memset(b, 0, sizeof *b);
      for (int f = 0; f < 3; ++f) b->memory.factors[f] = extents[k][f];
      b->memory.data_type = extents[k][3];
      ArenaList_Append(net, &env.blocks, k, block);
    }
    for (uint32_t s = 0; s < 3; ++s) {
      const uint32_t slot = NetArenaAlloc(net, sizeof(GpuMemSlot));
      *At<GpuMemSlot>(net, slot) = {s < 2 ? 0u : 1u, 0};
      ArenaList_Append(net, &env.slots, s, slot);
    }
    *At<GpuMemEnv>(net, env_) = env;
    // GpuMemEnv_GetBlockData takes no environment argument, so the header has to lead to it.
    net->header.mem_env = env_;
    // A tensor's slot number counts from 1 while the list counts from 0: slot 3 is entry 2, which
    // names block 1.
    for (uint32_t s = 0; s <= 3; ++s) {
      tensors_[s] = arena_.Tensor({1, 4, 8, 8});
      At<NetTensor>(net, tensors_[s])->slot = s;  // slot 0: no pool memory
    }
  }
  NetTensor* T(int i) { return At<NetTensor>(arena_.net(), tensors_[i]); }

  testing::TestArena arena_;
  uint32_t env_ = 0;
  uint32_t tensors_[4] = {};
};

TEST_F(MemEnvTest, TensorsOfOneBlockShareItsObject) {
  NetArena* net = arena_.net();
  // Stands for memory that does not belong to the pool; binding must leave this pointer on the
  // tensor without a slot.
  int kept = 0;
  T(0)->data = &kept;
  ASSERT_EQ(GpuMemEnv_AllocPool(net, env_), kNnOk);
  for (uint32_t t : tensors_) ASSERT_EQ(GpuMemEnv_BindTensor(net, env_, t), kNnOk);
  EXPECT_EQ(T(0)->data, &kept);
  EXPECT_EQ(T(1)->data, GpuMemEnv_GetBlockData(net, 0));
  EXPECT_EQ(T(2)->data, T(1)->data);
  EXPECT_EQ(T(3)->data, GpuMemEnv_GetBlockData(net, 1));
  EXPECT_NE(T(3)->data, T(1)->data);
  EXPECT_EQ(GpuMemEnv_GetBlockData(net, -1), nullptr);
  // The sizes are those of the blocks. Tensor 3 has 256 elements by its own extents, but its block
  // holds 12 x 4 x 8 = 384 halves, or 768 bytes.
  EXPECT_EQ(OclTensorByteSize(T(1)), 8u * 8 * 4 * 4);
  EXPECT_EQ(OclTensorByteSize(T(3)), 12u * 4 * 8 * 2);
  // The reserved 8 bytes of work memory are taken while the pool is allocated.
  EXPECT_NE(PoolListAlloc(net, kWorkPool, kWorkSize - 8), 8u);
  // Tensors drop their pointers before the pool releases the objects behind them.
  for (uint32_t t : tensors_) GpuMemEnv_UnbindTensor(net, env_, t);
  EXPECT_EQ(T(1)->data, nullptr);
  ASSERT_EQ(GpuMemEnv_ReleasePool(net, env_), kNnOk);
  EXPECT_EQ(GpuMemEnv_GetBlockData(net, 0), nullptr);
}

TEST_F(MemEnvTest, ReleaseGivesTheReservedWorkBytesBack) {
  NetArena* net = arena_.net();
  ASSERT_EQ(GpuMemEnv_AllocPool(net, env_), kNnOk);
  ASSERT_EQ(GpuMemEnv_ReleasePool(net, env_), kNnOk);
  // This asks for everything the pool was given. Getting offset 8 shows that the range is whole
  // again.
  EXPECT_EQ(PoolListAlloc(net, kWorkPool, kWorkSize - 8), 8u);
}

}  // namespace
}  // namespace orvnn::gpu::test
