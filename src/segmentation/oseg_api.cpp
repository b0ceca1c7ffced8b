// The segmentation-model library's interface: the net behind a handle, made from the model's
// description, its stages and its task type's buffers.
#include <algorithm>
#include <cstring>
#include <new>

#include "segmentation/mask_smoothing.h"
#include "segmentation/model_registry.h"
#include "segmentation/murvel_net.h"
#include "segmentation/murvel_stage.h"
#include "segmentation/oseg.h"
#include "segmentation/output_decoding.h"
#include "segmentation/prepare_input.h"
#include "segmentation/refinement.h"
#include "segmentation/stage_runner.h"

namespace {

constexpr MurvelVersion kVersion = {3,
                                    1,
                                    125235020,
                                    3,
                                    "Orvanta_Murvel_3.1.125235020.3 (Nov 11 2021 16:59:18)",
                                    "11/11/2021",
                                    "Portrait and scene segmentation for night photography."};

// Both ends of a range are included, so a single id is written as a pair of equal ends: {1041,
// 1042} matches 1041 and 1042, {55, 55} just 55.
bool InRanges(uint32_t id, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [id](const auto& r) { return id >= r.first && id <= r.second; });
}

// Models that are always prepared by area interpolation, whatever the caller asks.
bool ForcesAreaMode(const MurvelNet* net) {
  // The task type is tested first, so a model of type 9, 13, 14 or 15 needs no entry in the id
  // list.
  const uint32_t t = net->u32TaskType;
  if (t == 9 || t == 13 || t == 14 || t == 15) return true;
  return InRanges(
      net->u32ModelId,
      {{55, 55},     {60, 60},     {74, 74},     {121, 121},   {134, 134},   {157, 157},
       {853, 853},   {1038, 1038}, {1041, 1042}, {1045, 1045}, {1048, 1048}, {5007, 5008},
       {5015, 5018}, {5025, 5034}, {5037, 5049}, {5053, 5056}, {5058, 5058}, {5062, 5064},
       {5068, 5069}, {5071, 5072}, {5075, 5075}, {5087, 5087}, {7996, 7997}, {8005, 8006},
       {8014, 8014}, {8303, 8303}});
}

// The block is cleared so that masks and score buffers start as zeros. A null result is passed on,
// and the callers turn it into kOsegNoMemory.
void* ZeroedBlock(CorvexMemMgr manager, int64_t bytes) {
  void* block = MMemAlloc(manager, bytes);
  if (block != nullptr) std::memset(block, 0, static_cast<size_t>(bytes));
  return block;
}

// Copies the descriptor's sizes into the net and creates the stage objects without starting them,
// which is left to MurvelNet_Init. An id without an entry, or a describe function that returns
// null, leaves early with no stages, and Init then answers kOsegNoNetwork.
void MurvelNet_Construct(MurvelNet* net, CorvexMemMgr manager, int32_t model) {
  net->u32ModelId = static_cast<uint32_t>(model);
  net->hMemMgr = manager;
  const MurvelDescribeFn describe = MurvelRegistry_Entry(model);
  MurvelDescriptor d;
  if (describe == nullptr || describe(&d) == nullptr) return;
  net->u32TaskType = d.u32TaskType;
  // The count is capped before it bounds the loop over astStages; a larger count loses its later
  // stages.
  net->i32StageCount = static_cast<int32_t>(std::min(d.u32StageCount, kMurvelMaxStages));
  net->u32InHeight = d.u32InHeight;
  net->u32InWidth = d.u32InWidth;
  net->u32OutHeight = d.u32OutHeight;
  net->u32OutWidth = d.u32OutWidth;
  net->u32OutChannels = d.u32OutChannels;
  for (int32_t i = 0; i < net->i32StageCount; ++i) {
    MurvelStage* stage = new (std::nothrow) MurvelNnStage(d.astStages[i], manager);
    if (stage == nullptr) {
      net->i32StageCount = i;  // the later stages are missing; Init reports it
      break;
    }
    net->pStages.push_back(stage);
  }
}

