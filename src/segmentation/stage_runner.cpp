#include "segmentation/stage_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "segmentation/instance_decoding.h"
#include "segmentation/murvel_stage.h"
#include "segmentation/output_decoding.h"

namespace {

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
  return GuideRule::kC;
}

int64_t Elements(const MurvelTensorDesc& r) {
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
    work[i] = p;
    if (p > largest) largest = p;
    if (first || p < smallest) smallest = p;
    first = false;
  }
  const float range = largest - smallest;
  const float scale = range > 0.0f ? 255.0f / range : 0.0f;  // a flat output gives 0
  for (int64_t i = 0; i < n; ++i) guide[i] = MurvelMaskByte((work[i] - smallest) * scale / 255.0f);
}

void UpdateGuide(MurvelNet* net, const float* work, int64_t n, GuideRule rule) {
  uint8_t* guide = net->pu8GuideMask;
  if (guide == nullptr) return;
  const auto* outputs = net->pStages.empty() ? nullptr : &net->pStages.front()->vecOutputs;
  const bool normalized = outputs != nullptr && !outputs->empty() && outputs->front().bNormalized;
  for (int64_t i = 0; i < n; ++i) {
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

int32_t MurvelNet_RunStages(MurvelNet* net, const uint8_t* input, float* work) {
  if (net == nullptr || input == nullptr || work == nullptr) return 2;
  const uint32_t task = net->u32TaskType;
  if (task > 18 || task == 2 || task == 6 || (task >= 9 && task <= 15) || task == 17) return 2;
  if (net->pStages.empty() || net->pStages.front() == nullptr) return 2;
  MurvelStage* stage = net->pStages.front();
  const int64_t n_in = int64_t{net->u32InHeight} * net->u32InWidth;
  const int64_t n_out = int64_t{net->u32OutHeight} * net->u32OutWidth;
  auto* prepared = const_cast<uint8_t*>(input);
  const bool one_input = stage->u32InputCount == 1;
  std::vector<uint8_t> joined;
  std::vector<uint8_t*> ins(std::max<size_t>(stage->vecInputs.size(), 3), nullptr);
  std::vector<float*> outs(std::max<size_t>(stage->vecOutputs.size(), 2), nullptr);
  outs[0] = work;
  auto run = [&] { return stage->Run(ins.data(), outs.data(), 0, nullptr); };
  switch (task) {
    case 0:
    case 8:
      ins[0] = prepared;
      return run();
    case 1:
    case 3:
    case 4: {
      uint8_t* second = task == 3 ? net->pu8AuxMask : net->pu8GuideMask;
      if (one_input) {
        const bool made = task == 4 ? Interleave(&joined, prepared, n_in, {second, net->pu8AuxMask})
                                    : Interleave(&joined, prepared, n_in, {second});
        if (!made) return 4;
        ins[0] = joined.data();
      } else {
        ins[0] = prepared;
        ins[1] = second;
        if (task == 4) ins[2] = net->pu8AuxMask;
      }
      const int32_t status = run();
      if (status != 0) return status;
      if (task == 1) MurvelGuide_Update(net, work, n_out);
      if (task == 4 && net->pu8GuideMask != nullptr) {
        if (net->u32ModelId == 957) UpdateGuide(net, work, n_out, GuideRule::kB);
        if (net->u32ModelId == 2006) StretchedGuide(work, net->pu8GuideMask, n_out);
      }
      return 0;
    }
    case 5:
      ins[0] = prepared;
      ins[1] = net->pu8AuxMask;
      ins[2] = net->stGrayMask.ppu8Plane[0];
      return run();
    case 7: {
      if (stage->vecOutputs.size() < 2 || net->pf32FirstOut == nullptr ||
          net->pf32SecondOut == nullptr)
        return 2;
      ins[0] = prepared;
      outs[0] = net->pf32FirstOut;
      outs[1] = net->pf32SecondOut;
      const int32_t status = run();
      if (status != 0) return status;
      const MurvelTensorDesc& scores = stage->vecOutputs[0];
      const MurvelTensorDesc& masks = stage->vecOutputs[1];
      const MurvelInstList kept = MurvelInst_Decode(
          net->pf32SecondOut, net->pf32FirstOut, static_cast<int32_t>(masks.u32Height),
          static_cast<int32_t>(masks.u32Width), static_cast<int32_t>(scores.u32Height),
          static_cast<int32_t>(scores.u32Channels), MurvelInstParams{});
      net->u32OutCount = static_cast<uint32_t>(kept.cells.size());
      const int64_t plane = int64_t{masks.u32Height} * masks.u32Width;
      const int64_t capacity = n_out * net->u32OutChannels;
      int64_t at = 0;
      for (const int32_t cell : kept.cells) {
        if (cell < 0 || int64_t{cell} >= masks.u32Channels || at + plane > capacity) break;
        std::memcpy(work + at, net->pf32SecondOut + cell * plane, plane * sizeof(float));
        at += plane;
      }
      return 0;
    }
    case 16: {
      ins[0] = prepared;
      float* at = work;
      for (uint32_t k = 0; k < stage->u32OutputCount && k < stage->vecOutputs.size(); ++k) {
        outs[k] = at;
        at += Elements(stage->vecOutputs[k]);
      }
      return run();
    }
    case 18:
      if (net->vecDecodeList.empty()) {
        std::fill(work, work + n_out * net->u32OutChannels, 0.0f);
        return 0;
      }
      if (one_input) {
        if (!Interleave(&joined, prepared, n_in, {net->pu8AuxMask}, 1)) return 4;
        ins[0] = joined.data();
      } else {
        ins[0] = prepared;
        ins[1] = net->pu8AuxMask;
      }
      return run();
    default:
      return 2;
  }
}
