// Shape rules of the image crop, resize, rotation and colour-conversion layers. Their
// inputs are one tensor holding the whole image or one tensor per plane, recognised by the
// planes' layout codes.
#include <algorithm>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"
#include "orvnn/core/tables.h"

namespace orvnn {
namespace {

// Which plane tensors a type accepts beside a single whole-image tensor.
enum class Planes { kOne, kYuv, kYvu, kTwo };

// How the output's (C, H, W) follow.
enum class Extent {
  kRgbSame,       // (3, H, W)
  kNv21,          // (3, H', W); H' = 2H/3 for a one-channel single tensor
  kCrop,          // (sum of C, min(limit, H), min(limit, W))
  kLimit3,        // (3, min(limit, H), min(limit, W))
  kResize92,      // (C, byte 56, byte 52)
  kResize92Rgb,   // (3, byte 56, byte 52)
  kResize96Rgb,   // (3, byte 60, byte 56)
  kRotate,        // (C, byte 76, byte 80)
  kRotateRgb,     // (3, byte 76, byte 80)
  kRotateGray,    // (1, byte 76, byte 80)
  kRgbHalfW,      // (3, H, W / 2)
  kGrayHalfW,     // (1, H, W / 2)
  kGraySame,      // (1, H, W)
  kTwoPlanes,     // (2, H, W)
  kPackedDoubleW  // (1, H, 2W)
};

struct ImageRule {
  uint32_t op_type;
  Planes planes;
  Extent extent;
};

constexpr ImageRule kImageRules[] = {
    {38, Planes::kTwo, Extent::kNv21},          {42, Planes::kOne, Extent::kTwoPlanes},
    {69, Planes::kOne, Extent::kCrop},          {71, Planes::kYvu, Extent::kRgbSame},
    {73, Planes::kYvu, Extent::kResize96Rgb},   {74, Planes::kOne, Extent::kResize92},
    {75, Planes::kOne, Extent::kTwoPlanes},     {76, Planes::kYuv, Extent::kRgbSame},
    {77, Planes::kOne, Extent::kTwoPlanes},     {78, Planes::kYuv, Extent::kRgbSame},
    {79, Planes::kOne, Extent::kTwoPlanes},     {80, Planes::kOne, Extent::kRgbHalfW},
    {81, Planes::kOne, Extent::kPackedDoubleW}, {83, Planes::kYuv, Extent::kResize96Rgb},
    {85, Planes::kOne, Extent::kRotate},        {88, Planes::kYvu, Extent::kRotateRgb},
    {89, Planes::kTwo, Extent::kResize96Rgb},   {90, Planes::kTwo, Extent::kRotateRgb},
    {91, Planes::kYuv, Extent::kResize96Rgb},   {92, Planes::kYuv, Extent::kRotateRgb},
    {93, Planes::kOne, Extent::kResize96Rgb},   {94, Planes::kOne, Extent::kRotateRgb},
    {95, Planes::kOne, Extent::kGraySame},      {96, Planes::kOne, Extent::kGraySame},
    {97, Planes::kOne, Extent::kGrayHalfW},     {98, Planes::kOne, Extent::kRotateGray},
    {99, Planes::kOne, Extent::kRotateGray},    {100, Planes::kOne, Extent::kRotateGray},
    {101, Planes::kYuv, Extent::kRotateRgb},    {117, Planes::kTwo, Extent::kNv21},
    {118, Planes::kTwo, Extent::kLimit3},       {119, Planes::kTwo, Extent::kResize92Rgb},
    {120, Planes::kOne, Extent::kRgbHalfW},     {121, Planes::kOne, Extent::kResize92Rgb},
    {122, Planes::kOne, Extent::kGrayHalfW},    {123, Planes::kOne, Extent::kRotateGray},
    {124, Planes::kOne, Extent::kRgbHalfW},     {125, Planes::kOne, Extent::kResize96Rgb},
    {126, Planes::kOne, Extent::kRotateRgb},
};

const ImageRule* FindRule(uint32_t op_type) {
  for (const ImageRule& r : kImageRules)
    if (r.op_type == op_type) return &r;
  return nullptr;
}

bool IsChromaPairs(uint32_t code) {
  return code == layout::kChromaPairsVu || code == layout::kChromaPairsUv;
}

// The plane layouts that a count of inputs must carry.
bool PlanesAccepted(const ShapeIo& io, Planes planes, bool crop) {
  if (io.inputs == 1) return true;
  const uint32_t l0 = io.In(0).layout;
  if (io.inputs == 2 && (planes == Planes::kTwo || crop))
    return l0 == layout::kLumaPlane && IsChromaPairs(io.In(1).layout);
  if (io.inputs != 3) return false;
  const uint32_t l1 = io.In(1).layout, l2 = io.In(2).layout;
  const bool yuv = l1 == layout::kChromaPlaneU && l2 == layout::kChromaPlaneV;
  const bool yvu = l1 == layout::kChromaPlaneV && l2 == layout::kChromaPlaneU;
  if (l0 != layout::kLumaPlane) return false;
  if (crop) return yuv || yvu;
  return (planes == Planes::kYuv && yuv) || (planes == Planes::kYvu && yvu);
}

uint32_t Word(const NetLayer* layer, uint32_t offset) {
  return *reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(layer) + offset);
}

}  // namespace

