// Ghost masks between two small pictures, their connected components, and the decile
// histogram matching of the last-frame fusion.
#include "tarsel/ghost_mask.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <numeric>

namespace dl::tarsel {
namespace {

// Marks the pixels of one picture that find no similar colour near the same place in another, then
// drops small blobs from that mask. The mask plane is worked on in place: matching fills it,
// erosion shrinks it, labelling reads it, painting rewrites it from the kept labels and dilation
// grows it back. A labelling has to be created for the plane's size before it is run, and run
// before it is filtered or painted, because those steps share its label map and component list.
// The histogram matching at the end stands alone and shares no state with the masks.
constexpr uint8_t kOn = 255;
constexpr int kMinArea = 10;
// Compared with right - left and bottom - top, which are one less than the columns and rows
// covered, so 2 demands at least three of each.
constexpr int kMinExtent = 2;
constexpr int kLumaMatch = 9, kChromaMatch = 4;

// Root of a label's tree, where a root is its own parent. Each step also points the entry at its
// grandparent, which shortens later walks.
int32_t Find(std::vector<int32_t>& parent, int32_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

}  // namespace

bool tarsel_label_create(TarselLabeling& l, int width, int height) {
  // Emptied first, so a failed allocation leaves a 0 x 0 labelling that tarsel_label_run refuses
  // for any plane of another size.
  tarsel_label_free(l);
  try {
    l.labels.assign(static_cast<size_t>(width) * height, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  l.width = width;
  l.height = height;
  return true;
}

void tarsel_label_free(TarselLabeling& l) { l = TarselLabeling{}; }

int32_t tarsel_label_run(TarselLabeling& l, Plane8 plane, uint8_t value) {
  l.components.clear();
  l.count = 0;
  const int w = plane.width, h = plane.height;
  if (w != l.width || h != l.height) return -1;
  try {
    std::vector<int32_t>& map = l.labels;
    std::fill(map.begin(), map.end(), 0);
    // Entry 0 stands for the background, so real labels start at 1 and 0 in the map can mean
    // unlabelled.
    std::vector<int32_t> parent(1, 0);
    // Provisional labels, one a run that touches no labelled run above; joined when they meet.
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = plane.Row(y);
      int32_t* m = map.data() + static_cast<size_t>(y) * w;
      const int32_t* up = y > 0 ? m - w : nullptr;
      for (int x = 0; x < w; ++x) {
        if (row[x] != value) continue;
        int32_t left = x > 0 ? m[x - 1] : 0;
        const int32_t u = up != nullptr ? up[x] : 0;
        if (left == 0 && u == 0) {
          left = static_cast<int32_t>(parent.size());
          parent.push_back(left);
        } else if (left == 0) {
          left = u;
        } else if (u != 0) {
          const int32_t a = Find(parent, left), b = Find(parent, u);
          // The smaller label becomes the root. For rows 101 and 111 the top pixels get labels 1
          // and 2; the last pixel sees 1 on its left and 2 above, so parent[2] becomes 1 and the
          // second pass finds one component of area 5.
          if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
        m[x] = left;
      }
    }
    // Components numbered in the order of their first pixel.
    std::vector<Component>& out = l.components;
    std::vector<int32_t> index(parent.size(), -1);
    for (size_t i = 0; i < map.size(); ++i) {
      if (map[i] == 0) continue;
      const int32_t root = Find(parent, map[i]);
      const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
      if (index[root] < 0) {
        index[root] = static_cast<int32_t>(out.size());
        // Area starts at 0 because this same pixel is counted just below.
        out.push_back({0, static_cast<int32_t>(out.size()), x, y, x, y});
      }
      Component& c = out[index[root]];
      ++c.area;
      c.left = std::min(c.left, x), c.right = std::max(c.right, x);
      c.top = std::min(c.top, y), c.bottom = std::max(c.bottom, y);
      // Overwriting in place is possible because each entry is read once and Find walks parent,
      // not the map.
      map[i] = index[root] + 1;
    }
  } catch (const std::bad_alloc&) {
    l.components.clear();
    return -1;
  }
  l.count = static_cast<int32_t>(l.components.size());
  return l.count;
}

int32_t tarsel_label_filter(TarselLabeling& l, int32_t max_area, int32_t min_area,
                            int32_t min_extent, int32_t max_extent, bool compact) {
  int32_t kept = 0;
  for (Component& c : l.components) {
    const int ew = c.right - c.left, eh = c.bottom - c.top;
    const bool keep = c.area >= min_area && c.area <= max_area && ew < max_extent &&
                      eh < max_extent && ew > min_extent - 1 && eh > min_extent - 1;
    if (!keep) c.label = -1;
    kept += keep;
  }
  // Without compact only the label field of the rejected changes; their pixels stay in the map,
  // and tarsel_label_paint, which reads only the map, would still paint them.
  if (!compact) return kept;
  // New label of each old one: its rank among the kept, 0 for the rejected.
  std::vector<int32_t> renumber(l.components.size() + 1, 0);
  int32_t next = 0;
  for (size_t k = 0; k < l.components.size(); ++k) {
    const Component& c = l.components[k];
    if (c.label < 0) continue;
    renumber[k + 1] = next + 1;
    // next never exceeds k, so no unread component is overwritten. With the second of three
    // rejected, renumber is 0, 1, 0, 2 and the third component moves to index 1.
    l.components[next] = c;
    l.components[next].label = next;
    ++next;
  }
  l.components.resize(static_cast<size_t>(next));
  for (int32_t& label : l.labels) label = renumber[label];
  l.count = next;
  return next;
}

bool tarsel_label_paint(const TarselLabeling& l, Plane8 plane) {
  if (plane.width != l.width || plane.height != l.height) return false;
  for (int y = 0; y < l.height; ++y) {
    const int32_t* m = l.labels.data() + static_cast<size_t>(y) * l.width;
    for (int x = 0; x < l.width; ++x) plane.Row(y)[x] = m[x] != 0 ? kOn : 0;
  }
  return true;
}

void tarsel_mask_match(const Picture3& P, const Picture3& A, Plane8 mask, int radius) {
  const int w = P.width(), h = P.height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int a0 = A.p[0].Row(y)[x], a1 = A.p[1].Row(y)[x], a2 = A.p[2].Row(y)[x];
      auto close = [&](int px, int py) {
        return std::abs(P.p[0].Row(py)[px] - a0) <= kLumaMatch &&
               std::abs(P.p[1].Row(py)[px] - a1) <= kChromaMatch &&
               std::abs(P.p[2].Row(py)[px] - a2) <= kChromaMatch;
      };
      // The same position is tried first, which spares unmoved pixels the search of the square.
      bool found = close(x, y);
      for (int j = -radius; j <= radius && !found; ++j)
        for (int i = -radius; i <= radius && !found; ++i) {
          const int px = x + i, py = y + j;
          if (px >= 0 && py >= 0 && px < w && py < h) found = close(px, py);
        }
      mask.Row(y)[x] = found ? 0 : kOn;
    }
}

int tarsel_mask_erode(Plane8 m, int n) {
  // Distances live in the mask's bytes and 255 serves as not yet reached, so n has to stay below
  // it.
  if (n < 1 || n > 253) return 0;
  const int w = m.width, h = m.height;
  auto start = [&](int x, int y) {
    uint8_t& v = m.Row(y)[x];
    v = v != 0 ? 1 : 0;
  };
  // Distance to the nearest zero pixel, the outside counting as zero.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Edge pixels touch the outside, so their distance is 1 at most. The backward pass does the
      // same for the last row and column.
      if (y == 0 || x == 0) {
        start(x, y);
        continue;
      }
      uint8_t& v = m.Row(y)[x];
      if (v != 0)
        v = static_cast<uint8_t>(std::min({int{v}, m.Row(y - 1)[x] + 1, m.Row(y)[x - 1] + 1}));
    }
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      if (y == h - 1 || x == w - 1) {
        start(x, y);
        continue;
      }
      uint8_t& v = m.Row(y)[x];
      if (v != 0)
        v = static_cast<uint8_t>(std::min({int{v}, m.Row(y + 1)[x] + 1, m.Row(y)[x + 1] + 1}));
    }
  int removed = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t& v = m.Row(y)[x];
      if (v != 0 && v <= n) ++removed;
      // A full 5 x 5 mask holds distances 1 in its outer ring, 2 in the next and 3 in the centre;
      // n = 1 removes 16 pixels and keeps the inner 3 x 3.
      v = v > n ? kOn : 0;
    }
  return removed;
}

