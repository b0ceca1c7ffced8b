/*
 * Labels the connected regions of small two-valued masks and edits masks by region or by
 * neighbourhood. label_blobs cuts rows into runs, merges touching runs of adjacent rows through
 * LabelSets, then fills one record per blob and, on request, the label image. remove_small_blobs
 * and grow_blobs find their pixels through that image, so their tables must have been labelled
 * with relabel set. The shrink and grow passes work in place, using temporary marks that the rest
 * of a pass can tell from finished values.
 */
#include "OrvOpencv/odl/fusion/mask_blobs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace dl {
namespace {

// Marks of a shrink pass (still set for the neighbours) and of a grow pass (new).
constexpr uint8_t kShrinkMark = 254, kGrowMark = 1;
// Neighbour sums: four set neighbours are 1020, three are 765.
constexpr int kInteriorFull = 1016, kEdgeFull = 761;
// Strong blobs below this size do not pull weak ones in when the size check is on.
constexpr int kStrongMinPixels = 64;
constexpr int kGrowBy = 2;

// A horizontal stretch of foreground in one row; label 0 means the labels had run out.
struct Run {
  int x0, x1;  // inclusive
  int label;
};

// Disjoint sets of provisional labels, each class keeping its largest label as root.
struct LabelSets {
  std::vector<int> parent;
  explicit LabelSets(int capacity) : parent(capacity) {
    for (int i = 0; i < capacity; ++i) parent[i] = i;
  }
  int Find(int a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  // The larger root wins. Labels are handed out downwards, so a class is known by the label it was
  // given first.
  int Join(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a < b) std::swap(a, b);
    parent[b] = a;
    return a;
  }
};

// Scans the bounding box and lets the label image decide, as the boxes of different blobs may
// overlap.
template <typename Visit>
void ForEachPixelOf(const BlobTable* t, const BlobRecord& b, const Visit& visit) {
  const int number = b.index + 1;
  for (int y = b.y0; y <= b.y1; ++y)
    for (int x = b.x0; x <= b.x1; ++x)
      if (t->labels[y * t->width + x] == number) visit(x, y);
}

}  // namespace

// Leaves the labels uncleared; label_blobs does that. After -1 one of the two buffers may still be
// held, so BlobTable_Free is due then as well.
int BlobTable_Alloc(CorvexMemMgr mem, BlobTable* t, int x0, int y0, int width, int height,
                    int stride, int capacity) {
  t->blobs = static_cast<BlobRecord*>(MMemAlloc(mem, int64_t{capacity} * sizeof(BlobRecord)));
  t->labels = static_cast<int16_t*>(MMemAlloc(mem, int64_t{width} * height * sizeof(int16_t)));
  t->x0 = x0;
  t->y0 = y0;
  t->width = width;
  t->height = height;
  t->stride = stride;
  t->count = 0;
  t->capacity = capacity;
  if (t->blobs == nullptr || (t->labels == nullptr && width * height > 0)) return -1;
  std::memset(t->blobs, 0, sizeof(BlobRecord) * capacity);
  return 0;
}

void BlobTable_Free(CorvexMemMgr mem, BlobTable* t) {
  if (t->labels) MMemFree(mem, t->labels);
  if (t->blobs) MMemFree(mem, t->blobs);
  t->labels = nullptr;
  t->blobs = nullptr;
}

