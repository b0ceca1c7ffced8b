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

// Lab of n pixels of a candidate row, into three planes.
void to_lab(const Rgb* rgb, int n, const std::array<float, 65536>& cube, int16_t* l, int16_t* a,
            int16_t* b) {
  for (int i = 0; i < n; ++i) {
    float f[3];
    for (int k = 0; k < 3; ++k) {
      const float v = (kCamToXyz[k][0] * rgb[i][0] + 0.5f) + kCamToXyz[k][1] * rgb[i][1] +
                      kCamToXyz[k][2] * rgb[i][2];
      f[k] = cube[Clip16(static_cast<int>(v))];
    }
    l[i] = static_cast<int16_t>(static_cast<int>((116.0f * f[1] - 16.0f) * 64.0f));
    a[i] = static_cast<int16_t>(static_cast<int>((f[0] - f[1]) * 32000.0f));
    b[i] = static_cast<int16_t>(static_cast<int>((f[1] - f[2]) * 12800.0f));
  }
}

// Work of one tile: two candidates, their Lab planes and homogeneity maps.
struct TileWork {
  Rgb rgb[2][kTile][kTile];
  int16_t lab[2][3][kTile][kTile];
  uint8_t homo[2][kTile][kTile];
};
static_assert(sizeof(TileWork) == 26 * kTile * kTile);

int Limit(int v, int a, int b) { return std::clamp(v, std::min(a, b), std::max(a, b)); }

// Counts, for one row of one candidate, the neighbours within both tolerances. The chroma
// distances of the Lab range (|a| < 27600, |b| < 11100) reach 3.5e9: unsigned 32 bits hold them.
void CountHomogeneous(const int16_t* const lab[3], const int32_t* leps, const uint32_t* abeps,
                      int n, uint8_t* homo) {
  const int16_t *l = lab[0], *a = lab[1], *b = lab[2];
  for (int i = 0; i < n; ++i) {
    int count = 0;
    for (const int off : {-1, 1, -kTile, kTile}) {
      const int32_t dl = std::abs(l[i] - l[i + off]);
      const int32_t da = a[i] - a[i + off], db = b[i] - b[i + off];
      const uint32_t dab = static_cast<uint32_t>(da * da) + static_cast<uint32_t>(db * db);
      count += (dl <= leps[i]) & (dab <= abeps[i]);
    }
    homo[i] = static_cast<uint8_t>(count);
  }
}

