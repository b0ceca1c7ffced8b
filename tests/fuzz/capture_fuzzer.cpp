// Fuzzes the public interface: frame sizes and formats, each frame's metadata, faces, zoom
// regions, scene and camera modes and the order of the calls. Any status is an answer; a crash,
// a sanitizer report or a hang is a finding. Frames stay small so that a run takes milliseconds;
// the AI denoise runs networks that pass tiles through, and OpenCL is absent (unless
// DUSKLITE_FUZZ_OPENCL is set), so the super-resolution road ends in its failure status.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "dusklite.h"
#include "fuzz/fuzz_values.h"

namespace {

using dl::fuzz::AnyFloat;

// Pairs a pixel format with its sample depth. The depth bounds the generated samples and black
// levels, so a wrong pair would give values the format cannot hold.
struct Format {
  uint32_t code;
  int depth;
};
constexpr Format kFormats[] = {{PIXD_PAF_RAW10_RGGB, 10}, {PIXD_PAF_RAW10_GRBG, 10},
                               {PIXD_PAF_RAW12_GBRG, 12}, {PIXD_PAF_RAW12_BGGR, 12},
                               {PIXD_PAF_RAW14_RGGB, 14}, {PIXD_PAF_RAW14_GBRG, 14},
                               {PIXD_PAF_RAW16_GRBG, 16}, {PIXD_PAF_RAW16_BGGR, 16}};
constexpr int32_t kCameraModes[] = {2001, 2002, 2003, 1997, 1998, 1999, 2314,
                                    1900, 1917, 2313, 2320, 1890, 4352, 0};
// Drawn from by CallSequence alone. Repeats weight the draw: four of the nine entries are 0 EV and
// two are -2.
constexpr float kEvs[] = {-4, -2, -2, 0, 0, 0, 0, -1, -3};

// A frame and the memory behind it. The sizes are what the descriptor will claim, and they may
// differ from the size the handle was opened with.
struct Plane {
  int width = 0, height = 0, pitch = 0;  // pitch in samples
  std::vector<uint16_t> samples;
};

// Makes a plane that keeps the requested width and height about half the time each. The ranges
// start at 0 and end just above the largest handle that CallSequence opens, 338 x 256, so a frame
// can be empty, smaller or larger than the handle's.
Plane MakePlane(FuzzedDataProvider& in, int width, int height, int depth) {
  Plane p;
  p.width = in.ConsumeBool() ? width : in.ConsumeIntegralInRange(0, 340);
  p.height = in.ConsumeBool() ? height : in.ConsumeIntegralInRange(0, 260);
  // The pitch may fall up to two samples short of the width, and is negative for a width of 0 or 1
  // when two are taken off.
  p.pitch = p.width + (in.ConsumeBool() ? in.ConsumeIntegralInRange(-2, 12) : 0);
  // At least one sample is allocated, so the data pointer is not null. The buffer follows the
  // pitch and not the width: a plane of width 100, pitch 98 and 10 rows has 980 samples, and a
  // last row read at full width would end at 982, where a sanitizer reports it.
  const int rows = std::max(p.height, 1), pitch = std::max(p.pitch, 1);
  p.samples.resize(static_cast<size_t>(rows) * pitch);
  const uint32_t seed = in.ConsumeIntegral<uint32_t>();
  const uint32_t mask = (1u << std::min(depth, 16)) - 1;
  // The samples are a hash of the index and a four-byte seed, so a plane costs the same few input
  // bytes whatever its size. The mask keeps them within the depth, at most 1023 for 10 bits.
  for (size_t k = 0; k < p.samples.size(); ++k)
    p.samples[k] = static_cast<uint16_t>(((seed + k * 2654435761u) >> 7) & mask);
  return p;
}

// The descriptor borrows the plane's memory, so the plane must outlive its use and its samples
// must not be resized meanwhile. The pitch turns from samples into bytes: 100 becomes 200.
PixdOffscreen Descriptor(Plane& p, uint32_t format) {
  PixdOffscreen d{};
  d.u32PixelArrayFormat = format;
  d.i32Width = p.width;
  d.i32Height = p.height;
  d.ppu8Plane[0] = p.samples.empty() ? nullptr : reinterpret_cast<uint8_t*>(p.samples.data());
  d.pi32Pitch[0] = 2 * p.pitch;
  return d;
}

// Fills a metadata record with values in and out of range. The common black level can reach one
// past white, 1024 at 10 bits, and a channel may instead take any 16-bit value, negatives
// included.
ORV_DL_RAWINFO RawInfo(FuzzedDataProvider& in, int depth, float ev) {
  ORV_DL_RAWINFO raw{};
  const int black = in.ConsumeIntegralInRange(0, 1 << std::min(depth, 16));
  for (int32_t& b : raw.lBlackLevel) b = in.ConsumeBool() ? black : in.ConsumeIntegral<int16_t>();
  for (float& g : raw.fWbGains) g = AnyFloat(in, 1.5f);
  raw.fShutter = AnyFloat(in, 0.05f * std::exp2(ev));
  raw.fSensorGain = AnyFloat(in, 8.0f);
  raw.fISPGain = AnyFloat(in, 1.0f);
  raw.fTotalGain = AnyFloat(in, 8.0f);
  raw.lLuxIndex = in.ConsumeIntegralInRange(-10, 800);
  raw.fAdrcGain = AnyFloat(in, 1.0f);
  raw.bEnableLSC = in.ConsumeIntegralInRange(0, 2);
  for (int c = 0; c < 4; ++c) {
    // The claimed length runs from -1 to one more than the array holds, to try both ends of a
    // length check. The array itself is filled whole with one value per channel, which spends
    // little input.
    raw.nLscChannelLength[c] = in.ConsumeIntegralInRange(-1, ORV_DL_LSC_CHANNEL_VALUES + 1);
    const float value = AnyFloat(in, 1.0f);
    for (float& v : raw.fLensShadingTable[c]) v = value;
  }
  for (float& c : raw.ccm) c = AnyFloat(in, 1.0f);
  return raw;
}

// A sequence of calls on at most one handle.
void CallSequence(FuzzedDataProvider& in) {
  // Gives 16 to 338 in width. The optional 2 makes widths that are even but not a multiple of
  // four.
  const int width = 16 + 4 * in.ConsumeIntegralInRange(0, 80) + (in.ConsumeBool() ? 0 : 2);
  const int height = 16 + 4 * in.ConsumeIntegralInRange(0, 60);
  // Half of the runs use an arbitrary format code, with samples and black levels made as for 10
  // bits.
  const Format f =
      in.ConsumeBool() ? in.PickValueInArray(kFormats) : Format{in.ConsumeIntegral<uint32_t>(), 10};
  const uint32_t format = f.code;
  const int depth = f.depth;
  const int32_t state = in.ConsumeIntegralInRange(0, 4);
  const int frames = in.ConsumeIntegralInRange(0, 21);
  // One plane more than `frames`, because an index equal to `frames` is drawn below as well. The
  // planes live outside the loop since a frame added in one step can be read by a processing call
  // in a later one.
  std::vector<Plane> planes(static_cast<size_t>(frames) + 1);
  ODL_HANDLE* handle = nullptr;
  // The cap of 40 bounds the time of a run. Spent input must end the loop too: the provider then
  // returns the low end of a range, so each further step would be another ORV_DL_Init.
  for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
    // Values 2 and 3 share a body, so frames are added twice as often as the other calls are made;
    // 7 falls to the default.
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: {
        OrvRect roi{in.ConsumeIntegral<int16_t>(), in.ConsumeIntegral<int16_t>(),
                    in.ConsumeIntegral<int16_t>(), in.ConsumeIntegral<int16_t>()};
        // An Init while a handle is open writes to this second pointer, so the open handle is not
        // overwritten and lost. The second one is closed at once.
        ODL_HANDLE* fresh = nullptr;
        (void)ORV_DL_Init(handle == nullptr ? &handle : &fresh, in.PickValueInArray(kCameraModes),
                          state, width, height, in.ConsumeBool() ? &roi : nullptr,
                          in.ConsumeIntegralInRange(0, 600));
        if (fresh != nullptr) ORV_DL_Uninit(&fresh);
        break;
      }
      case 1:
        (void)ORV_DL_PreProcess(handle);
        break;
      case 2:
      case 3: {
        const int index = in.ConsumeIntegralInRange(-1, frames);
        Plane& p = planes[static_cast<size_t>(std::max(index, 0))];
        p = MakePlane(in, width, height, depth);
        const float ev = in.PickValueInArray(kEvs);
        const ORV_DL_RAWINFO raw = RawInfo(in, depth, ev);
        ORV_DL_INPUTINFO info{};
        info.i32CameraState = state;
        info.nCurIndex = index;
        // The count may disagree with the frames really added, and -1 and 22 lie beyond both ends
        // of a burst.
        info.ImgNum = in.ConsumeBool() ? frames : in.ConsumeIntegralInRange(-1, 22);
        info.InputImages[0] = Descriptor(p, format);
        info.InputImagesEV[0] = ev;
        (void)(in.ConsumeIntegralInRange(0, 5) == 0 ? ORV_DL_CorrectImage(handle, &raw, &info)
                                                    : ORV_DL_AddOneInputInfo(handle, &raw, &info));
        break;
      }
      case 4: {
        Plane out = MakePlane(in, width, height, depth);
        ORV_DL_RESULTINFO result{};
        result.ImgNum = in.ConsumeIntegralInRange(0, 21);
        result.InputImages[0] = Descriptor(out, format);
        const int faces = in.ConsumeIntegralInRange(-2, 6);
        // Six rectangles cover the largest face count drawn, so a positive count never claims more
        // than the storage holds. Negative counts and a null pointer are tried as well.
        std::vector<OrvRect> rects(6);
        for (OrvRect& r : rects)
          r = {in.ConsumeIntegralInRange(-20, width + 20), in.ConsumeIntegralInRange(-20, height),
               in.ConsumeIntegralInRange(-20, width + 20), in.ConsumeIntegralInRange(-20, height)};
        ORV_DL_FACEINFO face_info{faces, in.ConsumeBool() ? rects.data() : nullptr,
                                  in.ConsumeIntegralInRange(0, 5)};
        ORV_DL_INIPARAM tuning{};
        // Without the tag the table row should win over these values. The range of 120 either way
        // goes past the scale's ends at 100, so clamping is reached.
        tuning.u32Tag = in.ConsumeBool() ? ORV_DL_INIPARAM_TAG : 0;
        tuning.lBrightness = in.ConsumeIntegralInRange(-120, 120);
        tuning.lToneLength = in.ConsumeIntegralInRange(-120, 120);
        tuning.lQuenlo = in.ConsumeIntegralInRange(-120, 120);
        OrvRect rect{};
        int64_t user[3] = {0, 0, in.ConsumeBool() ? 1 : 0};
        (void)ORV_DL_Process(handle, in.ConsumeBool() ? &face_info : nullptr, &result,
                             in.ConsumeBool() ? &tuning : nullptr, in.ConsumeIntegralInRange(0, 10),
                             &rect, nullptr, user, 0, in.ConsumeIntegralInRange(0, 3), 1.0f, 0.0f);
        break;
      }
      case 5:
        (void)ORV_DL_PostProcess(handle);
        break;
      // Case 0 and the cleanup after the loop take a null handle to mean that nothing is open, so
      // this relies on ORV_DL_Uninit clearing the pointer it is given.
      case 6:
        (void)ORV_DL_Uninit(&handle);
        break;
      default:
        (void)ORV_DL_SetLogLevel(in.ConsumeIntegralInRange(-1, 5), nullptr);
        break;
    }
  }
  // A sequence can stop with the handle still open. The fuzzer runs many inputs in one process, so
  // a handle left here would add up as a leak.
  if (handle != nullptr) {
    (void)ORV_DL_PostProcess(handle);
    (void)ORV_DL_Uninit(&handle);
  }
}

