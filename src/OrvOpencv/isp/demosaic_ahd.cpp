// Adaptive homogeneity-directed demosaic.
//
// Per tile: green is interpolated horizontally and vertically, red and blue completed for both
// candidates, both converted to CIELab, and every pixel takes the candidate whose 3 x 3
// neighbourhood is more homogeneous (a tie averages them).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "OrvOpencv/isp/demosaic_methods.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"

namespace dl {
namespace {

constexpr int kTile = 256;
constexpr int kTileStep = 250;  // 6 pixels of overlap cover the 3-pixel selection margin
constexpr int kBorder = 100;

// Camera RGB to XYZ; each row sums to 1.
constexpr float kCamToXyz[3][3] = {
    {0.68060988f, 0.03515376f, 0.28423622f},
    {0.24833427f, 0.71661061f, 0.03505511f},
    {0.10779013f, -0.50595957f, 1.39844835f},
};

using Rgb = std::array<uint16_t, 3>;
using Lab = std::array<int16_t, 3>;

// f(t) of CIELab for t = i / 65535. Built once; every call would write the same values.
const std::array<float, 65536>& CubeRoots() {
  static const auto table = [] {
    auto t = std::make_unique<std::array<float, 65536>>();
    for (int i = 0; i < 65536; ++i) {
      const double r = i / 65535.0;
      (*t)[i] = r > 0.008856 ? static_cast<float>(std::pow(r, 1.0 / 3.0))
                             : static_cast<float>(7.787f * r + 16.0 / 116.0);
    }
    return t;
  }();
  return *table;
}

int Clip16(int v) { return std::clamp(v, 0, 65535); }

Lab to_lab(const Rgb& rgb, const std::array<float, 65536>& cube) {
  float f[3];
  for (int k = 0; k < 3; ++k) {
    const float v =
        (kCamToXyz[k][0] * rgb[0] + 0.5f) + kCamToXyz[k][1] * rgb[1] + kCamToXyz[k][2] * rgb[2];
    f[k] = cube[Clip16(static_cast<int>(v))];
  }
  return {static_cast<int16_t>(static_cast<int>((116.0f * f[1] - 16.0f) * 64.0f)),
          static_cast<int16_t>(static_cast<int>((f[0] - f[1]) * 32000.0f)),
          static_cast<int16_t>(static_cast<int>((f[1] - f[2]) * 12800.0f))};
}

// Work of one tile: two candidates, their Lab forms and homogeneity maps.
struct TileWork {
  Rgb rgb[2][kTile][kTile];
  Lab lab[2][kTile][kTile];
  uint8_t homo[2][kTile][kTile];
};
static_assert(sizeof(TileWork) == 26 * kTile * kTile);

int Limit(int v, int a, int b) { return std::clamp(v, std::min(a, b), std::max(a, b)); }

class AhdTile {
 public:
  AhdTile(const cv::Mat& raw, cv::Mat& out, uint32_t filters, int top, int left, TileWork& work)
      : raw_(raw),
        out_(out),
        filters_(filters),
        top_(top),
        left_(left),
        w_(work),
        height_(raw.rows),
        width_(raw.cols) {}

  void Run(const std::array<float, 65536>& cube) {
    GreenCandidates();
    for (int d = 0; d < 2; ++d) RedBlueAndLab(d, cube);
    Homogeneity();
    Select();
  }

 private:
  int colour(int row, int col) const { return FilterColour(filters_, row, col); }
  int Raw(int row, int col) const { return raw_.ptr<uint16_t>(row)[col]; }
  // The raw sample of each site, as spread into its own channel of the output.
  int Out(int row, int col, int c) const { return out_.ptr<uint16_t>(row)[3 * col + c]; }
  Rgb& Cand(int d, int row, int col) { return w_.rgb[d][row - top_][col - left_]; }
  Lab& LabAt(int d, int row, int col) { return w_.lab[d][row - top_][col - left_]; }

  void GreenCandidates() {
    for (int row = top_; row < top_ + kTile && row < height_ - 2; ++row)
      for (int col = left_ + (colour(row, left_) & 1); col < left_ + kTile && col < width_ - 2;
           col += 2) {
        const int h = ((Raw(row, col - 1) + Raw(row, col) + Raw(row, col + 1)) * 2 -
                       Raw(row, col - 2) - Raw(row, col + 2)) >>
                      2;
        Cand(0, row, col)[1] =
            static_cast<uint16_t>(Limit(h, Raw(row, col - 1), Raw(row, col + 1)));
        const int v = ((Raw(row - 1, col) + Raw(row, col) + Raw(row + 1, col)) * 2 -
                       Raw(row - 2, col) - Raw(row + 2, col)) >>
                      2;
        Cand(1, row, col)[1] =
            static_cast<uint16_t>(Limit(v, Raw(row - 1, col), Raw(row + 1, col)));
      }
  }

