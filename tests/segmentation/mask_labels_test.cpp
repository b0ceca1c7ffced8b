#include "segmentation/mask_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

constexpr int kThreshold = 48;

std::array<int, 4> Sides(const MurvelBox& b) { return {b.left, b.top, b.right, b.bottom}; }

// Labels each foreground pixel by the topmost-leftmost pixel of its OpenCV component, so two
// labellings compare whatever their numbering.
std::vector<int> CanonicalOpenCv(const cv::Mat& mask) {
  cv::Mat labels;
  cv::connectedComponents(mask >= kThreshold, labels, 8, CV_32S);
  std::map<int, int> first;
  std::vector<int> out(mask.total(), 0);
  for (int i = 0; i < static_cast<int>(mask.total()); ++i) {
    const int label = labels.at<int>(i);
    if (label == 0) continue;
    first.try_emplace(label, static_cast<int>(first.size()) + 1);
    out[i] = first[label];
  }
  return out;
}

cv::Mat RandomBlobs(int rows, int cols, double density, unsigned seed) {
  cv::Mat noise(rows, cols, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat mask;
  cv::threshold(noise, mask, 255 * (1 - density), 200, cv::THRESH_BINARY);
  return mask + (noise & 31);  // values near the threshold on both sides
}

// Which components survive: everything whose centre-of-box is in the list is kept, so a list
// of every component's own box keeps the whole thresholded mask.
TEST(MaskLabels, ComponentsEqualOpenCvPastTwoHundredFiftyFive) {
  for (auto [rows, cols, density] :
       {std::tuple{1, 1, 0.9}, {7, 13, 0.5}, {64, 65, 0.3}, {200, 301, 0.35}, {120, 90, 0.6}}) {
    cv::Mat mask = RandomBlobs(rows, cols, density, rows * cols);
    const std::vector<int> expected = CanonicalOpenCv(mask);
    const int components = *std::max_element(expected.begin(), expected.end());
    std::vector<MurvelBox> boxes(components + 1);
    MurvelBoxList list{static_cast<int>(boxes.size()), boxes.data()};
    cv::Mat work = mask.clone();
    ASSERT_EQ(MurvelLabel_FindMainBoxes(nullptr, work.data, &list, rows, cols, kThreshold, -1.0f),
              0);
    // Every component is listed (fraction -1), plus the background's empty box first.
    ASSERT_EQ(list.count, components + 1);
    for (int label = 1; label <= components; ++label) {
      MurvelBox want{cols, rows, -1, -1};
      for (int i = 0; i < rows * cols; ++i) {
        if (expected[i] != label) continue;
        want = {std::min(want.left, i % cols), std::min(want.top, i / cols),
                std::max(want.right, i % cols), std::max(want.bottom, i / cols)};
      }
      const MurvelBox& got = list.boxes[label];
      EXPECT_EQ(Sides(got), Sides(want)) << "component " << label << " of " << components;
    }
    if (rows == 200) {
      EXPECT_GT(components, 255);
    }
  }
}

TEST(MaskLabels, KeepsOnlyComponentsHoldingABoxCentre) {
  // Two diagonal touching pixels form one blob; a U shape is one blob; a lone pixel.
  const std::vector<uint8_t> image = {
      200, 0,   0, 0,  0,  90,  //
      0,   200, 0, 0,  0,  0,   //
      0,   0,   0, 60, 0,  60,  //
      0,   0,   0, 60, 60, 60,  //
      47,  0,   0, 0,  0,  0,   //
  };
  const int rows = 5, cols = 6;
  std::vector<uint8_t> guide = image;
  std::vector<MurvelBox> boxes(100);
  MurvelBoxList list{100, boxes.data()};
  ASSERT_EQ(MurvelLabel_FindMainBoxes(nullptr, guide.data(), &list, rows, cols, kThreshold, 0.5f),
            0);
  // Areas 2, 1, 5: only the U (largest) and nothing at exactly half.
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(Sides(boxes[0]), (std::array<int, 4>{3, 2, 5, 3}));
  EXPECT_EQ(guide[4 * cols], 0);  // below the threshold

  // The U's box centre (4, 2) is background, so nothing is kept.
  std::vector<uint8_t> mask = image;
  ASSERT_EQ(MurvelLabel_KeepBoxedComponents(nullptr, mask.data(), &list, rows, cols, kThreshold),
            0);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), rows * cols);

  // A box around the diagonal pair keeps it alone.
  MurvelBox pair{0, 0, 1, 1};
  MurvelBoxList one{1, &pair};
  mask = image;
  ASSERT_EQ(MurvelLabel_KeepBoxedComponents(nullptr, mask.data(), &one, rows, cols, kThreshold), 0);
  std::vector<uint8_t> expected(rows * cols, 0);
  expected[0] = expected[cols + 1] = 200;
  EXPECT_EQ(mask, expected);
}

TEST(MaskLabels, EqualSizedComponentsAreAllListed) {
  // Equal areas share the largest; boxes come in order of the topmost, leftmost run.
  std::vector<uint8_t> mask = {0,   0, 0, 255,  //
                               255, 0, 0, 0,    //
                               0,   0, 0, 0};
  std::vector<MurvelBox> boxes(1);
  MurvelBoxList list{1, boxes.data()};
  ASSERT_EQ(MurvelLabel_FindMainBoxes(nullptr, mask.data(), &list, 3, 4, kThreshold, 0.5f), 0);
  ASSERT_EQ(list.count, 1);  // capacity 1 drops the second
  EXPECT_EQ(boxes[0].left, 3);
}

TEST(MaskLabels, UnionKeepsParentsBelowChildren) {
  MurvelVector* parents = MurvelVector_Create(4);
  for (int32_t i = 0; i < 6; ++i) ASSERT_EQ(MurvelVector_PushBack(parents, &i), 0);
  MurvelLabel_Union(parents, 5, 3);
  MurvelLabel_Union(parents, 4, 2);
  MurvelLabel_Union(parents, 5, 1);  // joins 3's chain to 1
  MurvelLabel_Union(parents, 2, 5);  // b >= a: nothing
  auto root = [&](int32_t label) {
    int32_t parent = 0;
    for (;;) {
      EXPECT_EQ(MurvelVector_Get(parents, label, &parent), 0);
      if (parent == label) return label;
      EXPECT_LT(parent, label);
      label = parent;
    }
  };
  EXPECT_EQ(root(5), 1);
  EXPECT_EQ(root(3), 1);
  EXPECT_EQ(root(4), 2);
  int32_t out = 0;
  EXPECT_EQ(MurvelVector_Get(parents, 6, &out), 1);
  MurvelVector_Destroy(parents);
}

}  // namespace
