// A tile is worked on a row of quads at a time. On the way out the network's values of a row are
// turned into inverse-table indices in vectors, a quad position at a time; the lookups and the
// stores follow in plain loops, each over the part of the row that is interior or band.
#include "quenlo/tile_samples.h"

#include <hwy/highway.h>

#include <algorithm>
#include <atomic>

namespace dl::quenlo {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU16 = hn::Rebind<uint16_t, DF>;

constexpr float kScale = 65535.0f;

// The inverse-table index of a network value on 0..1 with the tile's noise added: the sum
// clamped to [0, 1], scaled to 0..65535 and truncated. A NaN from the network reads as 0.
uint32_t IndexOf(float noise, float value) {
  float v = noise + value;
  v = v >= 0.0f ? v : 0.0f;
  v = v > 1.0f ? 1.0f : v;
  return static_cast<uint32_t>(v * kScale);
}

// The same for a vector of quads; the same operations in the same order.
hn::Vec<DI> IndicesOf(hn::Vec<DF> noise, hn::Vec<DF> value) {
  const DF df;
  const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f);
  auto v = hn::Add(noise, value);
  v = hn::IfThenElse(hn::Ge(v, zero), v, zero);
  v = hn::IfThenElse(hn::Gt(v, one), one, v);
  return hn::ConvertTo(DI(), hn::Mul(v, hn::Set(df, kScale)));
}

// The indices of one row of a tile, per quad position.
struct RowIndices {
  int32_t at[kChannels][kHtpTile];
};

// A 16-bit output row, channel-interleaved.
void IndicesOfRow(const uint16_t* out, const float* noise, int32_t tw, RowIndices* idx) {
  const DF df;
  const DI di;
  const DU16 du16;
  const auto scale = hn::Set(df, kScale);
  const auto value = [&](hn::Vec<DU16> v) {
    return hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, v)), scale);
  };
  const int32_t n = static_cast<int32_t>(hn::Lanes(df));
  int32_t j = 0;
  for (; j + n <= tw; j += n) {
    hn::Vec<DU16> v0, v1, v2, v3;
    hn::LoadInterleaved4(du16, out + 4 * j, v0, v1, v2, v3);
    const auto z = hn::LoadU(df, noise + j);
    hn::StoreU(IndicesOf(z, value(v0)), di, idx->at[0] + j);
    hn::StoreU(IndicesOf(z, value(v1)), di, idx->at[1] + j);
    hn::StoreU(IndicesOf(z, value(v2)), di, idx->at[2] + j);
    hn::StoreU(IndicesOf(z, value(v3)), di, idx->at[3] + j);
  }
  for (; j < tw; ++j) {
    for (int k = 0; k < kChannels; ++k)
      idx->at[k][j] = static_cast<int32_t>(IndexOf(noise[j], out[4 * j + k] / kScale));
  }
}

// Four f32 output planes, `plane` values apart, at one row.
void IndicesOfRow(const float* out, size_t plane, const float* noise, int32_t tw, RowIndices* idx) {
  const DF df;
  const DI di;
  const int32_t n = static_cast<int32_t>(hn::Lanes(df));
  for (int k = 0; k < kChannels; ++k) {
    const float* values = out + k * plane;
    int32_t j = 0;
    for (; j + n <= tw; j += n) {
      hn::StoreU(IndicesOf(hn::LoadU(df, noise + j), hn::LoadU(df, values + j)), di,
                 idx->at[k] + j);
    }
    for (; j < tw; ++j) idx->at[k][j] = static_cast<int32_t>(IndexOf(noise[j], values[j]));
  }
}

// The weight of a band quad across one direction: the ramp's complement in the band it shares
// with the tile before it, the ramp in the band it shares with the tile after it.
float BandWeight(const float* ramp, int32_t at, int32_t before, int32_t after, int32_t extent) {
  float w = 1.0f;
  if (at < before) w = 1.0f - ramp[at];
  if (at >= extent - after) w = ramp[at - (extent - after)];
  return w;
}

// AddBandContribution, inlined into the band loops. A contribution that truncates to 0, as the
// dark samples' and the ramps' far ends' do, leaves the sample as it is.
inline void AddToBand(uint16_t* sample, float weighted) {
  const auto add = static_cast<uint32_t>(std::clamp(weighted, 0.0f, kScale));
  if (add == 0) return;
  std::atomic_ref<uint16_t> a(*sample);
  uint16_t old = a.load(std::memory_order_relaxed);
  uint16_t sum;
  do {
    sum = static_cast<uint16_t>(std::min<uint32_t>(old + add, 65535));
  } while (!a.compare_exchange_weak(old, sum, std::memory_order_relaxed));
}

