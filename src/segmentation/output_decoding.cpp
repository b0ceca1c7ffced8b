/*
 * Turns planar float scores into 8-bit masks in two steps: scores become probabilities, then the
 * chosen channels are scaled to bytes and written as consecutive planes. The first stage's output
 * records tell whether a softmax or sigmoid is still needed. The softmax forms work in place, so
 * the work buffer no longer holds the raw scores after them. The shifted and boxed decoders
 * normalise each record separately, and the boxed one then filters its mask by connected
 * components.
 */
#include "segmentation/output_decoding.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "segmentation/managed_array.h"
#include "segmentation/mask_labels.h"
#include "segmentation/murvel_stage.h"

namespace {

constexpr int32_t kBoxCapacity = 100;
constexpr int32_t kComponentThreshold = 48;
constexpr float kMainComponentShare = 0.5f;

const std::vector<MurvelTensorDesc>* Outputs(const MurvelNet* net) {
  if (net->pStages.empty() || net->pStages.front() == nullptr) return nullptr;
  return &net->pStages.front()->vecOutputs;
}

// A missing first stage or an empty record list counts as not normalised, so the softmax or
// sigmoid is then applied.
bool FirstOutputNormalized(const MurvelNet* net) {
  const auto* outputs = Outputs(net);
  return outputs != nullptr && !outputs->empty() && outputs->front().bNormalized != 0;
}

int64_t PlaneSize(const MurvelNet* net) { return int64_t{net->u32OutHeight} * net->u32OutWidth; }

void WritePlane(const float* channel, uint8_t* plane, int64_t n) {
  for (int64_t i = 0; i < n; ++i) plane[i] = MurvelMaskByte(channel[i]);
}

// Softmax of every output record that is not yet a probability, each at its own offset.
int32_t WinnerPerRecord(MurvelNet* net, float* work) {
  const auto* outputs = Outputs(net);
  if (outputs == nullptr) return 0;
  int64_t offset = 0;
  for (const MurvelTensorDesc& r : *outputs) {
    if (r.bNormalized == 0) {
      const int32_t status = MurvelAct_SoftmaxWinner(
          net->hMemMgr, work + offset, static_cast<int32_t>(net->u32OutWidth),
          static_cast<int32_t>(net->u32OutHeight), static_cast<int32_t>(r.u32Channels));
      if (status != 0) return status;
    }
    // The offset also moves past records that needed no softmax, so later ones are still found. It
    // uses the record's size while the softmax uses the net's output size, so the two must agree
    // when several records follow each other.
    offset += int64_t{r.u32Width} * r.u32Height * r.u32Channels;
  }
  return 0;
}

}  // namespace

uint8_t MurvelMaskByte(float probability) {
  const float scaled = probability * 255.0f;
  // NaN and negative values give 0, values past 1 give 255.
  if (!(scaled > 0.0f)) return 0;
  // The range is settled before the cast, since converting an out-of-range float to uint8_t is
  // undefined. A probability of 0.5 scales to 127.5 and becomes 127.
  return scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
}

int32_t MurvelAct_Softmax(CorvexMemMgr manager, float* data, int32_t width, int32_t height,
                          int32_t channels) {
  const int64_t n = int64_t{width} * height;
  if (channels < 1) return 0;
  if (channels == 2) {
    for (int64_t i = 0; i < n; ++i) {
      const float a = data[i], b = data[n + i];
      // Subtracting the larger score makes the largest exponent 0, so finite scores cannot
      // overflow exp. Scores 2 and 0 give exponentials 1 and 0.135, hence probabilities 0.881 and
      // 0.119.
      const float m = a >= b ? a : b;
      const float ea = std::exp(a - m), eb = std::exp(b - m);
      const float p = ea / (ea + eb);
      data[i] = p;
      data[n + i] = 1.0f - p;
    }
    return 0;
  }
  ManagedArray<float> maximum(manager, n), sum(manager, n);
  if (maximum.get() == nullptr || sum.get() == nullptr) return kMurvelDecodeNoMemory;
  std::fill(maximum.get(), maximum.get() + n, -FLT_MAX);
  std::fill(sum.get(), sum.get() + n, 0.0f);
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < n; ++i) maximum.get()[i] = std::max(maximum.get()[i], data[c * n + i]);
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < n; ++i) {
      data[c * n + i] = std::exp(data[c * n + i] - maximum.get()[i]);
      sum.get()[i] += data[c * n + i];
    }
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < n; ++i) data[c * n + i] /= sum.get()[i];
  return 0;
}

