/*
 * Works out how many bytes of a caller's buffer a DSP run sends, from the descriptor's dims,
 * alignments, layout code and data type. DspTensorByteSize multiplies the batch count,
 * DspTensorSize's elements per batch and the element size. DspTensorSize handles codes 4, 19 and
 * 22 itself and passes the rest to DspTensorSizeByLayout.
 */
#include "orvnn/dsp/dsp_tensor_size.h"

#include "orvnn/core/net_tensor.h"

namespace orvnn {
namespace {

constexpr uint32_t kLayoutBatched = 22;  // batches are sent in groups of 128
constexpr uint32_t kBatchGroup = 128;

// Products wrap as the unsigned 32-bit sums they are sent as.
int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The rows that reduce to a chain of products and alignments; for codes 4 and 19 only the
// innermost term AlignUp(C, a0).
int32_t DspTensorSizeByLayout(const DspTensorDesc& d) {
  const int32_t c = d.dims[kDimC], h = d.dims[kDimH], w = d.dims[kDimW], z = d.dims[kDimD];
  const int32_t* a = d.align;
  switch (d.layout) {
    // With w 30, h 5, c 3 and alignments 16, 64, 128: 30 becomes 32, 5 x 32 = 160 becomes 192, and
    // 3 x 192 = 576 becomes 640.
    case 0:
    case 26:
    case 39:
    case 40:
    case 41:
    case 42:
    case 43:
    case 46:
      return DspAlignUp(Mul(c, DspAlignUp(Mul(h, DspAlignUp(w, a[0])), a[1])), a[2]);
    case 4:
    case 19:
      return DspAlignUp(c, a[0]);
    case 16:
    case 17:
      return DspAlignUp(Mul(DspAlignUp(Mul(h, DspAlignUp(w, a[0])), a[1]), 3) / 2, a[2]);
    case 18:
      return DspAlignUp(
          Mul(c, DspAlignUp(Mul(z, DspAlignUp(Mul(h, DspAlignUp(w, a[0])), a[1])), a[2])), a[3]);
    case 23:
    case 24:
      return DspAlignUp(
          Add(Mul(DspAlignUp(w, a[0]), h), Mul(Mul(h / 2, DspAlignUp(w / 2, a[0])), 2)), a[2]);
    case 25:
      return DspAlignUp(Mul(h, Add(DspAlignUp(w, a[0]), Mul(2, DspAlignUp(w / 2, a[0])))), a[2]);
    default:
      return 0;
  }
}

}  // namespace

// The division truncates toward zero, so a zero term inside a chain leaves the next alignment of 2
// or more as one whole unit.
int32_t DspAlignUp(int32_t x, int32_t a) {
  if (a == 0) return 0;
  return Mul(Add((x - 1) / a, 1), a);
}

uint32_t DspTensorSize(const DspTensorDesc& d) {
  const int32_t c = d.dims[kDimC], h = d.dims[kDimH], w = d.dims[kDimW], z = d.dims[kDimD];
  const int32_t* a = d.align;
  switch (d.layout) {
    // Channels are innermost here: c 3 aligned to 4, times w 10, is 40, aligned to 64; four such
    // rows make 256.
    case 4:
      return static_cast<uint32_t>(
          DspAlignUp(Mul(h, DspAlignUp(Mul(w, DspTensorSizeByLayout(d)), a[1])), a[2]));
    case 19:
      return static_cast<uint32_t>(DspAlignUp(
          Mul(z, DspAlignUp(Mul(h, DspAlignUp(Mul(w, DspTensorSizeByLayout(d)), a[1])), a[2])),
          a[3]));
    case kLayoutBatched:
      return static_cast<uint32_t>(c) * static_cast<uint32_t>(h) * static_cast<uint32_t>(w);
    default:
      return static_cast<uint32_t>(DspTensorSizeByLayout(d));
  }
}

uint32_t DspTensorByteSize(const DspTensorDesc& d) {
  uint32_t batches = static_cast<uint32_t>(d.dims[kDimB]);
  // 130 batches count as 256, and 0 stays 0.
  if (d.layout == kLayoutBatched) batches = (batches + kBatchGroup - 1) / kBatchGroup * kBatchGroup;
  return batches * DspTensorSize(d) * ElementSize(d.data_type);
}

}  // namespace orvnn
