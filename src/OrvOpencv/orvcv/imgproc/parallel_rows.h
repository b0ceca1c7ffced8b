// Row-parallel passes on OpenCV's pool.
//
// Every pass of the raw steps writes disjoint rows, so stripes never share an output and
// the result does not depend on the thread count. A pass asks for work / per_stripe
// stripes; OpenCV would still split the range when asked for zero, so at least one is
// asked for, and a frame of fewer than kSerialPixels pixels runs on the calling thread.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>

namespace dl {

inline constexpr int64_t kSerialPixels = 131072;

// Stripe divisors in use: pixels per stripe.
inline constexpr int64_t kPixelsPerStripe = 65536;
inline constexpr int64_t kPixelsPerWideStripe = 262144;

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

#if defined(__SANITIZE_THREAD__)
// A loop body that tells ThreadSanitizer the fork and the join of its stripes. It is no
// std::function, which cv::parallel_for_ would copy and free before the join is announced.
template <typename Body>
class AnnouncedStripes : public cv::ParallelLoopBody {
 public:
  explicit AnnouncedStripes(const Body& body) : body_(body) { __tsan_release(&fork_); }
  void operator()(const cv::Range& range) const override {
    __tsan_acquire(&fork_);
    body_(range);
    __tsan_release(&join_);
  }
  void Joined() { __tsan_acquire(&join_); }

 private:
  const Body& body_;
  mutable char fork_ = 0, join_ = 0;
};
#endif

// cv::parallel_for_. OpenCV's pool (oneTBB) is not built with ThreadSanitizer, which then cannot
// see that a stripe starts after the caller's writes and that the caller resumes after every
// stripe's; under the sanitizer the loop tells it both. Elsewhere it is the plain call.
template <typename Body>
void ParallelFor(const cv::Range& range, const Body& body, double stripes) {
#if defined(__SANITIZE_THREAD__)
  AnnouncedStripes<Body> announced(body);
  cv::parallel_for_(range, announced, stripes);
  announced.Joined();
#else
  cv::parallel_for_(range, body, stripes);
#endif
}

// Runs body(cv::Range) over [0, count) in `stripes` stripes (at least one); `pixels` is the
// size of the image the pass writes.
template <typename Body>
void ParallelStripes(int count, int64_t pixels, int64_t stripes, const Body& body) {
  if (count <= 0) return;
  if (pixels < kSerialPixels) {
    body(cv::Range(0, count));
    return;
  }
  ParallelFor(cv::Range(0, count), body, static_cast<double>(std::max<int64_t>(1, stripes)));
}

// The same with pixels / per_stripe stripes.
template <typename Body>
void ParallelRows(int count, int64_t pixels, int64_t per_stripe, const Body& body) {
  ParallelStripes(count, pixels, pixels / per_stripe, body);
}

// Runs body(cv::Range) over [0, count) with `stripes` stripes asked for, whatever the size
// (block and tile passes, whose count is small).
template <typename Body>
void ParallelTasks(int count, int64_t stripes, const Body& body) {
  if (count <= 0) return;
  ParallelFor(cv::Range(0, count), body, static_cast<double>(std::max<int64_t>(1, stripes)));
}

// Runs row(y) for every row of an image of `size`, rows x cols / 65536 stripes.
template <typename Row>
void ForEachRow(cv::Size size, const Row& row) {
  ParallelRows(size.height, static_cast<int64_t>(size.area()), kPixelsPerStripe,
               [&](const cv::Range& range) {
                 for (int y = range.start; y < range.end; ++y) row(y);
               });
}

}  // namespace dl
