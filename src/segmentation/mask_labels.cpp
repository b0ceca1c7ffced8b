#include "segmentation/mask_labels.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "segmentation/managed_array.h"

namespace {

int32_t ParentOf(const MurvelVector* parents, int32_t label) {
  int32_t parent = 0;
  (void)MurvelVector_Get(parents, static_cast<uint64_t>(label), &parent);
  return parent;
}

void SetParent(MurvelVector* parents, int32_t label, int32_t parent) {
  (void)MurvelVector_Set(parents, static_cast<uint64_t>(label), &parent);
}

struct VectorOwner {
  MurvelVector* vector;
  ~VectorOwner() { MurvelVector_Destroy(vector); }
};

// The final labelling of one mask. Labels are 32-bit, so any number of components fits.
class Labelling {
 public:
  Labelling(CorvexMemMgr manager, int32_t rows, int32_t cols)
      : rows_(rows),
        cols_(cols),
        stride_(int64_t{cols} + 2),
        image_(manager, stride_ * (int64_t{rows} + 1)),
        parents_{MurvelVector_Create(4)},
        manager_(manager) {}

  // Thresholds the mask and labels it; false when memory runs out.
  bool Run(uint8_t* mask, int32_t threshold, bool with_boxes);

  int32_t count() const { return count_; }
  int32_t area(int32_t label) const { return area_->get()[label]; }
  const MurvelBox& box(int32_t label) const { return boxes_->get()[label]; }
  int32_t At(int32_t row, int32_t col) const { return image_.get()[Index(row + 1, col + 1)]; }

  // Calls visit(row, first column, last column, final label) for every foreground run.
  template <typename Visit>
  void ForEachRun(Visit visit) const {
    for (int32_t r = 0; r < rows_; ++r) {
      const int32_t* row = image_.get() + Index(r + 1, 1);
      for (int32_t c = 0; c < cols_;) {
        if (row[c] == 0) {
          ++c;
          continue;
        }
        const int32_t first = c;
        while (c < cols_ && row[c] != 0) ++c;
        visit(r, first, c - 1, row[first]);
      }
    }
  }

 private:
  int64_t Index(int64_t row, int64_t col) const { return row * stride_ + col; }
  bool FirstPass();
  bool Number();
  void SecondPass(bool with_boxes);

  int32_t rows_, cols_;
  int64_t stride_;
  ManagedArray<int32_t> image_;
  VectorOwner parents_;
  CorvexMemMgr manager_;
  int32_t count_ = 0;
  std::unique_ptr<ManagedArray<int32_t>> area_;
  std::unique_ptr<ManagedArray<MurvelBox>> boxes_;
  std::unique_ptr<ManagedArray<int32_t>> final_;
};

bool Labelling::Run(uint8_t* mask, int32_t threshold, bool with_boxes) {
  if (image_.get() == nullptr || parents_.vector == nullptr) return false;
  std::memset(image_.get(), 0, static_cast<size_t>(stride_ * (int64_t{rows_} + 1)) * 4);
  for (int32_t r = 0; r < rows_; ++r)
    for (int32_t c = 0; c < cols_; ++c) {
      uint8_t& value = mask[int64_t{r} * cols_ + c];
      if (value < threshold) value = 0;
      image_.get()[Index(r + 1, c + 1)] = value != 0 || threshold <= 0 ? -1 : 0;
    }
  const int32_t background = 0;
  if (MurvelVector_PushBack(parents_.vector, &background) != 0) return false;
  if (!FirstPass() || !Number()) return false;
  SecondPass(with_boxes);
  return true;
}

bool Labelling::FirstPass() {
  for (int64_t r = 1; r <= rows_; ++r) {
    int32_t* row = image_.get() + Index(r, 0);
    const int32_t* above = image_.get() + Index(r - 1, 0);
    for (int64_t c = 1; c <= cols_;) {
      if (row[c] == 0) {
        ++c;
        continue;
      }
      const int64_t first = c;
      while (c <= cols_ && row[c] != 0) ++c;
      const int64_t last = c - 1;
      int32_t m = 0;
      for (int64_t x = first; x <= last && m == 0; ++x)
        for (int64_t k = x - 1; k <= x + 1; ++k)
          if (above[k] > 0 && (m == 0 || above[k] < m)) m = above[k];
      if (m == 0) {
        m = static_cast<int32_t>(MurvelVector_Size(parents_.vector));
        if (MurvelVector_PushBack(parents_.vector, &m) != 0) return false;
      } else {
        // Every labelled upper run in the window joins m.
        for (int64_t k = first - 1; k <= last + 1; ++k)
          if (above[k] > 0 && above[k] != m)
            MurvelLabel_Union(parents_.vector, std::max(above[k], m), std::min(above[k], m));
      }
      std::fill(row + first, row + last + 1, m);
    }
  }
  return true;
}

bool Labelling::Number() {
  const auto labels = static_cast<int32_t>(MurvelVector_Size(parents_.vector));
  final_ = std::make_unique<ManagedArray<int32_t>>(manager_, labels);
  if (final_->get() == nullptr) return false;
  final_->get()[0] = 0;
  // Parents are smaller than children, so one step reaches an already resolved root.
  for (int32_t label = 1; label < labels; ++label) {
    const int32_t root = ParentOf(parents_.vector, ParentOf(parents_.vector, label));
    SetParent(parents_.vector, label, root);
    final_->get()[label] = root == label ? ++count_ : final_->get()[root];
  }
  area_ = std::make_unique<ManagedArray<int32_t>>(manager_, int64_t{count_} + 1);
  boxes_ = std::make_unique<ManagedArray<MurvelBox>>(manager_, int64_t{count_} + 1);
  return area_->get() != nullptr && boxes_->get() != nullptr;
}

void Labelling::SecondPass(bool with_boxes) {
  for (int32_t label = 0; label <= count_; ++label) {
    area_->get()[label] = 0;
    boxes_->get()[label] = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  }
  for (int32_t r = 0; r < rows_; ++r) {
    int32_t* row = image_.get() + Index(r + 1, 1);
    for (int32_t c = 0; c < cols_;) {
      if (row[c] == 0) {
        ++c;
        continue;
      }
      const int32_t first = c;
      const int32_t label = final_->get()[row[c]];
      while (c < cols_ && row[c] != 0) row[c++] = label;
      area_->get()[label] += c - first;
      if (!with_boxes) continue;
      MurvelBox& box = boxes_->get()[label];
      box = {std::min(box.left, first), std::min(box.top, r), std::max(box.right, c - 1),
             std::max(box.bottom, r)};
    }
  }
}

}  // namespace

