// The CPU operator factory: for a layer without an OpEnv, chooses the operator class from
// the layer's LayerOpType and its tensors' data types and layouts, gives the output tensors
// their CPU alignment factors, and creates the record.
#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {
namespace {

namespace c = cpu_class;

// One line of the table FindRow searches. ChooseForOutput picks the column by the output's data
// type; a 0 in it ends in CpuOpEnvFactory as kNnNoMemory, so the row {13, c::kDequantize, 0, 0}
// serves a float output but not an 8-bit one.
struct ClassRow {
  uint32_t op_type;
  uint32_t float_class;  // 0: no class
  uint32_t u8_class;
  uint32_t u16_class;
  bool factors_kept = false;  // the operator writes the layout the tensor already describes
};

// Classes by LayerOpType for float, 8-bit and 16-bit outputs.
constexpr ClassRow kClassRows[] = {
    {0, c::kOutput, c::kOutput, c::kOutput},
    {1, c::kInput, c::kInput, c::kInput},
    {2, c::kConv, c::kConv, c::kConv},
    {3, c::kPooling, c::kPooling, c::kPooling},
    {4, c::kReLU, c::kReLU, c::kReLU},
    {5, c::kInnerProduct, c::kInnerProduct, c::kInnerProduct},
    {6, c::kSoftmax, c::kSoftmax, c::kSoftmax},
    {7, c::kPermute, c::kPermute, c::kPermute},
    {8, c::kFlatten, c::kFlatten, c::kFlatten},
    {9, c::kConcat, c::kConcat, c::kConcat},
    {10, c::kReshape, c::kReshape, c::kReshape},
    {11, c::kSigmoid, c::kSigmoid, c::kSigmoid},
    {13, c::kDequantize, 0, 0},
    {14, c::kIdentityCopy, c::kIdentityCopy, c::kIdentityCopy},
    {15, c::kEltwise, c::kEltwise, c::kEltwise},
    {16, c::kPReLU, c::kPReLU, c::kPReLU},
    {17, c::kSlice, c::kSlice, c::kSlice},
    {18, c::kChannelShuffle, c::kChannelShuffle, c::kChannelShuffle},
    {19, c::kUpSample, c::kUpSample, c::kUpSample},
    {20, c::kPriorBox, 0, 0},
    {21, c::kDeConv, c::kDeConv, c::kDeConv},
    {23, c::kResizeBilinear, c::kResizeBilinear, c::kResizeBilinear},
    {25, c::kScale, c::kScale, c::kScale},
    {27, c::kTranspose, 0, 0},
    {28, c::kDepth2Space, 0, 0},
    {33, c::kResizeNearestNeighbor, c::kResizeNearestNeighbor, c::kResizeNearestNeighbor},
    {34, c::kReLU6, 0, 0},
    {35, c::kInstanceNorm, c::kInstanceNorm, c::kInstanceNorm},
    {36, c::kReduction, c::kReduction, c::kReduction},
    {37, c::kNormalize, 0, 0},
    {38, 645, 645, 645},
    {40, c::kShuffleChannelConcat, c::kShuffleChannelConcat, c::kShuffleChannelConcat},
    {42, 687, 687, 687},
    {43, c::kTanH, c::kTanH, c::kTanH},
    {44, c::kClamp, 0, 0},
    {45, c::kUnpooling, 0, 0},
    {48, c::kTile, 0, 0},
    {50, c::kAxpy, c::kAxpy, c::kAxpy},
    {51, c::kDetectionOutput, 0, 0},
    {52, c::kHardSwish, c::kHardSwish, c::kHardSwish},
    {55, c::kMaxSelectNorm, 0, 0},
    {59, c::kEqualSelect, 0, 0},
    {60, c::kMaxSelect, c::kMaxSelect, c::kMaxSelect},
    {63, c::kNormalizeNN, 0, 0},
    {64, c::kUnsupportedLayer, c::kUnsupportedLayer, c::kUnsupportedLayer, true},
    {66, c::kFixPoint, c::kFixPoint, c::kFixPoint, true},
    {67, c::kUnfixPoint, c::kUnfixPoint, c::kUnfixPoint},
    {69, 644, 644, 644},
    {71, 648, 648, 648},
    {73, 653, 653, 653},
    {74, 681, 681, 681},
    {75, 682, 682, 682},
    {76, 685, 685, 685},
    {77, 683, 683, 683},
    {78, 686, 686, 686},
    {79, 684, 684, 684},
    {80, 689, 689, 689},
    {81, 688, 688, 688},
    {83, 693, 693, 693},
    {85, 700, 700, 700},
    {88, 737, 737, 737},
    {89, 735, 735, 735},
    {90, 736, 736, 736},
    {91, 738, 738, 738},
    {92, 739, 739, 739},
    {93, 740, 740, 740},
    {94, 741, 741, 741},
    {98, 743, 743, 743},
    {99, 744, 744, 744},
    {100, 745, 745, 745},
    {101, 742, 742, 742},
    {102, c::kMatMul, 0, 0},
    {103, c::kOp103, 0, 0},
    {104, c::kArgMax, c::kArgMax, c::kArgMax},
    {116, c::kHardSigmoid, 0, 0},
    {119, 992, 992, 992},
    {121, 991, 991, 991},
};

// The five-dimensional branch: classes by LayerOpType.
constexpr struct {
  // The class does not depend on the data type here: ChooseForOutput has already turned away
  // outputs other than float and 8-bit before it searches this list.
  uint32_t op_type;
  uint32_t cls;
} k5dClasses[] = {{1, c::kInput},        {10, c::kReshape3D}, {15, c::kEltwise3D},
                  {27, c::kTranspose5D}, {57, c::kConv3D},    {65, c::kPooling3D}};

// Returns the first match, so a type must be listed once. Gaps such as 12 or 22 give nullptr,
// which the caller turns into class 0.
const ClassRow* FindRow(uint32_t op_type) {
  for (const ClassRow& row : kClassRows)
    if (row.op_type == op_type) return &row;
  return nullptr;
}

// Accepts ungrouped 3x3 with stride 1 or 2, ungrouped 1x1 with stride 1, and depthwise 3x3 with
// stride 1 or 2. Both axes must agree, so a stride of 1 by 2 fails, and so does 1x1 with stride 2.
bool Is3x3Or1x1Geometry(const LayerConvolution& p, const NetTensor& in, const NetTensor& out) {
  const bool k3 = p.i32KernelH == 3 && p.i32KernelW == 3;
  const bool k1 = p.i32KernelH == 1 && p.i32KernelW == 1;
  const bool s1 = p.i32StrideH == 1 && p.i32StrideW == 1;
  const bool s2 = p.i32StrideH == 2 && p.i32StrideW == 2;
  // The group count must equal both channel counts: 32 groups with 32 input and 64 output channels
  // do not count as depthwise.
  const bool depthwise = p.i32Group == in.dims[kDimC] && p.i32Group == out.dims[kDimC];
  return (p.i32Group == 1 && k3 && (s1 || s2)) || (p.i32Group == 1 && k1 && s1) ||
         (depthwise && k3 && (s1 || s2));
}

// Conv_Cached_Opt_OpEnv replaces Conv_OpEnv for the geometries its kernels cover.
uint32_t ConvClass(NetArena* net, uint32_t layer, const NetTensor& in, const NetTensor& out) {
  // Reads the layer's record as a convolution, so the layer must be one; ChooseForOutput calls
  // this after the table gave kConv.
  const auto& p = *At<LayerConvolution>(net, layer);
  const bool single_io = p.head.inputs.count == 1 && p.head.outputs.count == 1;
  const bool plain =
      p.i32DilationH == 1 && p.i32DilationW == 1 && p.block_count == 1 && p.i32PadType == 0;
  // Stays false for output types not named below, which leaves them with kConv.
  bool type_ok = false;
  if (out.data_type == dtype::kFloat32) {
    type_ok = p.fPadValue == 0.0f && p.i32ActType < 4;
  } else if (out.data_type == dtype::kUint8) {
    type_ok = p.i32PerChannelQuant == 0;
  }
  return single_io && plain && type_ok && Is3x3Or1x1Geometry(p, in, out) ? c::kConvCachedOpt
                                                                         : c::kConv;
}

// Factors and class for one output tensor O (in: the first input, or O itself).
uint32_t ChooseForOutput(NetArena* net, uint32_t layer, uint32_t op, NetTensor* in, NetTensor& o) {
  // The output layer leaves o alone and adapts its input tensor instead; a float input keeps the
  // factors it has.
  if (op == op_type::kOutput) {
    if (in != nullptr && in->layout != layout::kNcdhw) {
      if (in->data_type == dtype::kUint8) SetFactors(*in, kFactorsU8_4d);
      if (in->data_type == dtype::kUint16) SetFactors(*in, kFactorsU16_4d);
    }
    return c::kOutput;
  }
  // One five-dimensional side is enough: a reshape from NCDHW to a four-dimensional output comes
  // here too, gets the 4d factors because own is false, and still maps to kReshape3D.
  const bool five_d = o.layout == layout::kNcdhw || (in != nullptr && in->layout == layout::kNcdhw);
  if (five_d) {
    const bool own = o.layout == layout::kNcdhw;
    if (o.data_type == dtype::kFloat32) {
      SetFactors(o, own ? kFactorsFloat5d : kFactorsFloat4d);
    } else if (o.data_type == dtype::kUint8) {
      SetFactors(o, own ? kFactorsU8_5d : kFactorsU8_4d);
    } else {
      return 0;
    }
    // An operator outside the list yields 0 although o's factors have been changed by now.
    for (const auto& row : k5dClasses)
      if (row.op_type == op) return row.cls;
    return 0;
  }
  const ClassRow* row = FindRow(op);
  uint32_t factors[5];
  // Saved before SetFactors overwrites them, so that a row with factors_kept can put them back
  // below.
  std::memcpy(factors, o.factors, sizeof(factors));
  uint32_t cls = 0;
  if (o.data_type == dtype::kUint8) {
    SetFactors(o, kFactorsU8_4d);
    cls = row != nullptr ? row->u8_class : 0;
  } else if (o.data_type == dtype::kUint16) {
    SetFactors(o, kFactorsU16_4d);
    cls = row != nullptr ? row->u16_class : 0;
  } else {
    // Types other than 8-bit and 16-bit land here and use the float column.
    SetFactors(o, kFactorsFloat4d);
    cls = row != nullptr ? row->float_class : 0;
    // ConvClass accepts float and 8-bit outputs, so a convolution of another type settles for the
    // plain class here.
    if (o.data_type != dtype::kFloat32 && op == op_type::kConvolution) return c::kConv;
  }
  if (row != nullptr && row->factors_kept) std::memcpy(o.factors, factors, sizeof(factors));
  // ConvClass reads the input's channel count, hence the null test; a 16-bit output keeps kConv.
  if (cls == c::kConv && in != nullptr && o.data_type != dtype::kUint16)
    cls = ConvClass(net, layer, *in, o);
  return cls;
}

}  // namespace