// mask is the whole plane, from which x0, y0 and stride pick the region; labels and boxes use
// region coordinates.
int label_blobs(CorvexMemMgr mem, BlobTable* t, const uint8_t* mask, int connectivity,
                int foreground, int relabel) {
  std::memset(t->blobs, 0, sizeof(BlobRecord) * t->capacity);
  std::memset(t->labels, 0, sizeof(int16_t) * t->width * t->height);
  // With reach 1, runs that meet only at a corner join: columns 3 to 5 above and 6 to 8 below are
  // one blob, with reach 0 they are two.
  const int reach = connectivity == kConnect8 ? 1 : 0;
  LabelSets sets(t->capacity);
  int next = t->capacity - 1;  // provisional labels count down; 0 means none left
  std::vector<std::vector<Run>> rows(t->height);
  for (int y = 0; y < t->height; ++y) {
    const uint8_t* m = mask + static_cast<ptrdiff_t>(t->y0 + y) * t->stride + t->x0;
    for (int x = t->width - 1; x >= 0; --x) {
      if (m[x] != foreground) continue;
      Run run{x, x, 0};
      while (run.x0 > 0 && m[run.x0 - 1] == foreground) --run.x0;
      x = run.x0;
      // A run that touches several labelled runs above merges their classes. With capacity 256, a
      // U whose arms start in the same row gets 255 for the right arm and 254 for the left, and
      // the bottom run joins them under 255.
      int root = 0;
      if (y > 0)
        for (Run& above : rows[y - 1])
          if (above.label && above.x0 <= run.x1 + reach && above.x1 >= run.x0 - reach)
            root = root ? sets.Join(root, above.label) : sets.Find(above.label);
      if (root == 0 && next >= 1) root = next--;
      run.label = root;
      rows[y].push_back(run);
    }
  }
  // Blob numbers in the order the classes first appeared, which is descending provisional order.
  std::vector<int> number(t->capacity, 0);
  int count = 0;
  // Only roots get a number, which closes the gaps left by merged labels: classes 255 (with 254)
  // and 253 become blobs 1 and 2.
  for (int label = t->capacity - 1; label > next; --label)
    if (sets.Find(label) == label) number[label] = ++count;
  for (int i = 0; i < count; ++i) {
    BlobRecord& b = t->blobs[i];
    b.index = i;
    // An inverted, empty box, so that the first run sets all four sides.
    b.x0 = t->width;
    b.y0 = t->height;
    b.x1 = b.y1 = -1;
  }
  for (int y = 0; y < t->height; ++y)
    for (const Run& run : rows[y]) {
      if (run.label == 0) continue;
      const int n = number[sets.Find(run.label)];
      BlobRecord& b = t->blobs[n - 1];
      b.count += run.x1 - run.x0 + 1;
      b.x0 = std::min(b.x0, run.x0);
      b.x1 = std::max(b.x1, run.x1);
      b.y0 = std::min(b.y0, y);
      b.y1 = std::max(b.y1, y);
      if (relabel)
        std::fill(t->labels + y * t->width + run.x0, t->labels + y * t->width + run.x1 + 1,
                  static_cast<int16_t>(n));
    }
  (void)mem;
  t->count = count;
  return count;
}

void remove_small_blobs(const BlobTable* t, uint8_t* mask, int cols, int step, int min_area) {
  for (int i = 0; i < t->count; ++i) {
    const BlobRecord& b = t->blobs[i];
    int pixels = 0;
    ForEachPixelOf(t, b, [&](int, int) { ++pixels; });
    if (pixels < min_area) ForEachPixelOf(t, b, [&](int x, int y) { mask[y * step + x] = 0; });
  }
  (void)cols;
}

// Holes are found by labelling the inverted mask, which must hold w * h bytes without row padding;
// table supplies only the size. Clear regions at the picture's edge count as holes too.
int fill_small_holes(CorvexMemMgr mem, const BlobTable* table, uint8_t* mask, int largest_hole) {
  if (table == nullptr) return 2;
  const int w = table->width, h = table->height;
  std::vector<uint8_t> inverse(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < inverse.size(); ++i) inverse[i] = mask[i] == 0 ? kMaskSet : 0;
  BlobTable holes;
  // Gives 255 labels; runs that get none stay unfilled.
  if (BlobTable_Alloc(mem, &holes, 0, 0, w, h, w, 256) == 0) {
    label_blobs(mem, &holes, inverse.data(), kConnect4, kMaskSet, 1);
    for (int i = 0; i < holes.count; ++i)
      if (holes.blobs[i].count <= largest_hole)
        ForEachPixelOf(&holes, holes.blobs[i], [&](int x, int y) { mask[y * w + x] = kMaskSet; });
  }
  BlobTable_Free(mem, &holes);
  return 0;
}

// Touching means sharing at least one pixel, so both tables must cover the same region. scratch
// needs cols * rows bytes and is overwritten for each accepted pair.
void grow_blobs(const BlobTable* strong, uint8_t* mask, int cols, int rows, const BlobTable* weak,
                uint8_t* scratch, int size_check) {
  for (int a = 0; a < strong->count; ++a) {
    const BlobRecord& sa = strong->blobs[a];
    for (int bi = 0; bi < weak->count; ++bi) {
      const BlobRecord& wb = weak->blobs[bi];
      bool touch = false;
      for (int y = sa.y0; y <= sa.y1 && !touch; ++y)
        for (int x = sa.x0; x <= sa.x1 && !touch; ++x)
          touch = strong->labels[y * strong->width + x] == a + 1 &&
                  weak->labels[y * weak->width + x] == bi + 1;
      if (!touch || (size_check && sa.count < kStrongMinPixels)) continue;
      std::memset(scratch, 0, static_cast<size_t>(cols) * rows);
      ForEachPixelOf(weak, wb, [&](int x, int y) { scratch[y * cols + x] = kMaskSet; });
      mask_grow(scratch, cols, cols, rows, kGrowBy);
      for (int y = std::max(wb.y0, kGrowBy) - kGrowBy; y <= std::min(wb.y1 + kGrowBy, rows - 2);
           ++y)
        for (int x = std::max(wb.x0, kGrowBy) - kGrowBy; x <= std::min(wb.x1 + kGrowBy, cols - 1);
             ++x)
          if (scratch[y * cols + x]) mask[y * cols + x] = kMaskSet;
    }
  }
}

