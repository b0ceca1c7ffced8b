// Fuzzes the dump writer on its own: a handle's frame records and raw information, the faces and
// the call's values, all of them garbage except that each plane is as large as its descriptor
// says (the interface checks that before it dumps). The files go to a folder of this process.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dusklite_source/capture_handle.h"
#include "dusklite_source/dumps.h"

namespace {

// Set once at startup with a trailing slash; each input writes here and empties it again, and the
// exit handler removes it.
std::string g_folder;

// ConsumeBytes returns fewer bytes than asked once the input runs out, so the tail of the value
// keeps what it held: callers pass zeroed objects. The bytes are written raw, so T must be
// trivially copyable.
template <class T>
void Fill(FuzzedDataProvider& in, T* value) {
  const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof(T));
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(value));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/dusklite_fuzz_dump_writer_XXXXXX";
  g_folder = std::string(mkdtemp(pattern)) + "/";
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static ODL_HANDLE handle;
  static ORV_DL_INPUTINFO info;
  // Static objects outlive an input; without this reset a result would depend on the inputs before
  // it.
  handle = {};
  info = {};
  handle.nCameraMode = in.ConsumeIntegral<int32_t>();
  handle.m_pDLInputInfo = in.ConsumeIntegralInRange(0, 15) != 0 ? &info : nullptr;
  handle.m_nxHDR_param.roi_rect = {in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>(),
                                   in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>()};
  info.i32CameraState = in.ConsumeIntegral<int32_t>();
  // Reaches two past either end of the valid counts, while the loop below still fills every slot.
  info.ImgNum = in.ConsumeIntegralInRange(-2, ORV_DL_MAX_FRAMES + 2);
  // Sized up front and alive until the function returns, so the plane pointers stored in info hold
  // through both calls.
  std::vector<std::vector<uint8_t>> planes(ORV_DL_MAX_FRAMES + 1);
  for (int i = 0; i < ORV_DL_MAX_FRAMES; ++i) {
    PixdOffscreen& d = info.InputImages[i];
    d.u32PixelArrayFormat = in.ConsumeIntegral<uint32_t>();
    d.i32Width = in.ConsumeIntegral<int32_t>();
    d.i32Height = in.ConsumeIntegralInRange(-1, 16);
    d.pi32Pitch[0] = in.ConsumeIntegralInRange(-1, 64);
    // Negative sides become 0 before the cast, which would otherwise turn -1 into a huge size.
    // Height 16 and pitch 64 give the largest plane, 1024 bytes; height -1 gives none, hence a
    // null plane below.
    const size_t bytes = static_cast<size_t>(std::max(d.i32Height, 0)) *
                         static_cast<size_t>(std::max(d.pi32Pitch[0], 0));
    planes[i].assign(bytes, static_cast<uint8_t>(i));
    d.ppu8Plane[0] = in.ConsumeBool() && bytes > 0 ? planes[i].data() : nullptr;
    info.InputImagesEV[i] = in.ConsumeFloatingPoint<float>();
    Fill(in, &handle.m_RawInfo[i]);
  }
  std::vector<OrvRect> rects(static_cast<size_t>(in.ConsumeIntegralInRange(0, 40)));
  for (OrvRect& r : rects) Fill(in, &r);
  const ORV_DL_FACEINFO faces{static_cast<int32_t>(rects.size()), rects.data(),
                              in.ConsumeIntegral<int32_t>()};
  char name[dl::iface::kDumpNameBytes] = {};
  const int32_t status =
      dl::iface::SaveRawInfo(in.ConsumeIntegralInRange(0, 15) != 0 ? &handle : nullptr,
                             in.ConsumeBool() ? &faces : nullptr, in.ConsumeIntegral<int32_t>(),
                             in.ConsumeIntegral<int32_t>(), g_folder.c_str(), name,
                             in.ConsumeFloatingPoint<float>(), in.ConsumeFloatingPoint<float>());
  // Runs only after a successful first dump, with the same name buffer; frame 0 stands in for the
  // output image.
  if (status == 0) dl::iface::SaveOutput(g_folder.c_str(), name, info.InputImages[0]);
  std::error_code ignored;
  // Emptied after every input, so files neither pile up nor carry over into the next one.
  for (const auto& entry : std::filesystem::directory_iterator(g_folder, ignored))
    std::filesystem::remove(entry.path(), ignored);
  return 0;
}
