/*
 * Points the loader at a library name that cannot be loaded, then checks that the module and the
 * loader's own entry points report it without crashing. The failure travels through the record's
 * status, not through the return value of initialize, and it lasts until release. Each test sets
 * the variable itself, so either can run alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "QJ_Zettar/import/mf.h"
#include "QJ_Zettar/import/ocl_loader.h"

namespace {

TEST(ZettarWithoutOpenCl, TheFailureIsReported) {
  // Read when OpenCL is first loaded, which this process has not done yet.
  setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  constexpr int kWidth = 384, kHeight = 256;
  zettar_param param{};
  // Initialize still returns 0 here, so a caller has to read status to learn that there is no
  // OpenCL.
  EXPECT_EQ(qj_zettar_initialize(&param, kWidth, kHeight, 0), 0);
  EXPECT_EQ(param.status, kZettarNoOpenCl);
  std::vector<uint16_t> frame(kWidth * kHeight, 100), out(kWidth * kHeight * 3);
  param.count = 1;
  // Pitches are in bytes: 384 two-byte samples make 768 a row, and three channels make 2304 for
  // the output.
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
  // Release clears the earlier failure, so the same call now gives a different status.
  qj_zettar_process(&param);
  EXPECT_EQ(param.status, kZettarNotInitialised);
}

TEST(ZettarWithoutOpenCl, TheEntryPointsFailSoftly) {
  setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  // Each handle starts as its own address, a value that is not null, so the null expected below
  // must have been written by the loader.
  void* vndk = &vndk;
  void* opencl = &opencl;
  EXPECT_EQ(zettar::ocl::LoadOpenCLLibrary(&vndk, &opencl), -1);
  EXPECT_EQ(opencl, nullptr);
  EXPECT_EQ(zettar::ocl::UnloadOpenCLLibrary(vndk, opencl), 0);
  // Empty slots: a status of CL_INVALID_VALUE, a null object with its error left alone.
  EXPECT_EQ(zettar::ocl::clFinish(nullptr), CL_INVALID_VALUE);
  cl_int err = 12345;
  EXPECT_EQ(zettar::ocl::clCreateBuffer(nullptr, CL_MEM_READ_WRITE, 16, nullptr, &err), nullptr);
  EXPECT_EQ(err, 12345);
  EXPECT_EQ(zettar::ocl::clSVMAlloc(nullptr, CL_MEM_READ_WRITE, 16, 0), nullptr);
  zettar::ocl::clSVMFree(nullptr, nullptr);
}

}  // namespace