  void RedBlueAndLab(int d, const std::array<float, 65536>& cube) {
    for (int row = top_ + 1; row < top_ + kTile - 1 && row < height_ - 3; ++row)
      for (int col = left_ + 1; col < left_ + kTile - 1 && col < width_ - 3; ++col) {
        Rgb& px = Cand(d, row, col);
        const int own = colour(row, col);
        if (own == 1) {
          const int c = colour(row + 1, col);
          const int g = Out(row, col, 1);
          px[2 - c] = static_cast<uint16_t>(
              Clip16(g + ((Out(row, col - 1, 2 - c) + Out(row, col + 1, 2 - c) -
                           Cand(d, row, col - 1)[1] - Cand(d, row, col + 1)[1]) >>
                          1)));
          px[c] = static_cast<uint16_t>(
              Clip16(g + ((Out(row - 1, col, c) + Out(row + 1, col, c) - Cand(d, row - 1, col)[1] -
                           Cand(d, row + 1, col)[1]) >>
                          1)));
        } else {
          const int c = 2 - own;
          px[c] = static_cast<uint16_t>(
              Clip16(px[1] + ((Out(row - 1, col - 1, c) + Out(row - 1, col + 1, c) +
                               Out(row + 1, col - 1, c) + Out(row + 1, col + 1, c) -
                               Cand(d, row - 1, col - 1)[1] - Cand(d, row - 1, col + 1)[1] -
                               Cand(d, row + 1, col - 1)[1] - Cand(d, row + 1, col + 1)[1] + 1) >>
                              2)));
        }
        px[own] = static_cast<uint16_t>(Out(row, col, own));
        LabAt(d, row, col) = to_lab(px, cube);
      }
  }

  void Homogeneity() {
    std::fill(&w_.homo[0][0][0], &w_.homo[0][0][0] + sizeof(w_.homo), uint8_t{0});
    constexpr int kDy[4] = {0, 0, -1, 1}, kDx[4] = {-1, 1, 0, 0};  // left, right, up, down
    for (int row = top_ + 2; row < top_ + kTile - 2 && row < height_ - 4; ++row)
      for (int col = left_ + 2; col < left_ + kTile - 2 && col < width_ - 4; ++col) {
        // Squared chroma distances can pass 2^31: compare them in 64 bits.
        int32_t ldiff[2][4];
        int64_t abdiff[2][4];
        for (int d = 0; d < 2; ++d) {
          const Lab& c = LabAt(d, row, col);
          for (int n = 0; n < 4; ++n) {
            const Lab& o = LabAt(d, row + kDy[n], col + kDx[n]);
            ldiff[d][n] = std::abs(c[0] - o[0]);
            const int64_t da = c[1] - o[1], db = c[2] - o[2];
            abdiff[d][n] = da * da + db * db;
          }
        }
        const int32_t leps =
            std::min(std::max(ldiff[0][0], ldiff[0][1]), std::max(ldiff[1][2], ldiff[1][3]));
        const int64_t abeps =
            std::min(std::max(abdiff[0][0], abdiff[0][1]), std::max(abdiff[1][2], abdiff[1][3]));
        for (int d = 0; d < 2; ++d) {
          int count = 0;
          for (int n = 0; n < 4; ++n) count += ldiff[d][n] <= leps && abdiff[d][n] <= abeps;
          w_.homo[d][row - top_][col - left_] = static_cast<uint8_t>(count);
        }
      }
  }

  void Select() {
    for (int row = top_ + 3; row < top_ + kTile - 3 && row < height_ - 5; ++row) {
      uint16_t* out = out_.ptr<uint16_t>(row);
      for (int col = left_ + 3; col < left_ + kTile - 3 && col < width_ - 5; ++col) {
        int hm[2] = {};
        for (int d = 0; d < 2; ++d)
          for (int y = row - 1; y <= row + 1; ++y)
            for (int x = col - 1; x <= col + 1; ++x) hm[d] += w_.homo[d][y - top_][x - left_];
        const Rgb& h = Cand(0, row, col);
        const Rgb& v = Cand(1, row, col);
        for (int c = 0; c < 3; ++c)
          out[3 * col + c] = hm[0] != hm[1] ? (hm[0] > hm[1] ? h[c] : v[c])
                                            : static_cast<uint16_t>((h[c] + v[c]) >> 1);
      }
    }
  }

  const cv::Mat& raw_;
  cv::Mat& out_;
  const uint32_t filters_;
  const int top_, left_;
  TileWork& w_;
  const int height_, width_;
};

}  // namespace

void AHD_Demosaic::process() {
  spread_raw();
  const std::array<float, 65536>& cube = CubeRoots();
  average_border(kBorder);

  const int tiles_x = (size.width + 239) / kTileStep;
  const int tiles_y = (size.height + 239) / kTileStep;
  const int tiles = tiles_x * tiles_y;
  ParallelTasks(tiles, tiles / 8, [&](const cv::Range& range) {
    auto work = std::make_unique<TileWork>();
    for (int i = range.start; i < range.end; ++i) {
      const int tx = i % tiles_x, ty = i / tiles_x;
      AhdTile(raw_img, dst, filters, 2 + kTileStep * ty, 2 + kTileStep * tx, *work).Run(cube);
    }
  });
}

}  // namespace dl