// Clears set pixels that have a clear 4-neighbour. The outside of the picture does not count as
// clear, so a fully set mask stays as it is.
void mask_shrink(uint8_t* p, int step, int cols, int rows, int passes) {
  if (cols < 2 || rows < 2) return;
  const auto at = [&](int x, int y) -> uint8_t& { return p[y * step + x]; };
  for (int pass = 0; pass < passes; ++pass) {
    const auto mark_edge = [&](int x, int y, int sum) {
      if (at(x, y) == kMaskSet && sum <= kEdgeFull) at(x, y) = kShrinkMark;
    };
    // Marked neighbours still count as set: four marks sum to 1016, which is not below the limit,
    // while one clear neighbour leaves at most 765.
    for (int y = 1; y + 1 < rows; ++y)
      for (int x = 1; x + 1 < cols; ++x)
        if (at(x, y) == kMaskSet &&
            at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1) < kInteriorFull)
          at(x, y) = kShrinkMark;
    // Edge pixels have three neighbours: three marks make 762, above 761, and one clear neighbour
    // leaves at most 510.
    for (int x = 1; x + 1 < cols; ++x) {
      mark_edge(x, 0, at(x - 1, 0) + at(x + 1, 0) + at(x, 1));
      mark_edge(x, rows - 1, at(x - 1, rows - 1) + at(x + 1, rows - 1) + at(x, rows - 2));
    }
    for (int y = 1; y + 1 < rows; ++y) {
      mark_edge(0, y, at(1, y) + at(0, y - 1) + at(0, y + 1));
      mark_edge(cols - 1, y, at(cols - 2, y) + at(cols - 1, y - 1) + at(cols - 1, y + 1));
    }
    const int cx[2] = {0, cols - 1}, nx[2] = {1, cols - 2};
    const int cy[2] = {0, rows - 1}, ny[2] = {1, rows - 2};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        if (at(nx[i], cy[j]) == 0 || at(cx[i], ny[j]) == 0) at(cx[i], cy[j]) = kShrinkMark;
    // Clearing waits until the whole plane is marked, or one pass could eat through a blob pixel
    // after pixel.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        if (at(x, y) == kShrinkMark) at(x, y) = 0;
  }
}

void mask_grow(uint8_t* p, int step, int cols, int rows, int passes) {
  if (cols < 2 || rows < 2) return;
  const auto at = [&](int x, int y) -> uint8_t& { return p[y * step + x]; };
  // Newly set pixels hold 1, so they count (as at least 1) only where a sum of 1 suffices; with
  // two-valued input a pixel is set exactly when a 4-neighbour was set before the pass.
  for (int pass = 0; pass < passes; ++pass) {
    const auto grow = [&](int x, int y, int sum, int need) {
      if (at(x, y) == 0 && sum >= need) at(x, y) = kGrowMark;
    };
    // Corners first, while none of their neighbours is new.
    grow(0, 0, at(1, 0) + at(0, 1), 2);
    grow(cols - 1, 0, at(cols - 2, 0) + at(cols - 1, 1), 2);
    grow(0, rows - 1, at(1, rows - 1) + at(0, rows - 2), 1);
    grow(cols - 1, rows - 1, at(cols - 2, rows - 1) + at(cols - 1, rows - 2), 1);
    // Three new neighbours sum to 3 and miss the 4, while one old neighbour brings 255. The
    // interior's need of 5 does the same for four neighbours.
    for (int x = 1; x + 1 < cols; ++x) grow(x, 0, at(x - 1, 0) + at(x + 1, 0) + at(x, 1), 4);
    for (int x = 1; x + 1 < cols; ++x)
      grow(x, rows - 1, at(x - 1, rows - 1) + at(x + 1, rows - 1) + at(x, rows - 2), 4);
    for (int y = 1; y + 1 < rows; ++y) grow(0, y, at(1, y) + at(0, y - 1) + at(0, y + 1), 4);
    for (int y = 1; y + 1 < rows; ++y)
      grow(cols - 1, y, at(cols - 2, y) + at(cols - 1, y - 1) + at(cols - 1, y + 1), 4);
    for (int y = 1; y + 1 < rows; ++y)
      for (int x = 1; x + 1 < cols; ++x)
        grow(x, y, at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1), 5);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        if (at(x, y)) at(x, y) = kMaskSet;
  }
}

}  // namespace dl
