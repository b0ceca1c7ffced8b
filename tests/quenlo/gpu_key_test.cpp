// The program key the engine mode looks up for a GPU: the vendor picks the family rules, the
// device name or version the family, the driver version or the product its variant.
#include <gtest/gtest.h>

#include "quenlo/cl_state.h"

namespace dl::quenlo {
namespace {

TEST(QuenloGpuKey, FamiliesAndDriverTags) {
  struct Case {
    const char *vendor, *name, *version, *driver, *product;
    const char* key;  // null: unknown vendor
  };
  const Case cases[] = {
      {"ARM", "Mali-G710", "OpenCL 3.0 v1.r32p1", "", "", "arm64_mali_g77_sos"},
      {"ARM", "Mali-G52", "OpenCL 2.0 v1.r26p0", "", "phone", "arm64_mali_g76_ros"},
      {"ARM", "Mali-G52", "OpenCL 2.0 v1.r26p0", "", "VARDO-KT2", "arm64_mali_g52_vardo_kt2_ros"},
      {"ARM", "Mali-G76", "v1.r32p1", "", "VARDO-KT4", "arm64_mali_g76_vardo_kt4_sos"},
      {"ARM", "Mali-G78", "v1.r20p0", "", "", "arm64_mali_g77"},  // no driver tag
      {"QUALCOMM", "QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 540", "", "", "arm64_adreno_640"},
      {"QUALCOMM", "QUALCOMM Adreno(TM)", "OpenCL 3.0 Adreno(TM) C500", "", "", "arm64_adreno_730"},
      {"Samsung", "Samsung Xclipse 920", "", "1.0", "", "arm64_amd_gfx1040_3213"},
      {"AMD", "gfx1040", "", "2.0.1", "", "arm64_amd_gfx1040"},
      {"Advanced Micro Devices", "gfx1040", "", "3213.0", "", "arm64_amd_gfx1040_3213"},
      {"Intel(R) Corporation", "Intel(R) UHD Graphics 630", "", "", "", "arm64_intel_630"},
      {"Intel(R) Corporation", "Intel(R) Iris", "", "", "", "arm64"},
      {"The pocl project", "cpu", "OpenCL 3.0", "", "", nullptr},
  };
  for (const Case& c : cases) {
    const auto key = GpuProgramKey(c.vendor, c.name, c.version, c.driver, c.product);
    if (c.key == nullptr) {
      EXPECT_FALSE(key.has_value()) << c.vendor;
    } else {
      EXPECT_EQ(key.value_or("none"), c.key) << c.vendor << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace dl::quenlo
