// The 3-D convolution: the driver's checks and batch loop, and one worker template for float
// and 8-bit data: its workspace check, the checks that keep every read inside its buffer, the
// padded copy of the input (constant, replicate, reflect or symmetric borders) and the scheme
// that the weights' arrangement names.
#include "orvnn/cpu/volume/conv3d.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_log.h"
#include "orvnn/cpu/volume/volume.h"

namespace orvnn {
namespace volume {
namespace {

// Computes a 3-D convolution one batch item at a time. mf_OrvN_Conv3D_forward checks the tensors
// as a whole and calls Worker for each item; Worker builds the geometry from the layer's record,
// refuses what does not fit, collects the constants with MakeMath, pads the input into the
// workspace and lets RunScheme choose the routine by the weights' layout. The workspace is reused
// for each item. Conv3DWorkspaceBytes and Worker both size it through WorkspaceNeed, so a change
// in how the workspace is used belongs there too.
constexpr char kConvTag[] = "b3f8e1a6d0c94275b3f8e1a6d0c94257";
// Pads beyond this are refused before any size is formed from them.
constexpr int64_t kLargestPad = 1 << 20;
// Serves as the clamp when the activation sets none.
constexpr float kLargestFloat = 3.4028235e38f;

// The names a data type's lines carry.
struct PathNames {
  const char* forward;
  const char* closing;
  const char* struct_set;
  const char* inner;
};
constexpr PathNames kFloatNames = {"mf_OrvN_Conv3D_FL_forward", "[ERROR] mf_OrvN_Conv3D_FL_forward",
                                   "mf_OrvN_Conv3D_FL_Struct_Set",
                                   "mf_OrvN_Conv3D_SLIDEW_Forward_FL_Inner"};
constexpr PathNames kByteNames = {"mf_OrvN_Conv3D_U8_forward", "[ERROR] mf_OrvN_Conv3D_U8_forward",
                                  "mf_OrvN_Conv3D_U8_Struct_Set",
                                  "mf_OrvN_Conv3D_SLIDEW_Forward_U8_Inner"};

// RunScheme sends any kind it does not name to Winograd, so a new arrangement needs its own case
// there as well as an entry here.
bool KnownArrangement(uint32_t kind) {
  return kind == conv3d_layout::kDirect || kind == conv3d_layout::kSlide ||
         kind == conv3d_layout::kWinograd || kind == conv3d_layout::kColumns;
}

Conv3DGeometry GeometryOf(const LayerOp57& p, const NetTensor& in, const NetTensor& out) {
  Conv3DGeometry g{};
  g.cin = Extent(in, 1);
  g.cout = Extent(out, 1);
  g.groups = static_cast<int32_t>(p.group);
  const uint32_t k[3] = {p.kernel_d, p.kernel_h, p.kernel_w};
  const uint32_t s[3] = {p.stride_d, p.stride_h, p.stride_w};
  const uint32_t d[3] = {p.dilation_d, p.dilation_h, p.dilation_w};
  const uint32_t pb[3] = {p.pad_before_d, p.pad_before_h, p.pad_before_w};
  const uint32_t pe[3] = {p.pad_after_d, p.pad_after_h, p.pad_after_w};
  // Axes run depth, height, width, which are tensor extents 2, 3 and 4. A stored value above
  // INT32_MAX turns negative in the cast and is refused later, by PadsInRange for pads and by
  // Refusal for kernel, stride and dilation.
  for (int a = 0; a < 3; ++a) {
    g.kernel[a] = static_cast<int32_t>(k[a]);
    g.stride[a] = static_cast<int32_t>(s[a]);
    g.dilation[a] = static_cast<int32_t>(d[a]);
    g.pad_begin[a] = static_cast<int32_t>(pb[a]);
    g.pad_end[a] = static_cast<int32_t>(pe[a]);
    g.in[a] = Extent(in, 2 + a);
    g.out[a] = Extent(out, 2 + a);
  }
  g.out_pitch = RowPitch(out);
  g.pad_type = p.pad_type;
  return g;
}

// Elements of a constant by its extents.
int64_t StoredElements(const NetTensor& t) {
  return SizeProduct({Extent(t, 0), Extent(t, 1), Extent(t, 2), Extent(t, 3), Extent(t, 4)});
}

// Has to hold before WorkspaceNeed is called, as the padded extents are formed from these values.
bool PadsInRange(const Conv3DGeometry& g) {
  bool ok = true;
  for (int a = 0; a < 3; ++a)
    ok = ok && g.pad_begin[a] >= 0 && g.pad_end[a] >= 0 && g.pad_begin[a] < kLargestPad &&
         g.pad_end[a] < kLargestPad;
  return ok;
}

// Bytes of the padded copy (none without pads, and none for the column matrix, which pads as
// it builds), then the arrangement's own areas.
uint64_t WorkspaceNeed(const Conv3DGeometry& g, uint32_t kind, bool is_float, int64_t in_pitch) {
  const int64_t element = is_float ? 4 : 1;
  if (kind == conv3d_layout::kColumns)
    return ColumnWorkBytes(g, element, ColumnsInPlace(g, in_pitch));
  uint64_t n = 0;
  // Must agree with the layout and row pitch that Pad writes. For floats with 2 channels padded to
  // 4 x 6 x 10 and rows rounded up to 12, the copy takes 4 x 2 x 4 x 6 x 12 = 2304 bytes.
  if (g.Padded()) {
    const int64_t wp = g.PaddedExtent(2);
    n = static_cast<uint64_t>(SizeProduct({element, g.cin, g.PaddedExtent(0), g.PaddedExtent(1),
                                           is_float ? Align4(wp) : Align8(wp)}));
  }
  // This area comes after the copy, in the order in which Worker lays them out.
  if (kind == conv3d_layout::kWinograd) n += WinogradWorkBytes(g, is_float);
  return n;
}

// The shapes, pads and constants the scheme can take without reading past its data; the
// message says why not.
const char* Refusal(const Conv3DGeometry& g, uint32_t kind) {
  // Worker prints the returned text with the padding type as its one argument, so each message
  // needs exactly one %d.
  if (g.pad_type > 3) return "[ERROR] Unknown padding type %d.\n";
  for (int a = 0; a < 3; ++a) {
    if (g.kernel[a] < 1 || g.stride[a] < 1 || g.dilation[a] < 1)
      return "[ERROR] Kernel, stride and dilation must be positive (padding type %d).\n";
    // Reflection maps the pad onto the real data: at most n - 1 (n for symmetric) wide.
    const int64_t widest = g.pad_type == 2 ? g.in[a] - 1 : g.pad_type == 3 ? g.in[a] : kLargestPad;
    // On an axis of 5, reflect allows pads up to 4 and symmetric up to 5.
    if (g.pad_begin[a] > widest || g.pad_end[a] > widest)
      return "[ERROR] The pads are wider than the reflected axis (padding type %d).\n";
    // The index of the last padded position the output needs. With 3 outputs, stride 2, kernel 3
    // and dilation 1 it is 2 x 2 + 2 x 1 = 6, so the padded axis needs at least 7. 128 bits keep
    // the products of 32-bit fields and their sum from overflowing.
    const __int128 reach = static_cast<__int128>(g.out[a] - 1) * g.stride[a] +
                           static_cast<__int128>(g.kernel[a] - 1) * g.dilation[a];
    if (g.out[a] > 0 && reach >= g.PaddedExtent(a))
      return "[ERROR] The output is larger than the padded input gives (padding type %d).\n";
  }
  if (g.groups < 1) return "[ERROR] Groups must be positive (padding type %d).\n";
  if (kind != conv3d_layout::kSlide && g.groups != 1)
    return "[ERROR] Only the sliding-window arrangement takes groups (padding type %d).\n";
  if (kind == conv3d_layout::kWinograd && !g.Unit3x3x3())
    return "[ERROR] The Winograd arrangement is for 3x3x3 kernels of unit steps (padding type "
           "%d).\n";
  return nullptr;
}

// The padded copy of one batch item (channel stride Dp * Hp * Pp, rows aligned to RowAlign);
// the returned box describes what the scheme reads. Row bytes past Wp are left as they are.
template <class T, int64_t RowAlign>
Box<T> Pad(const Box<T>& in, const Conv3DGeometry& g, T value, T* dst) {
  const int64_t dp = g.PaddedExtent(0), hp = g.PaddedExtent(1), wp = g.PaddedExtent(2);
  // Without pads the input is used in place and dst stays untouched, which is why WorkspaceNeed
  // counts no copy then.
  if (!g.Padded()) return in;
  const Box<T> out = {dst, in.c, dp, hp, wp, (wp + RowAlign - 1) / RowAlign * RowAlign};
  for (int64_t c = 0; c < in.c; ++c)
    for (int64_t d = 0; d < dp; ++d) {
      // A negative mapped index marks a position that takes the constant value. Positions count
      // from the padded start: with a begin pad of 1, d = 0 asks for source index -1.
      const int64_t sd = MappedIndex(d - g.pad_begin[0], in.d, g.pad_type);
      for (int64_t h = 0; h < hp; ++h) {
        const int64_t sh = MappedIndex(h - g.pad_begin[1], in.h, g.pad_type);
        T* row = dst + ((c * dp + d) * hp + h) * out.pitch;
        // When depth or height falls outside, there is no source row and the whole padded row gets
        // value.
        const T* src = sd < 0 || sh < 0 ? nullptr : in.Channel(c) + (sd * in.h + sh) * in.pitch;
        for (int64_t w = 0; w < wp; ++w) {
          const int64_t sw = MappedIndex(w - g.pad_begin[2], in.w, g.pad_type);
          row[w] = src == nullptr || sw < 0 ? value : src[sw];
        }
      }
    }
  return out;
}

constexpr auto* mf_OrvN_Conv3D_FL_Pad = &Pad<float, FloatMath::kRowAlign>;
constexpr auto* mf_OrvN_Conv3D_U8_Pad = &Pad<uint8_t, ByteMath::kRowAlign>;

// The arithmetic of one path with the layer's constants; false when a constant is missing or
// short.
bool MakeMath(NetArena* net, uint32_t layer, const Conv3DGeometry& g, FloatMath* m) {
  const auto& p = *At<LayerOp57>(net, layer);
  const uint32_t owned = layers::OwnedCount(net, layer);
  const auto long_enough = [&](const NetTensor& t) {
    return t.data_type == dtype::kFloat32 && StoredElements(t) >= g.cout;
  };
  m->bias = nullptr;
  if (p.bias_term != 0) {
    if (owned < 2 || !long_enough(*layers::Owned(net, layer, 1))) return false;
    m->bias = layers::ConstFloats(net, *layers::Owned(net, layer, 1));
  }
  m->act = {p.act_type, kLargestFloat, nullptr};
  if (p.act_type == 2) m->act.clamp = 6.0f;
  if (p.act_type == 3) {
    m->act.clamp = 0.0f;
    // Slopes are the last owned constant: index 2 after weights and bias, index 1 without a bias.
    // At least two constants are required so that the weights are not taken for slopes.
    if (owned < 2 || !long_enough(*layers::Owned(net, layer, owned - 1))) return false;
    m->act.slopes = layers::ConstFloats(net, *layers::Owned(net, layer, owned - 1));
  }
  // The record's bits are taken over unchanged as a float, whereas the 8-bit version below
  // converts the same field by a cast.
  std::memcpy(&m->pad_value, &p.pad_value, sizeof(float));
  return true;
}

bool MakeMath(NetArena* net, uint32_t layer, const Conv3DGeometry& g, ByteMath* m) {
  const auto& p = *At<LayerOp57>(net, layer);
  m->bias = nullptr;
  if (p.bias_term != 0) {
    if (layers::OwnedCount(net, layer) < 2) return false;
    const NetTensor& b = *layers::Owned(net, layer, 1);
    if (b.data_type != dtype::kInt32 || StoredElements(b) < g.cout) return false;
    m->bias = reinterpret_cast<const int32_t*>(ConstantData(net, b));
  }
  m->zw = static_cast<uint8_t>(layers::Owned(net, layer, 0)->zero_point);
  m->zi = static_cast<uint8_t>(layers::Input(net, layer, 0)->zero_point);
  m->zo = static_cast<uint8_t>(layers::Output(net, layer, 0)->zero_point);
  m->mul = p.quant_mul;
  m->shift = p.quant_shift;
  m->pad_value = static_cast<uint8_t>(p.pad_value);
  // Only shifts of 1 to 63 are accepted; a 64-bit value cannot be shifted by more, and 0 is
  // refused as well.
  return m->shift >= 1 && m->shift <= 63;
}

constexpr auto* mf_OrvN_Conv3D_FL_Direct_K3S1 = &RunDirect<FloatMath>;
constexpr auto* mf_OrvN_Conv3D_U8_Direct_K3S1 = &RunDirect<ByteMath>;

// The direct scheme's tables: 3x3x3 kernels of unit steps only. The scheme takes one group, so
// a layer's key is never depthwise there.
template <class Math>
using DirectKernel = void (*)(const Conv3DCall<Math>&);
template <class Math>
struct DirectKernels;
template <>
struct DirectKernels<FloatMath> {
  // The empty entry closes the table, so new kernels go before it.
  static constexpr Conv3DKernelEntry<DirectKernel<FloatMath>> kTable[] = {
      {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 0, mf_OrvN_Conv3D_FL_Direct_K3S1}, {}};
};
template <>
struct DirectKernels<ByteMath> {
  static constexpr Conv3DKernelEntry<DirectKernel<ByteMath>> kTable[] = {
      {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 0, mf_OrvN_Conv3D_U8_Direct_K3S1}, {}};
};

template <class Math>
DirectKernel<Math> FindDirectKernel(const Conv3DGeometry& g) {
  return FindConv3DKernel(DirectKernels<Math>::kTable, g, false);
}

template <class Math>
void RunScheme(uint32_t kind, const Conv3DCall<Math>& call) {
  switch (kind) {
    case conv3d_layout::kDirect:
      // The looked-up pointer is called without a test, because Worker has already refused a
      // direct layer whose lookup gives null.
      return FindDirectKernel<Math>(*call.g)(call);
    case conv3d_layout::kSlide:
      return RunSlide(call);
    case conv3d_layout::kColumns:
      return RunColumns(call);
    default:
      if constexpr (std::is_same_v<Math, FloatMath>) {
        return RunWinogradFloat(call);
      } else {
        return RunWinogradByte(call);
      }
  }
}

// The worker for batch item b: every refusal comes before anything is written.
template <class Math>
Status Worker(NetArena* net, uint32_t op_env, uint32_t layer, int64_t b) {
  using Elem = typename Math::Elem;
  constexpr bool kFloat = std::is_same_v<Math, FloatMath>;
  const PathNames& names = kFloat ? kFloatNames : kByteNames;
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  const NetTensor& wt = *layers::Owned(net, layer, 0);
  const Conv3DGeometry g = GeometryOf(*At<LayerOp57>(net, layer), in, out);
  // Pads out of range give the largest possible need, so the size test below refuses them without
  // forming any padded extent.
  const uint64_t n = PadsInRange(g) ? WorkspaceNeed(g, wt.layout, kFloat, RowPitch(in)) : ~0ull;
  const uint32_t size = At<OpEnvWorkspace>(net, op_env)->workspace_size;
  if (n > size) {
    OpReport(names.struct_set, 190, "Prepare Memory is not match %d %d\n",
             static_cast<int>(std::min<uint64_t>(n, INT32_MAX)), static_cast<int>(size));
    return kNnBadArgument;
  }
  if (!KnownArrangement(wt.layout)) return kNnNotReady;  // 7: an arrangement of another kind
  if (wt.layout == conv3d_layout::kDirect && FindDirectKernel<Math>(g) == nullptr) {
    OpReport(names.inner, 197, "Don't have match implement in SLIDEW");
    return kNnBadArgument;
  }
  // An empty output succeeds before Refusal and the constants are looked at; the workspace and
  // arrangement checks above still apply to it.
  if (g.out[0] < 1 || g.out[1] < 1 || g.out[2] < 1 || g.cout < 1) return kNnOk;  // nothing to do
  if (const char* why = Refusal(g, wt.layout); why != nullptr) {
    OpReport(names.inner, 201, why, static_cast<int>(g.pad_type));
    return kNnBadArgument;
  }
  Math math{};
  const uint32_t weight_type = kFloat ? dtype::kFloat32 : dtype::kUint8;
  if (wt.data_type != weight_type ||
      static_cast<uint64_t>(StoredElements(wt)) < WeightElements(g, wt.layout, kFloat) ||
      !MakeMath(net, layer, g, &math)) {
    OpReport(names.inner, 209,
             "[ERROR] The weights, bias, slopes or shift do not fit the layer.\n");
    return kNnBadArgument;
  }
  auto* data = static_cast<Elem*>(in.data);
  const Box<Elem> item = {
      data + b * ItemElements(in), g.cin, g.in[0], g.in[1], g.in[2], RowPitch(in)};
  uint8_t* work = OpEnvWorkspacePtr(net, op_env);
  // The item is given twice: call.in is replaced by the padded copy below, while the second box
  // keeps describing the original input. g is passed by address and lives only until this function
  // returns.
  Conv3DCall<Math> call{
      item, item, static_cast<Elem*>(out.data) + b * ItemElements(out), ConstantData(net, wt), work,
      &g,   math};
  // The column scheme pads while it builds its matrix, so it gets the plain item and the whole
  // workspace.
  if (wt.layout != conv3d_layout::kColumns && g.Padded()) {
    if constexpr (kFloat) {
      call.in = mf_OrvN_Conv3D_FL_Pad(item, g, math.pad_value, reinterpret_cast<float*>(work));
    } else {
      call.in = mf_OrvN_Conv3D_U8_Pad(item, g, math.pad_value, work);
    }
    // The scheme's own area starts behind the copy; a float copy of 2 x 4 x 6 rows of pitch 12
    // moves it by 576 elements, or 2304 bytes.
    call.work = work + sizeof(Elem) * call.in.c * call.in.d * call.in.h * call.in.pitch;
  }
  RunScheme(wt.layout, call);
  return kNnOk;
}

// The float and 8-bit workers of one batch item.
Status mf_OrvN_Conv3D_SLIDEW_Forward_FL(NetArena* net, uint32_t op_env, uint32_t layer, int64_t b) {
  return Worker<FloatMath>(net, op_env, layer, b);
}
Status mf_OrvN_Conv3D_SLIDEW_Forward_U8(NetArena* net, uint32_t op_env, uint32_t layer, int64_t b) {
  return Worker<ByteMath>(net, op_env, layer, b);
}

Status mf_OrvN_Conv3D_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  if (in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) {
    OpReport(kConvTag, 230, "[Error]: Unsupported Data Type.");
    return kNnNotSupported;
  }
  const bool fl = in.data_type == dtype::kFloat32;
  const PathNames& names = fl ? kFloatNames : kByteNames;
  const NetTensor& out = *layers::Output(net, layer, 0);
  const auto& p = *At<LayerOp57>(net, layer);
  // The loop below uses one index for both tensors, so an input with fewer items would be read
  // past its end.
  if (Extent(out, 0) != Extent(in, 0)) {
    OpReport(names.forward, 238, "Error: The batch size of input and output is not equal.");
    OpReport(kConvTag, 239, names.closing);
    return kNnBadArgument;
  }
  const uint32_t owned = layers::OwnedCount(net, layer);
  // Worker follows the first owned constant without a test, so its presence is settled here. The
  // bias pointer serves only the message; MakeMath judges the bias.
  const void* weights = owned >= 1 ? ConstantData(net, *layers::Owned(net, layer, 0)) : nullptr;
  const void* bias =
      p.bias_term != 0 && owned >= 2 ? ConstantData(net, *layers::Owned(net, layer, 1)) : nullptr;
  if (in.data == nullptr || out.data == nullptr || weights == nullptr) {
    OpReport(names.forward, 247, "[PTR ERROR] In:%p Out:%p Knl:%p Bias:%p \n", in.data, out.data,
             weights, bias);
    OpReport(kConvTag, 249, names.closing);
    return kNnBadArgument;
  }
  const int64_t groups = static_cast<int32_t>(p.group);
  // Zero groups are split off to avoid a division by zero and pass only when both channel counts
  // are 0. With 3 groups, 6 channels in and 9 out pass, while 6 in and 8 out are refused.
  if (groups == 0 ? (Extent(in, 1) != 0 || Extent(out, 1) != 0)
                  : (Extent(in, 1) % groups != 0 || Extent(out, 1) % groups != 0)) {
    OpReport(names.forward, 255, "[GRP ERROR]: In:%d Out:%d Grp:%d \n",
             static_cast<int>(Extent(in, 1)), static_cast<int>(Extent(out, 1)),
             static_cast<int>(groups));
    OpReport(kConvTag, 258, names.closing);
    return kNnBadArgument;
  }
  if (out.data_type != in.data_type) {
    OpReport(names.forward, 262, "[ERROR] The output's data type %d is not the input's.\n",
             static_cast<int>(out.data_type));
    OpReport(kConvTag, 264, names.closing);
    return kNnNotSupported;
  }
  // The first failing item ends the run; outputs of earlier items remain written.
  for (int64_t b = 0; b < Extent(out, 0); ++b) {
    const Status s = fl ? mf_OrvN_Conv3D_SLIDEW_Forward_FL(net, op_env, layer, b)
                        : mf_OrvN_Conv3D_SLIDEW_Forward_U8(net, op_env, layer, b);
    if (s != kNnOk) {
      OpReport(kConvTag, 271, names.closing);
      return s;
    }
  }
  return kNnOk;
}

}  // namespace

uint32_t Conv3DWorkspaceBytes(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* in = TensorAt(arena, LayerInputTensor(arena, layer, 0));
  const NetTensor* out = TensorAt(arena, LayerOutputTensor(arena, layer, 0));
  if (in == nullptr || out == nullptr || layers::OwnedCount(arena, layer) < 1) return 0;
  const NetTensor& wt = *layers::Owned(arena, layer, 0);
  const Conv3DGeometry g = GeometryOf(*At<LayerOp57>(net, layer), *in, *out);
  // A size of 0 is no approval: Worker repeats the pad test and refuses the layer at run time.
  if (!PadsInRange(g)) return 0;
  // Capped instead of cut to 32 bits, since a wrapped need could look small. Worker compares the
  // full 64-bit need, so one that does not fit 32 bits still ends in a refusal.
  return static_cast<uint32_t>(std::min<uint64_t>(
      WorkspaceNeed(g, wt.layout, in->data_type == dtype::kFloat32, RowPitch(*in)), UINT32_MAX));
}

}  // namespace volume

// The record size in the template argument and object_size below must be the same 40 bytes.
constexpr auto* mf_OrvN_Conv3D_OpEnv_Construct = &volume::KeepSizeConstruct<cpu_class::kConv3D, 40>;
constexpr auto* mf_OrvN_Conv3D_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_Conv3D_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Conv3D_OpEnv = {
    .object_size = 40,
    .construct = mf_OrvN_Conv3D_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = mf_OrvN_Conv3D_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = mf_OrvN_Conv3D_OpEnv_Prepare,
    .run = &volume::mf_OrvN_Conv3D_forward,
};

}  // namespace orvnn
