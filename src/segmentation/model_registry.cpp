#include "segmentation/model_registry.h"

#include <array>
#include <atomic>

namespace {

// The registry; written with the same values by every filler, so relaxed stores suffice.
std::array<std::atomic<MurvelDescribeFn>, kMurvelMaxModelId + 1> MurvelRegistry{};

// A known model without a network.
MurvelDescriptor* DescribeAbsent(MurvelDescriptor*) { return nullptr; }

// The registered id ranges, inclusive.
constexpr std::pair<int32_t, int32_t> kRegistered[] = {
    {3, 3},       {5, 5},         {9, 9},         {12, 12},     {21, 23},     {28, 28},
    {31, 31},     {35, 35},       {38, 39},       {41, 51},     {53, 158},    {850, 857},
    {951, 951},   {955, 959},     {1002, 1003},   {1007, 1007}, {1013, 1013}, {1019, 1019},
    {1029, 1033}, {1035, 1059},   {2001, 2001},   {2003, 2015}, {3000, 3000}, {5000, 5011},
    {5013, 5049}, {5051, 5083},   {5085, 5087},   {5089, 5089}, {5091, 5094}, {5500, 5504},
    {6500, 6502}, {7000, 7001},   {7992, 8039},   {8100, 8116}, {8200, 8218}, {8300, 8305},
    {9000, 9000}, {10001, 10002}, {10100, 10103},
};

constexpr float kPixelMean = 128.0f, kPixelScale = 128.0f;

// A portrait model: one stage, direct 8-bit input of the model's size, a two-channel
// probability output; model 958 adds a one-channel guide input.
MurvelDescriptor* DescribePortrait(MurvelDescriptor* d, int32_t model, uint32_t side,
                                   uint32_t task_type, uint32_t inputs) {
  const MurvelStoredBlobs blobs = Murvel_BuiltInBlobs(model);
  if (blobs.structure.empty() || blobs.weights.empty()) return nullptr;
  d->u32TaskType = task_type;
  d->u32StageCount = 1;
  d->u32InHeight = d->u32InWidth = side;
  d->u32OutHeight = d->u32OutWidth = side;
  d->u32OutChannels = 2;
  MurvelStageDesc& s = d->astStages[0];
  s.pStructBlob = blobs.structure.data();
  s.u32StructSize = static_cast<uint32_t>(blobs.structure.size());
  s.pWeightsBlob = blobs.weights.data();
  s.u32WeightsSize = static_cast<uint32_t>(blobs.weights.size());
  s.u32InputCount = inputs;
  s.u32OutputCount = 1;
  s.vecInputs.assign(inputs, MurvelTensorDesc{});
  s.vecOutputs.assign(1, MurvelTensorDesc{});
  for (uint32_t i = 0; i < inputs; ++i) {
    MurvelTensorDesc& r = s.vecInputs[i];
    r.u32Height = r.u32Width = side;
    r.u32Channels = i == 0 ? 3 : 1;
    for (int c = 0; c < 3; ++c) {
      r.af32Mean[c] = kPixelMean;
      r.af32Scale[c] = kPixelScale;
    }
    r.bDirectInput = 1;
  }
  MurvelTensorDesc& o = s.vecOutputs[0];
  o.u32Height = o.u32Width = side;
  o.u32Channels = 2;
  o.bNormalized = 1;
  return d;
}

}  // namespace

MurvelDescriptor* Murvel96_Describe(MurvelDescriptor* d) {
  return DescribePortrait(d, 96, 512, 0, 1);
}
MurvelDescriptor* Murvel22_Describe(MurvelDescriptor* d) {
  return DescribePortrait(d, 22, 384, 0, 1);
}
MurvelDescriptor* Murvel958_Describe(MurvelDescriptor* d) {
  return DescribePortrait(d, 958, 640, 1, 2);
}

void MurvelRegistry_Fill() {
  for (const auto& [first, last] : kRegistered)
    for (int32_t id = first; id <= last; ++id)
      MurvelRegistry[id].store(&DescribeAbsent, std::memory_order_relaxed);
  MurvelRegistry[96].store(&Murvel96_Describe, std::memory_order_relaxed);
  MurvelRegistry[22].store(&Murvel22_Describe, std::memory_order_relaxed);
  MurvelRegistry[958].store(&Murvel958_Describe, std::memory_order_relaxed);
}

MurvelDescribeFn MurvelRegistry_Entry(int32_t id) {
  if (id < 0 || id > kMurvelMaxModelId) return nullptr;
  return MurvelRegistry[id].load(std::memory_order_relaxed);
}