// A well-formed capture (three exposure groups in order, frame 2 with the shading table) whose
// sizes, faces, region, modes and a few of its values the input changes: this reaches the
// engine's roads, which a sequence of arbitrary calls rarely does.
void WellFormedCapture(FuzzedDataProvider& in) {
  const int width = 64 + 4 * in.ConsumeIntegralInRange(0, 60);
  const int height = 64 + 4 * in.ConsumeIntegralInRange(0, 40);
  const Format f = in.PickValueInArray(kFormats);
  const int32_t state = in.ConsumeIntegralInRange(1, 3);
  const int frames = in.ConsumeIntegralInRange(3, 20);
  // Leaves at least two frames at 0 EV: a burst of 3 has one darker frame, and a burst of 6 or
  // more has up to four.
  const int darker = in.ConsumeIntegralInRange(1, std::min(frames - 2, 4));
  OrvRect roi{in.ConsumeIntegralInRange(0, width), in.ConsumeIntegralInRange(0, height),
              in.ConsumeIntegralInRange(0, width), in.ConsumeIntegralInRange(0, height)};
  ODL_HANDLE* handle = nullptr;
  // PreProcess runs only on a handle that Init opened. If either fails, the burst is skipped but
  // the cleanup at the end still runs.
  if (ORV_DL_Init(&handle, in.PickValueInArray(kCameraModes), state, width, height,
                  in.ConsumeBool() ? &roi : nullptr, in.ConsumeIntegralInRange(0, 600)) == 0 &&
      ORV_DL_PreProcess(handle) == 0) {
    // Sized once, and kept until ORV_DL_Process has returned, so the descriptors given to the
    // engine stay valid while it works.
    std::vector<Plane> planes(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
      // The darker frames come first and rise in steps of 2 EV: with `darker` at 2 the burst runs
      // -4, -2, 0, 0 and so on.
      const float ev = i < darker ? -2.0f * static_cast<float>(darker - i) : 0.0f;
      Plane& p = planes[static_cast<size_t>(i)];
      p.width = width;
      p.height = height;
      p.pitch = width + 2 * in.ConsumeIntegralInRange(0, 3);
      p.samples.resize(static_cast<size_t>(p.pitch) * height);
      const uint32_t seed = in.ConsumeIntegral<uint32_t>();
      const uint32_t top = (1u << f.depth) - 1;
      const double scale = std::exp2(ev);
      // Samples are a black level of 64 plus light scaled by the exposure: a hashed value of 400
      // gives 464 at 0 EV and 164 at -2 EV. The light stays below half of the range, so frames are
      // not clipped at white.
      for (size_t k = 0; k < p.samples.size(); ++k)
        p.samples[k] = static_cast<uint16_t>(
            std::min<double>(top, 64 + scale * (((seed + k * 2654435761u) >> 9) % (top / 2))));
      ORV_DL_RAWINFO raw{};
      for (int32_t& b : raw.lBlackLevel) b = 64;
      for (float& g : raw.fWbGains) g = in.ConsumeFloatingPointInRange(1.0f, 2.5f);
      // The shutter follows the same EV as the samples, 0.0125 at -2 EV, so that metadata and
      // brightness agree.
      raw.fShutter = 0.05f * std::exp2(ev);
      raw.fSensorGain = in.ConsumeFloatingPointInRange(1.0f, 64.0f);
      raw.fISPGain = in.ConsumeBool() ? 1.0f : in.ConsumeFloatingPointInRange(1.0f, 4.0f);
      raw.lLuxIndex = in.ConsumeIntegralInRange(50, 600);
      raw.fAdrcGain = 1.0f;
      raw.ccm[0] = raw.ccm[4] = raw.ccm[8] = 1.0f;
      if (i == 2) {
        raw.bEnableLSC = 1;
        for (int c = 0; c < 4; ++c) {
          // The length claims 221 values, a grid of 17 by 13, while the loop below draws a gain
          // for the channel's whole array. Once the input is spent, the remaining gains are 1.
          raw.nLscChannelLength[c] = 17 * 13;
          for (float& v : raw.fLensShadingTable[c]) v = in.ConsumeFloatingPointInRange(1.0f, 3.0f);
        }
      }
      // About one frame in sixteen swaps its plausible record for an arbitrary one, shading table
      // included. Spent input draws 0 here too, so every frame after that point is swapped.
      if (in.ConsumeIntegralInRange(0, 15) == 0) raw = RawInfo(in, f.depth, ev);
      ORV_DL_INPUTINFO info{};
      info.i32CameraState = state;
      info.nCurIndex = i;
      info.ImgNum = frames;
      info.InputImages[0] = Descriptor(p, f.code);
      info.InputImagesEV[0] = ev;
      (void)ORV_DL_AddOneInputInfo(handle, &raw, &info);
    }
    Plane out;
    out.width = width;
    out.height = height;
    out.pitch = width;
    out.samples.resize(static_cast<size_t>(width) * height);
    ORV_DL_RESULTINFO result{};
    result.ImgNum = 1;
    result.InputImages[0] = Descriptor(out, f.code);
    std::vector<OrvRect> rects(6);
    // A rectangle may begin up to 8 outside the frame, and its right or bottom edge may lie up to
    // 4 before its left or top, which makes it inverted.
    for (OrvRect& r : rects) {
      const int x = in.ConsumeIntegralInRange(-8, width), y = in.ConsumeIntegralInRange(-8, height);
      r = {x, y, x + in.ConsumeIntegralInRange(-4, width / 2),
           y + in.ConsumeIntegralInRange(-4, height / 2)};
    }
    ORV_DL_FACEINFO faces{in.ConsumeIntegralInRange(-1, 6), rects.data(),
                          in.ConsumeIntegralInRange(0, 5)};
    OrvRect rect{};
    (void)ORV_DL_Process(handle, in.ConsumeBool() ? &faces : nullptr, &result, nullptr,
                         in.PickValueInArray({0, 0, 5, 6, 7, 9}), &rect, nullptr, nullptr, 0,
                         in.ConsumeIntegralInRange(0, 3), 1.0f, 0.0f);
  }
  // Also reached when PreProcess refused the handle, which still has to be closed.
  if (handle != nullptr) {
    (void)ORV_DL_PostProcess(handle);
    (void)ORV_DL_Uninit(&handle);
  }
}

}  // namespace

// libFuzzer calls this once before the first input, so the library override is in the environment
// before any capture starts. The last argument of setenv replaces a value that is already set.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The variant with DUSKLITE_FUZZ_OPENCL set runs the GPU roads on the machine's OpenCL.
  if (std::getenv("DUSKLITE_FUZZ_OPENCL") == nullptr)
    setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  // The log goes to standard error line by line: keep it quiet.
  (void)ORV_DL_SetLogLevel(0, nullptr);
  return 0;
}

// The first draw picks the road: a well-formed burst that gets deep into the engine, or arbitrary
// calls that try its checks. Each run closes its own handle, so that inputs stay independent and a
// finding can be replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool())
    WellFormedCapture(in);
  else
    CallSequence(in);
  return 0;
}