// Besides returning the class, this writes alignment factors into the tensors through
// ChooseForOutput, so it is more than a query. A result of 0 means no class.
uint32_t CpuOpEnvClass(NetArena* net, uint32_t layer) {
  const LayerDesc* desc = LayerDescOf(net, layer);
  if (desc == nullptr) return 0;
  const NetLayer* l = LayerAt(net, layer);
  NetTensor* in = TensorAt(net, LayerInputTensor(net, layer, 0));
  uint32_t cls = 0;
  NetTensor none{};
  // A layer without outputs still gets one pass, or its class would stay 0.
  const uint32_t visits = l->outputs.count == 0 ? 1 : l->outputs.count;
  for (uint32_t i = 0; i < visits; ++i) {
    NetTensor* o = TensorAt(net, LayerOutputTensor(net, layer, i));
    if (o == nullptr) {
      // The substitute is cleared on each use because ChooseForOutput may have written factors
      // into it. It borrows the input's type so that the matching class column is chosen.
      none = {};
      none.data_type = in != nullptr ? in->data_type : dtype::kFloat32;
      o = &none;
    }
    // Overwritten on each pass, so the last output decides: a float output followed by an 8-bit
    // one gives the 8-bit class. The earlier passes still matter for their factors.
    cls = ChooseForOutput(net, layer, desc->op_type, in, *o);
  }
  return cls;
}

Status CpuOpEnvFactory(DeviceEnv*, NetArena* net, uint32_t layer) {
  // Layer 0 is refused before LayerAt is used, and a layer that already holds a record is refused
  // rather than given a second one.
  if (layer == 0 || LayerAt(net, layer)->op_env != 0) return kNnBadArgument;
  const uint32_t cls = CpuOpEnvClass(net, layer);
  // Class 0 and a failed creation both leave 0 here and are reported with the same status.
  const uint32_t op_env = cls == 0 ? 0 : NetCreateObject(net, cls);
  if (op_env == 0) return kNnNoMemory;
  // Stored last, so a failure leaves op_env at 0. The layer is looked up again instead of through
  // a pointer held across NetCreateObject.
  LayerAt(net, layer)->op_env = op_env;
  return kNnOk;
}

}  // namespace orvnn
