#include "segmentation/instance_decoding.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace {

constexpr float kSigma = 0.5f;
// A mask must cover more than this share of its plane.
constexpr double kMinimumCover = 0.001;

struct Overlap {
  int64_t intersection = 0, area_a = 0, area_b = 0;
};

Overlap Measure(const uint32_t* a, const uint32_t* b, int64_t p) {
  Overlap o;
  for (int64_t i = 0; i < p; ++i) {
    o.intersection += a[i] & b[i];
    o.area_a += a[i];
    o.area_b += b[i];
  }
  return o;
}

float Iou(const Overlap& o) {
  return static_cast<float>(o.intersection) /
         static_cast<float>(o.area_a + o.area_b - o.intersection);
}

// Element p of the n = rows x cols goes to (p x rows) mod (n - 1); the first and the last stay.
// Each cycle of that permutation is followed once, visited positions marked in a bit set, so
// no second matrix is needed.
template <class T>
void TransposeInPlace(T* matrix, int32_t rows, int32_t cols) {
  const int64_t n = int64_t{rows} * cols;
  if (n < 3) return;
  std::vector<bool> visited(static_cast<size_t>(n), false);
  for (int64_t start = 1; start < n - 1; ++start) {
    if (visited[start]) continue;
    T carried = matrix[start];
    int64_t at = start;
    do {
      at = at * rows % (n - 1);
      std::swap(carried, matrix[at]);
      visited[at] = true;
    } while (at != start);
  }
}

}  // namespace

void MurvelMat_TransposeU32(uint32_t* matrix, int32_t rows, int32_t cols) {
  TransposeInPlace(matrix, rows, cols);
}
void MurvelMat_TransposeF32(float* matrix, int32_t rows, int32_t cols) {
  TransposeInPlace(matrix, rows, cols);
}

std::vector<int32_t> MurvelInst_SortByScore(const std::vector<float>& scores, bool descending) {
  std::vector<int32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return descending ? scores[a] > scores[b] : scores[a] < scores[b];
  });
  return order;
}

void MurvelInst_SoftSuppress(std::vector<float>& scores, const std::vector<int32_t>& labels,
                             const uint32_t* masks, int32_t count, int32_t rows, int32_t cols,
                             float sigma) {
  const int64_t p = int64_t{rows} * cols;
  std::vector<bool> picked(count, false);
  for (int32_t round = 0; round + 1 < count; ++round) {
    int32_t best = -1;
    float best_score = -1.0f;
    for (int32_t i = 0; i < count; ++i)
      if (!picked[i] && scores[i] > best_score) best = i, best_score = scores[i];
    if (best < 0) return;
    picked[best] = true;
    for (int32_t j = 0; j < count; ++j) {
      if (picked[j] || labels[j] != labels[best]) continue;
      const float iou = Iou(Measure(masks + best * p, masks + j * p, p));
      scores[j] = scores[j] * std::exp(-(iou * iou) / sigma);
    }
  }
}

void MurvelInst_MatrixSuppress(std::vector<float>& scores, const std::vector<int32_t>& labels,
                               const uint32_t* masks, int32_t count, int32_t rows, int32_t cols,
                               int32_t kernel, float sigma) {
  const int64_t p = int64_t{rows} * cols;
  const auto n = static_cast<size_t>(count);
  // The masks as columns (p x n): a pixel's row lists the candidates that cover it, and the
  // intersections are the products of those rows summed over the pixels.
  std::vector<uint32_t> columns(masks, masks + static_cast<int64_t>(n) * p);
  MurvelMat_TransposeU32(columns.data(), count, static_cast<int32_t>(p));
  std::vector<int64_t> shared(n * n, 0);
  std::vector<int32_t> covering;
  for (int64_t k = 0; k < p; ++k) {
    const uint32_t* pixel = columns.data() + k * count;
    covering.clear();
    for (int32_t i = 0; i < count; ++i)
      if (pixel[i] != 0) covering.push_back(i);
    for (const int32_t i : covering)
      for (const int32_t j : covering) shared[i * n + j] += 1;
  }
  // d[i][j]: IoU of a higher-ranked i with j of the same class.
  std::vector<float> d(n * n, 0.0f);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (labels[i] == labels[j])
        d[i * n + j] = Iou({shared[i * n + j], shared[i * n + i], shared[j * n + j]});
  // Rows of column maxima, turned so that row i holds the compensation of candidate i.
  std::vector<float> comp(n * n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    float largest = 0.0f;
    for (size_t k = 0; k < n; ++k) largest = std::max(largest, d[k * n + i]);
    for (size_t row = 0; row < n; ++row) comp[row * n + i] = largest;
  }
  MurvelMat_TransposeF32(comp.data(), count, count);
  for (size_t j = 0; j < n; ++j) {
    double coefficient = INFINITY;
    for (size_t i = 0; i < n; ++i) {
      const double dij = d[i * n + j], ci = comp[i * n + j];
      const double e =
          kernel == 0 ? std::exp(-(dij * dij - ci * ci) / sigma) : (1.0 - dij) / (1.0 - ci);
      coefficient = std::min(coefficient, e);
    }
    scores[j] = static_cast<float>(scores[j] * coefficient);
  }
}

