// Operators facing tensors they cannot use: a tensor without data, an empty extent to repeat,
// a workspace offset the record stores relative to the work base.
#include <gtest/gtest.h>

#include <functional>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/image/resize.h"

namespace orvnn {
namespace {

using testing::CpuNet;
using testing::Dims;

constexpr uint32_t kTileId = 0x134, kReductionId = 0xe8, kEqualSelectId = 0x1cc;

// Runs the middle layers once more, after `edit` has changed the network.
Status RunMiddle(CpuNet& n, const std::function<void(NetArena*)>& edit) {
  edit(n.net());
  const ArenaList* middle[3] = {&n.net()->header.middle_layers, &n.net()->header.middle_layers,
                                &n.net()->header.middle_layers};
  return NetRunLayers(n.net(), middle);
}

// A tensor the plan gave no memory (a stored slot of 0) has a null data pointer: the operators
// refuse it with 2 rather than write through it.
TEST(GuardTest, NullDataIsRefused) {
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
    outs[0].dims = {y.dims[kDimB], y.dims[kDimC], y.dims[kDimH], y.dims[kDimW]};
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
  std::vector<float> x(24, 1.0f), y(16 * 24);  // every extent doubled
  n.SetInput(dtype::kFloat32, layout::kNchw, dims, x.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, y.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  NetTensor& in = n.InputTensor();
  NetTensor& out = n.OutputTensor();
  EXPECT_EQ(RunMiddle(n, [&](NetArena*) { in.dims[kDimH] = 0; }), kNnBadArgument);
  EXPECT_EQ(RunMiddle(n, [&](NetArena*) { out.dims[kDimH] = 0; }), kNnOk);
}

// The bilinear resize's workspace table is stored relative to the work base: create leaves it
// where the blob put it, for pools at the memory's first byte (format 37 on) and after the
// eight unused bytes (before it).
TEST(GuardTest, BilinearWorkspaceTableKeepsItsStoredPlace) {
  for (uint32_t format : {36u, 283u}) {
    SCOPED_TRACE(format);
    writer::Graph g;
    const uint32_t l =
        g.AddLayer(layer_id::kResizeBilinear, {g.AddInput({.c = 2, .h = 5, .w = 6})});
    auto& p = g.Params<LayerResizeBilinear>(l);
    p.out_h = 9, p.out_w = 11;
    g.MarkOutput(g.Output(l));
    CpuNet n(g, {.format_number = format});
    const uint32_t op_env = LayerAt(n.net(), n.OutputTensor().producer)->op_env;
    const auto* stored = At<image::ResizeBilinearOpEnv>(n.StoredStructure(), op_env);
    const auto* live = At<image::ResizeBilinearOpEnv>(n.net(), op_env);
    ASSERT_NE(stored->workspace_table, 0u);
    EXPECT_EQ(live->workspace_table, stored->workspace_table);
    EXPECT_LE(live->workspace_table + image::BilinearTableBytes(9, 11),
              n.net()->header.work_size + 8);
  }
}

}  // namespace
}  // namespace orvnn
