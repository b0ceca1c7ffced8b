/*
 * Runs a net's first stage once, choosing inputs, outputs and follow-up work by task type.
 * MurvelNet_RunStages checks the task and builds a StageCall, which carries the pointer lists
 * through the task's routine; Feed either interleaves the masks with the image or passes them as
 * separate inputs. Results land in the caller's work buffer as planes, one channel after another.
 * For tasks 1 and 4 the guide mask that went in may then be rewritten from those planes, so that
 * the next run sees this run's result.
 */
#include "segmentation/stage_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "segmentation/instance_decoding.h"
#include "segmentation/murvel_stage.h"
#include "segmentation/output_decoding.h"

namespace {

// With a and b as channels 0 and 1: kA gives 255 where a > b, kB gives 127 and kC 255 where a <=
// b, and 0 elsewhere. kD takes a alone as a probability, and kNone leaves the guide as it was.
enum class GuideRule { kA, kB, kC, kD, kNone };

bool Listed(uint32_t id, std::initializer_list<uint32_t> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

GuideRule RuleOf(uint32_t id) {
  if (Listed(id, {151, 5057, 8000, 8001, 8002, 8011, 8012, 8201, 8208, 8209, 8215, 8304}))
    return GuideRule::kA;
  if (Listed(id, {3, 1003})) return GuideRule::kB;
  if (Listed(id, {8007, 8008, 8020, 8021, 8034, 8035})) return GuideRule::kD;
  if (Listed(id, {152, 153, 8022, 8023})) return GuideRule::kNone;
  // A model id in none of the lists gets kC, so a model whose guide must stay untouched has to be
  // listed under kNone.
  return GuideRule::kC;
}

int64_t Elements(const MurvelTensorDesc& r) {
  // Widening the first factor keeps the whole product in 64 bits.
  return int64_t{r.u32Width} * r.u32Height * r.u32Channels;
}

// Pixel after pixel: the three prepared bytes, then one byte of each extra plane.
bool Interleave(std::vector<uint8_t>* out, const uint8_t* prepared, int64_t n,
                std::initializer_list<const uint8_t*> planes, int64_t prepared_channels = 3) {
  const int64_t channels = prepared_channels + static_cast<int64_t>(planes.size());
  try {
    out->assign(static_cast<size_t>(n * channels), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* o = out->data();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < prepared_channels; ++c) *o++ = prepared[i * prepared_channels + c];
    // A null plane is fed as zeros, so the channel count stays what the stage expects. With a
    // guide and an auxiliary mask, pixel i becomes five bytes: three of the image, guide[i],
    // aux[i].
    for (const uint8_t* p : planes) *o++ = p != nullptr ? p[i] : 0;
  }
  return true;
}

// The softmax of the two channels into channel 0, stretched to 0..255 over its range.
void StretchedGuide(float* work, uint8_t* guide, int64_t n) {
  float largest = 0.0f, smallest = -1.0f;
  bool first = true;
  for (int64_t i = 0; i < n; ++i) {
    // e^a / (e^a + e^b) in a form that cannot overflow.
    const float p = 1.0f / (1.0f + std::exp(work[n + i] - work[i]));
    // Channel 0 of the work buffer holds the probability from here on, and the caller sees that;
    // channel 1 is kept.
    work[i] = p;
    if (p > largest) largest = p;
    if (first || p < smallest) smallest = p;
    first = false;
  }
  const float range = largest - smallest;
  const float scale = range > 0.0f ? 255.0f / range : 0.0f;  // a flat output gives 0
  // With probabilities from 0.2 to 0.7 the scale is 510, so 0.45 becomes 127.5 and reaches
  // MurvelMaskByte as 0.5.
  for (int64_t i = 0; i < n; ++i) guide[i] = MurvelMaskByte((work[i] - smallest) * scale / 255.0f);
}

void UpdateGuide(MurvelNet* net, const float* work, int64_t n, GuideRule rule) {
  uint8_t* guide = net->pu8GuideMask;
  if (guide == nullptr) return;
  const auto* outputs = net->pStages.empty() ? nullptr : &net->pStages.front()->vecOutputs;
  // Tells kD whether channel 0 is already a probability or still needs the logistic function,
  // which turns 0 into 0.5.
  const bool normalized = outputs != nullptr && !outputs->empty() && outputs->front().bNormalized;
  for (int64_t i = 0; i < n; ++i) {
    // Both channels are read whatever the rule, so the work buffer must hold 2 * n floats even for
    // kD.
    const float a = work[i], b = work[n + i];
    switch (rule) {
      case GuideRule::kA:
        guide[i] = a - b <= 0 ? 0 : 255;
        break;
      case GuideRule::kB:
        guide[i] = a - b <= 0 ? 127 : 0;
        break;
      case GuideRule::kC:
        guide[i] = a - b <= 0 ? 255 : 0;
        break;
      case GuideRule::kD:
        guide[i] = normalized ? MurvelMaskByte(a)
                              : MurvelMaskByte(static_cast<float>(
                                    1.0 / (1.0 + static_cast<double>(std::exp(-a)))));
        break;
      case GuideRule::kNone:
        return;
    }
  }
}

}  // namespace

void MurvelGuide_Update(MurvelNet* net, float* work, int64_t n) {
  UpdateGuide(net, work, n, RuleOf(net->u32ModelId));
}

namespace {

// One run of the net's first stage: its input and output pointers, and the interleaved copy
// when the stage takes one input with the masks as extra channels.
struct StageCall {
  MurvelNet* net;
  MurvelStage* stage;
  uint8_t* prepared;
  float* work;
  // Pixels in one plane, not bytes or elements.
  int64_t n_in, n_out;
  // Backs ins[0] after an interleaved Feed, so it must live and keep its size until Run returns.
  std::vector<uint8_t> joined;
  std::vector<uint8_t*> ins;
  std::vector<float*> outs;

