// The system properties that configure the interface, each read where a capture needs it.
#pragma once

#include <cstdint>

namespace dl::iface {

bool ReadBypass();
// The dump folder that the dump property asks for, or null when dumps are off.
const char* ReadDumpFolder();
int32_t ReadCameraMode();
bool ReadHardCopy();

// The work-buffer length in bytes for a frame of width x height (the reduced height):
// the property of the frame's pixel class in MiB, or the class default.
uint32_t WorkBufferBytes(int32_t width, int32_t height);

}  // namespace dl::iface
