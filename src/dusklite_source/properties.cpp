/*
 * Reads Android system properties and turns each into a setting: a flag, a folder, a camera mode
 * or a buffer length. Each call reads its property anew, so nothing is cached here. An unset
 * property leaves an empty string, which gives false, null, 0 or the default length.
 */
#include "dusklite_source/properties.h"

#include <cerrno>
#include <cstdlib>

#include "dusklite_source/interface_log.h"
#include "platform/system_properties.h"

namespace dl::iface {
namespace {

constexpr uint32_t kMiB = 1u << 20;

struct PixelClass {
  int64_t max_pixels;  // inclusive
  const char* property;
  uint32_t default_mib;
  const char* log_line;
};

// The 16 MP class's default is larger than the 20 MP class's: both are as tuned.
constexpr PixelClass kPixelClasses[] = {
    {4032 * 3024, "vendor.orvanta.dl_12Workingbuffer", 500,
     "GetProperty::i32Workingbuffer12MB = %d"},
    {4656 * 3496, "vendor.orvanta.dl_16Workingbuffer", 600,
     "GetProperty::i32Workingbuffer16MB = %d"},
    {5184 * 3880, "vendor.orvanta.dl_20Workingbuffer", 400,
     "GetProperty::i32Workingbuffer20MB = %d"},
    {INT64_MAX, "vendor.orvanta.dl_27Workingbuffer", 500, "GetProperty::i32Workingbuffer27MB = %d"},
};

struct Property {
  char value[PROP_VALUE_MAX] = {};
  explicit Property(const char* name) { __system_property_get(name, value); }
};

// A decimal value as atoi reads it, kept within 32 bits.
int32_t ParseInt(const char* text) {
  // strtol reports overflow through errno, which a successful call does not reset. Text that does
  // not start with a number gives 0, as does a value out of range; "12ab" gives 12.
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno != 0 || v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace

bool ReadBypass() { return Property("persist.vendor.camera.orvanta.dl.bypass").value[0] == 'A'; }

const char* ReadDumpFolder() {
  switch (Property("persist.vendor.camera.orvanta.dl.dump").value[0]) {
    case 'A':
      return "/data/vendor/camera/dusklite/";
    case 'B':
      return "/sdcard/DCIM/Camera/";
    default:
      return nullptr;
  }
}

int32_t ReadCameraMode() {
  const Property p("vendor.orvanta.dl_cameramode");
  ODL_LOG("Base_ORV_DL_Init::szPropValue = %s", p.value);
  return ParseInt(p.value);
}

bool ReadHardCopy() {
  const Property p("vendor.orvanta.dl_isHardCopy");
  ODL_LOG("Base_ORV_DL_Init::szHardCopyPropValue = %s", p.value);
  return ParseInt(p.value) == 1;
}

// Takes the first class whose limit is not below the pixel count, so the table must stay in
// ascending order. A 4000 x 3000 frame has 12,000,000 pixels, under 12,192,768, and without a
// usable property gets 500 MiB, or 524,288,000 bytes.
uint32_t WorkBufferBytes(int32_t width, int32_t height) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  for (const PixelClass& c : kPixelClasses) {
    if (pixels > c.max_pixels) continue;
    const Property p(c.property);
    ODL_LOG("szPropValue = %s", p.value);
    const int32_t mib = ParseInt(p.value);
    ODL_LOG(c.log_line, mib);
    // A length that does not fit the handle's 32-bit field falls back to the default too.
    const bool usable = mib >= 1 && static_cast<uint32_t>(mib) <= UINT32_MAX / kMiB;
    // The largest usable value is 4095, since 4096 MiB needs 33 bits.
    return (usable ? static_cast<uint32_t>(mib) : c.default_mib) * kMiB;
  }
  return 0;
}

}  // namespace dl::iface
