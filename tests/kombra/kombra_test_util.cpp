/*
 * Prepares burst settings and runs kombra_process on copies of a burst's frames. The copies are
 * ordered with the reference first, described in a record and processed in place, and what the
 * tests need is gathered before the record is released. The burst itself stays unchanged, so tests
 * can share one.
 */
#include "kombra_test_util.h"

#include <cstring>

namespace kombra::test {

dl::test::BurstSettings SmallBurst(int width, int height, int frames) {
  dl::test::BurstSettings s;
  s.width = width;
  s.height = height;
  s.evs.assign(frames, 0);
  s.max_shake = 2;
  return s;
}

MergeRun RunMerge(const dl::test::Burst& burst, const MergeOptions& options) {
  std::vector<int> order{burst.reference};
  // With reference 2 and evs 0, 0, 0, -2 the order is 2, 0, 1; options.idxref counts in this
  // order.
  for (int i = 0; i < static_cast<int>(burst.frames.size()); ++i)
    if (i != burst.reference && burst.frames[i].ev == burst.frames[burst.reference].ev)
      order.push_back(i);
  std::vector<dl::test::RawPlane> planes;
  for (int i : order) planes.push_back(burst.frames[i].raw);

  kombra_param md;
  kombra_init(&md);
  md.spatial = options.spatial;
  md.tilesize = options.tilesize;
  md.stepmask = options.stepmask;
  md.chktime = options.chktime;
  md.ispgain = options.ispgain;
  md.csvar = options.csvar;
  md.sensorgain = static_cast<float>(burst.settings.gain);
  md.idxref = options.idxref;
  md.count = static_cast<int>(planes.size());
  for (int c = 0; c < 4; ++c) {
    md.blacklevel[c] = burst.settings.black_level;
    md.whitelevel[c] = burst.WhiteLevel();
  }
  for (size_t i = 0; i < planes.size(); ++i) md.input[i] = dl::test::OffscreenOf(burst, planes[i]);

  MergeRun run;
  run.status = kombra_process(&md);
  // Can be lower than the count passed in, when the deadline drops frames.
  run.count = md.count;
  std::memcpy(run.croprect, md.croprect, sizeof run.croprect);
  // Stays empty for a single frame.
  if (planes.size() > 1) run.frame1 = planes[1].pixels;
  run.frame0 = burst.frames[burst.reference].raw.pixels;
  const int w = burst.settings.width;
  for (int y = md.croprect[1]; y < md.croprect[3]; ++y)
    for (int x = md.croprect[0]; x < md.croprect[2]; ++x)
      run.frame0[static_cast<size_t>(y) * w + x] = planes[0].At(x, y);
  kombra_release(&md);
  return run;
}

}  // namespace kombra::test
