/*
 * Writes a capture's metadata and planes to files that share one name. SaveRawInfo builds that
 * name in the caller's buffer, then writes the text file and one RAW file per frame; SaveOutput
 * takes the same name later, so it needs SaveRawInfo to have run first. Folder, name and suffix
 * are joined without a separator, so the folder must end in "/". The folder override is merely
 * stored here: the writers use the folder they are given.
 */
#include "dusklite_source/dumps.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/status.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/frame_intake.h"
#include "dusklite_source/interface_log.h"

namespace dl::iface {
namespace {

// The pointer is kept, not the text, so the caller's string must stay alive until the override is
// changed or cleared.
const char* g_folder_override = nullptr;

constexpr size_t kPathBytes = 2048;
constexpr int kLscColumns = 17;
constexpr int kLscRows = 13;
// Title lines of the four lens-shading channels, in the table's order.
constexpr const char* kLscTitles[4] = {" =======LSC Table R=======", " =======LSC Table Gr=======",
                                       " =======LSC Table Gb=======", " =======LSC Table B======="};

// unique_ptr does not call its deleter on null, so a File may hold the result of a failed fopen.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens folder + name + suffix for writing; null (after the log line) when it cannot.
File OpenDump(const char* folder, const char* name, const char* suffix) {
  char path[kPathBytes];
  // snprintf returns the length the full path needs. At 2048 or more the path was cut, and opening
  // it would create a file of another name, so it counts as a failure.
  const int n = std::snprintf(path, sizeof path, "%s%s%s", folder, name, suffix);
  File f(n > 0 && static_cast<size_t>(n) < sizeof path ? std::fopen(path, "wb") : nullptr);
  if (!f) ODL_LOG("fopen %s fail!", path);
  return f;
}

// False means that the file could not be opened. An image without a plane still gets an empty file
// and counts as written.
bool WritePlane(const char* folder, const char* name, const char* suffix,
                const PixdOffscreen& img) {
  File f = OpenDump(folder, name, suffix);
  if (!f) return false;
  // Rows go out whole, padding included. The name holds width and height but not the pitch; a
  // reader gets it from the file size: 24192000 bytes over 3000 rows is a pitch of 8064.
  if (img.ppu8Plane[0] != nullptr && img.i32Height > 0 && img.pi32Pitch[0] > 0)
    std::fwrite(img.ppu8Plane[0], static_cast<size_t>(img.pi32Pitch[0]),
                static_cast<size_t>(img.i32Height), f.get());
  return true;
}

void WriteFrame(std::FILE* f, const ORV_DL_INPUTINFO& info, const ORV_DL_RAWINFO& raw, int i) {
  // Set beforehand because an undecodable format leaves both untouched; pattern 0 then picks the
  // gains. The format is that of frame 0 for each frame.
  int32_t depth = 0, bayer = 0;
  GetRawDepthAndBayer(info.InputImages[0].u32PixelArrayFormat, &depth, &bayer);
  float rgb[3];
  PickWbGains(raw.fWbGains, bayer, rgb);
  std::fprintf(f, "[InputFrameIndex:%d]\r\n", i);
  std::fprintf(f, "redGain:%f\r\ngreenGain:%f\r\nblueGain:%f\r\n", rgb[0], rgb[1], rgb[2]);
  std::fprintf(f, "totalGain:%f\r\nsensorGain:%f\r\nispGain:%f\r\nadrc_gain:%f\r\n", raw.fTotalGain,
               raw.fSensorGain, raw.fISPGain, raw.fAdrcGain);
  std::fprintf(f, "EV[%d]:%f\r\n", i, info.InputImagesEV[i]);
  // A constant, as ORV_DL_RAWINFO_2_ODL_RAWImage also gives the engine 0 here.
  std::fprintf(f, "bFlashUsed:%d\r\n", 0);
  std::fprintf(f, "ColorTemperature:%f\r\n", raw.fColorTemperature);
  std::fprintf(f, "CCM:");
  for (int k = 0; k < 8; ++k) std::fprintf(f, "%f, ", raw.ccm[k]);
  std::fprintf(f, "%f\r\n", raw.ccm[8]);
  std::fprintf(f, "shutter:%f\r\nluxIndex:%d\r\nexpIndex:%d\r\n", raw.fShutter, raw.lLuxIndex,
               raw.lExpIndex);
  for (int k = 0; k < 4; ++k) std::fprintf(f, "blackLevel[%d]:%d\r\n", k, raw.lBlackLevel[k]);
}

// A face record without rectangles lists no faces, as the engine gets none.
void WriteFaces(std::FILE* f, const ORV_DL_FACEINFO* faces) {
  if (faces == nullptr || faces->i32FaceNum < 1 || faces->pFaceRects == nullptr) {
    std::fprintf(f, "face_cnt:0\r\n");
    return;
  }
  // The host's own count, which can be higher than what ConvertFaceInfo passes on, since that
  // stops at kMaxEngineFaces.
  std::fprintf(f, "face_cnt:%d\r\n", faces->i32FaceNum);
  for (int k = 0; k < faces->i32FaceNum; ++k) {
    const OrvRect& r = faces->pFaceRects[k];
    std::fprintf(f, "left:%d\r\ntop:%d\r\nright:%d\r\nbottom:%d\r\nrotation:%d\r\n", r.left, r.top,
                 r.right, r.bottom, faces->i32FaceOrientation);
  }
}

// Rows of 17 values; a length outside the channel's 1024 values is clipped to it.
void WriteLscChannel(std::FILE* f, const float* values, int32_t length, const char* title) {
  std::fprintf(f, "%s\r\n", title);
  const int n = std::clamp(length, 0, ORV_DL_LSC_CHANNEL_VALUES);
  if (n == 0) {
    std::fprintf(f, "\r\n");
    return;
  }
  for (int k = 0; k + 1 < n; ++k) {
    std::fprintf(f, "%f, ", values[k]);
    if ((k + 1) % kLscColumns == 0) std::fprintf(f, "\r\n");
  }
  std::fprintf(f, "%f\r\n\r\n", values[n - 1]);
}

void WriteText(std::FILE* f, const ODL_HANDLE& h, const ORV_DL_FACEINFO* faces, int32_t scene,
               int32_t orientation, float previewAdrc, float previewMotion) {
  const ORV_DL_INPUTINFO& info = *h.m_pDLInputInfo;
  const OrvVersion* version = ORV_DL_GetVersion();
  std::fprintf(f, "Orvanta DuskliteRaw Algorithm\r\n");
  std::fprintf(f, "%s %s \r\n", version->szVersion, version->szBuildDate);
  for (int i = 0; i < info.ImgNum; ++i) {
    if (i > 0) std::fprintf(f, "\r\n");
    WriteFrame(f, info, h.m_RawInfo[i], i);
  }
  const OrvRect& zoom = h.m_nxHDR_param.roi_rect;
  std::fprintf(f, "\r\nscene_mode:%d\r\ncamera_state:%d\r\ncamera_mode:%d\r\nraw_format:%d\r\n",
               scene, info.i32CameraState, h.nCameraMode,
               static_cast<int>(info.InputImages[0].u32PixelArrayFormat));
  std::fprintf(f, "device_orientation:%d\r\npreview_adrc_gain:%f\r\npreview_motion_speed:%f\r\n",
               orientation, previewAdrc, previewMotion);
  std::fprintf(f, "zoom_left:%d\r\nzoom_top:%d\r\nzoom_right:%d\r\nzoom_bottom:%d\r\n", zoom.left,
               zoom.top, zoom.right, zoom.bottom);
  WriteFaces(f, faces);
  // The lens-shading table is written once, from the reference slot, not once per frame.
  const ORV_DL_RAWINFO& ref = h.m_RawInfo[kReferenceIndex];
  std::fprintf(f, "\r\nbEnableLSC:%ld\r\nnLscChannelLength:%d\r\nlsc_width:%d\r\nlsc_height:%d\r\n",
               static_cast<long>(ref.bEnableLSC), ref.nLscChannelLength[0], kLscColumns, kLscRows);
  for (int c = 0; c < 4; ++c)
    WriteLscChannel(f, ref.fLensShadingTable[c], ref.nLscChannelLength[c], kLscTitles[c]);
}

}  // namespace

void SetDumpFolderOverride(const char* folder) { g_folder_override = folder; }
const char* DumpFolderOverride() { return g_folder_override; }

// Above 1916 the remainder by 4 decides: 2003 gives 3 and "Tele", 2002 gives 2 and "UW", 2001
// gives 1 and "W". Lower modes follow no such pattern and are listed; an unlisted one is "W".
const char* LensName(int32_t cameraMode) {
  if (cameraMode > 1916) {
    switch (cameraMode % 4) {
      case 3:
        return "Tele";
      case 2:
        return "UW";
      default:
        return "W";
    }
  }
  switch (cameraMode) {
    case 1892:
      return "Tele";
    case 1891:
    case 1894:
    case 1897:
    case 1900:
    case 1902:
      return "UW";
    default:
      return "W";
  }
}

// State 2 and any unknown state are both "DL".
const char* CameraStateName(int32_t cameraState) {
  switch (cameraState) {
    case 1:
      return "Tripod";
    case 3:
      return "SE";
    default:
      return "DL";
  }
}

// std::tm counts years from 1900 and months from 0, so tm_mon 2 prints as 03. Fixed-width time
// fields, such as 042 for 42 ms, let names sort by capture time.
void FormatDumpName(char* name, size_t size, const std::tm& t, int ms, int32_t cameraMode,
                    int32_t cameraState, int32_t width, int32_t height) {
  std::snprintf(name, size, "IMG_%d%02d%02d_%02d%02d%02d%03d_%s_%s_%dx%d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms, LensName(cameraMode),
                CameraStateName(cameraState), width, height);
}

// The name is filled before the first file is opened, so it is set even when status 5 comes back.
// The first file that can't be opened ends the dump; files written before it stay.
int32_t SaveRawInfo(const ODL_HANDLE* handle, const ORV_DL_FACEINFO* faces, int32_t sceneMode,
                    int32_t deviceOrientation, const char* folder, char* name, float previewAdrc,
                    float previewMotion) {
  if (handle == nullptr || handle->m_pDLInputInfo == nullptr) {
    ODL_LOG("hMyHandle == MNull || hMyHandle->m_pDLInputInfo == MNull");
    return kInvalidArgument;
  }
  if (folder == nullptr || name == nullptr) {
    ODL_LOG("szDumpFolder == MNull || szDumpFileName == MNul");
    return kInvalidArgument;
  }
  const ORV_DL_INPUTINFO& info = *handle->m_pDLInputInfo;
  // The loops below index the slots of the handle with this count. Zero passes and gives a text
  // file without frames.
  if (info.ImgNum < 0 || info.ImgNum > ORV_DL_MAX_FRAMES) return kInvalidArgument;

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  FormatDumpName(name, kDumpNameBytes, local, static_cast<int>(tv.tv_usec / 1000),
                 handle->nCameraMode, info.i32CameraState, info.InputImages[0].i32Width,
                 info.InputImages[0].i32Height);
  ODL_LOG("szDumpFileName = %s", name);

  {
    // The inner scope closes the text file before the frames are written, so the metadata is
    // complete even if a frame's file can't be opened.
    File text = OpenDump(folder, name, ".txt");
    if (!text) return kWrongState;
    ODL_LOG("szTxtDumpFile = %s%s.txt", folder, name);
    WriteText(text.get(), *handle, faces, sceneMode, deviceOrientation, previewAdrc, previewMotion);
  }
  for (int i = 0; i < info.ImgNum; ++i) {
    // Even the largest int fits: "_2147483647.RAW" is 15 characters and the terminator.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%02d.RAW", i);
    if (!WritePlane(folder, name, suffix, info.InputImages[i])) return kWrongState;
  }
  return kOk;
}

// Reports nothing, neither a log line nor a status, so a failed output dump does not affect the
// capture's result.
void SaveOutput(const char* folder, const char* name, const PixdOffscreen& output) {
  File f(nullptr);
  char path[kPathBytes];
  const int n = std::snprintf(path, sizeof path, "%s%s_output.RAW", folder, name);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return;
  f.reset(std::fopen(path, "wb"));
  // The file is already open here, so an output without a plane leaves an empty file.
  if (!f || output.ppu8Plane[0] == nullptr || output.i32Height <= 0 || output.pi32Pitch[0] <= 0)
    return;
  std::fwrite(output.ppu8Plane[0], static_cast<size_t>(output.pi32Pitch[0]),
              static_cast<size_t>(output.i32Height), f.get());
}

}  // namespace dl::iface
