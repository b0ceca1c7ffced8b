/*
 * Picks per-camera settings by scanning constant row tables from the top and copying the first
 * match into the caller's struct. GetCameraModeHeader matches on the camera mode. SetDLEffectParam
 * first picks a table by camera state and faces, then matches mode and ISO, unless the host's
 * tagged values take the place of the tables. Row order carries meaning: within a mode the ISO
 * bounds must rise, or a later row is never reached. Nothing here is kept between calls, so the
 * two functions can run in either order.
 */
#include "dusklite_source/camera_tables.h"

#include <algorithm>
#include <span>

#include "dusklite_source/interface_log.h"

namespace dl::iface {
namespace {

// A value that leaves the engine's own setting.
constexpr int32_t K = -100;
// Compared as a float, where it rounds to 4294967296, so any real ISO lies below it. A mode that
// ends with this bound has a row for every ISO.
constexpr uint32_t kAnyIso = 4294967295u;
// The lower clamp limit is the "keep" value itself: a host value of -250 becomes -100 and so
// leaves the engine's setting.
constexpr int32_t kEffectValueMin = K;
constexpr int32_t kEffectValueMax = 100;

// Two modes share a row. The tables fill the fields by position, so a field moved here needs the
// same move in kHeader.
struct HeaderRow {
  int32_t modes[2];
  int64_t enable_hvx;
  int32_t use_hta;
  int32_t ai_work_mode;
  int32_t ai_model_index;
  int32_t camera_focus;
};

// The same values serve camera states 2 and 3; a mode not listed takes row 0.
constexpr HeaderRow kHeader[] = {
    {{2001, 1997}, 0, 2, 1, 40, 0},
    {{2002, 1998}, 0, 2, 1, 12, 1},
    {{2003, 1999}, 0, 2, 1, 11, 2},
};

// Null for a mode that no row lists; the caller supplies the fallback. Modes 2001 and 1997 both
// give row 0.
const HeaderRow* FindHeaderRow(int32_t mode) {
  for (const HeaderRow& row : kHeader)
    if (row.modes[0] == mode || row.modes[1] == mode) return &row;
  return nullptr;
}

// lBrightness, lCurveShadow, lCurveMid, lCurveHighlight, lCurveContrast, lToneContrast,
// lToneLength, lQuenlo.
struct EffectValues {
  // SetValues unpacks these by index, so v[0] must stay the brightness and v[7] lQuenlo. A changed
  // order would still compile.
  int32_t v[8];
};

// A row serves every ISO below its bound that the rows before it of the same mode leave.
struct EffectRow {
  // The mode as EffectMode returns it, so a row written for 1997 or 1999 would never match.
  int32_t mode;
  // Exclusive: ISO 800 does not match a bound of 800 and goes on to the next row.
  uint32_t iso_bound;
  int64_t use_outer_param;
  EffectValues values;
};

constexpr EffectValues kAllKept = {{K, K, K, K, K, K, K, K}};
constexpr EffectValues kDenoise70 = {{K, K, K, K, K, K, K, 70}};
constexpr EffectValues kShadowContrast = {{K, 30, K, K, 20, K, K, K}};

// Example for mode 2001: ISO 799 takes brightness 30 from the first row, ISO 800 takes 25 from the
// second, and ISO 30000 falls through to the row that keeps all eight values.
constexpr EffectRow kHandheldFaces[] = {
    {2001, 800, 0, {{30, K, K, K, K, K, 50, 50}}},
    {2001, 1600, 0, {{25, K, K, K, K, K, 50, 50}}},
    {2001, 3200, 0, {{25, K, K, K, K, K, 40, 50}}},
    {2001, 6400, 0, {{20, K, K, K, K, K, 35, 60}}},
    {2001, 9600, 0, {{20, K, K, K, K, K, 30, 65}}},
    {2001, 12800, 0, {{20, K, K, K, K, K, 30, 70}}},
    {2001, 16000, 0, {{15, K, K, K, K, K, 20, 80}}},
    {2001, 25600, 0, {{10, K, K, K, K, K, 20, 80}}},
    {2001, kAnyIso, 0, kAllKept},
    {2002, 5500, 1, {{15, K, K, K, K, K, K, K}}},
    {2002, kAnyIso, 1, {{15, K, K, K, K, K, K, 70}}},
    {2003, 5500, 1, kAllKept},
    {2003, kAnyIso, 1, kDenoise70},
};

// Mode 1998 has a row in the two tables without faces but none in those with faces. There the scan
// ends without a match and the block keeps what the caller put in it.
constexpr EffectRow kHandheldNoFaces[] = {
    {2001, 800, 1, {{30, K, K, K, K, K, 50, K}}},
    {2001, 3200, 1, {{25, K, K, K, K, K, 50, K}}},
    {2001, 6400, 1, {{10, K, K, K, K, K, 50, K}}},
    {2001, 9600, 1, {{10, K, K, K, K, K, 40, K}}},
    {2001, 12800, 1, {{0, K, K, K, K, K, 40, K}}},
    {2001, kAnyIso, 1, {{-10, K, K, K, K, K, 40, K}}},
    {2002, 5500, 1, {{15, K, K, K, K, K, K, K}}},
    {2002, kAnyIso, 1, {{15, K, K, K, K, K, K, 70}}},
    {2003, 5500, 1, kAllKept},
    {2003, kAnyIso, 1, kDenoise70},
    {1998, kAnyIso, 1, kShadowContrast},
};

// Values need not move steadily with ISO: brightness is 10 below 12800, 0 from there to 16000,
// then 10 again up to 25600. Neighbouring rows can't be merged or interpolated.
constexpr EffectRow kSecondExposureFaces[] = {
    {2001, 1600, 0, {{10, K, K, K, K, K, 50, 60}}},
    {2001, 3200, 0, {{10, K, K, K, K, K, 45, 68}}},
    {2001, 6400, 0, {{10, K, K, K, K, K, 40, 70}}},
    {2001, 9600, 0, {{10, K, K, K, K, K, 30, 75}}},
    {2001, 12800, 0, {{10, K, K, K, K, K, 20, 80}}},
    {2001, 16000, 0, {{0, K, K, K, K, K, 20, 80}}},
    {2001, 19200, 0, {{10, K, K, K, K, K, 30, 85}}},
    {2001, 25600, 0, {{10, K, K, K, K, K, 30, 90}}},
    {2001, kAnyIso, 0, kAllKept},
    {2002, 5500, 1, {{10, K, K, K, K, K, K, K}}},
    {2002, kAnyIso, 1, {{10, K, K, K, K, K, K, 70}}},
    {2003, 5500, 1, kAllKept},
    {2003, kAnyIso, 1, kDenoise70},
};

// A 0 is a real setting that goes into the block, unlike K: from ISO 12800 brightness is set to 0,
// while from 6400 to 12800 it is left to the engine.
constexpr EffectRow kSecondExposureNoFaces[] = {
    {2001, 400, 1, kAllKept},
    {2001, 800, 1, {{-10, K, K, K, K, K, K, K}}},
    {2001, 3200, 1, {{-20, K, K, K, K, K, K, K}}},
    {2001, 4800, 1, {{-10, K, K, K, K, K, K, K}}},
    {2001, 6400, 1, kAllKept},
    {2001, 9600, 1, {{K, K, K, K, K, K, 20, K}}},
    {2001, 12800, 1, {{K, K, K, K, K, K, 10, K}}},
    {2001, 19200, 1, {{0, K, K, K, K, K, 20, K}}},
    {2001, 25600, 1, {{0, K, K, K, K, K, 20, 75}}},
    {2001, kAnyIso, 1, {{0, K, K, K, K, K, 20, 90}}},
    {2002, 3200, 1, {{10, K, K, K, K, K, K, K}}},
    {2002, kAnyIso, 1, {{10, K, K, K, K, K, K, 70}}},
    {2003, 5500, 1, kAllKept},
    {2003, kAnyIso, 1, kDenoise70},
    {1998, kAnyIso, 1, kShadowContrast},
};

// The effect tables read 1997 as 2001 and 1999 as 2003.
int32_t EffectMode(int32_t mode) {
  // 1998 is passed through, although the header table pairs it with 2002; the effect tables give
  // it a row of its own.
  if (mode == 1997) return 2001;
  if (mode == 1999) return 2003;
  return mode;
}

using EffectTableView = std::span<const EffectRow>;

// Camera state 2 and 3 have a table each for shots with and without faces; others none.
EffectTableView EffectTable(int32_t cameraState, bool faces) {
  // The views point into tables of static storage, so they stay valid after the return. For state
  // 1 the empty view makes the caller's loop do nothing.
  if (cameraState == 2)
    return faces ? EffectTableView(kHandheldFaces) : EffectTableView(kHandheldNoFaces);
  if (cameraState == 3)
    return faces ? EffectTableView(kSecondExposureFaces) : EffectTableView(kSecondExposureNoFaces);
  return {};
}

void SetValues(ODL_EFFECTPARAM* block, int64_t use_outer, const int32_t (&v)[8]) {
  block->use_outer_param = use_outer;
  block->lBrightness = v[0];
  block->lCurveShadow = v[1];
  block->lCurveMid = v[2];
  block->lCurveHighlight = v[3];
  block->lCurveContrast = v[4];
  block->lToneContrast = v[5];
  block->lToneLength = v[6];
  block->lQuenlo = v[7];
}

}  // namespace

// States 2 and 3 get the four AI-denoise fields, from row 0 if the mode is unlisted. The focus
// class is set in any state, but only for a listed mode; otherwise `param` keeps its value. Mode
// 2002 in state 2 gives model index 12 and focus 1.
int32_t GetCameraModeHeader(int32_t cameraMode, int32_t cameraState, NyxelHDR_Param* param) {
  const HeaderRow* row = FindHeaderRow(cameraMode);
  if (cameraState == 2 || cameraState == 3) {
    if (row == nullptr) ODL_LOG("The CameraMode not in Header");
    const HeaderRow& r = row != nullptr ? *row : kHeader[0];
    param->enable_hvx = r.enable_hvx;
    param->use_hta = r.use_hta;
    param->ai_work_mode = r.ai_work_mode;
    param->ai_model_index = r.ai_model_index;
  }
  if (row != nullptr)
    param->camera_focus = row->camera_focus;
  else
    ODL_LOG("CameraFocus::The CameraMode not in Header");
  return 0;
}

int32_t SetDLEffectParam(int32_t cameraMode, ODL_EFFECTPARAM* block, int32_t cameraState,
                         int32_t faceNum, const ORV_DL_INIPARAM* pIniParam, int32_t logLevel,
                         float fISO) {
  // Without the tag the record is ignored and the tables decide, just as for a null pointer.
  if (pIniParam != nullptr && pIniParam->u32Tag == ORV_DL_INIPARAM_TAG) {
    ODL_LOG_ALWAYS("SetDLEffectParam::use the parameter from ini");
    int32_t v[8] = {pIniParam->lBrightness,     pIniParam->lCurveShadow,   pIniParam->lCurveMid,
                    pIniParam->lCurveHighlight, pIniParam->lCurveContrast, pIniParam->lToneContrast,
                    pIniParam->lToneLength,     pIniParam->lQuenlo};
    // The host's values are on the tables' scale: -100 leaves the engine's own, 100 is full.
    for (int32_t& value : v) value = std::clamp(value, kEffectValueMin, kEffectValueMax);
    SetValues(block, 1, v);
  } else {
    const int32_t mode = EffectMode(cameraMode);
    for (const EffectRow& row : EffectTable(cameraState, faceNum > 0)) {
      // The first match must end the scan: at ISO 500 the later rows of the mode also have bounds
      // above 500 and would overwrite the values.
      if (row.mode == mode && static_cast<float>(row.iso_bound) > fISO) {
        SetValues(block, row.use_outer_param, row.values.v);
        break;
      }
    }
  }
  if (logLevel >= 1 && Emits(logLevel))
    ODL_LOG(
        "ODL_RunDuskliteImage Param::nCameraMode=%d,i32CameraState=%d,nFaceNum=%d,"
        "fISOValue=%f, myDlParam.use_outer_param=%ld, myDlParam.lBrightness=%d, "
        "myDlParam.lCurveShadow=%d, myDlParam.lCurveMid=%d, myDlParam.lCurveHighlight=%d, "
        "myDlParam.lCurveContrast=%d, myDlParam.lToneContrast=%d, "
        "myDlParam.lToneLength=%d, myDlParam.lQuenlo=%d",
        cameraMode, cameraState, faceNum, fISO, static_cast<long>(block->use_outer_param),
        block->lBrightness, block->lCurveShadow, block->lCurveMid, block->lCurveHighlight,
        block->lCurveContrast, block->lToneContrast, block->lToneLength, block->lQuenlo);
  return 0;
}

}  // namespace dl::iface
