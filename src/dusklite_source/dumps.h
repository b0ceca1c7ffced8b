// Dumps of what a capture received and returned, for tuning and fault analysis: one text file
// of the metadata, one RAW file per input frame and one of the output, all named after the
// capture time. Only numbers and names from fixed tables go into a file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dusklite.h"

namespace dl::iface {

inline constexpr size_t kDumpNameBytes = 1024;

// For tests only (the product does not export it): a folder, ending in "/", that replaces the
// fixed dump folders; null restores them.
void SetDumpFolderOverride(const char* folder);
const char* DumpFolderOverride();

const char* LensName(int32_t cameraMode);
const char* CameraStateName(int32_t cameraState);

// "IMG_<date>_<time><ms>_<lens>_<state>_<width>x<height>".
void FormatDumpName(char* name, size_t size, const std::tm& local, int ms, int32_t cameraMode,
                    int32_t cameraState, int32_t width, int32_t height);

// The input dump: names the capture into `name` (kDumpNameBytes), writes the text file and
// the frames. 0 on success, 2 for missing records, 5 for a file that cannot be opened.
int32_t SaveRawInfo(const ODL_HANDLE* handle, const ORV_DL_FACEINFO* faces, int32_t sceneMode,
                    int32_t deviceOrientation, const char* folder, char* name, float previewAdrc,
                    float previewMotion);

// The output dump, "<name>_output.RAW"; a file that cannot be opened is skipped.
void SaveOutput(const char* folder, const char* name, const PixdOffscreen& output);

}  // namespace dl::iface
