// Patterned pixel grouping demosaic, on signed 16-bit values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "OrvOpencv/isp/demosaic_methods.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"

namespace dl {
namespace {

// Interpolates a Bayer frame in passes that share one output image. The raw samples are first
// spread into their own channels and a 3-pixel border is averaged; then green is filled at the red
// and blue sites, red and blue at the green sites, and last the opposite colour at the red and
// blue sites. The two later passes read the green left by the first, so it must run before them.
// No pass reads a value that it writes itself, so its rows can run in parallel. The masked form
// runs the same passes on selected blocks only.
constexpr int64_t kPixelsPerPassStripe = 131072;
constexpr int kBlock = 8;  // frame samples per side of a block of the masked form

// The green guess along one direction, in the exact form and in the halved form that the
// last sites of each row use. They can differ by one.
int GuessExact(const int16_t* p, int d) {
  // With the three near samples summing to 2 and the outer two to 1, this gives (4 - 1) >> 2 = 0,
  // while the halved form gives (2 - 0) >> 1 = 1.
  return (2 * (p[-d] + p[0] + p[d]) - p[-2 * d] - p[2 * d]) >> 2;
}
int GuessHalved(const int16_t* p, int d) {
  return (p[-d] + p[0] + p[d] - ((p[-2 * d] + p[2 * d]) >> 1)) >> 1;
}

// Reads three steps to either side of p, which is why the green pass stays 3 pixels inside the
// frame.
int GradientOf(const int16_t* p, int d) {
  return 3 * (std::abs(p[-2 * d] - p[0]) + std::abs(p[2 * d] - p[0]) + std::abs(p[-d] - p[d])) +
         2 * (std::abs(p[3 * d] - p[d]) + std::abs(p[-3 * d] - p[-d]));
}

// First column of a row from which sites take the halved guess: sites are processed in
// groups of eight (16 columns) while a group starts at a column no greater than width - 19.
int HalvedFrom(int first, int width) {
  if (width - 19 < first) return first;
  // For width 100 and first 3, groups start at 3, 19, 35, 51 and 67, the next would pass 81, and
  // the result is 3 + 16 * 5 = 83.
  return first + 16 * ((width - 19 - first) / 16 + 1);
}

bool BlockSet(const cv::Mat* blocks, int row, int col) {
  return blocks == nullptr || blocks->ptr<uint8_t>(row / kBlock)[col / kBlock] != 0;
}

}  // namespace

// Reads only the raw frame and writes only green. The vertical step is w samples, so the rows of
// raw_img must follow one another without padding.
void PPG_Demosaic::green_pass(const cv::Mat* blocks) {
  const int w = size.width, h = size.height;
  const int64_t pixels = static_cast<int64_t>(w) * h;
  ParallelRows(h - 6, pixels, kPixelsPerPassStripe, [&](const cv::Range& range) {
    for (int row = 3 + range.start; row < 3 + range.end; ++row) {
      const int16_t* line = raw_img.ptr<int16_t>(row);
      int16_t* out = dst.ptr<int16_t>(row);
      const int first = 3 + (colour(row, 3) & 1);
      // With a block mask every site takes the halved guess, so masked and full results can differ
      // slightly at the same site.
      const int halved_from = blocks ? first : HalvedFrom(first, w);
      for (int col = first; col < w - 3; col += 2) {
        if (!BlockSet(blocks, row, col)) continue;
        const int16_t* p = line + col;
        const bool vertical = GradientOf(p, 1) > GradientOf(p, w);
        const int d = vertical ? w : 1;
        const int guess = col < halved_from ? GuessExact(p, d) : GuessHalved(p, d);
        // The guess may not leave the range of its two green neighbours: with neighbours 100 and
        // 104, centre 200 and outer samples 100, the exact guess is 152 and 104 is stored.
        out[3 * col + 1] = static_cast<int16_t>(
            std::clamp<int>(guess, std::min(p[d], p[-d]), std::max(p[d], p[-d])));
      }
    }
  });
}

// Adds the mean colour difference of two opposite neighbours to the site's own green. Like the raw
// frame, dst must have no padding between rows, as stride steps over them.
void PPG_Demosaic::green_site_pass(const cv::Mat* blocks) {
  const int w = size.width, h = size.height;
  const int64_t pixels = static_cast<int64_t>(w) * h;
  const int stride = 3 * w;  // one row of output samples
  ParallelRows(h - 2, pixels, kPixelsPerPassStripe, [&](const cv::Range& range) {
    for (int row = 1 + range.start; row < 1 + range.end; ++row) {
      int16_t* line = dst.ptr<int16_t>(row);
      for (int col = 1 + (colour(row, 2) & 1); col < w - 1; col += 2) {
        if (!BlockSet(blocks, row, col)) continue;
        int16_t* px = line + 3 * col;
        int c = colour(row, col + 1);
        // The horizontal neighbours hold the row's own red or blue as raw samples, the vertical
        // ones the other colour, hence the switch of c after the first step.
        for (const int d : {3, stride}) {
          px[c] = cv::saturate_cast<int16_t>(
              (px[-d + c] + px[d + c] + 2 * px[1] - px[-d + 1] - px[d + 1]) >> 1);
          c = 2 - c;
        }
      }
    }
  });
}

// The four diagonal neighbours of a red site are blue and the reverse, so channel c there holds
// raw samples. The diagonal with the smaller differences supplies the value.
void PPG_Demosaic::diagonal_pass(const cv::Mat* blocks) {
  const int w = size.width, h = size.height;
  const int64_t pixels = static_cast<int64_t>(w) * h;
  const int stride = 3 * w;
  ParallelRows(h - 2, pixels, kPixelsPerPassStripe, [&](const cv::Range& range) {
    for (int row = 1 + range.start; row < 1 + range.end; ++row) {
      int16_t* line = dst.ptr<int16_t>(row);
      for (int col = 1 + (colour(row, 1) & 1); col < w - 1; col += 2) {
        if (!BlockSet(blocks, row, col)) continue;
        int16_t* px = line + 3 * col;
        const int c = 2 - colour(row, col);
        int diff[2], guess[2];
        const int steps[2] = {stride + 3, stride - 3};
        for (int i = 0; i < 2; ++i) {
          const int d = steps[i];
          diff[i] = std::abs(px[-d + c] - px[d + c]) + std::abs(px[-d + 1] - px[1]) +
                    std::abs(px[d + 1] - px[1]);
          guess[i] = px[-d + c] + px[d + c] + 2 * px[1] - px[-d + 1] - px[d + 1];
        }
        // A guess is twice the value, so on a tie the sum of both is divided by four: 400 and 408
        // give 202.
        if (diff[0] != diff[1])
          px[c] = cv::saturate_cast<int16_t>(guess[diff[0] > diff[1] ? 1 : 0] >> 1);
        else
          px[c] = cv::saturate_cast<int16_t>((guess[0] + guess[1]) >> 2);
      }
    }
  });
}

void PPG_Demosaic::process() {
  spread_raw();
  average_border(3);
  green_pass(nullptr);
  green_site_pass(nullptr);
  diagonal_pass(nullptr);
}

void PPG_Demosaic::process_masked(const cv::Mat& mask) {
  // One byte per 4 x 4 mask pixels (8 x 8 frame samples), then dilated by one block.
  const int block_rows = (mask.rows + 3) / 4, block_cols = (mask.cols + 3) / 4;
  cv::Mat blocks = cv::Mat::zeros(block_rows, block_cols, CV_8UC1);
  ParallelTasks(block_rows, block_rows, [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i)
      for (int j = 0; j < block_cols; ++j) {
        bool set = false;
        for (int y = 4 * i; y < std::min(4 * i + 4, mask.rows) && !set; ++y)
          for (int x = 4 * j; x < std::min(4 * j + 4, mask.cols) && !set; ++x)
            set = mask.ptr<uint8_t>(y)[x] != 0;
        blocks.ptr<uint8_t>(i)[j] = set ? 255 : 0;
      }
  });
  // Dilation gives the sites just outside a set block their green too, which the later passes read
  // from inside it. The loop visits only blocks with eight neighbours, so the outermost ring stays
  // zero and the passes skip it.
  cv::Mat dilated = cv::Mat::zeros(block_rows, block_cols, CV_8UC1);
  for (int i = 1; i < block_rows - 1; ++i)
    for (int j = 1; j < block_cols - 1; ++j) {
      bool set = false;
      for (int y = i - 1; y <= i + 1; ++y)
        for (int x = j - 1; x <= j + 1; ++x) set = set || blocks.ptr<uint8_t>(y)[x] != 0;
      dilated.ptr<uint8_t>(i)[j] = set ? 255 : 0;
    }

  spread_raw();
  average_border(3);
  green_pass(&dilated);
  green_site_pass(&dilated);
  diagonal_pass(&dilated);
}

}  // namespace dl
