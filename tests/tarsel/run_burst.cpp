/*
 * Takes chosen frames of a burst through one complete life of a library handle and gathers what
 * the tests inspect. Frame records, output and weight map are set up first; then come init, sync
 * mode, parameters, preprocess, process and uninit. The handle's state and first thumbnail are
 * copied out before uninit.
 */
#include "tarsel/run_burst.h"

namespace dl::test {

TarselRun RunTarsel(Burst& burst, const std::vector<int>& frames, const TarselSettings& s) {
  TarselRun run;
  const int W = burst.settings.width, H = burst.settings.height;
  std::vector<PixdOffscreen> records;
  for (int f : frames) records.push_back(OffscreenOf(burst, burst.frames[f].raw));
  run.result.width = W;
  run.result.height = H;
  run.result.pixels.assign(static_cast<size_t>(W) * H, 0);
  PixdOffscreen out = OffscreenOf(burst, run.result);
  // One 16-bit weight per 4 x 4 pixel block; the map's record reuses the output's format code and
  // replaces size, plane and pitch.
  run.weights.assign(static_cast<size_t>(W / 4) * (H / 4), 0);
  PixdOffscreen map = out;
  map.i32Width = W / 4;
  map.i32Height = H / 4;
  map.ppu8Plane[0] = reinterpret_cast<uint8_t*>(run.weights.data());
  map.pi32Pitch[0] = 2 * (W / 4);

  TarselParam param{};
  for (uint32_t& b : param.u32BlackLevel) b = static_cast<uint32_t>(burst.settings.black_level);
  for (float& g : param.fCfaGain) g = 1.0f;
  param.fSensorGain = static_cast<float>(burst.settings.gain);
  param.fISPGain = 1.0f;
  param.fGainScale = 1.0f;
  param.u32Reserved2 = 300;
  TarselProcessOptions options{};
  options.fStrength = 1.0f;
  options.u32DiffTor = s.tolerance;
  options.lEnableHVX = s.hvx ? 1 : 0;
  options.pFaceInfo = s.faces;

  void* handle = nullptr;
  run.status = tarsel_init(s.mem, kTarselInitMode, &handle, 0, W, H);
  if (run.status != 0) return run;
  int32_t reference = s.reference;
  const int n = static_cast<int>(records.size());
  run.status = tarsel_set_sync_mode(s.mem, handle, 0, n, nullptr);
  // Codes are ORed, so a status is exact only when a single call fails; processing needs all of
  // them to be 0.
  run.status |= tarsel_set_params(s.mem, handle, &param);
  run.status |= tarsel_preprocess(s.mem, handle, records.data(), n, 0, 3, &reference, 0);
  if (run.status == 0)
    run.status = tarsel_process(s.mem, handle, records.data(), n, 0, s.tone ? 1 : 0, s.strength,
                                &out, &map, &options, &run.valid, 0, 0);
  run.state = *static_cast<tarsel::TarselHandle*>(handle);
  // Thumbnail slot 0's three planes, packed.
  if (const PixdOffscreen* t = run.state.pThumb[0]; t != nullptr)
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < t->i32Height; ++y) {
        const uint8_t* row = t->ppu8Plane[k] + static_cast<size_t>(y) * t->pi32Pitch[k];
        run.thumb.insert(run.thumb.end(), row, row + t->i32Width);
      }
  // Clears only the copy, whose pointers would outlive the handle; the handle keeps its own for
  // uninit.
  for (PixdOffscreen*& t : run.state.pThumb) t = nullptr;
  run.status |= tarsel_uninit(s.mem, nullptr, handle);
  return run;
}

}  // namespace dl::test
