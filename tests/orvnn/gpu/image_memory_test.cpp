// Device memory in image mode, on the device presented as an Adreno: image shapes and strides,
// copies with zero padding, views, and the pixel layout as a kernel sees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../core/test_arena.h"
#include "orvnn/core/nn_opencl.h"
#include "orvnn/gpu/gpu_backend.h"
#include "orvnn/gpu/gpu_device.h"
#include "orvnn/gpu/ocl_data.h"
#include "orvnn/gpu/ocl_program.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "orvnn/gpu/ocl_tensor.h"

namespace orvnn::gpu::test {
namespace {

class ImageMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("DEBUG_DUSKLITE_OPENCL_GPU", "adreno", 1);
    ready_ = OclRuntimeInit(Runtime()) == 1;
  }
  static void TearDownTestSuite() {
    if (ready_) OclRuntimeUninit(Runtime());
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no OpenCL device";
    ASSERT_EQ(Runtime().vendor, kVendorQualcomm);
    ASSERT_EQ(Runtime().memory_mode, kImageMode);
  }

  static size_t ImageInfo(cl_mem image, cl_image_info what) {
    size_t value = 0;
    EXPECT_EQ(clGetImageInfo(image, what, sizeof value, &value, nullptr), CL_SUCCESS);
    return value;
  }

  static bool ready_;
};
bool ImageMemoryTest::ready_ = false;

std::vector<float> Ramp(size_t n, float first) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + float(i);
  return v;
}

