/* A camera service in plain C: the header compiles as strict C99 and the library links and
 * runs a whole capture in bypass, where the output is frame 2 as added. */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dusklite.h"

/* main checks the version and sets the bypass variable, then Capture takes one handle from Init to
   Uninit. Three synthetic frames go in one by one, and the result lands in a separate buffer.
   Capture returns 0 or the number of the failed step, which becomes the exit code. */
enum { kWidth = 64, kHeight = 32, kFrames = 3 };

static uint16_t frames[kFrames][kHeight][kWidth];
static uint16_t output[kHeight][kWidth];

static int Capture(void) {
  ODL_HANDLE* handle = NULL;
  ORV_DL_INPUTINFO input;
  ORV_DL_RESULTINFO result;
  static ORV_DL_RAWINFO raw;
  OrvRect rect = {0, 0, 0, 0};
  int i, x, y;
  int64_t status;

  if (ORV_DL_Init(&handle, 2001, 2, kWidth, kHeight, NULL, 100) != 0) return 1;
  if (ORV_DL_PreProcess(handle) != 0) return 2;
  memset(&input, 0, sizeof input);
  raw.fShutter = 0.1f;
  raw.fSensorGain = 4.0f;
  raw.fISPGain = 1.0f;
  for (i = 0; i < kFrames; ++i) {
    /* Frames differ by 1000 at every position, so the final comparison tells them apart: x = 1, y
       = 2 holds 129, 1129 and 2129. */
    for (y = 0; y < kHeight; ++y)
      for (x = 0; x < kWidth; ++x) frames[i][y][x] = (uint16_t)(i * 1000 + y * kWidth + x);
    input.i32CameraState = 2;
    input.nCurIndex = i;
    input.ImgNum = kFrames;
    input.InputImages[0].u32PixelArrayFormat = PIXD_PAF_RAW10_RGGB;
    input.InputImages[0].i32Width = kWidth;
    input.InputImages[0].i32Height = kHeight;
    input.InputImages[0].ppu8Plane[0] = (uint8_t*)frames[i];
    /* The pitch counts bytes: 64 samples of two bytes make 128. */
    input.InputImages[0].pi32Pitch[0] = 2 * kWidth;
    if (ORV_DL_AddOneInputInfo(handle, &raw, &input) != 0) return 3;
  }
  memset(&result, 0, sizeof result);
  result.ImgNum = 1;
  /* After the loop the input still describes the last frame, so only the plane pointer needs
     replacing. */
  result.InputImages[0] = input.InputImages[0];
  result.InputImages[0].ppu8Plane[0] = (uint8_t*)output;
  status = ORV_DL_Process(handle, NULL, &result, NULL, 0, &rect, NULL, NULL, 0, 0, 1.0f, 0.0f);
  /* The rectangle started as zeros, so 64 and 32 can only come from the call. */
  if (status != 0 || rect.right != kWidth || rect.bottom != kHeight) return 4;
  if (memcmp(output, frames[2], sizeof output) != 0) return 5;
  if (ORV_DL_PostProcess(handle) != 0 || ORV_DL_Uninit(&handle) != 0 || handle != NULL) return 6;
  return 0;
}

int main(void) {
  const OrvVersion* version = ORV_DL_GetVersion();
  int failed;
  if (version == NULL || version->lMajor != 6 ||
      strncmp(version->szVersion, "Orvanta_Dusklite_", 17) != 0)
    return 1;
  /* Strict C99 hides setenv; the POSIX macro above the includes declares it. */
  if (setenv("PERSIST_VENDOR_CAMERA_ORVANTA_DL_BYPASS", "A", 1) != 0) return 1;
  failed = Capture();
  if (failed) fprintf(stderr, "bypass capture failed at step %d\n", failed);
  printf("%s\n", version->szVersion);
  return failed;
}
