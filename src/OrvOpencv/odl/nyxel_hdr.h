// The night-HDR engine's entry: version, init, run and uninit of one capture's engine handle.
//
// Called only by the public interface. The parameter record is filled by the interface from
// its camera-mode tables, the shot's faces and the reference frame's lens-shading table.
#pragma once

#include <cstdint>
#include <vector>

#include "OrvOpencv/mf/lens_shading.h"
#include "common/raw_image.h"
#include "dusklite_types.h"
#include "platform/corvex_mem.h"

// Tuning values that override the engine's own; a value below -99 keeps the engine's.
struct ODL_EFFECTPARAM {
  int64_t use_outer_param;
  int32_t lBrightness;
  int32_t lCurveShadow;
  int32_t lCurveMid;
  int32_t lCurveHighlight;
  int32_t lCurveContrast;
  int32_t lToneContrast;
  int32_t lToneLength;
  int32_t lQuenlo;  // AI-denoise intensity
};

inline constexpr int kMaxEngineFaces = 4;

// The shot's faces in frame coordinates; the arrays belong to the processing call.
struct ODL_FACEINFO {
  int32_t lFaceNum;
  OrvRect* pFaceRects;
  int32_t* pi32FaceOrientation;  // one code per face
};

struct NyxelHDR_Param {
  int32_t loglevel;        // clamped to 0..4 by NyxelHDR_Init
  int32_t ai_work_mode;    // 0 none, 1 on a worker during the run, 2 on the final result
  int32_t ai_model_index;  // negative: model 11
  int32_t ai_model_index_rgb;
  int64_t enable_hvx;
  int32_t use_hta;
  int64_t use_zettar;
  int32_t camerastate;
  int32_t cameraMode;
  int32_t width;  // replaced by the refined region's size at init
  int32_t height;
  int32_t platform;
  OrvRect roi_rect;  // refined in place at init
  ODL_EFFECTPARAM effect;
  int64_t enable_dpc;
  int32_t reduce_hl_blue;
  int32_t scene_mode;  // 9 takes the short path
  int32_t effect_style;
  ODL_FACEINFO face_info;
  dl::LscTable lsc_table;
  int32_t camera_focus;  // 0, 1 or 2
  OrvRect crop_rect;     // the valid output rectangle, in frame coordinates after a run
  int32_t ref_idx;       // the reference chosen by frame preparation
};

struct NyxelHDR_Handle;

const OrvVersion* NyxelHDR_GetVersion();

// Makes the engine handle and stores it in *handle at once; a failure after that leaves it
// there for NyxelHDR_Uninit.
int NyxelHDR_Init(CorvexMemMgr hMemMgr, NyxelHDR_Handle** handle, NyxelHDR_Param* param);

// Processes one burst into `output`. The frames' planes are used as scratch memory.
int NyxelHDR_Run(CorvexMemMgr hMemMgr, NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>* frames,
                 NyxelHDR_Param* param, PixdOffscreen* output, fnCallback callback,
                 void* user_data);

// Releases the handle; 4 for a null handle. The caller's handle variable is not cleared.
int NyxelHDR_Uninit(CorvexMemMgr hMemMgr, NyxelHDR_Handle* handle);

// The lens-shading correction of one frame in place; 0, or 4 when its gain map cannot be made.
int lsc_correct_frame(ODL_RAWImage* frame, const dl::LscTable* table);

// The raw format code (PIXD_PAF_RAW*) of a Bayer pattern 0..3 at 10, 12 or 14 bits.
uint32_t combine_format(int bayer, int depth);