TEST_F(ImageMemoryTest, LayoutsGetTheirClassAndShape) {
  EXPECT_EQ(OclDataCreateByLayout(7, 20, 10, 3, 5), nullptr);
  // Layout 2 stays a buffer in image mode.
  OclData* buffer = OclDataCreateByLayout(2, 20, 10, 3, 5);
  ASSERT_NE(buffer, nullptr);
  EXPECT_NE(dynamic_cast<OclDataBuffer*>(buffer), nullptr);
  EXPECT_EQ(buffer->GetByteSize(), 4u * 10 * 3 * 8);
  OclDataDelete(buffer);

  struct Case {
    uint32_t layout, type;
    bool array;
    size_t width, height, depth, row;
    size_t pixel_bytes;
  };
  const Case kCases[] = {
      // A half constant of 10 x 3 x 5: 9 pixels (12 x 3 elements) across, one row a plane.
      {1, 34, false, 9, 8, 0, 12, 8},
      {15, 20, false, 9, 8, 0, 12, 16},
      // A float activation: 8 slices of 3 x 4 pixels.
      {0, 20, true, 3, 4, 8, 12, 16},
      {0, 34, true, 3, 4, 8, 12, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layout * 100 + c.type);
    OclData* data = OclDataCreateByLayout(c.layout, c.type, 10, 3, 5);
    ASSERT_NE(data, nullptr);
    auto* image = dynamic_cast<OclDataImage*>(data);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(ImageInfo(data->GetMem(), CL_IMAGE_WIDTH), c.width);
    EXPECT_EQ(ImageInfo(data->GetMem(), CL_IMAGE_HEIGHT), c.height);
    EXPECT_EQ(ImageInfo(data->GetMem(), CL_IMAGE_ARRAY_SIZE), c.depth);
    EXPECT_EQ(ImageInfo(data->GetMem(), CL_IMAGE_ELEMENT_SIZE), c.pixel_bytes);
    const size_t e = c.pixel_bytes / 4;
    EXPECT_EQ(data->GetRowStride(), c.row);
    // The plane stride is the device's pitch: a row of pixels, or a slice of rows.
    const size_t plane = c.array ? ImageInfo(data->GetMem(), CL_IMAGE_SLICE_PITCH) / e
                                 : ImageInfo(data->GetMem(), CL_IMAGE_ROW_PITCH) / e;
    EXPECT_EQ(data->GetPlaneStride(), plane);
    EXPECT_EQ(data->GetByteSize(), plane * 8 * e);
    // A buffer over the image shares its memory, byte for byte as mapped; made once.
    std::vector<uint8_t> bytes(data->GetByteSize());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(data->Write(bytes.data(), 1, 1, 1, bytes.size()), 1);
    const cl_mem buffer = data->GetBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(data->GetBuffer(), buffer);
    std::vector<uint8_t> seen(bytes.size());
    ASSERT_EQ(clEnqueueReadBuffer(Runtime().queue, buffer, CL_TRUE, 0, seen.size(), seen.data(), 0,
                                  nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(seen, bytes);
    OclDataDelete(data);
  }
}

// Packed host planes go in with zero padding, come back unchanged, and sit in the pixels where
// a kernel reading the image finds them.
TEST_F(ImageMemoryTest, CopiesPadWithZeroAndKernelsSeeThePixels) {
  constexpr uint32_t kW = 7, kH = 3, kC = 5;
  OclData* data = OclDataCreateByLayout(0, 20, kW, kH, kC);
  ASSERT_NE(data, nullptr);
  const size_t row = data->GetRowStride(), plane = data->GetPlaneStride();
  const std::vector<float> values = Ramp(kW * kH * kC, 1.0f);
  // Garbage first: the upload must clear the padding.
  std::vector<float> junk(data->GetByteSize() / 4, -9.0f);
  ASSERT_EQ(data->Write(junk.data(), 4, 1, 1, junk.size()), 1);
  ASSERT_EQ(OclDataUploadStrided(4, kW, kH, 1, kC, 1, values.data(), {kW, kW * kH, kW * kH}, data,
                                 {row, plane, plane}),
            1);
  std::vector<float> raw(data->GetByteSize() / 4);
  ASSERT_EQ(data->Read(raw.data(), 4, 1, 1, raw.size()), 1);
  for (uint32_t p = 0; p < kC; ++p)
    for (uint32_t r = 0; r < 4; ++r)  // rows aligned to 4
      for (uint32_t x = 0; x < row; ++x) {
        const float want = r < kH && x < kW ? values[(p * kH + r) * kW + x] : 0.0f;
        ASSERT_EQ(raw[p * plane + r * row + x], want) << p << " " << r << " " << x;
      }
  std::vector<float> back(values.size());
  ASSERT_EQ(OclDataDownloadStrided(4, kW, kH, 1, kC, 1, data, {row, plane, plane}, back.data(),
                                   {kW, kW * kH, kW * kH}),
            1);
  EXPECT_EQ(back, values);

  // Element (p, r, x) is component x % 4 of pixel (x / 4, r) of slice p.
  const char* source = R"(
    __kernel void pick(__read_only image2d_array_t img, __global float* out, uint w, uint h) {
      const uint x = get_global_id(0), r = get_global_id(1), p = get_global_id(2);
      const float4 v = read_imagef(img, CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE |
                                        CLK_FILTER_NEAREST, (int4)(x / 4, r, p, 0));
      const float c[4] = {v.x, v.y, v.z, v.w};
      out[(p * h + r) * w + x] = c[x % 4];
    })";
  cl_int err = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(Runtime().context, 1, &source, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(clBuildProgram(program, 1, &Runtime().device, "", nullptr, nullptr), CL_SUCCESS);
  cl_kernel kernel = clCreateKernel(program, "pick", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  OclData* out = OclDataCreateBuffer(20, kW, kH, kC, 1, 1, 1);
  ASSERT_NE(out, nullptr);
  const cl_mem in_mem = data->GetMem(), out_mem = out->GetMem();
  const cl_uint w = kW, h = kH;
  clSetKernelArg(kernel, 0, sizeof in_mem, &in_mem);
  clSetKernelArg(kernel, 1, sizeof out_mem, &out_mem);
  clSetKernelArg(kernel, 2, sizeof w, &w);
  clSetKernelArg(kernel, 3, sizeof h, &h);
  const size_t global[3] = {kW, kH, kC};
  ASSERT_EQ(clEnqueueNDRangeKernel(Runtime().queue, kernel, 3, nullptr, global, nullptr, 0, nullptr,
                                   nullptr),
            CL_SUCCESS);
  std::vector<float> seen(values.size());
  ASSERT_EQ(out->Read(seen.data(), 4, 1, 1, seen.size()), 1);
  EXPECT_EQ(seen, values);
  clReleaseKernel(kernel);
  clReleaseProgram(program);
  OclDataDelete(out);
  OclDataDelete(data);
}

TEST_F(ImageMemoryTest, OversizeCopiesCopyNothing) {
  OclData* data = OclDataCreateByLayout(1, 20, 10, 3, 5);
  ASSERT_NE(data, nullptr);
  std::vector<float> big(data->GetByteSize() / 4 + 1, 1.0f);
  EXPECT_EQ(data->Write(big.data(), 4, 1, 1, big.size()), 0);
  EXPECT_EQ(data->Read(big.data(), 4, 1, 1, big.size()), 0);
  OclDataDelete(data);
}

// Activation views never alias their parent in image mode: each is an image of its own.
TEST_F(ImageMemoryTest, ActivationViewsAreImagesOfTheirOwn) {
  OclData* parent = OclDataCreateBuffer(49, 4096, 1, 1, 1, 1, 1);
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(parent->Clear(), 1);
  OclData* view = OclDataCreateView(parent, 0, 0, 20, 4, 4, 2);
  ASSERT_NE(view, nullptr);
  ASSERT_NE(dynamic_cast<OclDataImage*>(view), nullptr);
  std::vector<float> ones(view->GetByteSize() / 4, 1.0f);
  ASSERT_EQ(view->Write(ones.data(), 4, 1, 1, ones.size()), 1);
  std::vector<uint8_t> bytes(4096, 7);
  ASSERT_EQ(parent->Read(bytes.data(), 1, 1, 1, bytes.size()), 1);
  EXPECT_EQ(bytes, std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(OclDataCreateView(parent, 0, 16, 20, 4, 4, 2), nullptr);  // two-plane rows
  OclDataDelete(view);
  OclDataDelete(parent);
}

// A network's constants without work memory: one image each, re-laid out from the payload.
TEST_F(ImageMemoryTest, ConstantsBecomeImagesWithTheirValues) {
  testing::TestArena arena;
  std::vector<uint8_t> blob(kWeightsPayloadStart + 16 * 27 * 4, 0);
  NetArena* net = arena.net();
  net->header.weights_base = blob.data() - kWeightsBaseBias;
  net->header.weights_size = static_cast<uint32_t>(blob.size());
  net->header.mem_env = 1;
  const uint32_t t = arena.Tensor({16, 3, 3, 3, 1}, 1);
  NetTensor* weights = At<NetTensor>(net, t);
  weights->slot = kFirstConstantOffset;
  const std::vector<float> values = Ramp(16 * 27, 1.0f);
  std::memcpy(blob.data() - kWeightsBaseBias + kFirstConstantOffset, values.data(),
              values.size() * 4);
  DeviceEnv* env = GpuDevGetEnv();
  ASSERT_EQ(GpuDevInitTensorMemory(env, net, t), kNnOk);
  OclData* data = TensorData(weights);
  ASSERT_NE(dynamic_cast<OclDataImage*>(data), nullptr);
  // Taps of one input channel a row (aligned to 12), one image row an output channel.
  EXPECT_EQ(ImageInfo(data->GetMem(), CL_IMAGE_WIDTH), 9u);
  EXPECT_EQ(ImageInfo(data->GetMem(), CL_IMAGE_HEIGHT), 16u);
  EXPECT_EQ(OclTensorRowStride(weights), 12u);
  const size_t plane = OclTensorPlaneStride(weights);
  EXPECT_GE(plane, 36u);
  std::vector<float> back(values.size());
  ASSERT_EQ(
      OclDataDownloadStrided(4, 9, 3, 1, 16, 1, data, {12, plane, plane}, back.data(), {9, 27, 27}),
      1);
  EXPECT_EQ(back, values);
  GpuDevReleaseTensorMemory(env, net, t);
  EXPECT_EQ(weights->data, nullptr);
}

// Buffer and image keys carry their own variant records; both Adreno targets and both
// precisions the same.
TEST(KernelRecords, ImageKeysHaveTheirOwnVariants) {
  GpuBackendInstall();
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> buffer, image;
  };
  const Case kCases[] = {
      {"conv_k3x3_s1x1_d1x1",
       {{4, 4, 1, 2, 1}, {2, 2, 1, 2, 1}, {1, 2, 1, 1, 1}},
       {{4, 2, 1, 2, 1}}},
      {"conv_k4x4_s2x2_d1x1", {{4, 2, 1, 1, 1}}, {{4, 2, 1, 2, 1}, {4, 1, 1, 2, 1}}},
      {"deconv_k2x2_s2x2_d1x1", {{8, 2, 1, 1, 1}}, {{8, 2, 1, 2, 1}}},
      {"padding_constant", {{1, 1, 1, 1, 1}}, {{4, 1, 1, 1, 1}}},
      {"resize_bilinear", {{4, 2, 1, 1, 1}}, {{4, 1, 1, 1, 1}}},
      {"upsample_2x2", {{8, 2, 1, 1, 1}}, {{8, 2, 1, 1, 1}}},
      {"hardswish", {{4, 1, 1, 1, 1}}, {{4, 1, 1, 1, 1}}},
  };
  auto records = [](const std::string& key) {
    std::vector<std::vector<uint32_t>> out;
    const StringPack* pack = FindKernelBinary(key);
    EXPECT_NE(pack, nullptr) << key;
    if (pack == nullptr) return out;
    for (const KernelVariant& v : pack->variants)
      out.push_back({v.f[0], v.f[1], v.f[2], v.f[3], v.f[4]});
    return out;
  };
  for (const Case& c : kCases) {
    for (const char* half : {"", "_half"}) {
      const std::string name = c.name;
      EXPECT_EQ(records(name + "_buffer" + half + "_arm64_mali_valhall_r32p1"), c.buffer) << name;
      EXPECT_EQ(records(name + "_buffer" + half + "_arm64_amd_gfx1040"), c.buffer) << name;
      EXPECT_EQ(records(name + "_image" + half + "_arm64_qc_adreno_640"), c.image) << name;
      EXPECT_EQ(records(name + "_image" + half + "_arm64_qc_adreno_730"), c.image) << name;
    }
  }
}

}  // namespace
}  // namespace orvnn::gpu::test
