/* dusklite: a night-photography library for camera services.
 *
 * A camera service hands over a burst of RAW Bayer frames at several exposures and gets one
 * clean, wide-range RAW frame back. Plain C99.
 *
 * Call order for one capture, on one thread at a time:
 *
 *   ORV_DL_Init             opens a capture handle for one frame size and camera mode
 *   ORV_DL_PreProcess       prepares the handle (memory manager and engine)
 *   ORV_DL_AddOneInputInfo  once per frame, index 0 first, up to 20 frames
 *   ORV_DL_CorrectImage     optional: corrects the lens shading of one frame in place
 *   ORV_DL_Process          makes the output frame; may be repeated after adding frames again
 *   ORV_DL_PostProcess      releases the engine (must come before ORV_DL_Uninit)
 *   ORV_DL_Uninit           closes the handle and sets it to NULL
 *
 * ORV_DL_GetVersion and ORV_DL_SetLogLevel may be called at any time; ORV_DL_HTP_Init and
 * ORV_DL_HTP_UnInit start and stop the tensor processor's clock independently of any handle.
 * Every function but ORV_DL_GetVersion returns a status: 0 success, 1 no engine to release,
 * 2 invalid argument, 4 out of memory, 5 wrong state, 6 cancelled by the progress callback.
 * ORV_DL_Process reports the engine's 2, 3 and 14 as 10002 (refused input, the output untouched;
 * or exposure values that disagree with the shutters and gains, the output then being the
 * merged frame without fusion), 10003 (the output was made from a single frame; it and the
 * rectangle are valid) and 10014 (fusion refused: the merged reference frame is the output).
 * It may also return:
 *   7      the super-resolution merge failed; the output is the reference frame, lens-shading
 *          corrected, and the rectangle is valid;
 *   a failed multi-frame merge's or AI denoise's own code, passed through (several codes
 *          or-ed; 0x2001: a merge worker could not start); the output is the reference frame,
 *          or the merged frame when the AI denoise failed after the merge. Such a code of 2, 3
 *          or 14 reads as 10002, 10003 or 10014 like the engine's own;
 *   any other non-zero value that the progress callback returned at its first or its last
 *          call, which ends the call there.
 *
 * A valid burst: ImgNum frames (1 to 20; the engine needs at least 2), every index from 0 to
 * ImgNum - 1 added, all of one RAW format (PIXD_PAF_RAW*) and one size equal to the size given
 * to ORV_DL_Init, each with a row pitch of at least 2 x width bytes; shutter, sensor gain x ISP
 * gain and the white-balance gains positive and finite; black levels below 2^depth - 1. A
 * frame whose width is not a multiple of 64 and whose width x height is a multiple of 2048 is
 * used with 8 rows fewer, the output too. Frame index 2 is the reference: it gives the ISO for
 * the tuning tables and the lens-shading table. The output frame has the frames' size and a
 * pitch of at least 2 x width. When the system copies frames into buffers of its own (the copy
 * mode setting), each ORV_DL_Process on a prepared handle releases the copies, whether it runs or
 * refuses the burst, the output or the preview values: add the frames again before the next.
 *
 * Input buffers are overwritten: the engine uses the frames' planes as scratch memory, so
 * after ORV_DL_Process they no longer hold the captured frames.
 *
 * The output reads like a captured frame, for the ISP that follows: a 16-bit Bayer plane of
 * the first frame's pattern and bit depth, without white balance (the library undoes the
 * gains it applied inside) and with black level 0: the black level is subtracted and the
 * range stretched back to the white level, (in - black) x ISP gain x white / (white - black)
 * for a single frame.
 * *pOutImgRect receives the valid area after alignment and zoom; outside a zoom region the
 * output is 0.
 */
#ifndef DUSKLITE_H
#define DUSKLITE_H

#include "dusklite_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORV_DL_API __attribute__((visibility("default")))
#else
#define ORV_DL_API
#endif

/* Most frames a capture takes. */
#define ORV_DL_MAX_FRAMES 20

/* The capture handle, opaque to the caller. */
typedef struct ODL_HANDLE ODL_HANDLE;

/* Frame descriptors of a capture. The caller passes one frame at a time in InputImages[0]
 * with its index in nCurIndex; an i32InputFd of 0 asks the library to look the buffer's
 * descriptor up. */
typedef struct {
  int32_t i32CameraState; /* 1 tripod, 2 hand-held, 3 second exposure mode */
  int32_t nCurIndex;      /* index of the frame in InputImages[0] */
  int32_t ImgNum;         /* frames of the capture, 1 to 20 */
  PixdOffscreen InputImages[ORV_DL_MAX_FRAMES];
  float InputImagesEV[ORV_DL_MAX_FRAMES];
  int32_t i32InputFd[ORV_DL_MAX_FRAMES];
} ORV_DL_INPUTINFO;

/* The output record: ImgNum at least 1, the output frame in InputImages[0] and its buffer's
 * descriptor in i32InputFd[0]. */
typedef ORV_DL_INPUTINFO ORV_DL_RESULTINFO;

/* Lens-shading grids: 17 columns by 13 rows of gains per Bayer channel are used. */
#define ORV_DL_LSC_CHANNEL_VALUES 1024

