// The 3-D pooling kernels: the four channels of a group are the lanes of one vector, so a
// window is kD x kH x kW vector steps for four channels at once. Windows run slice, then row,
// then column; a float maximum over a NaN is a NaN, an 8-bit average rounds half up.
#include "orvnn/cpu/volume/pool3d_kernels.h"

#include <hwy/highway.h>

#include <cfloat>

#include "platform/arm_float_twins.h"

namespace orvnn::volume {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Lanes = hn::FixedTag<float, 4>;
using ByteLanes = hn::FixedTag<uint8_t, 4>;
using SumLanes = hn::FixedTag<int32_t, 4>;

constexpr int kLanes = 4;

// Writes the results of `count` outputs (four lanes each) to the lanes' output columns.
template <class T>
void Scatter(const Pooling3DKernelArgs& a, const T* results, int count) {
  for (int lane = 0; lane < kLanes; ++lane) {
    T* out = static_cast<T*>(a.out[lane]);
    if (out == nullptr) continue;
    for (int j = 0; j < count; ++j) out[j] = results[j * kLanes + lane];
  }
}

// The first staged element of the call's windows: its group, its first slice.
template <class T>
const T* WindowBase(const Pooling3DKernelArgs& a) {
  return static_cast<const T*>(a.staging) + int64_t{a.group} * a.group_elements +
         int64_t{a.d_out} * a.sd * a.slice_elements;
}

struct FloatAverage {
  static hn::Vec<Lanes> Start() { return hn::Zero(Lanes()); }
  static hn::Vec<Lanes> Step(hn::Vec<Lanes> acc, hn::Vec<Lanes> v) { return hn::Add(acc, v); }
  static hn::Vec<Lanes> Finish(hn::Vec<Lanes> acc, float m) {
    return hn::Mul(acc, hn::Set(Lanes(), m));
  }
};

struct FloatMaximum {
  static hn::Vec<Lanes> Start() { return hn::Set(Lanes(), -FLT_MAX); }
  static hn::Vec<Lanes> Step(hn::Vec<Lanes> acc, hn::Vec<Lanes> v) {
    return dl::platform::ArmMax(Lanes(), acc, v);
  }
  static hn::Vec<Lanes> Finish(hn::Vec<Lanes> acc, float) { return acc; }
};

template <class Op>
void GenericFloat(const Pooling3DKernelArgs& a) {
  const Lanes d;
  const float* base = WindowBase<float>(a);
  alignas(16) float results[4 * kLanes];
  for (int j = 0; j < 4; ++j) {
    auto acc = Op::Start();
    for (int z = 0; z < a.kd; ++z)
      for (int r = 0; r < a.kh; ++r) {
        const float* row = base + z * a.slice_elements + (r * a.row_w + j * a.sw) * kLanes;
        for (int x = 0; x < a.kw; ++x) acc = Op::Step(acc, hn::LoadU(d, row + x * kLanes));
      }
    hn::Store(Op::Finish(acc, a.multipliers[j]), d, results + j * kLanes);
  }
  Scatter(a, results, a.columns);
}

// The 3x3x3 maximum at W stride Step: each staged row of the block (6 or 9 four-lane elements)
// is loaded once and serves the three columns of all four windows.
template <int Step>
void Max3x3x3(const Pooling3DKernelArgs& a) {
  constexpr int kRow = 3 * Step + 3;
  const Lanes d;
  const float* base = WindowBase<float>(a);
  hn::Vec<Lanes> acc[4];
  for (auto& v : acc) v = hn::Set(d, -FLT_MAX);
  for (int z = 0; z < 3; ++z)
    for (int r = 0; r < 3; ++r) {
      const float* row = base + z * a.slice_elements + r * kRow * kLanes;
      hn::Vec<Lanes> v[kRow];
      for (int x = 0; x < kRow; ++x) v[x] = hn::LoadU(d, row + x * kLanes);
      for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 3; ++x) acc[j] = dl::platform::ArmMax(d, acc[j], v[j * Step + x]);
    }
  alignas(16) float results[4 * kLanes];
  for (int j = 0; j < 4; ++j) hn::Store(acc[j], d, results + j * kLanes);
  Scatter(a, results, a.columns);
}