// The tolerances of one row: the smaller of the horizontal candidate's horizontal spread and the
// vertical candidate's vertical spread.
void Tolerances(const int16_t* const h[3], const int16_t* const v[3], int n, int32_t* leps,
                uint32_t* abeps) {
  auto ab = [](const int16_t* const lab[3], int i, int off) {
    const int32_t da = lab[1][i] - lab[1][i + off], db = lab[2][i] - lab[2][i + off];
    return static_cast<uint32_t>(da * da) + static_cast<uint32_t>(db * db);
  };
  for (int i = 0; i < n; ++i) {
    const int32_t lh = std::max(std::abs(h[0][i] - h[0][i - 1]), std::abs(h[0][i] - h[0][i + 1]));
    const int32_t lv =
        std::max(std::abs(v[0][i] - v[0][i - kTile]), std::abs(v[0][i] - v[0][i + kTile]));
    leps[i] = std::min(lh, lv);
    abeps[i] =
        std::min(std::max(ab(h, i, -1), ab(h, i, 1)), std::max(ab(v, i, -kTile), ab(v, i, kTile)));
  }
}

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
  Rgb* CandRow(int d, int row) { return w_.rgb[d][row - top_] - left_; }

  void GreenCandidates() {
    for (int row = top_; row < top_ + kTile && row < height_ - 2; ++row) {
      const uint16_t* p[5];
      for (int k = 0; k < 5; ++k) p[k] = raw_.ptr<uint16_t>(row + k - 2);
      Rgb* h = CandRow(0, row);
      Rgb* v = CandRow(1, row);
      for (int col = left_ + (colour(row, left_) & 1); col < left_ + kTile && col < width_ - 2;
           col += 2) {
        const uint16_t* r = p[2];
        const int gh = ((r[col - 1] + r[col] + r[col + 1]) * 2 - r[col - 2] - r[col + 2]) >> 2;
        h[col][1] = static_cast<uint16_t>(Limit(gh, r[col - 1], r[col + 1]));
        const int gv = ((p[1][col] + r[col] + p[3][col]) * 2 - p[0][col] - p[4][col]) >> 2;
        v[col][1] = static_cast<uint16_t>(Limit(gv, p[1][col], p[3][col]));
      }
    }
  }

  // The out values read here are the raw samples that spread_raw placed in each site's channel.
  void RedBlueAndLab(int d, const std::array<float, 65536>& cube) {
    const int col0 = left_ + 1;
    for (int row = top_ + 1; row < top_ + kTile - 1 && row < height_ - 3; ++row) {
      const uint16_t* o[3];
      for (int k = 0; k < 3; ++k) o[k] = out_.ptr<uint16_t>(row + k - 1);
      Rgb* up = CandRow(d, row - 1);
      Rgb* mid = CandRow(d, row);
      Rgb* down = CandRow(d, row + 1);
      const int col_end = std::min(left_ + kTile - 1, width_ - 3);
      for (int col = col0; col < col_end; ++col) {
        Rgb& px = mid[col];
        const int own = colour(row, col);
        const uint16_t* at = o[1] + 3 * col;
        if (own == 1) {
          const int c = colour(row + 1, col);
          const int g = at[1];
          px[2 - c] = static_cast<uint16_t>(Clip16(
              g + ((at[-3 + 2 - c] + at[3 + 2 - c] - mid[col - 1][1] - mid[col + 1][1]) >> 1)));
          px[c] = static_cast<uint16_t>(Clip16(
              g + ((o[0][3 * col + c] + o[2][3 * col + c] - up[col][1] - down[col][1]) >> 1)));
        } else {
          const int c = 2 - own;
          px[c] = static_cast<uint16_t>(
              Clip16(px[1] + ((o[0][3 * col - 3 + c] + o[0][3 * col + 3 + c] +
                               o[2][3 * col - 3 + c] + o[2][3 * col + 3 + c] - up[col - 1][1] -
                               up[col + 1][1] - down[col - 1][1] - down[col + 1][1] + 1) >>
                              2)));
        }
        px[own] = at[own];
      }
      const int t = row - top_, x0 = col0 - left_;
      to_lab(mid + col0, col_end - col0, cube, &w_.lab[d][0][t][x0], &w_.lab[d][1][t][x0],
             &w_.lab[d][2][t][x0]);
    }
  }

  void Homogeneity() {
    std::fill(&w_.homo[0][0][0], &w_.homo[0][0][0] + sizeof(w_.homo), uint8_t{0});
    int32_t leps[kTile];
    uint32_t abeps[kTile];
    const int x0 = 2, x1 = std::min(kTile - 2, width_ - 4 - left_);
    for (int row = top_ + 2; row < top_ + kTile - 2 && row < height_ - 4; ++row) {
      const int t = row - top_;
      const int16_t* h[3] = {&w_.lab[0][0][t][x0], &w_.lab[0][1][t][x0], &w_.lab[0][2][t][x0]};
      const int16_t* v[3] = {&w_.lab[1][0][t][x0], &w_.lab[1][1][t][x0], &w_.lab[1][2][t][x0]};
      Tolerances(h, v, x1 - x0, leps, abeps);
      CountHomogeneous(h, leps, abeps, x1 - x0, &w_.homo[0][t][x0]);
      CountHomogeneous(v, leps, abeps, x1 - x0, &w_.homo[1][t][x0]);
    }
  }

  // Sums of the homogeneity maps over 3 x 3, by rows of three then columns of three.
  void Select() {
    const int x0 = 3, x1 = std::min(kTile - 3, width_ - 5 - left_);
    if (x1 <= x0) return;
    uint16_t across[2][3][kTile];
    auto sum_row = [&](int t, uint16_t* out, int d) {
      const uint8_t* m = w_.homo[d][t];
      for (int x = x0; x < x1; ++x) out[x] = static_cast<uint16_t>(m[x - 1] + m[x] + m[x + 1]);
    };
    for (int row = top_ + 3; row < top_ + kTile - 3 && row < height_ - 5; ++row) {
      const int t = row - top_;
      for (int d = 0; d < 2; ++d)
        for (int k = 0; k < 3; ++k) sum_row(t + k - 1, across[d][k], d);
      uint16_t* out = out_.ptr<uint16_t>(row) + 3 * left_;
      const Rgb* h = w_.rgb[0][t];
      const Rgb* v = w_.rgb[1][t];
      for (int x = x0; x < x1; ++x) {
        const int hm_h = across[0][0][x] + across[0][1][x] + across[0][2][x];
        const int hm_v = across[1][0][x] + across[1][1][x] + across[1][2][x];
        // The site's own channel is its raw sample in both candidates and already in the
        // output, where the overlapping neighbour tile reads it: it is not written again.
        const int own = colour(row, left_ + x);
        for (int c = 0; c < 3; ++c)
          if (c != own)
            out[3 * x + c] = hm_h != hm_v ? (hm_h > hm_v ? h[x][c] : v[x][c])
                                          : static_cast<uint16_t>((h[x][c] + v[x][c]) >> 1);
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
