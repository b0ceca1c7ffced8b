// Operators facing tensors they cannot use: a tensor without data, an empty extent to repeat,
// a workspace offset the record stores relative to the work base.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/image/resize.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {
namespace {

using testing::CpuNet;
using testing::Dims;

// Runs one-operator networks through the CPU engine, then damages a live tensor or record and runs
// the middle layers again to see how the operator answers. The first full pass has to succeed,
// because it binds the caller's buffers and shows that the network works before the edit.
// RunMiddle then repeats only the middle layers on that same network. The tests check the returned
// status and, in the last one, the text printed on the way out. The bilinear workspace test runs
// nothing and compares the live record with the stored one.
constexpr uint32_t kTileId = 0x134, kReductionId = 0xe8, kEqualSelectId = 0x1cc;
constexpr uint32_t kClampId = 0x129, kHardSigmoidId = 0x3ce;

// Runs the middle layers once more, after `edit` has changed the network.
Status RunMiddle(CpuNet& n, const std::function<void(NetArena*)>& edit) {
  // The edit works on the live network and nothing undoes it, so changes from earlier calls on the
  // same network are still there in later ones. Callers depend on this when they break a second
  // tensor after the first.
  edit(n.net());
  // All three entries point at the middle list, so no other layer list of the network is handed to
  // the runner.
  const ArenaList* middle[3] = {&n.net()->header.middle_layers, &n.net()->header.middle_layers,
                                &n.net()->header.middle_layers};
  return NetRunLayers(n.net(), middle);
}

// A tensor the plan gave no memory (a stored slot of 0) has a null data pointer: the operators
// refuse it with 2 rather than write through it.
TEST(GuardTest, NullDataIsRefused) {
  // An empty configure means that the operator runs with its default parameters, so it has to be
  // tested before it is called.
  struct Case {
    const char* what;
    uint32_t id;
    uint32_t inputs;
    std::function<void(writer::Graph&, uint32_t)> configure;
  };
  const Case cases[] = {
      {"permute", layer_id::kPermute, 1, {}},
      {"transpose", layer_id::kTranspose, 1,
       [](writer::Graph& g, uint32_t l) {
         const uint32_t perm[5] = {0, 2, 3, 1, 0};
         std::copy(perm, perm + 5, g.Params<LayerTranspose>(l).perm);
       }},
      {"equal select", kEqualSelectId, 2, {}},
      {"reduction across channels", kReductionId, 1,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerReduction>(l).reduce[1] = 1; }},
      {"reduction across the plane", kReductionId, 1,
       [](writer::Graph& g, uint32_t l) {
         // Height and width are reduced together here, while the case above reduces the channels
         // alone, so the two cases cover different axes of the same operator.
         auto& p = g.Params<LayerReduction>(l);
         p.reduce[2] = p.reduce[3] = 1;
       }},
  };
  const Dims d = {1, 3, 4, 5};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    writer::Graph g;
    std::vector<writer::TensorRef> in;
    for (uint32_t i = 0; i < k.inputs; ++i) in.push_back(g.AddInput(d.Shape()));
    const uint32_t layer = g.AddLayer(k.id, in);
    if (k.configure) k.configure(g, layer);
    g.MarkOutput(g.Output(layer));
    CpuNet n(g);
    std::vector<testing::Buffer<float>> ins, outs = {{{}, {}}};
    for (uint32_t i = 0; i < k.inputs; ++i) ins.push_back({d, testing::Ramp(d.Count(), i + 1)});
    const NetTensor& y = n.OutputTensor();
    // The extents come from the planned output, because the transpose and the reductions do not
    // keep the input's 3 x 4 x 5 shape.
    outs[0].dims = {y.dims[kDimB], y.dims[kDimC], y.dims[kDimH], y.dims[kDimW]};
    // Success here ties the refusals below to the missing pointer and not to a badly built
    // network.
    ASSERT_EQ(testing::Forward(n, ins, outs), kNnOk);
    // The output first, then the input too.
    for (NetTensor* t : {&n.OutputTensor(), &n.InputTensor()}) {
      EXPECT_EQ(RunMiddle(n, [t](NetArena*) { t->data = nullptr; }), kNnBadArgument)
          << (t == &n.OutputTensor() ? "output" : "input") << " without data";
    }
  }
}

