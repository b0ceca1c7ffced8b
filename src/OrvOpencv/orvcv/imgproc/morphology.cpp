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

// Horizontal pass over destination rows: every channel of a row, one sample at a time, with
// scratch of 2 L samples a stripe.
template <typename T, typename Op>
class MinMaxRowInvoker : public cv::ParallelLoopBody {
 public:
  MinMaxRowInvoker(const cv::Mat& src, cv::Mat& dst, int r)
      : src_(src),
        dst_(dst),
        r_(r),
        k_(2 * r + 1),
        blocks_(src.cols / k_),
        L_((src.cols + k_ - 1) / k_ * k_),
        cn_(src.channels()),
        cols_(src.cols) {}
  void operator()(const cv::Range& rows) const override {
    std::vector<T> scratch(2 * static_cast<size_t>(L_));
    for (int y = rows.start; y < rows.end; ++y) {
      const T* s = src_.ptr<T>(y);
      T* d = dst_.ptr<T>(y);
      for (int c = 0; c < cn_; ++c)
        FilterLine<T, Op>(s + c, cn_, cols_, r_, scratch.data(), scratch.data() + L_, d + c);
    }
  }

 private:
  const cv::Mat& src_;
  cv::Mat& dst_;
  int r_, k_, blocks_, L_, cn_, cols_;
};

template <typename T, typename Op>
void CombineRows(const T* a, const T* b, T* out, int n) {
  const Op op;
  for (int i = 0; i < n; ++i) out[i] = op(a[i], b[i]);
}

// Vertical pass, first half: the prefixes G and suffixes H of each block of k rows.
template <typename T, typename Op>
class MinMaxBlockInvoker : public cv::ParallelLoopBody {
 public:
  MinMaxBlockInvoker(const cv::Mat& src, cv::Mat& G, cv::Mat& H, int k)
      : src_(src),
        G_(G),
        H_(H),
        k_(k),
        P_(G.rows),
        elems_(src.cols * src.channels()),
        bytes_(static_cast<size_t>(elems_) * sizeof(T)) {}
  void operator()(const cv::Range& blocks) const override {
    const int rows = src_.rows;
    for (int b = blocks.start; b < blocks.end; ++b) {
      const int first = b * k_;
      const int last = std::min(first + k_, rows) - 1;
      std::memcpy(G_.ptr<T>(first), src_.ptr<T>(first), bytes_);
      for (int y = first + 1; y <= last; ++y)
        CombineRows<T, Op>(src_.ptr<T>(y), G_.ptr<T>(y - 1), G_.ptr<T>(y), elems_);
      std::memcpy(H_.ptr<T>(last), src_.ptr<T>(last), bytes_);
      for (int y = last - 1; y >= first; --y)
        CombineRows<T, Op>(src_.ptr<T>(y), H_.ptr<T>(y + 1), H_.ptr<T>(y), elems_);
      for (int y = rows; y < first + k_ && y < P_ && last == rows - 1; ++y) {
        std::memcpy(G_.ptr<T>(y), G_.ptr<T>(rows - 1), bytes_);
        std::memcpy(H_.ptr<T>(y), H_.ptr<T>(rows - 1), bytes_);
      }
    }
  }

 private:
  const cv::Mat& src_;
  cv::Mat& G_;
  cv::Mat& H_;
  int k_, P_, elems_;
  size_t bytes_;
};

// Vertical pass, second half: each destination row from G and H r rows away.
template <typename T, typename Op>
class MinMaxMergeInvoker : public cv::ParallelLoopBody {
 public:
  MinMaxMergeInvoker(const cv::Mat& G, const cv::Mat& H, cv::Mat& dst, int r)
      : G_(G),
        H_(H),
        dst_(dst),
        r_(r),
        elems_(dst.cols * dst.channels()),
        bytes_(static_cast<size_t>(elems_) * sizeof(T)) {}
  void operator()(const cv::Range& rows) const override {
    const int P = G_.rows;
    for (int y = rows.start; y < rows.end; ++y) {
      if (y < r_)
        std::memcpy(dst_.ptr<T>(y), G_.ptr<T>(y + r_), bytes_);
      else if (y < P - r_)
        CombineRows<T, Op>(G_.ptr<T>(y + r_), H_.ptr<T>(y - r_), dst_.ptr<T>(y), elems_);
      else
        std::memcpy(dst_.ptr<T>(y), H_.ptr<T>(y - r_), bytes_);
    }
  }

 private:
  const cv::Mat& G_;
  const cv::Mat& H_;
  cv::Mat& dst_;
  int r_, elems_;
  size_t bytes_;
};

// The vertical pass: the merge starts only after every block is done, which makes src == dst
// safe.
template <typename T, typename Op>
void minmaxFilterColumns(const cv::Mat& src, cv::Mat& dst, int ry) {
  if (ry < 1 || src.rows == 0 || src.cols == 0) return;
  const int k = 2 * ry + 1;
  const int nb = (src.rows + k - 1) / k;
  cv::Mat G(nb * k, src.cols, src.type()), H(nb * k, src.cols, src.type());
  cv::parallel_for_(cv::Range(0, nb), MinMaxBlockInvoker<T, Op>(src, G, H, k));
  cv::parallel_for_(cv::Range(0, src.rows), MinMaxMergeInvoker<T, Op>(G, H, dst, ry));
}

template <typename T, typename Op>
void FilterMember(const cv::Mat& work, cv::Mat& dst, cv::Size radius) {
  if (radius.width < 1)
    work.copyTo(dst);
  else if (work.rows > 0 && work.cols > 0)
    cv::parallel_for_(cv::Range(0, work.rows), MinMaxRowInvoker<T, Op>(work, dst, radius.width));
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