// Row i of the tile into the result frame.
void StoreRow(const TileFrame& f, const ToneTables& t, const TileRect& r, int32_t i,
              const RowIndices& idx) {
  const uint16_t* inv[kChannels];
  for (int k = 0; k < kChannels; ++k) inv[k] = t.pu16InvLut[k];
  uint16_t* row0 = f.result + int64_t{2} * (r.y0 + i) * f.width + 2 * r.x0;
  uint16_t* row1 = row0 + f.width;
  uint16_t* rows[kChannels] = {row0, row0 + 1, row1, row1 + 1};
  const bool band_row = i < r.top || i >= r.th - r.bottom;
  const float wy = BandWeight(f.ramp_y, i, r.top, r.bottom, r.th);
  const auto band = [&](int32_t j) {
    const float wx = BandWeight(f.ramp_x, j, r.left, r.right, r.tw);
    for (int k = 0; k < kChannels; ++k) {
      const uint16_t o = inv[k][idx.at[k][j]];
      AddToBand(rows[k] + 2 * j, wy * wx * static_cast<float>(o));
    }
  };
  if (band_row) {
    for (int32_t j = 0; j < r.tw; ++j) band(j);
    return;
  }
  const int32_t begin = std::min(r.left, r.tw);
  const int32_t end = std::max(begin, r.tw - r.right);
  for (int32_t j = 0; j < begin; ++j) band(j);
  for (int32_t j = begin; j < end; ++j) {
    row0[2 * j] = inv[0][idx.at[0][j]];
    row0[2 * j + 1] = inv[1][idx.at[1][j]];
    row1[2 * j] = inv[2][idx.at[2][j]];
    row1[2 * j + 1] = inv[3][idx.at[3][j]];
  }
  for (int32_t j = end; j < r.tw; ++j) band(j);
}

// The two frame rows of the tile's quad row i.
const uint16_t* QuadRow(const TileFrame& f, const TileRect& r, int32_t i) {
  return f.packed + int64_t{2} * (r.y0 + i) * f.width + 2 * r.x0;
}

}  // namespace

void AddBandContribution(uint16_t* sample, float weighted) { AddToBand(sample, weighted); }

TileFrame TileFrame::Of(const QuenloHandle& h) {
  return {.packed = h.pu16Packed,
          .result = h.pu16Result,
          .noise = h.pfNoise,
          .ramp_y = h.pfRampY,
          .ramp_x = h.pfRampX,
          .width = h.layout.frame_w,
          .tile_h = h.layout.tile_h,
          .tile_w = h.layout.tile_w};
}

void PackTile(const TileFrame& f, const ToneTables& tables, const TileRect& r, uint16_t* in) {
  const size_t row_values = size_t{static_cast<uint32_t>(f.tile_w)} * kChannels;
  const uint16_t* fwd[kChannels];
  for (int k = 0; k < kChannels; ++k) fwd[k] = tables.pu16FwdLut[k];
  const uint16_t in_max = static_cast<uint16_t>(tables.in_max);
  for (int32_t i = 0; i < r.th; ++i) {
    const uint16_t* row0 = QuadRow(f, r, i);
    const uint16_t* row1 = row0 + f.width;
    uint16_t* dst = in + i * row_values;
    for (int32_t j = 0; j < r.tw; ++j) {
      dst[4 * j] = fwd[0][std::min(row0[2 * j], in_max)];
      dst[4 * j + 1] = fwd[1][std::min(row0[2 * j + 1], in_max)];
      dst[4 * j + 2] = fwd[2][std::min(row1[2 * j], in_max)];
      dst[4 * j + 3] = fwd[3][std::min(row1[2 * j + 1], in_max)];
    }
    std::fill(dst + size_t{static_cast<uint32_t>(r.tw)} * kChannels, dst + row_values, uint16_t{0});
  }
  std::fill(in + r.th * row_values, in + f.tile_h * row_values, uint16_t{0});
}

void PackPlanes(const TileFrame& f, const ToneTables& tables, const TileRect& r, float* planes) {
  const size_t tile_w = static_cast<uint32_t>(f.tile_w);
  const size_t plane = size_t{static_cast<uint32_t>(f.tile_h)} * tile_w;
  const uint16_t in_max = static_cast<uint16_t>(tables.in_max);
  for (int k = 0; k < kChannels; ++k) {
    const float* forward = tables.pfFwdLut[k];
    float* dst = planes + k * plane;
    const int64_t off = (k & 1) + (k >> 1) * int64_t{f.width};
    for (int32_t i = 0; i < r.th; ++i) {
      const uint16_t* src = QuadRow(f, r, i) + off;
      float* row = dst + i * tile_w;
      for (int32_t j = 0; j < r.tw; ++j) row[j] = forward[std::min(src[2 * j], in_max)];
      std::fill(row + r.tw, row + tile_w, 0.0f);
    }
    std::fill(dst + r.th * tile_w, dst + plane, 0.0f);
  }
}

void BlendTile(const TileFrame& f, const ToneTables& tables, const TileRect& r,
               const uint16_t* out) {
  const size_t tile_w = static_cast<uint32_t>(f.tile_w);
  RowIndices idx;
  for (int32_t i = 0; i < r.th; ++i) {
    IndicesOfRow(out + i * tile_w * kChannels, f.noise + i * tile_w, r.tw, &idx);
    StoreRow(f, tables, r, i, idx);
  }
}

void BlendPlanes(const TileFrame& f, const ToneTables& tables, const TileRect& r,
                 const float* planes) {
  const size_t tile_w = static_cast<uint32_t>(f.tile_w);
  const size_t plane = size_t{static_cast<uint32_t>(f.tile_h)} * tile_w;
  RowIndices idx;
  for (int32_t i = 0; i < r.th; ++i) {
    IndicesOfRow(planes + i * tile_w, plane, f.noise + i * tile_w, r.tw, &idx);
    StoreRow(f, tables, r, i, idx);
  }
}

}  // namespace dl::quenlo