// The comparison with the maximum is strict, so the lower channel wins a tie. The sum still covers
// all channels, so the winner keeps its real softmax share: scores 1, 3, 3 become 0, 0.468, 0.
int32_t MurvelAct_SoftmaxWinner(CorvexMemMgr manager, float* data, int32_t width, int32_t height,
                                int32_t channels) {
  const int64_t n = int64_t{width} * height;
  ManagedArray<float> maximum(manager, n), sum(manager, n);
  ManagedArray<int32_t> winner(manager, n);
  if (maximum.get() == nullptr || sum.get() == nullptr || winner.get() == nullptr)
    return kMurvelDecodeNoMemory;
  std::fill(maximum.get(), maximum.get() + n, -FLT_MAX);
  std::fill(sum.get(), sum.get() + n, 0.0f);
  std::fill(winner.get(), winner.get() + n, 0);
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < n; ++i)
      if (data[c * n + i] > maximum.get()[i])
        maximum.get()[i] = data[c * n + i], winner.get()[i] = c;
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < n; ++i) {
      data[c * n + i] = std::exp(data[c * n + i] - maximum.get()[i]);
      sum.get()[i] += data[c * n + i];
    }
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < n; ++i)
      data[c * n + i] = c == winner.get()[i] ? data[c * n + i] / sum.get()[i] : 0.0f;
  return 0;
}

int32_t MurvelDecode_ChannelPlanes(MurvelNet* net, float* work, uint8_t* mask, int32_t skipped) {
  if (work == nullptr || mask == nullptr) return kMurvelDecodeInvalid;
  const auto channels = static_cast<int32_t>(net->u32OutChannels);
  // The first record's flag decides alone, and the softmax then spans all output channels
  // together.
  if (!FirstOutputNormalized(net)) {
    const int32_t status =
        MurvelAct_Softmax(net->hMemMgr, work, static_cast<int32_t>(net->u32OutWidth),
                          static_cast<int32_t>(net->u32OutHeight), channels);
    if (status != 0) return status;
  }
  // The output planes have no gap for the skipped channel: with 4 channels and channel 0 skipped,
  // channels 1, 2, 3 land in planes 0, 1, 2.
  const int64_t n = PlaneSize(net);
  int64_t plane = 0;
  for (int32_t c = 0; c < channels; ++c)
    if (c != skipped) WritePlane(work + c * n, mask + n * plane++, n);
  return 0;
}

int32_t MurvelDecode_SinglePlane(MurvelNet* net, float* work, uint8_t* mask) {
  if (work == nullptr || mask == nullptr) return kMurvelDecodeInvalid;
  const int64_t n = PlaneSize(net);
  const bool normalized = FirstOutputNormalized(net);
  for (int64_t i = 0; i < n; ++i) {
    // expf(-x) overflows to infinity for very negative x, which gives probability 0.
    const float p = normalized
                        ? work[i]
                        : static_cast<float>(1.0 / static_cast<double>(std::exp(-work[i]) + 1.0f));
    // A raw score of 0 gives 1 / (1 + 1) = 0.5 and so the byte 127.
    mask[i] = MurvelMaskByte(p);
  }
  return 0;
}

int32_t MurvelDecode_ShiftedPlanes(MurvelNet* net, float* work, uint8_t* mask, int32_t skipped,
                                   uint32_t shift) {
  if (work == nullptr || mask == nullptr) return kMurvelDecodeInvalid;
  const int32_t status = WinnerPerRecord(net, work);
  if (status != 0) return status;
  const auto channels = static_cast<int32_t>(net->u32OutChannels);
  const auto* outputs = Outputs(net);
  const int32_t base = (shift & 1u) != 0 && outputs != nullptr && !outputs->empty()
                           ? static_cast<int32_t>(outputs->front().u32Channels)
                           : 0;
  const int64_t n = PlaneSize(net);
  int64_t plane = 0;
  // Take records of 2 and 3 channels with bit 0 of shift set, so base is 2. With k = 0 skipped,
  // channel 2 is left out and k = 1 to 4 reads channels 3, 4, 0, 1, the modulo wrapping back to
  // the first record.
  for (int32_t k = 0; k < channels; ++k)
    if (k != skipped) WritePlane(work + ((base + k) % channels) * n, mask + n * plane++, n);
  return 0;
}

int32_t MurvelDecode_BoxedPlane(MurvelNet* net, float* work, uint8_t* mask) {
  if (work == nullptr || mask == nullptr) return kMurvelDecodeInvalid;
  const int32_t status = WinnerPerRecord(net, work);
  if (status != 0) return status;
  const int64_t n = PlaneSize(net);
  ManagedArray<uint8_t> aux(net->hMemMgr, int64_t{net->u32InHeight} * net->u32InWidth);
  ManagedArray<MurvelBox> boxes(net->hMemMgr, kBoxCapacity);
  if (aux.get() == nullptr || boxes.get() == nullptr) return kMurvelDecodeNoMemory;
  // Channels 1 and 3 are read, so the output must have at least four channels.
  WritePlane(work + n, mask, n);
  WritePlane(work + 3 * n, aux.get(), n);
  // The list borrows the boxes array. The first call below fills it from channel 3's mask and the
  // second uses it to filter channel 1's, so their order is fixed.
  MurvelBoxList list{kBoxCapacity, boxes.get()};
  const auto rows = static_cast<int32_t>(net->u32OutHeight);
  const auto cols = static_cast<int32_t>(net->u32OutWidth);
  (void)MurvelLabel_FindMainBoxes(net->hMemMgr, aux.get(), &list, rows, cols, kComponentThreshold,
                                  kMainComponentShare);
  (void)MurvelLabel_KeepBoxedComponents(net->hMemMgr, mask, &list, rows, cols, kComponentThreshold);
  return 0;
}
