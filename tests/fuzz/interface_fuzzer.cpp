// Fuzzes the interface's door: every exported function with null and garbage arguments, calls in
// any order, the records' every field (non-finite values included, in either exposure order), the
// properties that the interface reads and the host's progress callback answering any value at any
// point. Three handles, one per camera state, are prepared once, since preparing takes half a
// second; each input adds its own frames to one of them, and the calls that open, prepare and
// close handles run on handles of their own. Any status is an answer; a crash, a sanitizer report
// or a hang is a finding.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "dusklite.h"
#include "dusklite_source/dumps.h"
#include "fuzz/fuzz_values.h"

namespace {

using dl::fuzz::AnyFloat;
using dl::fuzz::AnyInt;

constexpr int kWidth = 128;
constexpr int kHeight = 128;

constexpr uint32_t kFormats[] = {PIXD_PAF_RAW10_RGGB, PIXD_PAF_RAW10_GRBG, PIXD_PAF_RAW12_GBRG,
                                 PIXD_PAF_RAW14_BGGR, PIXD_PAF_RAW16_RGGB, 0,
                                 0xffffffffu};
constexpr int32_t kCameraModes[] = {2001, 2002, 2003, 1997, 1853, 2314, 0, -1};

// The properties of the interface, by the names the platform reads them under.
constexpr const char* kProperties[] = {"PERSIST_VENDOR_CAMERA_ORVANTA_DL_BYPASS",
                                       "VENDOR_ORVANTA_DL_ISHARDCOPY",
                                       "VENDOR_ORVANTA_DL_CAMERAMODE",
                                       "VENDOR_ORVANTA_DL_12WORKINGBUFFER",
                                       "VENDOR_ORVANTA_DL_16WORKINGBUFFER",
                                       "VENDOR_ORVANTA_DL_20WORKINGBUFFER",
                                       "VENDOR_ORVANTA_DL_27WORKINGBUFFER",
                                       "PERSIST_VENDOR_CAMERA_ORVANTA_DL_DUMP"};
constexpr const char* kPropertyValues[] = {"",   "A",   "B",          "0",    "1",
                                           "-1", "abc", "2147483647", "9999", "99999999999"};

struct Plane {
  std::vector<uint16_t> samples;
  PixdOffscreen d{};
};

// A frame of the handles' size as a rule; its size, pitch, format and plane as the input says.
void MakeFrame(FuzzedDataProvider& in, uint32_t format, Plane* p) {
  const int width = in.ConsumeIntegralInRange(0, 7) != 0 ? kWidth : AnyInt(in, kWidth / 2);
  const int height = in.ConsumeIntegralInRange(0, 7) != 0 ? kHeight : AnyInt(in, kHeight * 2);
  // A pitch claims no more than the buffer holds: that the host vouches for.
  const int pitch = in.ConsumeIntegralInRange(0, 3) != 0
                        ? 2 * kWidth + 16
                        : std::min(AnyInt(in, kWidth), 2 * kWidth + 16);
  // The buffer is what the descriptor would need for the handles' size; a descriptor that claims
  // more is the host's lie, which the door must refuse before reading it.
  p->samples.assign(static_cast<size_t>(kWidth + 8) * kHeight, 0);
  const uint16_t level = in.ConsumeIntegral<uint16_t>() & 0x3ff;
  for (size_t k = 0; k < p->samples.size(); ++k) p->samples[k] = static_cast<uint16_t>(level + k);
  p->d = {};
  p->d.u32PixelArrayFormat = format;
  p->d.i32Width = width;
  p->d.i32Height = height;
  p->d.pi32Pitch[0] = pitch;
  p->d.ppu8Plane[0] = in.ConsumeIntegralInRange(0, 15) != 0
                          ? reinterpret_cast<uint8_t*>(p->samples.data())
                          : nullptr;
}

ORV_DL_RAWINFO MakeRawInfo(FuzzedDataProvider& in, float ev) {
  ORV_DL_RAWINFO raw{};
  for (int32_t& b : raw.lBlackLevel) b = AnyInt(in, 64);
  for (float& g : raw.fWbGains) g = AnyFloat(in, 1.5f);
  raw.fShutter = AnyFloat(in, ev < 0 ? 0.0125f : 0.05f);
  raw.fSensorGain = AnyFloat(in, 8.0f);
  raw.fISPGain = AnyFloat(in, 1.0f);
  raw.fTotalGain = AnyFloat(in, 8.0f);
  raw.lLuxIndex = AnyInt(in, 400);
  raw.fAdrcGain = AnyFloat(in, 1.0f);
  raw.bEnableLSC = in.ConsumeIntegralInRange(0, 2);
  for (int c = 0; c < 4; ++c) {
    raw.nLscChannelLength[c] = AnyInt(in, 221);
    const float value = AnyFloat(in, 1.0f);
    for (float& v : raw.fLensShadingTable[c]) v = value;
  }
  for (float& c : raw.ccm) c = AnyFloat(in, 1.0f);
  return raw;
}

// The host's progress callback: answers `answer` at call `at` (1-based), 0 elsewhere.
struct Host {
  int64_t words[3] = {0, 0, 0};  // the engine may fill the third
  int calls = 0, at = 0;
  int32_t answer = 0;
  static int32_t Callback(int32_t, int32_t, void* user) {
    auto* h = static_cast<Host*>(user);
    return ++h->calls == h->at ? h->answer : 0;
  }
};

ODL_HANDLE* g_prepared[3] = {};  // camera states 1, 2 and 3
Plane g_planes[3][22];
std::string g_dump_folder;

void SetProperties(FuzzedDataProvider& in) {
  for (const char* name : kProperties) {
    if (in.ConsumeIntegralInRange(0, 3) != 0) {
      unsetenv(name);
      continue;
    }
    const std::string value = in.ConsumeBool() ? std::string(in.PickValueInArray(kPropertyValues))
                                               : in.ConsumeRandomLengthString(12);
    setenv(name, value.c_str(), 1);
  }
}

// Adds a burst to a handle: any count, order and values; then processes it. The planes live as
// long as the handle's slots may point at them, as a host's buffers do.
void Capture(FuzzedDataProvider& in, ODL_HANDLE* handle, int32_t state, Plane (&planes)[22]) {
  const uint32_t format = in.ConsumeBool() ? PIXD_PAF_RAW10_GRBG : in.PickValueInArray(kFormats);
  const int frames = in.PickValueInArray({0, 1, 2, 3, 3, 4, 6, 20, 21, -1});
  const bool bright_first = in.ConsumeBool();
  const int adds = in.ConsumeIntegralInRange(0, 24);
  for (int k = 0; k < adds && in.remaining_bytes() > 0; ++k) {
    // In order as a rule; an index repeated, left out or outside the count otherwise.
    const int index = in.ConsumeIntegralInRange(0, 3) != 0 ? k : in.ConsumeIntegralInRange(-1, 21);
    Plane& p = planes[std::clamp(index, 0, 21)];
    MakeFrame(in, format, &p);
    const bool dark = bright_first ? index >= frames - 1 : index == 0;
    const float ev = AnyFloat(in, dark ? -2.0f : 0.0f);
    const ORV_DL_RAWINFO raw = MakeRawInfo(in, ev);
    ORV_DL_INPUTINFO info{};
    info.i32CameraState = in.ConsumeIntegralInRange(0, 7) != 0 ? state : AnyInt(in, 4);
    info.nCurIndex = index;
    info.ImgNum = in.ConsumeIntegralInRange(0, 7) != 0 ? frames : AnyInt(in, 21);
    info.InputImages[0] = p.d;
    info.i32InputFd[0] = in.ConsumeBool() ? 0 : AnyInt(in, 3);
    info.InputImagesEV[0] = ev;
    const bool no_raw = in.ConsumeIntegralInRange(0, 31) == 0;
    const bool no_info = in.ConsumeIntegralInRange(0, 31) == 0;
    if (in.ConsumeIntegralInRange(0, 7) == 0)
      (void)ORV_DL_CorrectImage(handle, no_raw ? nullptr : &raw, no_info ? nullptr : &info);
    else
      (void)ORV_DL_AddOneInputInfo(handle, no_raw ? nullptr : &raw, no_info ? nullptr : &info);
  }
  Plane out;
  MakeFrame(in, format, &out);
  ORV_DL_RESULTINFO result{};
  result.ImgNum = in.ConsumeIntegralInRange(0, 7) != 0 ? 1 : AnyInt(in, 21);
  result.InputImages[0] = out.d;
  std::vector<OrvRect> rects(in.ConsumeBool() ? 6 : 1000);
  for (OrvRect& r : rects) r = {AnyInt(in, 20), AnyInt(in, 20), AnyInt(in, 80), AnyInt(in, 80)};
  // The count is the host's word for the array's length: any value up to it.
  const int32_t listed = static_cast<int32_t>(rects.size());
  ORV_DL_FACEINFO faces{in.ConsumeBool() ? listed : std::min(AnyInt(in, 2), listed),
                        in.ConsumeIntegralInRange(0, 7) != 0 ? rects.data() : nullptr,
                        in.ConsumeIntegralInRange(-1, 5)};
  ORV_DL_INIPARAM tuning{};
  tuning.u32Tag = in.ConsumeBool() ? ORV_DL_INIPARAM_TAG : in.ConsumeIntegral<uint32_t>();
  for (int32_t* v :
       {&tuning.lBrightness, &tuning.lCurveShadow, &tuning.lCurveMid, &tuning.lCurveHighlight,
        &tuning.lCurveContrast, &tuning.lToneContrast, &tuning.lToneLength, &tuning.lQuenlo})
    *v = AnyInt(in, -100);
  // Most runs end at the first point, which keeps an input to milliseconds; any answer at any
  // point otherwise.
  Host host;
  host.at = in.ConsumeIntegralInRange(0, 3) != 0 ? 1 : in.ConsumeIntegralInRange(0, 12);
  host.answer = in.ConsumeIntegralInRange(0, 3) != 0 ? 6 : AnyInt(in, 3);
  OrvRect rect{};
  const bool with_callback = in.ConsumeIntegralInRange(0, 15) != 0;
  (void)ORV_DL_Process(
      in.ConsumeIntegralInRange(0, 31) != 0 ? handle : nullptr, in.ConsumeBool() ? &faces : nullptr,
      in.ConsumeIntegralInRange(0, 31) != 0 ? &result : nullptr,
      in.ConsumeBool() ? &tuning : nullptr, in.PickValueInArray({0, 5, 7, 9, -1}),
      in.ConsumeIntegralInRange(0, 31) != 0 ? &rect : nullptr,
      with_callback ? Host::Callback : nullptr, with_callback ? &host : nullptr, AnyInt(in, 0),
      in.ConsumeIntegralInRange(-1, 4), AnyFloat(in, 1.0f), AnyFloat(in, 0.0f));
}

// Calls in any order on handles of the input's own, which it opens with any arguments. Only
// handles that cannot prepare an engine are prepared, since that takes half a second.
void CallOrder(FuzzedDataProvider& in) {
  static Plane planes[22];
  ODL_HANDLE* handle = nullptr;
  bool may_prepare = false;
  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 8)) {
      case 0: {
        const OrvRect roi{AnyInt(in, 0), AnyInt(in, 0), AnyInt(in, 64), AnyInt(in, 64)};
        const int32_t mode = in.PickValueInArray(kCameraModes);
        const int32_t width = AnyInt(in, 12), height = AnyInt(in, 12);
        ODL_HANDLE* fresh = nullptr;
        ODL_HANDLE** target = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr
                              : handle == nullptr                   ? &handle
                                                                    : &fresh;
        const int64_t status =
            ORV_DL_Init(target, mode, in.ConsumeIntegralInRange(-1, 4), width, height,
                        in.ConsumeBool() ? &roi : nullptr, AnyInt(in, 400));
        // The engine refuses sides below 16: such a handle prepares in microseconds.
        if (target == &handle && status == 0) may_prepare = width < 16 || height < 16 || mode < 1;
        if (fresh != nullptr) (void)ORV_DL_Uninit(&fresh);
        break;
      }
      case 1:
        if (handle == nullptr || may_prepare) (void)ORV_DL_PreProcess(handle);
        break;
      case 2:
        (void)ORV_DL_PostProcess(in.ConsumeBool() ? handle : nullptr);
        break;
      case 3:
        (void)ORV_DL_Uninit(in.ConsumeIntegralInRange(0, 7) != 0 ? &handle : nullptr);
        break;
      case 4:
        (void)ORV_DL_HTP_Init();
        (void)ORV_DL_HTP_UnInit();
        break;
      case 5:
        (void)ORV_DL_SetLogLevel(in.ConsumeIntegralInRange(-2, 5), nullptr);
        (void)ORV_DL_SetLogLevel(0, nullptr);
        break;
      case 6:
        (void)ORV_DL_GetVersion();
        break;
      default:
        // A handle of the input's own that is not prepared: the door's refusals.
        if (handle != nullptr) Capture(in, handle, 2, planes);
        break;
    }
  }
  if (handle != nullptr) {
    (void)ORV_DL_PostProcess(handle);
    (void)ORV_DL_Uninit(&handle);
  }
}

