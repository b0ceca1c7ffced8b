#include "kombra/kombra_loop.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <thread>

namespace kombra {
namespace {

int processors() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// Kept by the library itself: the image core's pool is shared by the whole process.
std::atomic<int> g_workers{-1};

}  // namespace

int worker_count() {
  const int n = g_workers.load();
  return n < 0 ? processors() - 1 : n;
}

void set_worker_count(int n) {
  if (n < 0) n = processors();
  g_workers.store(std::clamp(n - 1, 0, 2 * processors()));
}

void parallel_loop(int begin, int end, int n, const LoopBody& body) {
  if (begin >= end) return;
  if (n < 0) n = worker_count() + 1;
  n = std::max(n, 1);
  std::atomic<int> counter{begin};
  if (n == 1) {
    body(counter, end);
    return;
  }
  cv::parallel_for_(
      cv::Range(0, n),
      [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) body(counter, end);
      },
      n);
}

}  // namespace kombra