int tarsel_mask_dilate(Plane8 m, int n) {
  if (n < 1 || n > 253) return 0;
  const int w = m.width, h = m.height;
  int before = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t& v = m.Row(y)[x];
      before += v != 0;
      v = v != 0 ? 0 : 255;  // distance to the nearest non-zero pixel
    }
  auto relax = [&](int x, int y, int nx, int ny) {
    if (nx < 0 || ny < 0 || nx >= w || ny >= h) return;
    uint8_t& v = m.Row(y)[x];
    // The cap at 255 keeps an unreached neighbour's 255 + 1 from wrapping to 0, which would read
    // as a set pixel.
    v = static_cast<uint8_t>(std::min(int{v}, std::min(m.Row(ny)[nx] + 1, 255)));
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) relax(x, y, x, y - 1), relax(x, y, x - 1, y);
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) relax(x, y, x, y + 1), relax(x, y, x + 1, y);
  int after = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t& v = m.Row(y)[x];
      // A lone pixel away from the edges becomes a plus of five for n = 1, and 4 is returned. An
      // empty mask stays at 255 throughout and so stays empty.
      v = v <= n ? kOn : 0;
      after += v != 0;
    }
  return after - before;
}

bool tarsel_ghost_mask(CorvexMemMgr mem, const Picture3& P, const Picture3& A, Plane8 mask) {
  const int w = P.width(), h = P.height();
  // The mask must have the pictures' size, since matching indexes it by theirs. The area limit
  // later applies to eroded blobs: a 5 x 5 square shrinks to 9 pixels and is dropped, while 5 x 6
  // shrinks to 12, is kept and grows back to 26, without its corners.
  tarsel_mask_match(P, A, mask, 1);
  (void)tarsel_mask_erode(mask, 1);
  TarselLabeling labeling;
  if (!tarsel_label_create(labeling, w, h) || tarsel_label_run(labeling, mask, kOn) < 0) {
    for (int y = 0; y < h; ++y) std::fill(mask.Row(y), mask.Row(y) + w, uint8_t{0});
    return false;
  }
  (void)tarsel_label_filter(labeling, w * h, kMinArea, kMinExtent, std::max(w, h), true);
  (void)tarsel_label_paint(labeling, mask);
  tarsel_label_free(labeling);
  (void)tarsel_mask_dilate(mask, 1);
  return true;
}

