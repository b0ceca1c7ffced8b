// The dispatch tables, the object type lookup and the options and sizing doors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvnn/core/orvnn.h"
#include "orvnn/core/tables.h"
#include "test_arena.h"

namespace orvnn {
namespace {

// Checks the lookup tables behind object creation and backend dispatch, then the public calls for
// options, header queries and the version. Object lookup has a side effect: it rewrites the type
// word it is given, and later lookups start from the rewritten word. Installation changes tables
// shared by the whole process, and this code does not undo it, so entries added by one test remain
// for those that run after it.
TEST(TablesTest, LookupRewritesTheTypeWordOnce) {
  testing::TestArena a;
  const uint32_t layer = NetCreateObject(a.net(), layer_id::kReLU);
  uint32_t* word = At<uint32_t>(a.net(), layer);
  EXPECT_EQ(*word, RawTypeWord(layer_id::kReLU));
  const ObjectTypeEntry* first = LookupObjectDesc(a.net(), word);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*word & kRawTypeBit, 0u);
  EXPECT_EQ(LookupObjectDesc(a.net(), word), first);
  EXPECT_EQ(RawIdOfTypeWord(*word), layer_id::kReLU);

  // A failed lookup must not write, or the word would lose the raw id it still carries. Creation
  // reports the same failure as offset 0.
  uint32_t unknown = RawTypeWord(0x7777);
  EXPECT_EQ(LookupObjectDesc(a.net(), &unknown), nullptr);
  EXPECT_EQ(unknown, RawTypeWord(0x7777)) << "left as it was";
  EXPECT_EQ(NetCreateObject(a.net(), 0x7777), 0u);
  EXPECT_EQ(NetCreateObject(a.net(), 0), 0u) << "entry 0 has no descriptor";
}

TEST(TablesTest, BackendAndDeviceKeys) {
  EXPECT_EQ(GetBackendInterface(0), nullptr);
  EXPECT_EQ(GetBackendInterface(5), nullptr);
  EXPECT_EQ(GetDeviceInterface(0), nullptr);
  DeviceEnv* env = nullptr;
  EXPECT_EQ(CreateBackendEnv(nullptr, 2), kNnBadArgument);
  EXPECT_EQ(CreateBackendEnv(&env, backend_type::kDsp), kNnNoMemory);
  EXPECT_EQ(CreateBackendEnv(&env, backend_type::kVpu), kNnNoMemory);
}

// Lookups take no lock while a backend installs under it: readers on several threads see the
// part either absent or whole, and the backend slot either empty or set.
TEST(TablesTest, InstallationRacesLookups) {
  // Static, because lookups hand out pointers into this array and the tables keep them after the
  // test returns.
  static const OpEnvDesc kOp{};
  static const ObjectTypeEntry kPart[] = {{.raw_id = 0x7ff01, .op = &kOp},
                                          {.raw_id = 0x7ff02, .op = &kOp}};
  static const BackendInterface kBackend = {};
  std::atomic<bool> go{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // A reader may see the part before the backend or the reverse, so nulls just mean another
      // pass. The loop ends once all three lookups succeed.
      for (;;) {
        const ObjectTypeEntry* a = FindObjectType(0x7ff01);
        const ObjectTypeEntry* b = FindObjectType(0x7ff02);
        const BackendInterface* i = GetBackendInterface(backend_type::kDsp);
        if ((a != nullptr && a != &kPart[0]) || (b != nullptr && b != &kPart[1]) ||
            (i != nullptr && i != &kBackend))
          torn.fetch_add(1);
        if (a != nullptr && b != nullptr && i != nullptr) return;
      }
    });
  go.store(true);
  // EXPECT lets a failure run on to the joins; returning early would destroy joinable threads,
  // which calls std::terminate.
  EXPECT_TRUE(InstallBackend({.backend_type = backend_type::kDsp,
                              .backend = &kBackend,
                              .device = nullptr,
                              .part = TablePart::kDsp,
                              .objects = kPart}));
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(InstallBackend({backend_type::kDsp, &kBackend, nullptr, TablePart::kDsp, kPart}))
      << "installing the same part again is no clash";
}

TEST(TablesTest, FindSortedU32) {
  // Values differ from their indices after the first, so 6 must give 4. The key 5 falls in the gap
  // between 4 and 6.
  const uint32_t sorted[] = {0, 2, 3, 4, 6};
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(FindSortedU32(sorted, 5, sorted[i]), i);
  EXPECT_EQ(FindSortedU32(sorted, 5, 5), -1);
  // The key equals sorted[0], so a search that read an element despite the zero count would answer
  // 0.
  EXPECT_EQ(FindSortedU32(sorted, 0, 0), -1);
}

TEST(InterfaceTest, OptionsAndSizing) {
  OrvNN_Options options;
  // The fill pattern exposes any write made by the refused call with 63 bytes, one short of the
  // accepted 64.
  std::memset(&options, 0xAB, sizeof(options));
  EXPECT_EQ(OrvNN_InitOptions(&options, 63), nullptr);
  EXPECT_EQ(options.size, 0xABABABABu) << "untouched";
  ASSERT_EQ(OrvNN_InitOptions(&options, 64), &options);
  EXPECT_EQ(options.mode, 2u);
  EXPECT_EQ(OrvNN_SetOptionsBit(&options, 256), kNnBadArgument);
  // Bit 255 is the last one: 255 / 8 = 31 picks the byte and 255 % 8 = 7 the mask 0x80.
  EXPECT_EQ(OrvNN_SetOptionsBit(&options, 255), kNnOk);
  EXPECT_EQ(options.bits[31], 0x80);
  EXPECT_EQ(OrvNN_ClearOptionsBit(&options, 255), kNnOk);
  EXPECT_EQ(options.bits[31], 0);
  EXPECT_EQ(OrvNN_SetOptionsMode(nullptr, 1), kNnBadArgument);

  EXPECT_EQ(OrvNN_GetModelHeaderSize(), 160u);
  EXPECT_EQ(OrvNN_QueryModel(nullptr, 1), 0u);
  NnModelHeader h{};
  h.arena_size = 1000, h.weights_size = 200, h.work_size = 300, h.backend_type = 77;
  EXPECT_EQ(OrvNN_QueryModel(&h, query::kArenaSize), 1000u);
  EXPECT_EQ(OrvNN_QueryModel(&h, query::kWorkSize), 300u);
  // An unknown query, a null header and an unknown backend type all answer 0, so a caller cannot
  // tell them from a real zero.
  EXPECT_EQ(OrvNN_QueryModel(&h, 0x80000003), 0u);
  EXPECT_EQ(OrvNN_QueryModel(&h, query::kCapability1), 0u) << "no such backend";
  OrvNN_Version v{};
  OrvNN_GetVersion(&v);
  EXPECT_EQ(v.major, kEngineFormatTag.major);
  EXPECT_EQ(v.minor, kEngineFormatTag.minor);
}

}  // namespace
}  // namespace orvnn
