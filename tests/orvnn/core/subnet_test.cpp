// Sub-network selection against reachability on random layer graphs.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "test_arena.h"

namespace orvnn {
namespace {

// Builds small random layer graphs in a test arena and checks sub-network selection on them
// against an independent backward walk. Construction links each produced tensor to its layer,
// fills the header's three layer lists and prepares the sub-network lists, all before a test
// selects anything. The walk follows those producer links from the chosen outputs and yields the
// expected layers, or a refusal. One test compares the two over many graphs, and the other checks
// statuses and flags through the higher-level call.
struct RandomNet {
  testing::TestArena arena{1 << 18};
  std::vector<uint32_t> inputs, middle, outputs;
  explicit RandomNet(std::mt19937& rng) {
    NetArena* net = arena.net();
    NnModelHeader& h = net->header;
    h.flags = header_flags::kHasParameters;
    ArenaList_Init(net, &h.input_layers, 4);
    ArenaList_Init(net, &h.middle_layers, 16);
    ArenaList_Init(net, &h.output_layers, 4);
    std::vector<uint32_t> tensors;
    for (int i = 0; i < 3; ++i) {
      inputs.push_back(arena.Layer(layer_id::kInput, {}));
      tensors.push_back(Produced(inputs.back()));
    }
    for (int i = 0; i < 12; ++i) {
      // Draws come from the tensors made so far, so edges point backwards and the graph has no
      // cycle. Both draws may pick the same tensor, which gives a layer that reads it twice.
      std::vector<uint32_t> in = {tensors[rng() % tensors.size()]};
      if (rng() % 2 == 0) in.push_back(tensors[rng() % tensors.size()]);
      middle.push_back(arena.Layer(layer_id::kEltwise, in));
      tensors.push_back(Produced(middle.back()));
    }
    // Tensors 0 to 2 belong to the inputs and 3 to 14 to the middle layers, so 3 + rng() % 12 ties
    // an output to a middle layer, not straight to an input.
    for (int i = 0; i < 3; ++i)
      outputs.push_back(arena.Layer(layer_id::kOutput, {tensors[3 + rng() % 12]}, 0));
    for (uint32_t l : inputs) ArenaList_Append(net, &h.input_layers, h.input_layers.count, l);
    for (uint32_t l : middle) ArenaList_Append(net, &h.middle_layers, h.middle_layers.count, l);
    for (uint32_t l : outputs) ArenaList_Append(net, &h.output_layers, h.output_layers.count, l);
    // EXPECT, because a fatal gtest assertion returns from the function and does not compile in a
    // constructor.
    EXPECT_EQ(NetInitSubNetLists(net), kNnOk);
  }
  // Needs a layer with at least one output tensor, so the output layers, made with none, do not
  // pass through here.
  uint32_t Produced(uint32_t layer) {
    const uint32_t t = IoPairGet(arena.net(), LayerAt(arena.net(), layer)->outputs, 0);
    At<NetTensor>(arena.net(), t)->producer = layer;
    return t;
  }
  // The layers between the chosen outputs and inputs; false when a path meets another input.
  bool Reachable(const std::set<uint32_t>& chosen_inputs, const std::vector<uint32_t>& from,
                 std::set<uint32_t>* needed) {
    std::vector<uint32_t> todo = from;
    while (!todo.empty()) {
      const uint32_t layer = todo.back();
      todo.pop_back();
      // Must come before the test for no inputs: a chosen input has none either and would
      // otherwise be refused.
      if (chosen_inputs.count(layer)) continue;
      const NetLayer* l = LayerAt(arena.net(), layer);
      if (l->inputs.count == 0) return false;
      for (uint32_t i = 0; i < l->inputs.count; ++i) {
        const uint32_t producer =
            At<NetTensor>(arena.net(), IoPairGet(arena.net(), l->inputs, i))->producer;
        // The insert succeeds once per layer, so a producer shared by several paths is walked
        // once.
        if (needed->insert(producer).second) todo.push_back(producer);
      }
    }
    return true;
  }
};

TEST(SubNetTest, SelectionEqualsReachability) {
  std::mt19937 rng(3);
  int selected = 0, refused = 0;
  for (int round = 0; round < 200; ++round) {
    RandomNet r(rng);
    std::vector<uint32_t> in_idx, out_idx;
    in_idx.reserve(3);  // never a null array, also when empty
    out_idx.reserve(3);
    std::set<uint32_t> chosen_inputs;
    for (uint32_t i = 0; i < 3; ++i)
      if (rng() % 3 != 0) in_idx.push_back(i), chosen_inputs.insert(r.inputs[i]);
    std::vector<uint32_t> from;
    for (uint32_t i = 0; i < 3; ++i)
      if (rng() % 2 == 0 || (i == 2 && out_idx.empty()))
        out_idx.push_back(i), from.push_back(r.outputs[i]);
    std::set<uint32_t> needed;
    const bool ok = r.Reachable(chosen_inputs, from, &needed);
    std::vector<uint32_t> stack(64), visited(64), result(64);
    const Status s = ExtractSubNet(
        r.arena.net(), in_idx.data(), static_cast<uint32_t>(in_idx.size()), out_idx.data(),
        static_cast<uint32_t>(out_idx.size()), stack.data(), visited.data(), result.data());
    // Reaching an unchosen input is reported as kNnTraversalOverflow, so that status does not by
    // itself mean a full stack.
    ASSERT_EQ(s, ok ? kNnOk : kNnTraversalOverflow) << "round " << round;
    if (!ok) {
      ++refused;
      continue;
    }
    ++selected;
    // Filled in list order, so the comparison below checks the order of the selection as well as
    // its members.
    std::vector<uint32_t> expected;
    for (uint32_t l : r.middle)
      if (needed.count(l)) expected.push_back(l);
    const ArenaList& sub = HeaderExt(r.arena.net(), kExtensionSubNets)->subnet_middle;
    const uint32_t* got = ArenaListData(r.arena.net(), sub);
    EXPECT_EQ(std::vector<uint32_t>(got, got + sub.count), expected) << "round " << round;
  }
  // Both outcomes must be common in the 200 rounds, or one branch would pass almost untested.
  EXPECT_GT(selected, 20);
  EXPECT_GT(refused, 20);
}

TEST(SubNetTest, FailedSelectionKeepsTheMainLists) {
  std::mt19937 rng(5);
  RandomNet r(rng);
  NetArena* net = r.arena.net();
  std::vector<uint8_t> work(4096);
  net->header.work_base = work.data() - kWorkBaseBias;
  net->header.work_size = static_cast<uint32_t>(work.size());
  const uint32_t none[1] = {0};
  const uint32_t all_out[3] = {0, 1, 2};
  // With no inputs chosen, any path from an output ends at an unchosen input, so refusal is
  // certain whatever the random graph.
  EXPECT_EQ(NetSelectSubNet(net, none, 0, all_out, 3), kNnTraversalOverflow);
  EXPECT_EQ(net->header.flags & header_flags::kSubNetSelected, 0u);
  const uint32_t all_in[3] = {0, 1, 2};
  EXPECT_EQ(NetSelectSubNet(net, all_in, 3, all_out, 3), kNnOk);
  EXPECT_NE(net->header.flags & header_flags::kSubNetSelected, 0u);
  const ArenaList& sub = HeaderExt(net, kExtensionSubNets)->subnet_middle;
  EXPECT_LE(sub.count, r.middle.size());
  const uint32_t bad[1] = {7};
  EXPECT_EQ(NetSelectSubNet(net, bad, 1, all_out, 3), kNnBadArgument) << "index out of range";
  net->header.extension_level = 0;
  EXPECT_EQ(NetSelectSubNet(net, all_in, 3, all_out, 3), kNnNotSupported);
}

}  // namespace
}  // namespace orvnn