template <bool kAverage>
void GenericByte(const Pooling3DKernelArgs& a) {
  const ByteLanes db;
  const SumLanes ds;
  const Lanes df;
  const uint8_t* base = WindowBase<uint8_t>(a);
  alignas(16) uint8_t results[8 * kLanes];
  for (int j = 0; j < 8; ++j) {
    auto sum = hn::Zero(ds);
    auto top = hn::Zero(db);
    for (int z = 0; z < a.kd; ++z)
      for (int r = 0; r < a.kh; ++r) {
        const uint8_t* row = base + z * a.slice_elements + (r * a.row_w + j * a.sw) * kLanes;
        for (int x = 0; x < a.kw; ++x) {
          const auto v = hn::LoadU(db, row + x * kLanes);
          if constexpr (kAverage) {
            sum = hn::Add(sum, hn::PromoteTo(ds, v));
          } else {
            top = hn::Max(top, v);
          }
        }
      }
    if constexpr (kAverage) {
      // The product and the half are each rounded to single precision, then truncated.
      const auto scaled = hn::Mul(hn::ConvertTo(df, sum), hn::Set(df, a.multipliers[j]));
      const auto rounded = hn::ConvertTo(ds, hn::Add(scaled, hn::Set(df, 0.5f)));
      top = hn::DemoteTo(db, hn::Min(rounded, hn::Set(ds, 255)));
    }
    hn::StoreU(top, db, results + j * kLanes);
  }
  Scatter(a, results, a.columns);
}

// Indexed [kD][kH][kW][sW][method] over kernel extents 0..9, W strides 0..4, methods 0..1.
struct Pooling3DKernels {
  Pooling3DKernel entry[10][10][10][5][2];
};

constexpr Pooling3DKernels MakePooling3DKernelTable() {
  Pooling3DKernels t{};
  t.entry[3][3][3][1][0] = &mf_OrvN_Pooling3DMax3x3x3S1_Neon_FL;
  t.entry[3][3][3][2][0] = &mf_OrvN_Pooling3DMax3x3x3S2_Neon_FL;
  return t;
}

// Constant, so that networks running on several threads share it without a write.
constexpr Pooling3DKernels Pooling3DKernelTable = MakePooling3DKernelTable();

}  // namespace

void mf_OrvN_Pooling3DAve_Neon_FL(const Pooling3DKernelArgs& a) { GenericFloat<FloatAverage>(a); }
void mf_OrvN_Pooling3DMax_Neon_FL(const Pooling3DKernelArgs& a) { GenericFloat<FloatMaximum>(a); }
void mf_OrvN_Pooling3DMax3x3x3S1_Neon_FL(const Pooling3DKernelArgs& a) { Max3x3x3<1>(a); }
void mf_OrvN_Pooling3DMax3x3x3S2_Neon_FL(const Pooling3DKernelArgs& a) { Max3x3x3<2>(a); }
void mf_OrvN_Pooling3DAve_Neon_U8(const Pooling3DKernelArgs& a) { GenericByte<true>(a); }
void mf_OrvN_Pooling3DMax_Neon_U8(const Pooling3DKernelArgs& a) { GenericByte<false>(a); }

Pooling3DKernel Pooling3DFloatKernel(int64_t kd, int64_t kh, int64_t kw, int64_t sw,
                                     uint32_t method) {
  const bool indexed = kd >= 0 && kd < 10 && kh >= 0 && kh < 10 && kw >= 0 && kw < 10 && sw >= 0 &&
                       sw < 5 && method < 2;
  if (indexed)
    if (Pooling3DKernel k = Pooling3DKernelTable.entry[kd][kh][kw][sw][method]; k != nullptr)
      return k;
  return method == 1 ? &mf_OrvN_Pooling3DAve_Neon_FL : &mf_OrvN_Pooling3DMax_Neon_FL;
}

}  // namespace orvnn::volume