// Starts the stages in order, then allocates the buffers the task type needs. A failure returns at
// once and frees nothing here; MurvelNet_Uninit releases what the net holds by then. The type
// tests overlap: type 4 gets a guide and an auxiliary mask, type 5 a gray and an auxiliary mask,
// type 6 a guide and a gray mask.
int32_t MurvelNet_Init(MurvelNet* net) {
  if (net->i32StageCount == 0) return kOsegNoNetwork;
  if (static_cast<int32_t>(net->pStages.size()) != net->i32StageCount) return kOsegNoMemory;
  for (MurvelStage* stage : net->pStages) {
    if (const int32_t status = stage->Init(); status != 0) return status;
  }
  // One byte for each input pixel, widened first so that the product is formed in 64 bits: 640 x
  // 640 gives 409600.
  const int64_t n = int64_t{net->u32InHeight} * net->u32InWidth;
  const uint32_t t = net->u32TaskType;
  if (t == 1 || t == 4 || t == 6 || t == 13 || t == 15) {
    net->pu8GuideMask = static_cast<uint8_t*>(ZeroedBlock(net->hMemMgr, n));
    if (net->pu8GuideMask == nullptr) return kOsegNoMemory;
  }
  if (t == 2 || t == 5 || t == 6) {
    PixdOffscreen& g = net->stGrayMask;
    g.u32PixelArrayFormat = 0x701;
    g.i32Width = static_cast<int32_t>(net->u32InWidth);
    g.i32Height = static_cast<int32_t>(net->u32InHeight);
    g.pi32Pitch[0] = g.i32Width;
    g.ppu8Plane[0] = static_cast<uint8_t*>(ZeroedBlock(net->hMemMgr, n));
    if (g.ppu8Plane[0] == nullptr) return kOsegNoMemory;
  }
  if (t == 3 || t == 4 || t == 5 || t == 10 || t == 11 || t == 18) {
    net->pu8AuxMask = static_cast<uint8_t*>(ZeroedBlock(net->hMemMgr, n));
    if (net->pu8AuxMask == nullptr) return kOsegNoMemory;
  }
  if (t == 7) {
    // The first stage's two output records: category scores, then mask planes.
    const auto& records = net->pStages.front()->vecOutputs;
    // Tested before records[1] is read. The call to front() is valid because a net without stages
    // has already been turned away.
    if (records.size() < 2) return kOsegInvalid;
    auto floats = [](const MurvelTensorDesc& r) {
      return int64_t{r.u32Width} * r.u32Height * r.u32Channels;
    };
    net->pf32SecondOut = static_cast<float*>(ZeroedBlock(net->hMemMgr, floats(records[1]) * 4));
    net->pf32FirstOut = static_cast<float*>(ZeroedBlock(net->hMemMgr, floats(records[0]) * 4));
    if (net->pf32SecondOut == nullptr || net->pf32FirstOut == nullptr) return kOsegNoMemory;
  }
  return 0;
}

// A failing stage does not stop the others from being shut down; the last non-zero status is
// returned, so 5, 0, 7 gives 7. The stage objects themselves stay alive until OSEG_Uninit deletes
// them.
int32_t MurvelNet_Uninit(MurvelNet* net) {
  int32_t kept = 0;
  for (MurvelStage* stage : net->pStages) {
    if (stage == nullptr) continue;
    if (const int32_t status = stage->Uninit(); status != 0) kept = status;
  }
  for (void* block :
       {static_cast<void*>(net->pu8GuideMask), static_cast<void*>(net->pu8AuxMask),
        static_cast<void*>(net->stGrayMask.ppu8Plane[0]), static_cast<void*>(net->pf32SecondOut),
        static_cast<void*>(net->pf32FirstOut), static_cast<void*>(net->pu8PrevMask)}) {
    if (block != nullptr) MMemFree(net->hMemMgr, block);
  }
  // Cleared so that a later call cannot free the same blocks again.
  net->pu8GuideMask = net->pu8AuxMask = net->stGrayMask.ppu8Plane[0] = net->pu8PrevMask = nullptr;
  net->pf32SecondOut = net->pf32FirstOut = nullptr;
  return kept;
}

// Picks the decoder by model id and, in one test, by task type. The order of the tests matters: an
// id in the first list gets the channel planes without channel 1 even if its task type is 8. An id
// that matches nothing reaches the last line, which leaves out channel 0, so a two-channel output
// becomes one plane made from channel 1.
int32_t Decode(MurvelNet* net, float* work, uint8_t* mask) {
  const uint32_t id = net->u32ModelId;
  if (InRanges(id, {{151, 151},
                    {158, 158},
                    {2006, 2006},
                    {5057, 5057},
                    {8000, 8003},
                    {8011, 8012},
                    {8036, 8036},
                    {8100, 8102},
                    {8108, 8109},
                    {8116, 8116},
                    {8200, 8202},
                    {8208, 8210},
                    {8214, 8215},
                    {8300, 8302},
                    {8304, 8304}}))
    return MurvelDecode_ChannelPlanes(net, work, mask, 1);
  if (net->u32TaskType == 8 || InRanges(id, {{141, 141},
                                             {152, 153},
                                             {2015, 2015},
                                             {8007, 8008},
                                             {8014, 8014},
                                             {8016, 8030},
                                             {8032, 8035},
                                             {8037, 8039},
                                             {8110, 8115},
                                             {8204, 8205},
                                             {8211, 8213},
                                             {8218, 8218},
                                             {8303, 8303},
                                             {8305, 8305}}))
    return MurvelDecode_SinglePlane(net, work, mask);
  if (id == 8031) return MurvelDecode_BoxedPlane(net, work, mask);
  if (id == 8206 || id == 8216) return MurvelDecode_ShiftedPlanes(net, work, mask, 0, 0);
  if (InRanges(id, {{76, 76},
                    {93, 93},
                    {103, 104},
                    {124, 125},
                    {143, 143},
                    {156, 156},
                    {8203, 8203},
                    {8207, 8207}}))
    return MurvelDecode_ShiftedPlanes(net, work, mask, 0, 1);
  return MurvelDecode_ChannelPlanes(net, work, mask, 0);
}

}  // namespace