Status LayerImage_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const LayerDesc* desc = LayerDescOf(net, layer);
  const ImageRule* rule = desc != nullptr ? FindRule(desc->op_type) : nullptr;
  if (rule == nullptr) return kNnBadArgument;
  const ShapeIo io = ShapeIoOf(net, layer);
  const bool crop = rule->extent == Extent::kCrop;
  const uint32_t max_in = crop || rule->planes == Planes::kYuv || rule->planes == Planes::kYvu
                              ? 3
                              : (rule->planes == Planes::kTwo ? 2 : 1);
  if (!io.Counts(1, max_in, 1, 1) || !PlanesAccepted(io, rule->planes, crop)) return kNnBadArgument;
  const NetTensor& in = io.In(0);
  const uint32_t h = in.dims[kDimH], w = in.dims[kDimW];
  uint32_t c = 3, oh = h, ow = w;
  const NetLayer* l = io.layer;
  switch (rule->extent) {
    case Extent::kRgbSame:
      break;
    case Extent::kNv21:
      if (io.inputs == 1 && in.dims[kDimC] == 1) oh = 2 * h / 3;
      break;
    case Extent::kCrop:
      c = 0;
      for (uint32_t i = 0; i < io.inputs; ++i) c += io.In(i).dims[kDimC];
      [[fallthrough]];
    case Extent::kLimit3:
      oh = std::min(Word(l, 40), h);
      ow = std::min(Word(l, 44), w);
      break;
    case Extent::kResize92:
      c = in.dims[kDimC];
      [[fallthrough]];
    case Extent::kResize92Rgb:
      oh = Word(l, 56), ow = Word(l, 52);
      break;
    case Extent::kResize96Rgb:
      oh = Word(l, 60), ow = Word(l, 56);
      break;
    case Extent::kRotate:
      c = in.dims[kDimC];
      [[fallthrough]];
    case Extent::kRotateRgb:
      oh = Word(l, 76), ow = Word(l, 80);
      break;
    case Extent::kRotateGray:
      c = 1, oh = Word(l, 76), ow = Word(l, 80);
      break;
    case Extent::kRgbHalfW:
      ow = static_cast<uint32_t>(static_cast<int32_t>(w) >> 1);
      break;
    case Extent::kGrayHalfW:
      c = 1, ow = static_cast<uint32_t>(static_cast<int32_t>(w) >> 1);
      break;
    case Extent::kGraySame:
      c = 1;
      break;
    case Extent::kTwoPlanes:
      c = 2;
      break;
    case Extent::kPackedDoubleW:
      c = 1, ow = 2 * w;
      break;
  }
  NetTensor& out = io.Out(0);
  out.dims[kDimB] = in.dims[kDimB];
  out.dims[kDimC] = c;
  out.dims[kDimH] = oh;
  out.dims[kDimW] = ow;
  return kNnOk;
}

}  // namespace orvnn