// Tiling an input with an empty extent: nothing to repeat, so a non-empty output is refused,
// and an empty one is done.
TEST(GuardTest, TileOfAnEmptyInput) {
  writer::Graph g;
  const uint32_t l = g.AddLayer(kTileId, {g.AddInput({.c = 2, .h = 3, .w = 4})});
  auto& p = g.Params<LayerTile>(l);
  p.repeat_b = p.repeat_c = p.repeat_h = p.repeat_w = 2;
  g.MarkOutput(g.Output(l));
  CpuNet n(g);
  const uint32_t dims[5] = {1, 2, 3, 4, 1};
  // The input has 2 x 3 x 4 = 24 values. Doubling batch, channels, height and width gives 2 x 4 x
  // 6 x 8 = 384, which is 16 x 24.
  std::vector<float> x(24, 1.0f), y(16 * 24);  // every extent doubled
  n.SetInput(dtype::kFloat32, layout::kNchw, dims, x.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, y.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  // These are references to the live tensors, so the edits below change what the operator reads on
  // the next run.
  NetTensor& in = n.InputTensor();
  NetTensor& out = n.OutputTensor();
  // The input now has no rows while the output still expects six, so there is nothing to fill them
  // from.
  EXPECT_EQ(RunMiddle(n, [&](NetArena*) { in.dims[kDimH] = 0; }), kNnBadArgument);
  // The input height is still 0 from the line above. With the output height at 0 as well there is
  // nothing to write, and the run succeeds. The order of these two checks matters.
  EXPECT_EQ(RunMiddle(n, [&](NetArena*) { out.dims[kDimH] = 0; }), kNnOk);
}

// The bilinear resize's workspace table is stored relative to the work base: create leaves it
// where the blob put it, for pools at the memory's first byte (format 37 on) and after the
// eight unused bytes (before it).
TEST(GuardTest, BilinearWorkspaceTableKeepsItsStoredPlace) {
  // The two numbers lie on either side of format 37, so both placements of the pools are covered.
  for (uint32_t format : {36u, 283u}) {
    SCOPED_TRACE(format);
    writer::Graph g;
    const uint32_t l =
        g.AddLayer(layer_id::kResizeBilinear, {g.AddInput({.c = 2, .h = 5, .w = 6})});
    auto& p = g.Params<LayerResizeBilinear>(l);
    p.out_h = 9, p.out_w = 11;
    g.MarkOutput(g.Output(l));
    CpuNet n(g, {.format_number = format});
    // The offset is found through the output's producer, and the same value then locates the
    // record in both the stored structure and the live network.
    const uint32_t op_env = LayerAt(n.net(), n.OutputTensor().producer)->op_env;
    const auto* stored = At<image::ResizeBilinearOpEnv>(n.StoredStructure(), op_env);
    const auto* live = At<image::ResizeBilinearOpEnv>(n.net(), op_env);
    // Without this check, two offsets of zero would pass the comparison below while showing
    // nothing.
    ASSERT_NE(stored->workspace_table, 0u);
    EXPECT_EQ(live->workspace_table, stored->workspace_table);
    // The table for a 9 x 11 output has to end inside the work memory. The extra 8 leaves room for
    // the unused bytes that come before the pools in the older format.
    EXPECT_LE(live->workspace_table + image::BilinearTableBytes(9, 11),
              n.net()->header.work_size + 8);
  }
}

// A failing routine prints its listing, and every routine around it adds its own line,
// innermost first. Each case runs once, then again after `edit` breaks the network.
TEST(GuardTest, FailuresPrintTheirLines) {
  using Edit = std::function<void(CpuNet&, NetArena*, uint32_t layer)>;
  // The flag bytes selects 8-bit input and output instead of float. The entries in lines are
  // fragments that have to turn up in the given order, and other text may stand between them.
  struct Case {
    const char* what;
    uint32_t id;
    Dims in;
    bool bytes;
    std::function<void(writer::Graph&, uint32_t)> configure;
    Edit edit;
    Status status;
    std::vector<const char*> lines;
  };
  // Takes away the output pointer and leaves the extents alone, so the failure comes from the data
  // check.
  const Edit no_output = [](CpuNet& n, NetArena*, uint32_t) { n.OutputTensor().data = nullptr; };
  // Keeps the pointers and makes the output one column narrower than planned, so the failure comes
  // from the size check. A width of 5 becomes 4, which is the iOutW printed in the listings.
  const Edit narrower = [](CpuNet& n, NetArena*, uint32_t) { --n.OutputTensor().dims[kDimW]; };
  const Case cases[] = {
      {"sigmoid image",
       layer_id::kSigmoid,
       {1, 2, 3, 5},
       false,
       {},
       no_output,
       kNnBadArgument,
       {"mf_OrvN_Sigmoid_Neon_Img_FL@", "pfInImgData: ", "Error: mf_OrvN_Sigmoid_Neon_Img_FL.",
        "Error: mf_OrvN_Sigmoid_FLOAT_Neon_OpEnv."}},
      {"sigmoid vector",
       layer_id::kSigmoid,
       {1, 1, 1, 7},
       false,
       {},
       narrower,
       kNnBadArgument,
       {"iInpLen: 7, iOutLen: 6", "Error: mf_OrvN_Sigmoid_Neon_Vec_FL.",
        "Error: mf_OrvN_Sigmoid_FLOAT_Neon_OpEnv."}},
      {"tanh",
       layer_id::kTanH,
       {1, 2, 3, 5},
       false,
       {},
       no_output,
       kNnBadArgument,
       {"pfInImgData: ", "[ERROR] mf_OrvN_TanH_Neon_FL_InterFace.",
        "[ERROR] mf_OrvN_TanH_Quant_OpEnv_Neon_FL"}},
      {"8-bit tanh",
       layer_id::kTanH,
       {1, 2, 3, 5},
       true,
       {},
       narrower,
       kNnBadArgument,
       {"iInW: 5, iOutW: 4, iInH: 3, iOutH: 3, iInCh: 2, iOutCh: 2\n",
        "[ERROR] mf_OrvN_TanH_Neon_U8_InterFace.", "[ERROR] mf_OrvN_TanH_Quant_OpEnv_NEON_U8"}},
      {"hard swish",
       layer_id::kHardSwish,
       {1, 2, 3, 5},
       false,
       {},
       narrower,
       kNnBadArgument,
       {"iInW: 5, iOutW: 4, iInH: 3, iOutH: 3, iInCh: 2, iOutCh: 2, iInPitch: 16, iOutPitch: 16",
        "[ERROR] mf_OrvN_HardSwish_Neon_FL_InterFace.",
        "[ERROR] mf_OrvN_HardSwish_Quant_OpEnv_Neon_FL"}},
      {"8-bit hard swish",
       layer_id::kHardSwish,
       {1, 2, 3, 5},
       true,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerHardSwish>(l).shift = 8; },
       no_output,
       kNnBadArgument,
       {"pfInImgData: ", "[ERROR] mf_OrvN_HardSwish_Neon_FL_InterFace.",
        "[ERROR] mf_OrvN_HardSwish_Quant_OpEnv_Neon_U8"}},
      {"hard sigmoid",
       kHardSigmoidId,
       {1, 2, 3, 5},
       false,
       {},
       no_output,
       kNnBadArgument,
       {"pfInImgData: ", "[ERROR] mf_OrvN_HardSigmoid_OpEnv_Neon_FL"}},
      {"clamp",
       kClampId,
       {1, 2, 3, 5},
       false,
       [](writer::Graph& g, uint32_t l) {
         g.Own(l, {.shape = {.w = 2}, .values = {6, 1}});
       },
       no_output,
       kNnBadArgument,
       {"pfMax: ", "[ERROR] mf_OrvN_Clamp_Neon_FL_InterFace.",
        "[ERROR] mf_OrvN_Clamp_OpEnv_Neon_FL."}},
      {"flatten",
       layer_id::kFlatten,
       {1, 2, 3, 5},
       false,
       {},
       no_output,
       kNnBadArgument,
       {"pfInData: ", "Error: mf_OrvN_Flatten_C_FL."}},
      {"8-bit flatten",
       layer_id::kFlatten,
       {1, 2, 3, 5},
       true,
       {},
       no_output,
       kNnBadArgument,
       {"pucInData: ", "Error: mf_OrvN_Flatten_C_Qua."}},
      {"reshape",
       layer_id::kReshape,
       {1, 2, 3, 5},
       false,
       [](writer::Graph& g, uint32_t l) {
         auto& p = g.Params<LayerReshape>(l);
         // The shape first agrees with the input, as 2 x 1 x 15 = 30 = 2 x 3 x 5. The edit cuts
         // the width to 14, which leaves 28 values, and the message prints both products.
         p.c = 2, p.h = 1, p.w = 15;
       },
       narrower,
       kNnBadArgument,
       {"Error: Reshape iInCh(2)*iInH(3)*iInW(5) != iOutCh(2)*iOutH(1)*iOutW(14).",
        "Error: mf_OrvN_Reshape_C_FL."}},
      {"8-bit reshape",
       layer_id::kReshape,
       {1, 2, 3, 5},
       true,
       [](writer::Graph& g, uint32_t l) {
         auto& p = g.Params<LayerReshape>(l);
         // The same shapes as in the float case, but the 8-bit message names the extents without
         // printing their values.
         p.c = 2, p.h = 1, p.w = 15;
       },
       narrower,
       kNnBadArgument,
       {"Error: Reshape iInCh*iInH*iInW != iOutCh*iOutH*iOutW.", "Error: mf_OrvN_Reshape_C_FL."}},
      {"global maximum pooling",
       layer_id::kPooling,
       {1, 2, 6, 6},
       false,
       [](writer::Graph& g, uint32_t l) {
         auto& p = g.Params<LayerPooling>(l);
         // A kernel as large as the 6 x 6 input covers the whole plane, which brings the run to
         // the global pooling routine named in the expected lines.
         p.kernel_h = p.kernel_w = 6, p.stride_h = p.stride_w = 1;
       },
       no_output,
       kNnBadArgument,
       {"mf_OrvN_GlobalPooling_Neon_FL@",
        "pfInpData: ", "[Error]: mf_OrvN_GlobalPooling_Neon_FL."}},
      {"softmax along no axis",
       layer_id::kSoftmax,
       {1, 2, 3, 5},
       false,
       [](writer::Graph& g, uint32_t l) { g.Params<LayerSoftmax>(l).axis = 1; },
       [](CpuNet&, NetArena* net, uint32_t layer) { At<LayerSoftmax>(net, layer)->axis = 0; },
       kNnNotSupported,
       {"Error: Unsupported Softmax Type.", "Error: mf_OrvN_Softmax_Neon_Outplace_Img_FL."}},
      {"bilinear resize to fewer planes",
       layer_id::kResizeBilinear,
       {1, 2, 5, 6},
       false,
       [](writer::Graph& g, uint32_t l) {
         auto& p = g.Params<LayerResizeBilinear>(l);
         // The edit removes one of the two planes and leaves height and width alone, so the size
         // message still prints 9 11.
         p.out_h = 9, p.out_w = 11;
       },
       [](CpuNet& n, NetArena*, uint32_t) { --n.OutputTensor().dims[kDimC]; },
       kNnBadArgument,
       {"mf_OrvN_ResizeBilinear_Neon_FL@", "[ERROR] Output Image Size Err: 9 11 \n",
        "Error: mf_OrvN_ResizeBilinear_Neon_FL.\n", "Error: mf_OrvN_Neon_ResizeBilinear_Run_FL.\n",
        "Error: mf_OrvN_ResizeBilinear_FLOAT_Neon_OpEnv.\n"}},
      {"nearest resize to one row",
       layer_id::kResizeNearestNeighbor,
       {1, 2, 5, 6},
       false,
       [](writer::Graph& g, uint32_t l) {
         auto& p = g.Params<LayerResizeNearestNeighbor>(l);
         // The edit changes only the output height, from 9 to 1, so the message prints 1 11.
         p.out_h = 9, p.out_w = 11;
       },
       [](CpuNet& n, NetArena*, uint32_t) { n.OutputTensor().dims[kDimH] = 1; },
       kNnBadArgument,
       {"Output Image Size Err: 1 11 \n", "Error: mf_OrvN_ResizeNearestNeighbor_Neon_FL.\n",
        "Error: mf_OrvN_Neon_ResizeNearestNeighbor_Run_FL.\n",
        "Error: mf_OrvN_ResizeNearestNeighbor_Float_OpEnv_Neon. 2\n"}},
      {"inner product without room to stage",
       layer_id::kInnerProduct,
       {1, 3, 2, 2},
       false,
       [](writer::Graph& g, uint32_t l) {
         g.Params<LayerInnerProduct>(l).out_c = 5;
         // Each of the five outputs needs a weight for every input value, and 3 x 2 x 2 = 12, so
         // the blob holds 5 x 12 = 60 values.
         g.Own(l, {.shape = {.b = 5, .c = 12}, .values = testing::Ramp(60, 2)});
       },
       [](CpuNet&, NetArena* net, uint32_t layer) {
         // The workspace shrinks only in the record, after a pass that had enough of it. The 20 in
         // the expected message matches five output floats of four bytes each.
         At<OpEnvWorkspace>(net, LayerAt(net, layer)->op_env)->workspace_size = 0;
       },
       kNnBadArgument,
       {"[ERROR] malloc fail in FC: 20 .", "[ERROR] mf_OrvN_InnerProduct_Neon_FL.",
        "[ERROR] mf_OrvN_NEON_InnerProduct_FL_Run_With_Thread.",
        "[ERROR] mf_OrvN_InnerProduct_Float_OpEnv_Neon"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    writer::Graph g;
    const uint32_t type = k.bytes ? dtype::kUint8 : dtype::kFloat32;
    const auto in = g.AddInput(k.in.Shape(), type);
    const uint32_t layer = g.AddLayer(k.id, {in});
    // The input type was set when the input was added. The output has to be made 8-bit separately,
    // here with scale 1 and zero point 0.
    if (k.bytes) g.SetTensorType(g.Output(layer), dtype::kUint8, 1.0f, 0);
    if (k.configure) k.configure(g, layer);
    g.MarkOutput(g.Output(layer));
    CpuNet n(g, {.format_number = 283});
    const NetTensor& y = n.OutputTensor();
    // The extents are copied before the edit runs, so the buffer for the first pass has the
    // planned size.
    const Dims out = {y.dims[kDimB], y.dims[kDimC], y.dims[kDimH], y.dims[kDimW]};
    Status first = kNnOk;
    if (k.bytes) {
      std::vector<testing::Buffer<uint8_t>> ins = {{k.in, testing::Bytes(k.in.Count(), 3)}};
      std::vector<testing::Buffer<uint8_t>> outs = {{out, {}}};
      first = testing::Forward(n, ins, outs);
    } else {
      std::vector<testing::Buffer<float>> ins = {{k.in, testing::Ramp(k.in.Count(), 3)}};
      std::vector<testing::Buffer<float>> outs = {{out, {}}};
      first = testing::Forward(n, ins, outs);
    }
    // A failure here ends the whole test and not just this case, so the cases after it do not run.
    ASSERT_EQ(first, kNnOk);
    // The edit needs the layer as the running network knows it, so it is looked up through the
    // output's producer instead of reusing the number the writer gave.
    const uint32_t live = n.OutputTensor().producer;
    ::testing::internal::CaptureStdout();
    // Capturing starts just before this run, so nothing printed by the first pass can satisfy the
    // search below.
    const Status s = RunMiddle(n, [&](NetArena* net) { k.edit(n, net, live); });
    // This also ends the capture, so messages from the checks that follow go to the real output
    // again.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, k.status);
    size_t at = 0;
    for (const char* line : k.lines) {
      // The search resumes where the previous match began, so a fragment found only before that
      // point counts as missing. This is what enforces the innermost-first order.
      const size_t found = printed.find(line, at);
      EXPECT_NE(found, std::string::npos) << "\"" << line << "\" in order in:\n" << printed;
      // A missing line leaves the position where it was, so the remaining lines are still looked
      // for and each absent one is reported.
      if (found != std::string::npos) at = found;
    }
  }
}

}  // namespace
}  // namespace orvnn