/* The capture metadata of one frame. */
typedef struct {
  int32_t lReserved1;
  uint8_t lReserved2[80];
  int32_t lReserved3[4];
  int32_t lBlackLevel[4]; /* channel order R, Gr, Gb, B; 0 takes the default of the depth */
  float fWbGains[4];      /* raster order of the 2 x 2 Bayer cell */
  float fShutter;
  float fSensorGain;
  float fISPGain;
  float fTotalGain; /* not read: the library uses fSensorGain x fISPGain */
  int32_t lLuxIndex;
  int32_t lExpIndex;
  float fAdrcGain;
  int64_t bEnableLSC;
  int32_t nLscChannelLength[4];
  float fLensShadingTable[4][ORV_DL_LSC_CHANNEL_VALUES]; /* R, Gr, Gb, B; rows of 17 */
  float ccm[9];                                          /* row by row */
  float fColorTemperature;
} ORV_DL_RAWINFO;

/* Faces of the shot, in full-frame coordinates; at most 4 are used. i32FaceOrientation is
 * one code for all faces: 1 to 4 mean 0, 90, 180 and 270 degrees. */
typedef struct {
  int32_t i32FaceNum;
  OrvRect* pFaceRects;
  int32_t i32FaceOrientation;
} ORV_DL_FACEINFO;

/* The caller's own tuning values for ORV_DL_Process; used only when u32Tag is
 * ORV_DL_INIPARAM_TAG. A value below -99 keeps the library's setting. */
#define ORV_DL_INIPARAM_TAG 0xacfa534eu
typedef struct {
  uint32_t u32Tag;
  uint32_t u32Reserved[2];
  int32_t lBrightness;
  int32_t lCurveShadow;
  int32_t lCurveMid;
  int32_t lCurveHighlight;
  int32_t lCurveContrast;
  int32_t lToneContrast;
  int32_t lToneLength;
  int32_t lQuenlo; /* strength of the neural denoise */
} ORV_DL_INIPARAM;

/* The host's log function: an Android log priority, a tag, a printf format and its
 * arguments. */
typedef int32_t (*fnLogPrint)(int32_t i32Priority, const char* szTag, const char* szFormat, ...);

/* The library's version record; a constant that the caller must not modify or free. */
ORV_DL_API const OrvVersion* ORV_DL_GetVersion(void);

/* Logging is off until a level of 1 or more is set. Lines go to fn_log_print when it is not
 * NULL, else to the Android log. */
ORV_DL_API int64_t ORV_DL_SetLogLevel(int32_t i32LogLevel, fnLogPrint fn_log_print);

ORV_DL_API int64_t ORV_DL_HTP_Init(void);
ORV_DL_API int64_t ORV_DL_HTP_UnInit(void);

/* Opens a capture handle for frames of width x height. pRoiRect, when not NULL and not all
 * zero, is the zoom region. On a failure after the handle was made, *phHandle holds it and
 * must be closed with ORV_DL_Uninit. */
ORV_DL_API int64_t ORV_DL_Init(ODL_HANDLE** phHandle, int32_t cameraMode, int32_t cameraState,
                               int32_t width, int32_t height, const OrvRect* pRoiRect,
                               int32_t luxIndex);
ORV_DL_API int64_t ORV_DL_PreProcess(ODL_HANDLE* hHandle);

/* Stores the frame in pInputInfo->InputImages[0] under the index pInputInfo->nCurIndex. */
ORV_DL_API int64_t ORV_DL_AddOneInputInfo(ODL_HANDLE* hHandle, const ORV_DL_RAWINFO* pRawInfo,
                                          const ORV_DL_INPUTINFO* pInputInfo);

/* Makes the output frame from the frames added. fnCallback (or NULL) is called as
 * (0, 0, pTarselUserData) between stages, possibly from an engine thread; returning 6
 * cancels. pTarselUserData, when not NULL, must point to at least 24 bytes: when its third
 * 64-bit word is not NULL, the engine replaces it by the address of the index of the frame
 * it chose as reference, readable after the call. lReserved is ignored. */
ORV_DL_API int64_t ORV_DL_Process(ODL_HANDLE* hHandle, const ORV_DL_FACEINFO* pFaceInfo,
                                  ORV_DL_RESULTINFO* pDLResultInfo,
                                  const ORV_DL_INIPARAM* pIniParam, int32_t i32SceneMode,
                                  OrvRect* pOutImgRect, fnCallback fnCallback,
                                  void* pTarselUserData, int64_t lReserved,
                                  int32_t i32DeviceOrientation, float fPreviewADRCGain,
                                  float fPreviewMotionSpeed);

/* Corrects the lens shading of the frame in pInputInfo->InputImages[0] in place. */
ORV_DL_API int64_t ORV_DL_CorrectImage(ODL_HANDLE* hHandle, const ORV_DL_RAWINFO* pRawInfo,
                                       const ORV_DL_INPUTINFO* pInputInfo);

ORV_DL_API int64_t ORV_DL_PostProcess(ODL_HANDLE* hHandle);
ORV_DL_API int64_t ORV_DL_Uninit(ODL_HANDLE** phHandle);

#ifdef __cplusplus
}
#endif

#endif /* DUSKLITE_H */
