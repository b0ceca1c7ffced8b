/*
 * Works out the memory geometry of CPU tensors from their dims and align factors, and creates and
 * frees tensor records in the arena. Strides are counted in elements; only CpuByteSize brings in
 * the element size. CpuStrides computes in 32 bits, so CpuStridesFit redoes the same rule in 64
 * bits to tell whether the batch stride fits.
 */
#include "orvnn/core/net_tensor.h"

#include <cstring>

#include "orvnn/core/arena.h"

namespace orvnn {

TensorStrides CpuStrides(const NetTensor& t) {
  const uint32_t h = t.dims[kDimH];
  const uint32_t w = t.dims[kDimW];
  const uint32_t c = t.dims[kDimC];
  TensorStrides s{};
  if (t.layout == layout::kNcdhw) {
    s.row = AlignUp(w, t.factors[kFactorRow5d]);
    s.slice = s.row * h;
    s.channel = s.slice * t.dims[kDimD];
  } else {
    s.row = AlignUp(w, t.factors[kFactorRow]);
    s.slice = s.row * h;
    // With W 5, H 3, row factor 1 and plane factor 4, the row is 5, the slice 15 and the plane 16,
    // so one padding element ends each channel.
    s.channel = AlignUp(s.row * h, t.factors[kFactorPlane]);
  }
  s.batch = s.channel * c;
  return s;
}

namespace {

constexpr uint64_t AlignUp64(uint64_t x, uint32_t a) { return a <= 1 ? x : (x + a - 1) / a * a; }

// The batch stride by the stride rule, without the 32-bit wrap of CpuStrides.
uint64_t BatchStride64(const NetTensor& t) {
  const uint64_t h = t.dims[kDimH], w = t.dims[kDimW], c = t.dims[kDimC];
  if (t.layout == layout::kNcdhw)
    return AlignUp64(w, t.factors[kFactorRow5d]) * h * t.dims[kDimD] * c;
  return AlignUp64(AlignUp64(w, t.factors[kFactorRow]) * h, t.factors[kFactorPlane]) * c;
}

}  // namespace

uint64_t CpuByteSize(const NetTensor& t) {
  // Large enough extents overflow 64 bits too: report those as the largest size.
  const uint64_t batch = BatchStride64(t);
  const uint64_t n = t.dims[kDimB], e = ElementSize(t.data_type);
  // Dividing the limit by batch tests the product without forming it; a zero batch stride skips
  // the division and gives 0 bytes.
  if (batch != 0 && n * e > UINT64_MAX / batch) return UINT64_MAX;
  return batch * n * e;
}

bool CpuStridesFit(const NetTensor& t) { return BatchStride64(t) <= UINT32_MAX; }

void SetFactors(NetTensor& t, const FactorSet& set) {
  std::memcpy(t.factors, set.f, sizeof(t.factors));
}

uint32_t NetTensor_Create(NetArena* net) {
  const uint32_t offset = NetArenaAlloc(net, sizeof(NetTensor));
  if (offset == 0) return 0;
  NetTensor* t = At<NetTensor>(net, offset);
  std::memset(t, 0, sizeof(*t));
  t->data_type = dtype::kFloat32;
  t->layout = layout::kNchw;
  for (int i = 0; i < 5; ++i) t->factors[i] = t->dims[i] = 1;
  t->scale = 1.0f;
  return offset;
}

void NetTensor_Free(NetArena* net, uint32_t offset) {
  NetArenaFree(net, offset, sizeof(NetTensor));
}

}  // namespace orvnn
