// Rows of the engine's GPU convolution: a 3 x 3 convolution of 16 to 16 channels at 512 x 512,
// with the register-blocked kernel of the library and with the same source built for one output
// a work item.
#include <cfloat>
#include <string>
#include <vector>

#include "bench.h"
#include "nn_kernels_cl.h"
#include "orvnn/gpu/ocl_data.h"
#include "orvnn/gpu/ocl_kernel.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "platform/opencl_program.h"

namespace dl::bench {
namespace {

using namespace orvnn::gpu;

constexpr uint32_t kSize = 512, kChannels = 16;

// The convolution's sizes and strides, handed whole to OclKernelBind, so the order in which
// Convolution3x3 fills the sixteen words matters.
struct Block16 {
  uint32_t v[16];
};

// One output a work item: the library's convolution source with every factor 1.
constexpr dl::platform::ClProgramBinary kOneOutputConv = dl::platform::MakeClProgram(
    dl::cl_source::nn_kernels,
    "-D CONV -D KH=3 -D KW=3 -D SH=1 -D SW=1 -D DH=1 -D DW=1 -D V0W=1 -D V0H=1 -D V0C=1");
constexpr char kOneOutputName[] = "bench_conv_k3x3_one_output";

// Both rows run this body and differ only in the kernel name, so geometry, buffers and argument
// block are the same for the two.
void Convolution3x3(benchmark::State& state, const char* name) {
  // Nothing has been created yet at this point, so leaving early has nothing to release.
  if (OclRuntimeInit(Runtime()) != 1) {
    state.SkipWithError("no OpenCL");
    return;
  }
  KernelBinaryRegistryInsert(std::string(kOneOutputName) + "_buffer" + Runtime().key_suffix,
                             dl::platform::ClProgramBytes(kOneOutputConv),
                             dl::platform::kClProgramSize, {{{1, 1, 1, 1, 1}}});
  // Two extra rows and columns let the 3 x 3 window fit at every output position without padding:
  // 514 - 3 + 1 = 512.
  const uint32_t padded = kSize + 2;
  OclData* in = OclDataCreateBuffer(20, padded, padded, kChannels, 4, 4, 4);
  OclData* out = OclDataCreateBuffer(20, kSize, kSize, kChannels, 4, 4, 4);
  OclData* w = OclDataCreateBuffer(20, 9, kChannels, kChannels, 1, 1, 4);
  OclData* b = OclDataCreateBuffer(20, 1, 1, kChannels, 1, 1, 4);
  in->Clear();
  w->Clear();
  b->Clear();
  OclKernelHandle handle{};
  OclKernelCreate(&handle, name, 20);
  // Strides are read back from the buffers instead of being worked out from 514 and 512, so the
  // kernel steps by the layout the buffers really have.
  const Block16 blk{{padded, padded, kChannels, uint32_t(in->GetRowStride()),
                     uint32_t(in->GetPlaneStride()), kSize, kSize, kChannels,
                     uint32_t(out->GetRowStride()), uint32_t(out->GetPlaneStride()), 9,
                     9 * kChannels, 1, 1, 1, 0}};
  const cl_mem mems[4] = {in->GetMem(), out->GetMem(), w->GetMem(), b->GetMem()};
  // The null test comes first, so a missing kernel is neither bound nor given dimensions.
  if (handle.kernel() == nullptr ||
      OclKernelBind(&handle, mems[0], mems[1], mems[2], mems[3], mems[3], FLT_MAX, blk) != 0 ||
      OclKernelSetDims(&handle, kSize, kSize, 1, kChannels, 1) != 0) {
    state.SkipWithError("kernel not ready");
  } else {
    // One finished run before the loop keeps first-use costs out of the timing.
    OclKernelRun(&handle);
    OclRuntimeFinish();
    for (auto _ : state) {
      // OpenCL queues work asynchronously; without the finish the loop would time little more than
      // the submission.
      OclKernelRun(&handle);
      OclRuntimeFinish();
    }
  }
  // Reached after a failed setup as well as after the loop. The runtime goes last, after the
  // kernel and buffers made under it.
  OclKernelDestroy(&handle);
  for (OclData* d : {in, out, w, b}) OclDataDelete(d);
  OclRuntimeUninit(Runtime());
}

void RegisterBlocked(benchmark::State& state) { Convolution3x3(state, "conv_k3x3_s1x1_d1x1"); }
void OneOutputPerItem(benchmark::State& state) { Convolution3x3(state, kOneOutputName); }

BENCHMARK(RegisterBlocked)
    ->Name("engine GPU: 3x3 conv 16 to 16 channels, 512 x 512, register-blocked")
    ->Apply(AsRow);
BENCHMARK(OneOutputPerItem)
    ->Name("engine GPU: 3x3 conv 16 to 16 channels, 512 x 512, one output a work item")
    ->Apply(AsRow);

}  // namespace
}  // namespace dl::bench
