#include "segmentation/instance_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

constexpr int kGrid = 2, kClasses = 3, kSide = 4, kPlane = kSide * kSide;

// Four cells of a 2 x 2 grid, each with a 4 x 4 mask plane.
struct Head {
  std::vector<float> scores = std::vector<float>(kClasses * kGrid * kGrid, 0.0f);
  std::vector<float> masks = std::vector<float>(kGrid * kGrid * kPlane, 0.0f);
  void Cell(int cell, int label, float score, int first_row, int last_row, float value = 1.0f) {
    scores[label * kGrid * kGrid + cell] = score;
    for (int r = first_row; r <= last_row; ++r)
      for (int c = 0; c < kSide; ++c) masks[cell * kPlane + r * kSide + c] = value;
  }
  MurvelInstList Decode(int method = 0) const {
    MurvelInstParams params;
    params.method = method;
    return MurvelInst_Decode(masks.data(), scores.data(), kSide, kSide, kGrid, kClasses, params);
  }
};

// Masks of 0 and 1 have quality 1, so a blended score is 0.8 + 0.2 x the class score.
TEST(InstanceDecoding, SameClassDuplicatesAreSuppressed) {
  for (int method : {0, 1}) {
    Head head;
    head.Cell(0, 1, 0.9f, 0, 1);  // blended 0.98
    head.Cell(3, 1, 0.6f, 0, 1);  // blended 0.92, IoU 1: 0.92 x e^-2 = 0.12
    const MurvelInstList out = head.Decode(method);
    EXPECT_EQ(out.cells, (std::vector<int32_t>{0})) << method;
    EXPECT_EQ(out.labels, (std::vector<int32_t>{1}));
  }
}

TEST(InstanceDecoding, OtherClassesAndWeakCells) {
  Head head;
  head.Cell(0, 1, 0.6f, 0, 1);
  head.Cell(3, 2, 0.9f, 0, 1);         // same mask, other class: no decay
  head.Cell(1, 1, 0.5f, 2, 3);         // class score not above 0.55
  head.Cell(2, 2, 0.95f, 0, 3, 0.5f);  // 0.5 is not above the mask threshold: no pixel
  const MurvelInstList out = head.Decode();
  EXPECT_EQ(out.cells, (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(out.labels, (std::vector<int32_t>{2, 1}));

  Head empty;
  EXPECT_TRUE(empty.Decode().cells.empty());
}

TEST(InstanceDecoding, EqualScoresKeepCellOrder) {
  Head head;
  head.Cell(2, 1, 0.7f, 2, 3);
  head.Cell(1, 1, 0.7f, 0, 1);  // disjoint masks: IoU 0
  EXPECT_EQ(head.Decode().cells, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(MurvelInst_SortByScore({0.5f, 0.7f, 0.5f, 0.7f}, true),
            (std::vector<int32_t>{1, 3, 0, 2}));
  EXPECT_EQ(MurvelInst_SortByScore({0.5f, 0.7f, 0.5f}, false), (std::vector<int32_t>{0, 2, 1}));
}

// Three candidates of one class, best first: A covers rows 0 and 1, B rows 0 to 2, C rows 1 and
// 2, so IoU(A, B) = IoU(B, C) = 2/3 and IoU(A, C) = 1/3. B is decayed by A alone; C by A, as
// B's own overlap with A compensates B's overlap with C.
TEST(InstanceDecoding, MatrixSuppressionDecaysByTheWorstCompensatedOverlap) {
  std::vector<uint32_t> masks(3 * kPlane, 0);
  const int rows[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int m = 0; m < 3; ++m)
    for (int r = rows[m][0]; r <= rows[m][1]; ++r)
      for (int c = 0; c < kSide; ++c) masks[m * kPlane + r * kSide + c] = 1;
  std::vector<float> scores = {0.98f, 0.96f, 0.94f};
  MurvelInst_MatrixSuppress(scores, {1, 1, 1}, masks.data(), 3, kSide, kSide, 0, 0.5f);
  const double third = 1.0 / 3.0, two_thirds = 2.0 / 3.0;
  EXPECT_FLOAT_EQ(scores[0], 0.98f);
  EXPECT_NEAR(scores[1], 0.96 * std::exp(-two_thirds * two_thirds / 0.5), 1e-6);
  EXPECT_NEAR(scores[2], 0.94 * std::exp(-third * third / 0.5), 1e-6);

  // The linear kernel: (1 - IoU) / (1 - compensation), the smallest over the higher ranks.
  scores = {0.98f, 0.96f, 0.94f};
  MurvelInst_MatrixSuppress(scores, {1, 1, 1}, masks.data(), 3, kSide, kSide, 1, 0.5f);
  EXPECT_FLOAT_EQ(scores[0], 0.98f);
  EXPECT_NEAR(scores[1], 0.96 * third, 1e-6);
  EXPECT_NEAR(scores[2], 0.94 * two_thirds, 1e-6);
}

TEST(InstanceDecoding, TransposesInPlaceMatchACopy) {
  for (const auto& [rows, cols] :
       {std::pair{1, 1}, {1, 6}, {6, 1}, {2, 3}, {3, 5}, {4, 4}, {7, 13}}) {
    std::vector<uint32_t> u(rows * cols);
    std::vector<float> f(u.size());
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint32_t>(i), f[i] = 0.5f * i;
    std::vector<uint32_t> want(u.size());
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) want[c * rows + r] = u[r * cols + c];
    MurvelMat_TransposeU32(u.data(), rows, cols);
    MurvelMat_TransposeF32(f.data(), rows, cols);
    EXPECT_EQ(u, want) << rows << " x " << cols;
    for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i], 0.5f * want[i]);
  }
}

}  // namespace
