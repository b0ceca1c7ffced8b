// The camera-mode header and the effect tables.
#include <gtest/gtest.h>

#include <array>

#include "dusklite_source/camera_tables.h"

namespace dl::test {
namespace {

using Values = std::array<int32_t, 8>;
// Stands in the expected rows where the block holds -100, the low end of the scale. It differs
// from the plain 0 expected in cases that find no row.
constexpr int32_t K = -100;

// The order here must match the literals in the cases and the value fields of ORV_DL_INIPARAM,
// since TaggedCallerValuesWin passes 1 to 8 and expects them back in that order.
Values ValuesOf(const ODL_EFFECTPARAM& b) {
  return {b.lBrightness,    b.lCurveShadow,  b.lCurveMid,   b.lCurveHighlight,
          b.lCurveContrast, b.lToneContrast, b.lToneLength, b.lQuenlo};
}

struct EffectCase {
  int32_t mode, state, faces;
  float iso;
  int64_t use_outer;
  Values values;
};

TEST(EffectTables, PickTheFirstRowAboveTheIso) {
  // A row's ISO bound is exclusive: in mode 2001, state 2, an ISO of 799.9 gives brightness 30 and
  // 800 gives 25. An ISO of 1e9 still finds a row, and a face count of -1 picks the same row as 0.
  const EffectCase cases[] = {
      {1997, 2, 1, 850, 0, {25, K, K, K, K, K, 50, 50}},
      {1999, 3, 0, 9600, 1, {K, K, K, K, K, K, K, 70}},  // 9600 is not below 9600
      {2001, 2, 0, 799.9f, 1, {30, K, K, K, K, K, 50, K}},
      {2001, 2, 0, 800, 1, {25, K, K, K, K, K, 50, K}},
      {2001, 2, 0, 1e9f, 1, {-10, K, K, K, K, K, 40, K}},
      {2001, 3, 2, 17000, 0, {10, K, K, K, K, K, 30, 85}},
      {2001, 3, 0, 4000, 1, {-10, K, K, K, K, K, K, K}},
      {2002, 3, 0, 3200, 1, {10, K, K, K, K, K, K, 70}},
      {1998, 2, 0, 100, 1, {K, 30, K, K, 20, K, K, K}},
      {1998, 2, 1, 100, 0, {0, 0, 0, 0, 0, 0, 0, 0}},  // no rows with faces
      {2001, 1, 0, 100, 0, {0, 0, 0, 0, 0, 0, 0, 0}},  // no table for state 1
      {2001, 2, -1, 100, 1, {30, K, K, K, K, K, 50, K}},
  };
  for (const EffectCase& k : cases) {
    ODL_EFFECTPARAM block{};
    iface::SetDLEffectParam(k.mode, &block, k.state, k.faces, nullptr, 0, k.iso);
    EXPECT_EQ(block.use_outer_param, k.use_outer) << k.mode << " " << k.state << " " << k.iso;
    EXPECT_EQ(ValuesOf(block), k.values) << k.mode << " " << k.state << " " << k.iso;
  }
}

TEST(EffectTables, TaggedCallerValuesWin) {
  ORV_DL_INIPARAM ini{ORV_DL_INIPARAM_TAG, {0, 0}, 1, 2, 3, 4, 5, 6, 7, 8};
  ODL_EFFECTPARAM block{};
  iface::SetDLEffectParam(2001, &block, 2, 0, &ini, 0, 850);
  EXPECT_EQ(block.use_outer_param, 1);
  EXPECT_EQ(ValuesOf(block), (Values{1, 2, 3, 4, 5, 6, 7, 8}));
  // Values beyond the tables' scale are held at its ends.
  ini = {ORV_DL_INIPARAM_TAG, {0, 0}, INT32_MAX, INT32_MIN, 101, -101, 100, -100, -99, 0};
  iface::SetDLEffectParam(2001, &block, 2, 0, &ini, 0, 850);
  EXPECT_EQ(ValuesOf(block), (Values{100, -100, 100, -100, 100, -100, -99, 0}));
  // The record still holds 100 for the brightness and the block is cleared, so the 25 expected
  // below can only come from the table row for ISO 850.
  ini.u32Tag = 0;
  block = {};
  iface::SetDLEffectParam(2001, &block, 2, 0, &ini, 0, 850);
  EXPECT_EQ(block.lBrightness, 25);
}

TEST(CameraModeHeader, SetsAiSettingsForStatesTwoAndThreeAndTheFocusClass) {
  struct Case {
    int32_t mode, state;
    int32_t ai_work_mode, ai_model_index, use_hta, camera_focus;
  };
  const Case cases[] = {
      {2001, 2, 1, 40, 2, 0}, {1998, 3, 1, 12, 2, 1},
      {2003, 2, 1, 11, 2, 2}, {2000, 3, 1, 40, 2, 0},  // not listed: row 0, focus unchanged
      {2002, 1, 0, 0, 0, 1},                           // state 1: no AI settings
  };
  for (const Case& k : cases) {
    // Starts from zero for each case, so a focus class that is left unchanged reads as 0 and
    // fields set for an earlier case cannot show through.
    NyxelHDR_Param p{};
    iface::GetCameraModeHeader(k.mode, k.state, &p);
    EXPECT_EQ(p.ai_work_mode, k.ai_work_mode) << k.mode << " " << k.state;
    EXPECT_EQ(p.ai_model_index, k.ai_model_index);
    EXPECT_EQ(p.use_hta, k.use_hta);
    EXPECT_EQ(p.enable_hvx, 0);
    EXPECT_EQ(p.camera_focus, k.camera_focus);
  }
}

}  // namespace
}  // namespace dl::test