MurvelInstList MurvelInst_Decode(const float* masks, const float* scores, int32_t rows,
                                 int32_t cols, int32_t grid, int32_t classes,
                                 const MurvelInstParams& params) {
  const int64_t p = int64_t{rows} * cols, cells = int64_t{grid} * grid;
  std::vector<float> score;
  std::vector<int32_t> label, cell;
  std::vector<uint32_t> binary;
  for (int64_t i = 0; i < cells; ++i) {
    float best = 0.0f;
    int32_t best_class = 0;
    for (int32_t k = 1; k < classes; ++k)
      if (scores[k * cells + i] > best) best = scores[k * cells + i], best_class = k;
    if (!(best > params.score_threshold)) continue;
    const float* plane = masks + i * p;
    std::vector<uint32_t> bits(p);
    int64_t ones = 0;
    float quality = 0.0f;
    for (int64_t k = 0; k < p; ++k) {
      bits[k] = plane[k] > params.mask_threshold ? 1u : 0u;
      ones += bits[k];
      const double centred = static_cast<double>(plane[k]) - 0.5;
      quality = static_cast<float>(static_cast<double>(quality) + 4.0 * centred * centred);
    }
    if (!(static_cast<float>(ones) > static_cast<float>(p * kMinimumCover))) continue;
    score.push_back(quality * params.quality_weight / static_cast<float>(p) +
                    (1.0f - params.quality_weight) * best);
    label.push_back(best_class);
    cell.push_back(static_cast<int32_t>(i));
    binary.insert(binary.end(), bits.begin(), bits.end());
  }

  std::vector<int32_t> order = MurvelInst_SortByScore(score, true);
  if (static_cast<int32_t>(order.size()) > params.pre_suppression_limit)
    order.resize(params.pre_suppression_limit);
  const auto count = static_cast<int32_t>(order.size());
  std::vector<float> sorted_score(count), decayed(count);
  std::vector<int32_t> sorted_label(count), sorted_cell(count);
  std::vector<uint32_t> sorted_masks(static_cast<size_t>(count) * p);
  for (int32_t k = 0; k < count; ++k) {
    sorted_score[k] = score[order[k]];
    sorted_label[k] = label[order[k]];
    sorted_cell[k] = cell[order[k]];
    std::copy_n(binary.begin() + order[k] * p, p, sorted_masks.begin() + k * p);
  }
  decayed = sorted_score;
  if (params.method == 1) {
    MurvelInst_MatrixSuppress(decayed, sorted_label, sorted_masks.data(), count, rows, cols, 0,
                              kSigma);
  } else {
    MurvelInst_SoftSuppress(decayed, sorted_label, sorted_masks.data(), count, rows, cols, kSigma);
  }
  std::vector<int32_t> survivors;
  std::vector<float> survivor_scores;
  for (int32_t k = 0; k < count; ++k)
    if (decayed[k] > params.keep_threshold) {
      survivors.push_back(k);
      survivor_scores.push_back(sorted_score[k]);
    }
  MurvelInstList result;
  for (int32_t k : MurvelInst_SortByScore(survivor_scores, true)) {
    if (static_cast<int32_t>(result.cells.size()) >= params.final_limit) break;
    result.cells.push_back(sorted_cell[survivors[k]]);
    result.labels.push_back(sorted_label[survivors[k]]);
  }
  return result;
}