  int32_t Run() { return stage->Run(ins.data(), outs.data(), 0, nullptr); }
  // The image (of `image_channels`) and `planes` as the stage's inputs: interleaved into one,
  // or one apiece.
  bool Feed(std::initializer_list<const uint8_t*> planes, int64_t image_channels = 3) {
    if (stage->u32InputCount != 1) {
      // Separate inputs: the image in slot 0, the masks from slot 1 in the order given. A null
      // mask is passed on as null here, not replaced by zeros.
      ins[0] = prepared;
      size_t k = 1;
      for (const uint8_t* p : planes) ins[k++] = const_cast<uint8_t*>(p);
      return true;
    }
    if (!Interleave(&joined, prepared, n_in, planes, image_channels)) return false;
    ins[0] = joined.data();
    return true;
  }
};

// Tasks 1, 3, 4: the image with the guide or the auxiliary mask (task 4 both); then the guide
// follows the result where the model keeps one.
int32_t RunWithMasks(StageCall& call, uint32_t task) {
  MurvelNet* net = call.net;
  uint8_t* second = task == 3 ? net->pu8AuxMask : net->pu8GuideMask;
  // The guide comes before the auxiliary mask. It is read here with n_in pixels but written below
  // with n_out, so its buffer must cover both.
  const bool fed = task == 4 ? call.Feed({second, net->pu8AuxMask}) : call.Feed({second});
  if (!fed) return 4;
  if (const int32_t status = call.Run(); status != 0) return status;
  if (task == 1) MurvelGuide_Update(net, call.work, call.n_out);
  // StretchedGuide has no null test of its own. Model 957 names its rule directly, since RuleOf
  // would give it kC.
  if (task == 4 && net->pu8GuideMask != nullptr) {
    if (net->u32ModelId == 957) UpdateGuide(net, call.work, call.n_out, GuideRule::kB);
    if (net->u32ModelId == 2006) StretchedGuide(call.work, net->pu8GuideMask, call.n_out);
  }
  return 0;
}

// Task 7: scores and instance masks; the kept instances' planes go to the work buffer in order.
int32_t RunInstances(StageCall& call) {
  MurvelNet* net = call.net;
  MurvelStage* stage = call.stage;
  if (stage->vecOutputs.size() < 2 || net->pf32FirstOut == nullptr || net->pf32SecondOut == nullptr)
    return 2;
  call.ins[0] = call.prepared;
  // The raw scores and masks go to the net's own buffers; the work buffer receives just the chosen
  // mask planes.
  call.outs[0] = net->pf32FirstOut;
  call.outs[1] = net->pf32SecondOut;
  if (const int32_t status = call.Run(); status != 0) return status;
  const MurvelTensorDesc& scores = stage->vecOutputs[0];
  const MurvelTensorDesc& masks = stage->vecOutputs[1];
  const MurvelInstList kept = MurvelInst_Decode(
      net->pf32SecondOut, net->pf32FirstOut, static_cast<int32_t>(masks.u32Height),
      static_cast<int32_t>(masks.u32Width), static_cast<int32_t>(scores.u32Height),
      static_cast<int32_t>(scores.u32Channels), MurvelInstParams{});
  net->u32OutCount = static_cast<uint32_t>(kept.cells.size());
  const int64_t plane = int64_t{masks.u32Height} * masks.u32Width;
  const int64_t capacity = call.n_out * net->u32OutChannels;
  int64_t at = 0;
  for (const int32_t cell : kept.cells) {
    // Stops at the first cell outside the mask channels or the first plane that no longer fits.
    // With planes of 100 floats and a capacity of 300, three are copied and a fourth ends the
    // loop.
    if (cell < 0 || int64_t{cell} >= masks.u32Channels || at + plane > capacity) break;
    std::memcpy(call.work + at, net->pf32SecondOut + cell * plane, plane * sizeof(float));
    at += plane;
  }
  return 0;
}

// Task 16: every output of the stage, one after another in the work buffer.
int32_t RunOutputsInSequence(StageCall& call) {
  call.ins[0] = call.prepared;
  float* at = call.work;
  MurvelStage* stage = call.stage;
  for (uint32_t k = 0; k < stage->u32OutputCount && k < stage->vecOutputs.size(); ++k) {
    call.outs[k] = at;
    // Outputs of 4 x 4 x 2 and 2 x 2 x 1 start at floats 0 and 32, so the work buffer needs 36;
    // its size is the caller's duty.
    at += Elements(stage->vecOutputs[k]);
  }
  return call.Run();
}

// Task 18: with decoded rectangles, the image and the auxiliary mask; without, an empty result.
int32_t RunListed(StageCall& call) {
  MurvelNet* net = call.net;
  if (net->vecDecodeList.empty()) {
    std::fill(call.work, call.work + call.n_out * net->u32OutChannels, 0.0f);
    return 0;
  }
  // The image has one channel here, so an interleaved pixel is two bytes: image, then auxiliary
  // mask.
  if (!call.Feed({net->pu8AuxMask}, 1)) return 4;
  return call.Run();
}

}  // namespace

int32_t MurvelNet_RunStages(MurvelNet* net, const uint8_t* input, float* work) {
  if (net == nullptr || input == nullptr || work == nullptr) return 2;
  const uint32_t task = net->u32TaskType;
  if (task > 18 || task == 2 || task == 6 || (task >= 9 && task <= 15) || task == 17) return 2;
  if (net->pStages.empty() || net->pStages.front() == nullptr) return 2;
  MurvelStage* stage = net->pStages.front();
  // At least three input slots, for task 5 and for task 4 with separate masks, and two output
  // slots for task 7, however few the stage lists.
  StageCall call{.net = net,
                 .stage = stage,
                 .prepared = const_cast<uint8_t*>(input),
                 .work = work,
                 .n_in = int64_t{net->u32InHeight} * net->u32InWidth,
                 .n_out = int64_t{net->u32OutHeight} * net->u32OutWidth,
                 .joined = {},
                 .ins = std::vector<uint8_t*>(std::max<size_t>(stage->vecInputs.size(), 3)),
                 .outs = std::vector<float*>(std::max<size_t>(stage->vecOutputs.size(), 2))};
  // The default target; tasks 7 and 16 set their own output pointers.
  call.outs[0] = work;
  switch (task) {
    case 0:
    case 8:
      call.ins[0] = call.prepared;
      return call.Run();
    case 1:
    case 3:
    case 4:
      return RunWithMasks(call, task);
    case 5:
      call.ins[0] = call.prepared;
      call.ins[1] = net->pu8AuxMask;
      call.ins[2] = net->stGrayMask.ppu8Plane[0];
      return call.Run();
    case 7:
      return RunInstances(call);
    case 16:
      return RunOutputsInSequence(call);
    case 18:
      return RunListed(call);
    // The task test at the top lets through just the cases above, so a new task type has to be
    // added in both places.
    default:
      return 2;
  }
}
