// Labelling of the 8-connected components of a thresholded 8-bit mask, run by run, and the two
// clean-ups built on it: list the boxes of the large components of a guide mask, and keep only
// the components of a mask that hold the centre of one of those boxes.
#pragma once

#include <cstdint>

#include "platform/corvex_mem.h"
#include "segmentation/murvel_vector.h"

// Inclusive on every side, in columns and rows.
struct MurvelBox {
  int32_t left, top, right, bottom;
};

struct MurvelBoxList {
  int32_t count;  // capacity on entry to MurvelLabel_FindMainBoxes, boxes written on return
  MurvelBox* boxes;
};

inline constexpr int32_t kMurvelLabelNoMemory = 4;

// Joins the classes of provisional labels a and b of the parent table; nothing unless b < a.
void MurvelLabel_Union(MurvelVector* parents, int32_t a, int32_t b);

// Both zero the mask's pixels below the threshold. FindMainBoxes lists, in the order of the
// components' topmost then leftmost runs, the boxes of those whose area over the largest area
// exceeds `fraction`; on failure it leaves no box.
int32_t MurvelLabel_FindMainBoxes(CorvexMemMgr manager, uint8_t* mask, MurvelBoxList* list,
                                  int32_t rows, int32_t cols, int32_t threshold, float fraction);
int32_t MurvelLabel_KeepBoxedComponents(CorvexMemMgr manager, uint8_t* mask,
                                        const MurvelBoxList* list, int32_t rows, int32_t cols,
                                        int32_t threshold);
