// GPU normalisations: instance normalisation (plain, with statistics that may come from the
// network's external parameter block, and grouped), instance statistics followed by a
// multiply-add of two further inputs, layer normalisation along W, the channel-maximum select,
// the channel-maximum normalisation and the L2 normalisation across channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"
#include "orvnn/gpu/ops/op_class.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclInstanceNormRawId = 280;
inline constexpr uint32_t kOclMaxSelectNormRawId = 413;
using OclMaxSelectOpEnv = OclOpClass<617, OclSingleKernelOpEnv>;
using OclNormalizeNNOpEnv = OclOpClass<832, OclSingleKernelOpEnv>;
inline constexpr uint32_t kOclInstanceNormMadInRawId = 840;
inline constexpr uint32_t kOclLayerNormRawId = 908;

// Instance normalisation, plain (280) and grouped (311).
struct OclInstanceNormOpEnv {
  uint32_t type_word;
  OclKernelHandle step0, step1;
  uint8_t reserved_148[144];
  uint8_t s0[112];  // statistics tensors: the mean and the inverse deviation (f32)
  uint8_t reserved_404[224];
  uint8_t s1[112];
  uint8_t reserved_740[8];
  uint32_t activation;      // passed in the second step's block
  uint32_t bound;           // passed as the second step's own argument (f32 bits)
  uint32_t ext_offsets[2];  // of S0 and S1 in the external block's device copy
  uint8_t ext_views[16];    // run time: the views of the device copy, while bound
  uint8_t reserved_780[96];
};
static_assert(sizeof(OclInstanceNormOpEnv) == 876 && offsetof(OclInstanceNormOpEnv, s0) == 292 &&
              offsetof(OclInstanceNormOpEnv, s1) == 628 &&
              offsetof(OclInstanceNormOpEnv, activation) == 748 &&
              offsetof(OclInstanceNormOpEnv, ext_offsets) == 756);
using OclInstanceNorm311OpEnv = OclOpClass<311, OclInstanceNormOpEnv>;

// Instance statistics, then the multiply-add (840).
struct OclInstanceNormMadInOpEnv {
  uint32_t type_word;
  OclKernelHandle step0, step1;
  uint8_t s0[112];
  uint8_t s1[112];
  uint32_t ext_offsets[2];
  uint32_t activation, bound;  // the two words passed to the multiply-add
  uint8_t ext_views[16];
  uint8_t reserved_404[112];
};
static_assert(sizeof(OclInstanceNormMadInOpEnv) == 516 &&
              offsetof(OclInstanceNormMadInOpEnv, s1) == 260 &&
              offsetof(OclInstanceNormMadInOpEnv, ext_offsets) == 372 &&
              offsetof(OclInstanceNormMadInOpEnv, activation) == 380);

// Layer normalisation (908).
struct OclLayerNormOpEnv {
  uint32_t type_word;
  OclKernelHandle step0, step1;
  uint8_t s0[112];
  uint8_t s1[112];
  uint32_t activation, bound;
  int32_t groups;  // the grouped instance mode's group count
  uint8_t reserved_384[124];
};
static_assert(sizeof(OclLayerNormOpEnv) == 508 && offsetof(OclLayerNormOpEnv, groups) == 380);

// Channel-maximum normalisation (413): a scratch tensor on a block of the memory pool.
struct OclMaxSelectNormOpEnv {
  uint32_t type_word;
  OclKernelHandle step0, step1;
  uint8_t scratch[112];
  int32_t block;
  uint8_t reserved_264[124];
};
static_assert(sizeof(OclMaxSelectNormOpEnv) == 388 &&
              offsetof(OclMaxSelectNormOpEnv, block) == 260);

extern const OpEnvDesc kOclInstanceNormDesc;
extern const OpEnvDesc kOclInstanceNorm311Desc;
extern const OpEnvDesc kOclInstanceNormMadInDesc;
extern const OpEnvDesc kOclLayerNormDesc;
extern const OpEnvDesc kOclMaxSelectDesc;
extern const OpEnvDesc kOclMaxSelectNormDesc;
extern const OpEnvDesc kOclNormalizeNNDesc;

}  // namespace orvnn::gpu