int32_t OSEG_Init(CorvexMemMgr manager, int32_t model, MurvelNet** handle) {
  // A non-null *handle is refused because overwriting it would lose the net it points to.
  if (handle == nullptr || *handle != nullptr || model < 1 || model > kMurvelMaxModelId)
    return kOsegInvalid;
  MurvelRegistry_Fill();
  void* block = MMemAlloc(manager, sizeof(MurvelNet));
  if (block == nullptr) return kOsegNoMemory;
  // The block is raw memory, so the net is constructed in place; its pStages container must exist
  // before Construct appends to it.
  auto* net = new (block) MurvelNet{};
  MurvelNet_Construct(net, manager, model);
  const int32_t status = MurvelNet_Init(net);
  *handle = net;
  return status;
}

// The order matters: stages are shut down and buffers freed while the net is whole, then the stage
// objects are deleted, then the net goes. The handle variable ends as null, so a second call does
// nothing.
void OSEG_Uninit(MurvelNet** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  MurvelNet* net = *handle;
  (void)MurvelNet_Uninit(net);
  for (MurvelStage*& stage : net->pStages) {
    delete stage;
    stage = nullptr;
  }
  // Copied out first, because the net that holds the manager is destroyed before its block is
  // given back.
  const CorvexMemMgr manager = net->hMemMgr;
  net->~MurvelNet();
  MMemFree(manager, net);
  *handle = nullptr;
}

int32_t OSEG_GetInfo(MurvelNet* net, uint32_t* width, uint32_t* height, uint32_t* channels) {
  if (net == nullptr || width == nullptr || height == nullptr || channels == nullptr)
    return kOsegInvalid;
  *width = net->u32OutWidth;
  *height = net->u32OutHeight;
  *channels = net->u32OutChannels;
  return kOsegOk;
}

int32_t OSEG_PreProcess(MurvelNet* net, const PixdOffscreen* source, const OrvRect* crop,
                        int32_t orientation, uint8_t* destination, uint8_t mode) {
  if (net == nullptr || destination == nullptr) return kOsegInvalid;
  uint8_t effective = mode;
  // A forced model takes area mode whatever number was passed, even one refused for other models.
  // For those others, asking for area mode ends in kOsegInvalid.
  if (ForcesAreaMode(net)) {
    effective = kMurvelPrepareArea;
  } else if (mode != kMurvelPrepareBilinear && mode != kMurvelPrepareBox) {
    return kOsegInvalid;
  }
  return MurvelNet_PrepareInput(net, source, crop, orientation, destination, effective);
}

int32_t OSEG_Process(MurvelNet* net, const uint8_t* input, uint8_t* mask) {
  if (net == nullptr || input == nullptr || mask == nullptr) return kOsegInvalid;
  // Room for the whole planar output: 512 x 512 x 2 is 524288 floats, or 2097152 bytes. The
  // minimum of 1 avoids a request for zero bytes.
  const int64_t floats = int64_t{net->u32OutHeight} * net->u32OutWidth * net->u32OutChannels;
  void* block = MMemAlloc(net->hMemMgr, std::max<int64_t>(floats, 1) * 4);
  if (block == nullptr) return kOsegNoMemory;
  auto* work = static_cast<float*>(block);
  int32_t status = 0;
  const uint32_t t = net->u32TaskType;
  // Types 9 to 15 have RunRefine fill the mask directly; the others run into the float buffer,
  // which Decode then turns into bytes.
  if (t >= 9 && t <= 15) {
    status = MurvelNet_RunRefine(net, input, mask);
    if (status == 0 && net->bSmooth != 0) (void)MurvelNet_SmoothMask(net, mask);
  } else {
    status = MurvelNet_RunStages(net, input, work);
    if (status == 0) {
      status = Decode(net, work, mask);
      if (net->bSmooth != 0) (void)MurvelNet_SmoothMask(net, mask);
    }
  }
  MMemFree(net->hMemMgr, block);
  return status;
}

// The strings in the copied record point at literals, so the caller must not free them.
void OSEG_GetVersion(MurvelVersion* version) {
  if (version != nullptr) *version = kVersion;
}
