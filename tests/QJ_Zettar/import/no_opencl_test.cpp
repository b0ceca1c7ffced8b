#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "QJ_Zettar/import/mf.h"

namespace {

TEST(ZettarWithoutOpenCl, TheFailureIsReported) {
  // Read when OpenCL is first loaded, which this process has not done yet.
  setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  constexpr int kWidth = 384, kHeight = 256;
  zettar_param param{};
  EXPECT_EQ(qj_zettar_initialize(&param, kWidth, kHeight, 0), 0);
  EXPECT_EQ(param.status, kZettarNoOpenCl);
  std::vector<uint16_t> frame(kWidth * kHeight, 100), out(kWidth * kHeight * 3);
  param.count = 1;
  param.input[0] = {PIXD_PAF_RAW10_RGGB,
                    kWidth,
                    kHeight,
                    {reinterpret_cast<uint8_t*>(frame.data())},
                    {kWidth * 2}};
  param.output = {
      kZettarOutputFormat, kWidth, kHeight, {reinterpret_cast<uint8_t*>(out.data())}, {kWidth * 6}};
  qj_zettar_process(&param);
  EXPECT_EQ(param.status, kZettarNoOpenCl);
  qj_zettar_release(&param);
  qj_zettar_process(&param);
  EXPECT_EQ(param.status, kZettarNotInitialised);
}

}  // namespace
