// Decoding of a grid instance-segmentation head: for every cell of an S x S grid the network
// gives class scores and a mask plane. The best class of each cell, weak cells dropped, masks
// binarised and rated, duplicates of one class decayed by a soft suppression, and at most a
// few instances kept, best first.
#pragma once

#include <cstdint>
#include <vector>

struct MurvelInstList {
  std::vector<int32_t> cells;
  std::vector<int32_t> labels;  // classes 1 .. C - 1
};

struct MurvelInstParams {
  float score_threshold = 0.55f;
  float quality_weight = 0.8f;
  float keep_threshold = 0.7f;
  float mask_threshold = 0.5f;
  int32_t pre_suppression_limit = 500;
  int32_t final_limit = 10;
  int32_t method = 0;  // 0 greedy Gaussian, 1 matrix
};

MurvelInstList MurvelInst_Decode(const float* masks, const float* scores, int32_t rows,
                                 int32_t cols, int32_t grid, int32_t classes,
                                 const MurvelInstParams& params);

// Stable order of indices by score; an index passes an earlier one only when strictly better.
std::vector<int32_t> MurvelInst_SortByScore(const std::vector<float>& scores, bool descending);

void MurvelInst_SoftSuppress(std::vector<float>& scores, const std::vector<int32_t>& labels,
                             const uint32_t* masks, int32_t count, int32_t rows, int32_t cols,
                             float sigma);
void MurvelInst_MatrixSuppress(std::vector<float>& scores, const std::vector<int32_t>& labels,
                               const uint32_t* masks, int32_t count, int32_t rows, int32_t cols,
                               int32_t kernel, float sigma);

// In place: a rows x cols row-major matrix becomes its cols x rows transpose.
void MurvelMat_TransposeU32(uint32_t* matrix, int32_t rows, int32_t cols);
void MurvelMat_TransposeF32(float* matrix, int32_t rows, int32_t cols);