void ClearDumps() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(g_dump_folder, ignored))
    std::filesystem::remove(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("DUSKLITE_FUZZ_OPENCL") == nullptr)
    setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  (void)ORV_DL_SetLogLevel(0, nullptr);
  // Dumps go to a folder of this process, never to the device's folders.
  char pattern[] = "/tmp/dusklite_fuzz_dumps_XXXXXX";
  g_dump_folder = std::string(mkdtemp(pattern)) + "/";
  dl::iface::SetDumpFolderOverride(g_dump_folder.c_str());
  for (int32_t state = 1; state <= 3; ++state) {
    ODL_HANDLE*& h = g_prepared[state - 1];
    if (ORV_DL_Init(&h, 2001, state, kWidth, kHeight, nullptr, 400) != 0 ||
        ORV_DL_PreProcess(h) != 0)
      std::abort();
  }
  // Closed at exit, before the leak check, as a host closes its handles.
  std::atexit([] {
    for (ODL_HANDLE*& h : g_prepared) {
      (void)ORV_DL_PostProcess(h);
      (void)ORV_DL_Uninit(&h);
    }
    std::filesystem::remove_all(g_dump_folder);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  SetProperties(in);
  // The switches are process-wide and read by ORV_DL_Init and ORV_DL_HTP_Init.
  (void)ORV_DL_HTP_Init();
  (void)ORV_DL_HTP_UnInit();
  if (in.ConsumeIntegralInRange(0, 3) != 0) {
    const int32_t state = in.ConsumeIntegralInRange(1, 3);
    Capture(in, g_prepared[state - 1], state, g_planes[state - 1]);
  } else {
    CallOrder(in);
  }
  for (const char* name : kProperties) unsetenv(name);
  (void)ORV_DL_HTP_Init();
  (void)ORV_DL_HTP_UnInit();
  ClearDumps();
  return 0;
}
