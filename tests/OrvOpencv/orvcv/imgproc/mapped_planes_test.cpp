#include "OrvOpencv/orvcv/imgproc/mapped_planes.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>

#include "support/resident_set.h"

namespace dl {
namespace {

bool AlignedTo(const void* p, size_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

cv::Mat Random(int rows, int cols, int type, uint64_t seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 4096);
  return m;
}

// A large plane is unmapped when its last Mat lets go, even after the C library has been given a
// large block back, which on some systems makes it keep later large blocks in its heap.
TEST(MappedPlanes, FreedLargePlanesLeaveTheResidentSet) {
  if (test::ResidentBytes() < 0) GTEST_SKIP() << "no resident-set figure on this system";
  cv::Mat(5000, 3000, CV_16UC1, cv::Scalar(1)).release();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const cv::Size size : {cv::Size(1024, 1024), cv::Size(3000, 2000), cv::Size(4000, 3000)}) {
    SCOPED_TRACE(testing::Message() << size);
    cv::Mat m = MappedMat(size, CV_16UC1);
    EXPECT_TRUE(AlignedTo(m.data, page));
    EXPECT_EQ(m.u->currAllocator, MappedPlanes());
    m.setTo(7);
    cv::Mat owner = m;
    m.release();
    EXPECT_EQ(owner.at<uint16_t>(size.height - 1, size.width - 1), 7) << "a second owner keeps it";
    const int64_t held = test::ResidentBytes();
    owner.release();
    const int64_t bytes = static_cast<int64_t>(size.area()) * 2;
    EXPECT_GE(held - test::ResidentBytes(), bytes * 9 / 10);
  }
}

TEST(MappedPlanes, MatsOnTheAllocatorBehaveAsMats) {
  // Small planes (from the heap) and large ones (mapped) alike.
  for (const cv::Size size : {cv::Size(64, 48), cv::Size(2000, 1500)}) {
    SCOPED_TRACE(testing::Message() << size);
    const cv::Mat src = Random(size.height, size.width, CV_16UC1, 5);
    EXPECT_TRUE(AlignedTo(MappedMat(size, CV_8UC3).data, 64));

    // As an OpenCV function's output, with an in-place step after it.
    cv::Mat half, expected;
    cv::resize(src, MapPlanes(half), size / 2, 0, 0, cv::INTER_AREA);
    cv::resize(src, expected, size / 2, 0, 0, cv::INTER_AREA);
    EXPECT_EQ(half.u->currAllocator, MappedPlanes());
    cv::add(half, 3, half);
    cv::add(expected, 3, expected);
    EXPECT_EQ(cv::norm(half, expected, cv::NORM_INF), 0);

    // A same-sized create keeps the plane; another size takes a new one from the allocator.
    const uchar* data = half.data;
    half.create(size / 2, CV_16UC1);
    EXPECT_EQ(half.data, data);
    half.create(size, CV_32FC1);
    EXPECT_EQ(half.u->currAllocator, MappedPlanes());

    // Copies, regions and clones.
    cv::Mat copy;
    src.copyTo(MapPlanes(copy));
    EXPECT_EQ(cv::norm(copy, src, cv::NORM_INF), 0);
    cv::Mat region = copy(cv::Rect(1, 2, size.width / 2, size.height / 3));
    region.setTo(0);
    EXPECT_EQ(cv::countNonZero(copy(cv::Rect(1, 2, size.width / 2, size.height / 3))), 0);
    EXPECT_EQ(copy.at<uint16_t>(0, 0), src.at<uint16_t>(0, 0));
    const cv::Mat twin = copy.clone();
    copy.release();
    EXPECT_EQ(region.at<uint16_t>(0, 0), 0) << "the region still owns the plane";
    EXPECT_EQ(cv::norm(twin(cv::Rect(0, 0, 1, 1)), src(cv::Rect(0, 0, 1, 1)), cv::NORM_INF), 0);
  }
  // The process's own Mats are untouched.
  const cv::Mat plain(1200, 1000, CV_8UC1);
  EXPECT_EQ(plain.u->currAllocator, cv::Mat::getDefaultAllocator());
  EXPECT_NE(cv::Mat::getDefaultAllocator(), MappedPlanes());
}

}  // namespace
}  // namespace dl