void MurvelLabel_Union(MurvelVector* parents, int32_t a, int32_t b) {
  if (b >= a) return;
  if (ParentOf(parents, a) == a && ParentOf(parents, b) == b) {
    SetParent(parents, a, b);
    return;
  }
  int32_t n = a;
  while (ParentOf(parents, n) != n && ParentOf(parents, n) > b) n = ParentOf(parents, n);
  const int32_t p = ParentOf(parents, n);
  if (p == b) return;
  if (p == n) {
    SetParent(parents, n, b);
    return;
  }
  const int32_t pb = ParentOf(parents, b);
  SetParent(parents, n, b);
  SetParent(parents, b, p);
  if (pb != b) MurvelLabel_Union(parents, b, pb);
}

int32_t MurvelLabel_FindMainBoxes(CorvexMemMgr manager, uint8_t* mask, MurvelBoxList* list,
                                  int32_t rows, int32_t cols, int32_t threshold, float fraction) {
  const int32_t capacity = list->count;
  list->count = 0;
  Labelling labelling(manager, rows, cols);
  if (!labelling.Run(mask, threshold, true)) return kMurvelLabelNoMemory;
  int32_t max_area = INT_MIN;
  for (int32_t label = 1; label <= labelling.count(); ++label)
    max_area = std::max(max_area, labelling.area(label));
  for (int32_t label = 0; label <= labelling.count() && list->count < capacity; ++label) {
    const auto share = static_cast<float>(static_cast<double>(labelling.area(label)) / max_area);
    if (share > fraction) list->boxes[list->count++] = labelling.box(label);
  }
  return 0;
}

int32_t MurvelLabel_KeepBoxedComponents(CorvexMemMgr manager, uint8_t* mask,
                                        const MurvelBoxList* list, int32_t rows, int32_t cols,
                                        int32_t threshold) {
  Labelling labelling(manager, rows, cols);
  if (!labelling.Run(mask, threshold, false)) return kMurvelLabelNoMemory;
  std::vector<int32_t> keep;
  for (int32_t i = 0; i < list->count; ++i) {
    const MurvelBox& box = list->boxes[i];
    const int32_t left = std::max(box.left, 0), top = std::max(box.top, 0);
    const int32_t right = box.right < cols ? box.right : cols - 1;
    const int32_t bottom = box.bottom < rows ? box.bottom : rows - 1;
    const int32_t row = (top + bottom) / 2, col = (left + right) / 2;
    // A box that lies wholly outside the mask keeps nothing.
    const bool inside = row >= 0 && row < rows && col >= 0 && col < cols;
    keep.push_back(inside ? labelling.At(row, col) : 0);
  }
  labelling.ForEachRun([&](int32_t row, int32_t first, int32_t last, int32_t label) {
    if (std::find(keep.begin(), keep.end(), label) == keep.end())
      std::memset(mask + int64_t{row} * cols + first, 0, static_cast<size_t>(last - first + 1));
  });
  return 0;
}
