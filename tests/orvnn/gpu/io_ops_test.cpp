// The input and output operators: the caller's buffers in and out of a half-precision network
// tensor, planar and channel-interleaved, and the checks of the caller's shape.
#include "orvnn/gpu/ops/io_ops.h"

#include <algorithm>

#include "net_records.h"
#include "orvnn/core/layer_records.h"
#include "platform/half_float.h"

namespace orvnn::gpu::test {
namespace {

constexpr uint32_t kW = 7, kH = 5, kC = 3;

class IoOpTest : public GpuTest {
 protected:
  IoOpTest() {
    tensor_ = BindActivation(arena_, {1, kC, kH, kW}, device_);
    At<NetTensor>(arena_.net(), tensor_)->data_type = dtype::kFloat16;
    input_ = MakeLayer(arena_, sizeof(LayerInput), {}, {tensor_});
    output_ = MakeLayer(arena_, sizeof(LayerOutput), {tensor_}, {});
    for (uint32_t layer : {input_, output_}) {
      LayerUserIo& u = At<LayerInput>(arena_.net(), layer)->user;
      const uint32_t dims[5] = {1, kC, kH, kW, 1};
      std::memcpy(u.dims, dims, sizeof dims);
      for (uint32_t& a : u.align) a = 1;
      u.data_type = dtype::kFloat32;
    }
    At<NetTensor>(arena_.net(), tensor_)->dims[kDimD] = 1;
    for (uint32_t* op : {&in_op_, &out_op_}) {
      *op = NetArenaAlloc(arena_.net(), sizeof(OclInputOpEnv));
      std::memset(At<OclInputOpEnv>(arena_.net(), *op), 0, sizeof(OclInputOpEnv));
    }
  }
  ~IoOpTest() override {
    kOclInputDesc.uninit(arena_.net(), in_op_, input_, 0);
    kOclOutputDesc.uninit(arena_.net(), out_op_, output_, 0);
  }
  LayerUserIo& User(uint32_t layer) { return At<LayerInput>(arena_.net(), layer)->user; }

  // In through the input operator, out through the output operator.
  Status RoundTrip() {
    NetArena* net = arena_.net();
    for (auto [desc, op, layer] : {std::tuple{&kOclInputDesc, in_op_, input_},
                                   std::tuple{&kOclOutputDesc, out_op_, output_}}) {
      if (const Status s = desc->prepare(net, op, layer); s != kNnOk) return s;
      if (const Status s = desc->run(net, op, layer); s != kNnOk) return s;
    }
    return kNnOk;
  }

