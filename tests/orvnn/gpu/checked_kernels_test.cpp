// After both GPU test programs have run, in every shard: each kernel name the backend holds had
// its memory arguments bound and checked against its declaration in buffer memory and in image
// memory. CTest runs this with DUSKLITE_CHECKED_KERNELS_OF naming the folder of their records
// and DUSKLITE_CHECKED_KERNELS_SHARDS their shard count; elsewhere it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "orvnn/gpu/kernel_table.h"

namespace orvnn::gpu::test {
namespace {

std::set<std::string> Checked(const std::string& folder, const char* kind, int shards) {
  std::set<std::string> names;
  for (int shard = 0; shard < shards; ++shard) {
    std::ifstream in(folder + "/" + kind + "_" + std::to_string(shard) + ".txt");
    EXPECT_TRUE(in.good()) << kind << " shard " << shard << " left no record";
    for (std::string name; std::getline(in, name);) names.insert(name);
  }
  return names;
}

TEST(CheckedKernels, EveryKernelIsBoundInBothMemoryKinds) {
  const char* folder = std::getenv("DUSKLITE_CHECKED_KERNELS_OF");
  const char* shards = std::getenv("DUSKLITE_CHECKED_KERNELS_SHARDS");
  if (folder == nullptr || shards == nullptr) GTEST_SKIP() << "run by CTest after the GPU tests";
  for (const char* kind : {"buffer", "image"}) {
    const std::set<std::string> checked = Checked(folder, kind, std::atoi(shards));
    for (size_t k = 0; k < BuiltInKernelCount(); ++k) {
      const std::string name(BuiltInKernelName(k));
      EXPECT_TRUE(checked.contains(name)) << name << " is never bound in " << kind << " memory";
    }
  }
}

}  // namespace
}  // namespace orvnn::gpu::test
