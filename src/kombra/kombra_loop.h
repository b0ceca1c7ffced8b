// The library's dynamic loop: n stripes share one claim counter, and each stripe's body claims
// work from it until the range is used up. Results never depend on which stripe claims what.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>

namespace kombra {

using LoopBody = std::function<void(std::atomic<int>& counter, int end)>;

// n < 0: the library's worker count + 1. One stripe runs on the calling thread.
void parallel_loop(int begin, int end, int n, const LoopBody& body);

// Claims `chunk` indices at a time until [a, end) is used; calls fn(a, b) for each claim.
template <class Fn>
void claim_chunks(std::atomic<int>& counter, int end, int min_chunk, Fn&& fn) {
  for (;;) {
    const int p = counter.load();
    if (p >= end) return;
    const int chunk = std::max((end - p) / 16, min_chunk);
    const int a = counter.fetch_add(chunk);
    if (a >= end) return;
    fn(a, std::min(a + chunk, end));
  }
}

// Claims one index at a time.
template <class Fn>
void claim_each(std::atomic<int>& counter, int end, Fn&& fn) {
  for (int i = counter.fetch_add(1); i < end; i = counter.fetch_add(1))
    if (!fn(i)) return;
}

int worker_count();
void set_worker_count(int n);

}  // namespace kombra