  testing::TestArena arena_;
  DeviceTensor device_{{kW, kH, kC}, true};
  uint32_t tensor_ = 0, input_ = 0, output_ = 0, in_op_ = 0, out_op_ = 0;
};

TEST_F(IoOpTest, PlanarAndInterleavedBuffersPassThroughAHalfTensor) {
  const std::vector<float> planar = RandomValues(size_t(kW) * kH * kC, 61, -8.0f, 8.0f);
  std::vector<float> want(planar.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = Stored(planar[i], true);
  for (uint32_t layout : {0u, 4u}) {
    SCOPED_TRACE(layout);
    std::vector<float> in(planar.size()), out(planar.size(), -1.0f);
    for (size_t i = 0; i < planar.size(); ++i) {
      const size_t c = i / (kW * kH), yx = i % (kW * kH);
      (layout == 4 ? in[yx * kC + c] : in[i]) = planar[i];
    }
    for (uint32_t layer : {input_, output_}) User(layer).layout = layout;
    User(input_).buffer = in.data();
    User(output_).buffer = out.data();
    ASSERT_EQ(RoundTrip(), kNnOk);
    std::vector<float> got(out.size());
    for (size_t i = 0; i < planar.size(); ++i) {
      const size_t c = i / (kW * kH), yx = i % (kW * kH);
      got[i] = layout == 4 ? out[yx * kC + c] : out[i];
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(IoOpTest, ACallerOfTheNetworksTypeNeedsNoConversionAndATypeChangeIsFollowed) {
  std::vector<float> in = RandomValues(size_t(kW) * kH * kC, 62), out(in.size());
  User(input_).buffer = in.data();
  User(output_).buffer = out.data();
  ASSERT_EQ(RoundTrip(), kNnOk);
  EXPECT_EQ(At<OclInputOpEnv>(arena_.net(), in_op_)->converting, 1u);
  // The same network tensor read as half by a caller of half data: no staging.
  std::vector<uint16_t> raw(in.size());
  User(output_).data_type = dtype::kFloat16;
  User(output_).buffer = raw.data();
  ASSERT_EQ(kOclOutputDesc.prepare(arena_.net(), out_op_, output_), kNnOk);
  ASSERT_EQ(kOclOutputDesc.run(arena_.net(), out_op_, output_), kNnOk);
  EXPECT_EQ(At<OclInputOpEnv>(arena_.net(), out_op_)->converting, 0u);
  dl::Half first;
  std::memcpy(&first, &raw[0], 2);
  EXPECT_EQ(float(first), Stored(in[0], true));
}

// The other pair: half buffers through a float network tensor ("half2float" in, "float2half"
// out), each side in memory of the runtime's kind.
TEST_F(IoOpTest, HalfBuffersPassThroughAFloatTensor) {
  DeviceTensor single({kW, kH, kC}, false);
  NetTensor* t = At<NetTensor>(arena_.net(), tensor_);
  t->data = single.data();
  t->data_type = dtype::kFloat32;
  t->factors[0] = single.row();
  t->factors[1] = single.plane() / single.row();
  const std::vector<float> values = RandomValues(size_t(kW) * kH * kC, 63, -8.0f, 8.0f);
  std::vector<uint16_t> in(values.size()), out(values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    const dl::Half h(values[i]);
    std::memcpy(&in[i], &h, 2);
  }
  for (uint32_t layer : {input_, output_}) User(layer).data_type = dtype::kFloat16;
  User(input_).buffer = in.data();
  User(output_).buffer = out.data();
  ASSERT_EQ(RoundTrip(), kNnOk);
  EXPECT_EQ(At<OclInputOpEnv>(arena_.net(), in_op_)->converting, 1u);
  EXPECT_EQ(At<OclInputOpEnv>(arena_.net(), out_op_)->converting, 1u);
  EXPECT_EQ(out, in);  // half to float and back is exact
  t->data = nullptr;
}

// Two-plane 4:2:0 frames (layout 16): the luma rows into device plane 0, the (H + 1) / 2 chroma
// rows of W rounded up to even into plane 1, and back; host rows that are not packed are
// refused.
TEST_F(IoOpTest, TwoPlaneFramesMoveAsDeviceRows) {
  const size_t chroma_w = (kW + 1) & ~1u, chroma_rows = (kH + 1) / 2;
  const size_t frame = size_t(kW) * kH + chroma_rows * chroma_w;
  std::vector<uint16_t> in(frame), out(frame, 0);
  const std::vector<float> values = RandomValues(frame, 64, -4.0f, 4.0f);
  for (size_t i = 0; i < frame; ++i) {
    const dl::Half h(values[i]);
    std::memcpy(&in[i], &h, 2);
  }
  At<NetTensor>(arena_.net(), tensor_)->layout = 16;
  for (uint32_t layer : {input_, output_}) {
    User(layer).layout = 16;
    User(layer).data_type = dtype::kFloat16;
  }
  User(input_).buffer = in.data();
  User(output_).buffer = out.data();
  ASSERT_EQ(RoundTrip(), kNnOk);
  // Chroma rows are W apart on the host: the last one ends inside the frame.
  const size_t written = size_t(kW) * kH + (chroma_rows - 1) * kW + chroma_w;
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + written, out.begin()));
  const std::vector<float> planes = device_.Download();
  for (size_t r = 0; r < kH; ++r)
    for (size_t x = 0; x < kW; ++x) {
      ASSERT_EQ(planes[r * kW + x], Stored(values[r * kW + x], true)) << r << ", " << x;
      if (r < chroma_rows) {
        const size_t host = size_t(kW) * kH + r * kW + x;
        ASSERT_EQ(planes[kW * kH + r * kW + x], Stored(values[host], true)) << r << ", " << x;
      }
    }
  // Rows 16 elements apart are not packed.
  User(input_).align[0] = 16;
  EXPECT_EQ(kOclInputDesc.run(arena_.net(), in_op_, input_), kNnNotReady);
}

TEST_F(IoOpTest, TheCallersShapeIsChecked) {
  std::vector<float> in(size_t(2 * kW) * kH * kC);
  User(input_).buffer = in.data();
  User(input_).dims[kDimW] = kW + 1;  // differs from the tensor's
  EXPECT_EQ(kOclInputDesc.prepare(arena_.net(), in_op_, input_), kNnBatchMismatch);
  // Wider than the preset staging tensor.
  User(input_).dims[kDimW] = kW;
  NetTensor staging{};
  const uint32_t dims[5] = {1, kC, kH, kW - 2, 1};
  std::memcpy(staging.dims, dims, sizeof dims);
  std::memcpy(At<OclInputOpEnv>(arena_.net(), in_op_)->staging, &staging, sizeof staging);
  EXPECT_EQ(kOclInputDesc.prepare(arena_.net(), in_op_, input_), kNnBadArgument);
  // A type pair without a conversion.
  std::memset(At<OclInputOpEnv>(arena_.net(), in_op_)->staging, 0, sizeof staging);
  User(input_).data_type = dtype::kInt32;
  EXPECT_EQ(kOclInputDesc.prepare(arena_.net(), in_op_, input_), kNnBadArgument);
}

}  // namespace
}  // namespace orvnn::gpu::test

namespace orvnn::gpu::test {
namespace {

// The segmentation road: interleaved 8-bit blue, green, red bytes into the half network and
// back as bytes.
TEST_F(IoOpTest, InterleavedBytesPassThroughAHalfTensor) {
  std::vector<uint8_t> in(size_t(kW) * kH * kC), out(in.size(), 0);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 % 256);
  for (uint32_t layer : {input_, output_}) {
    User(layer).layout = 4;
    User(layer).data_type = dtype::kUint8;
  }
  User(input_).buffer = in.data();
  User(output_).buffer = out.data();
  ASSERT_EQ(RoundTrip(), kNnOk);
  EXPECT_EQ(out, in);  // bytes are exact in half precision
}

}  // namespace
}  // namespace orvnn::gpu::test
