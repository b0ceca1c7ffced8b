/*
 * Runs blob labelling, mask growing and shrinking, and the blob operations on small masks, and
 * compares the results with OpenCV's own functions or with pixel counts worked out by hand. A mask
 * is first labelled into a table, which holds one label per pixel and one record per blob.
 * Removing small blobs and growing blobs then read that table while they edit the mask, so
 * labelling has to come first. Masks are passed as bare data pointers, so the table's size must
 * match the mask's.
 */
#include "OrvOpencv/odl/fusion/mask_blobs.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <map>

namespace dl {
namespace {

// Owns a table over a whole mask.
struct Table {
  BlobTable t;
  Table(int cols, int rows) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a constructor;
    // a failed allocation is recorded and the test runs on.
    EXPECT_EQ(BlobTable_Alloc(nullptr, &t, 0, 0, cols, rows, cols, 256), 0);
  }
  ~Table() { BlobTable_Free(nullptr, &t); }
};

// Blurring makes neighbouring noise values alike, so the threshold cuts out connected patches
// instead of single dots. The blur also draws values close to 0.5, hence the factor 0.1: a fill of
// 0.5 cuts at 0.5, a fill of 0.7 at 0.48. Fill therefore steers the covered share without setting
// it exactly. A given seed repeats its mask.
cv::Mat RandomBlobs(int rows, int cols, uint64_t seed, double fill) {
  cv::Mat noise(rows, cols, CV_32F);
  cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 1);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.2);
  cv::Mat mask;
  cv::threshold(noise, mask, 0.5 + (0.5 - fill) * 0.1, 255, cv::THRESH_BINARY);
  mask.convertTo(mask, CV_8U);
  return mask;
}

TEST(LabelBlobs, EqualsConnectedComponents) {
  for (const int connectivity : {kConnect8, kConnect4})
    for (const uint64_t seed : {1, 2, 3}) {
      const cv::Mat mask = RandomBlobs(48, 64, seed, 0.5);
      cv::Mat labels, stats, centroids;
      // OpenCV counts the background as component 0, so one is taken off.
      const int n =
          cv::connectedComponentsWithStats(mask, labels, stats, centroids, connectivity, CV_32S) -
          1;
      ASSERT_LE(n, 255);  // within the label cap
      Table table(mask.cols, mask.rows);
      ASSERT_EQ(label_blobs(nullptr, &table.t, mask.data, connectivity, 255, 1), n);
      std::map<int, int> ours_to_cv;
      for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x) {
          const int ours = table.t.labels[y * mask.cols + x], theirs = labels.at<int>(y, x);
          ASSERT_EQ(ours == 0, theirs == 0) << x << "," << y;
          if (ours == 0) continue;
          // The two labellings may number blobs differently, so only the pairing is checked.
          // emplace keeps the first partner found, and a later pixel with another partner fails
          // the next line.
          const auto [it, fresh] = ours_to_cv.emplace(ours, theirs);
          ASSERT_EQ(it->second, theirs) << "blob " << ours << " splits";
        }
      // Catches the opposite error: one OpenCV component carrying two of our labels would make the
      // map larger than n.
      ASSERT_EQ(static_cast<int>(ours_to_cv.size()), n);
      for (const auto& [ours, theirs] : ours_to_cv) {
        const BlobRecord& b = table.t.blobs[ours - 1];
        EXPECT_EQ(b.index, ours - 1);
        EXPECT_EQ(b.count, stats.at<int>(theirs, cv::CC_STAT_AREA));
        EXPECT_EQ(b.x0, stats.at<int>(theirs, cv::CC_STAT_LEFT));
        EXPECT_EQ(b.y0, stats.at<int>(theirs, cv::CC_STAT_TOP));
        // x1 and y1 are inclusive, so an extent needs the added one.
        EXPECT_EQ(b.x1 - b.x0 + 1, stats.at<int>(theirs, cv::CC_STAT_WIDTH));
        EXPECT_EQ(b.y1 - b.y0 + 1, stats.at<int>(theirs, cv::CC_STAT_HEIGHT));
      }
    }
}

TEST(LabelBlobs, DiagonalsAndTheLabelCap) {
  cv::Mat diagonal = (cv::Mat_<uint8_t>(2, 2) << 255, 0, 0, 255);
  Table small(2, 2);
  EXPECT_EQ(label_blobs(nullptr, &small.t, diagonal.data, kConnect8, 255, 1), 1);
  EXPECT_EQ(label_blobs(nullptr, &small.t, diagonal.data, kConnect4, 255, 1), 2);
  // 300 separate dots: only 255 labels exist, the rest stay unlabelled.
  cv::Mat dots = cv::Mat::zeros(20, 60, CV_8UC1);
  // Even coordinates leave a clear pixel between dots, so none touch, even diagonally; the last
  // dot lands at row 18, column 58.
  for (int i = 0; i < 300; ++i) dots.at<uint8_t>(2 * (i / 30), 2 * (i % 30)) = 255;
  Table table(60, 20);
  EXPECT_EQ(label_blobs(nullptr, &table.t, dots.data, kConnect8, 255, 1), 255);
  EXPECT_EQ(cv::countNonZero(cv::Mat(20, 60, CV_16SC1, table.t.labels)), 255);
}