void tarsel_histogram_match(uint8_t table[256], const uint32_t source[256],
                            const uint32_t target[256], int32_t n) {
  auto breakpoints = [&](const uint32_t* hist, int32_t* B) {
    B[0] = 0;
    int64_t sum = 0;
    int b = 0;
    for (int k = 1; k <= 10; ++k) {
      const int64_t t = (int64_t{k} * n) / 10;
      if (b >= 256) {
        B[k] = 255;
        continue;
      }
      // A histogram that counts fewer than n pixels ends at the top bin.
      while (b < 255 && sum + hist[b] < t) sum += hist[b++];
      sum += hist[b];
      // Each decile uses up at least one bin, so breakpoints from B[1] on rise strictly until they
      // reach 255. With 100 pixels all at level 100 they are 100, 101 and so on up to 109.
      B[k] = b++;
    }
  };
  int32_t P[11], Q[11];
  breakpoints(source, P);
  breakpoints(target, Q);
  for (int k = 0; k < 10; ++k) {
    // Repeated breakpoints, possible at 0 or 255, span no levels and would divide by zero below.
    if (P[k] >= P[k + 1]) continue;
    table[P[k]] = static_cast<uint8_t>(Q[k]);
    for (int i = P[k] + 1; i < P[k + 1]; ++i)
      table[i] = static_cast<uint8_t>(Q[k] + ((Q[k + 1] - Q[k]) * (i - P[k])) / (P[k + 1] - P[k]));
  }
  for (int i = P[10]; i < 256; ++i) table[i] = static_cast<uint8_t>(Q[10]);
  // When the target's first decile is brighter, the line from level 0 is replaced by one extended
  // down from higher breakpoints. This must follow the interpolation, whose entries it overwrites.
  if (P[1] < Q[1] && P[1] < P[2]) {
    if (P[2] < 4) {
      int j = 4;
      for (int c = 3; c <= 9; ++c)
        if (P[c] >= 4) {
          j = c;
          break;
        }
      if (P[0] < P[j]) {
        // sn / sd is the mean of the slopes on both sides of breakpoint j. With P 2, 5, 9 and Q
        // 10, 16, 20 the slopes are 2 and 1, giving 36 / 24, and level 3 becomes 16 - 3 = 13.
        const int sn =
            (Q[j + 1] - Q[j]) * (P[j] - P[j - 1]) + (Q[j] - Q[j - 1]) * (P[j + 1] - P[j]);
        const int sd = 2 * (P[j] - P[j - 1]) * (P[j + 1] - P[j]);
        for (int i = P[0]; i < P[j]; ++i)
          table[i] =
              static_cast<uint8_t>(sd == 0 ? Q[j] : std::max(0, Q[j] - ((P[j] - i) * sn) / sd));
      }
    } else if (P[0] < P[1]) {
      // Extends the second interval's slope downwards: for P[1] = 10, P[2] = 20, Q[1] = 30 and
      // Q[2] = 50, level 5 becomes 20 instead of the interpolated 15.
      for (int i = P[0]; i < P[1]; ++i)
        table[i] = static_cast<uint8_t>(
            P[2] == P[1] ? Q[1] : std::max(0, Q[1] - ((Q[2] - Q[1]) * (P[1] - i)) / (P[2] - P[1])));
    }
  }
  // The bright end, when the target's ninth decile is darker: the last interval takes the mean
  // slope of the last two. The strict comparisons keep sd above zero.
  if (Q[9] < P[9] && P[8] < P[9] && P[9] < P[10]) {
    const int D = P[10] - P[9], E = P[9] - P[8];
    const int sn = (Q[10] - Q[9]) * E + (Q[9] - Q[8]) * D, sd = 2 * D * E;
    for (int i = P[9]; i < P[10]; ++i)
      table[i] = static_cast<uint8_t>(std::min(255, Q[9] + ((i - P[9]) * sn) / sd));
  }
}

}  // namespace dl::tarsel
