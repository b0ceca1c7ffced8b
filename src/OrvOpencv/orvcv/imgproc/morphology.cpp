// Separable block min/max filter: a horizontal pass from the source into the destination, then
// a vertical pass on the destination in place, through two scratch images of block prefixes
// and suffixes.
#include "OrvOpencv/orvcv/imgproc/morphology.h"

#include "common/engine_log.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dl {
namespace {

template <typename T>
struct MinOp {
  T operator()(T a, T b) const { return std::min(a, b); }
};
template <typename T>
struct MaxOp {
  T operator()(T a, T b) const { return std::max(a, b); }
};

// One line of n samples with stride `step` (elements), radius r >= 1, into out (same stride).
// g and h hold L = ceil(n / k) * k elements each.
template <typename T, typename Op>
void FilterLine(const T* s, ptrdiff_t step, int n, int r, T* g, T* h, T* out) {
  const Op op;
  const int k = 2 * r + 1;
  const int nb = (n + k - 1) / k;
  const int L = nb * k;
  for (int b = 0; b < nb; ++b) {
    const int first = b * k;
    const int last = std::min(first + k, n) - 1;
    g[first] = s[first * step];
    for (int i = first + 1; i <= last; ++i) g[i] = op(g[i - 1], s[i * step]);
    h[last] = s[last * step];
    for (int i = last - 1; i >= first; --i) h[i] = op(h[i + 1], s[i * step]);
  }
  for (int i = n; i < L; ++i) {
    g[i] = g[n - 1];
    h[i] = h[n - 1];
  }
  int i = 0;
  for (; i < std::min(r, n); ++i) out[i * step] = g[i + r];
  for (; i < std::min(L - r, n); ++i) out[i * step] = op(h[i - r], g[i + r]);
  for (; i < n; ++i) out[i * step] = h[i - r];
}

// Horizontal pass: every channel of every row, one sample at a time. Runs on the calling thread.
template <typename T, typename Op>
void MinMaxRows(const cv::Mat& src, cv::Mat& dst, int r) {
  const int cn = src.channels();
  const int cols = src.cols;
  const int k = 2 * r + 1;
  const int L = (cols + k - 1) / k * k;
  std::vector<T> scratch(2 * static_cast<size_t>(L));
  for (int y = 0; y < src.rows; ++y) {
    const T* s = src.ptr<T>(y);
    T* d = dst.ptr<T>(y);
    for (int c = 0; c < cn; ++c)
      FilterLine<T, Op>(s + c, cn, cols, r, scratch.data(), scratch.data() + L, d + c);
  }
}

template <typename T, typename Op>
void CombineRows(const T* a, const T* b, T* out, int n) {
  const Op op;
  for (int i = 0; i < n; ++i) out[i] = op(a[i], b[i]);
}

// Vertical pass on whole rows: block prefixes G and suffixes H, then one merge per row. The
// merge starts only after every block is done, which makes src == dst safe.
template <typename T, typename Op>
void minmaxFilterColumns(const cv::Mat& src, cv::Mat& dst, int ry) {
  if (ry < 1 || src.rows == 0 || src.cols == 0) return;
  const int rows = src.rows;
  const int k = 2 * ry + 1;
  const int nb = (rows + k - 1) / k;
  const int P = nb * k;
  const int elems = src.cols * src.channels();
  const size_t bytes = static_cast<size_t>(elems) * sizeof(T);
  cv::Mat G(P, src.cols, src.type()), H(P, src.cols, src.type());
  cv::parallel_for_(cv::Range(0, nb), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const int first = b * k;
      const int last = std::min(first + k, rows) - 1;
      std::memcpy(G.ptr<T>(first), src.ptr<T>(first), bytes);
      for (int y = first + 1; y <= last; ++y)
        CombineRows<T, Op>(src.ptr<T>(y), G.ptr<T>(y - 1), G.ptr<T>(y), elems);
      std::memcpy(H.ptr<T>(last), src.ptr<T>(last), bytes);
      for (int y = last - 1; y >= first; --y)
        CombineRows<T, Op>(src.ptr<T>(y), H.ptr<T>(y + 1), H.ptr<T>(y), elems);
      for (int y = rows; y < first + k && last == rows - 1; ++y) {
        std::memcpy(G.ptr<T>(y), G.ptr<T>(rows - 1), bytes);
        std::memcpy(H.ptr<T>(y), H.ptr<T>(rows - 1), bytes);
      }
    }
  });
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      if (y < ry)
        std::memcpy(dst.ptr<T>(y), G.ptr<T>(y + ry), bytes);
      else if (y < P - ry)
        CombineRows<T, Op>(G.ptr<T>(y + ry), H.ptr<T>(y - ry), dst.ptr<T>(y), elems);
      else
        std::memcpy(dst.ptr<T>(y), H.ptr<T>(y - ry), bytes);
    }
  });
}

template <typename T, typename Op>
void FilterMember(const cv::Mat& work, cv::Mat& dst, cv::Size radius) {
  if (radius.width < 1)
    work.copyTo(dst);
  else if (work.rows > 0 && work.cols > 0)
    MinMaxRows<T, Op>(work, dst, radius.width);
  minmaxFilterColumns<T, Op>(dst, dst, radius.height);
}

using Member = void (*)(const cv::Mat&, cv::Mat&, cv::Size);

template <typename T>
constexpr Member kMembers[2] = {FilterMember<T, MaxOp<T>>, FilterMember<T, MinOp<T>>};

// Indexed by OpenCV's depth code.
constexpr const Member* kMembersByDepth[] = {
    kMembers<uint8_t>, kMembers<int8_t>, kMembers<uint16_t>, kMembers<int16_t>,
    kMembers<int32_t>, kMembers<float>,  kMembers<double>};

}  // namespace

void minmaxFilter(const cv::Mat& src, cv::Mat& dst, cv::Size radius, int op) {
  if (radius.width * radius.height == 0) {
    src.copyTo(dst);
    return;
  }
  // A destination of the right size and element size keeps its buffer (and a view keeps its
  // parent); only its type follows the source.
  if (dst.rows == src.rows && dst.cols == src.cols && dst.data != nullptr &&
      dst.elemSize() == src.elemSize()) {
    dst.flags = (dst.flags & ~CV_MAT_TYPE_MASK) | src.type();
  } else {
    dst.create(src.rows, src.cols, src.type());
  }
  const cv::Mat work = src.data == dst.data ? src.clone() : src;
  const int depth = src.depth();
  if (depth >= static_cast<int>(std::size(kMembersByDepth)))
    error_fail(__func__, __FILE__, __LINE__, "unknown src depth");
  kMembersByDepth[depth][op & 1](work, dst, radius);
}

}  // namespace dl