TEST(MaskPasses, SinglePixelsAndCorners) {
  struct Case {
    cv::Point at;
    int grown;
  };
  // A cross covers 5 pixels inside the image, loses one arm at an edge and two in the corner (9,
  // 6), leaving 3.
  for (const Case& c : {Case{{4, 3}, 5}, Case{{0, 3}, 4}, Case{{4, 0}, 4}, Case{{9, 6}, 3}}) {
    cv::Mat m = cv::Mat::zeros(7, 10, CV_8UC1);
    m.at<uint8_t>(c.at) = 255;
    cv::Mat grown = m.clone();
    mask_grow(grown.data, 10, 10, 7, 1);
    EXPECT_EQ(cv::countNonZero(grown), c.grown) << c.at;
    cv::Mat expected;
    cv::dilate(m, expected, cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)));
    EXPECT_EQ(cv::norm(grown, expected, cv::NORM_INF), 0) << c.at;
    mask_shrink(m.data, 10, 10, 7, 1);
    EXPECT_EQ(cv::countNonZero(m), 0) << c.at;
  }
  // Two-valued masks: one grow pass is a cross dilation, one shrink pass (away from the border)
  // a cross erosion.
  cv::Mat mask = RandomBlobs(40, 50, 7, 0.5),
          cross = cv::getStructuringElement(cv::MORPH_CROSS, {3, 3});
  cv::Mat grown = mask.clone(), dilated;
  mask_grow(grown.data, 50, 50, 40, 2);
  cv::dilate(mask, dilated, cross, {-1, -1}, 2, cv::BORDER_CONSTANT, 0);
  EXPECT_EQ(cv::norm(grown, dilated, cv::NORM_INF), 0);
  cv::Mat shrunk = mask.clone(), eroded;
  mask_shrink(shrunk.data, 50, 50, 40, 1);
  cv::erode(mask, eroded, cross, {-1, -1}, 1, cv::BORDER_CONSTANT, 0);
  // With a constant border of 0, OpenCV's erosion clears the outermost pixels, so the comparison
  // leaves out a one-pixel frame.
  const cv::Rect inner(1, 1, 48, 38);
  EXPECT_EQ(cv::norm(shrunk(inner), eroded(inner), cv::NORM_INF), 0);
}

TEST(BlobOperations, RemoveFillAndGrow) {
  cv::Mat m = cv::Mat::zeros(30, 40, CV_8UC1);
  m(cv::Rect(2, 2, 4, 4)).setTo(255);   // 16 pixels: kept
  m(cv::Rect(20, 2, 3, 5)).setTo(255);  // 15 pixels: removed
  Table table(40, 30);
  label_blobs(nullptr, &table.t, m.data, kConnect8, 255, 1);
  remove_small_blobs(&table.t, m.data, 40, 40, 16);
  EXPECT_EQ(cv::countNonZero(m), 16);
  // A mask over more than seven eighths of the image: every hole fits area / 8.
  cv::Mat full(30, 40, CV_8UC1, cv::Scalar(255));
  // The holes measure 100 and 9 pixels against a limit of 1200 / 8 = 150. The larger one touches
  // the image border and must be filled too.
  full(cv::Rect(0, 0, 10, 10)).setTo(0);
  full(cv::Rect(20, 20, 3, 3)).setTo(0);
  EXPECT_EQ(fill_small_holes(nullptr, &table.t, full.data, 30 * 40 / 8), 0);
  EXPECT_EQ(cv::countNonZero(full), 30 * 40);
  EXPECT_EQ(fill_small_holes(nullptr, nullptr, full.data, 10), 2);

  // A weak blob touching a strong one joins it, grown by 2; a distant one does not.
  cv::Mat strong = cv::Mat::zeros(30, 40, CV_8UC1), weak = strong.clone(), scratch = strong.clone();
  strong(cv::Rect(5, 5, 10, 10)).setTo(255);  // 100 pixels
  weak(cv::Rect(10, 10, 12, 3)).setTo(255);   // overlaps
  weak(cv::Rect(30, 25, 3, 3)).setTo(255);    // apart
  Table s(40, 30), w(40, 30);
  label_blobs(nullptr, &s.t, strong.data, kConnect8, 255, 1);
  label_blobs(nullptr, &w.t, weak.data, kConnect8, 255, 1);
  cv::Mat grown = strong.clone();
  grow_blobs(&s.t, grown.data, 40, 30, &w.t, scratch.data, 1);
  // The weak blob ends at column 21, so column 23 is set only if it was grown by two.
  EXPECT_EQ(grown.at<uint8_t>(11, 23), 255);  // the touching blob, grown
  EXPECT_EQ(grown.at<uint8_t>(26, 31), 0);
  // With the size check a strong blob under 64 pixels pulls nothing in.
  cv::Mat tiny = cv::Mat::zeros(30, 40, CV_8UC1);
  tiny(cv::Rect(9, 9, 5, 5)).setTo(255);
  Table t(40, 30);
  label_blobs(nullptr, &t.t, tiny.data, kConnect8, 255, 1);
  cv::Mat kept = tiny.clone();
  grow_blobs(&t.t, kept.data, 40, 30, &w.t, scratch.data, 1);
  EXPECT_EQ(cv::norm(kept, tiny, cv::NORM_INF), 0);
  // The same call without the size check: the 25-pixel blob now pulls in the weak one, which
  // covers column 20.
  grow_blobs(&t.t, kept.data, 40, 30, &w.t, scratch.data, 0);
  EXPECT_EQ(kept.at<uint8_t>(11, 20), 255);
}

}  // namespace
}  // namespace dl
