/*
 * Turns a text description of a network and one flat array of floats into a Graph. The text comes
 * in a positional form, read by Reader, or a keyed form, read by KeyedReader; the first line
 * decides which. Both go line by line and map names to tensors, so a line can use only names
 * defined above it. Both also take the weights strictly in file order, and the array must be used
 * up exactly at the end. A line that fails stops the reading and leaves the graph partly built.
 */
#include "tools/model_writer/graph_file.h"

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"

namespace orvnn::writer {
namespace {

// Fields a kind does not use must still be present, as placeholders, for the count to match.
constexpr size_t kFields = 9;
constexpr uint32_t kEltwiseSum = 1;

struct Line {
  std::string_view kind, name, inputs, channels, kernel, stride, activation, offset, count;
};

// Empty pieces are kept: "a,,b" gives three, and an empty string gives one empty piece, so the
// result always has a first element. The pieces are views into the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t next = s.find(sep, at);
    // For the last piece `next` is npos; the length is then far too large and substr cuts it at
    // the end.
    parts.push_back(s.substr(at, next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

// The whole text must be a decimal number that fits: "12x" fails because parsing stops early, and
// an empty text, "-1" or an overflow fails through the error code.
bool ToU32(std::string_view s, uint32_t* v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "none" gives false with slope 0; "leaky_relu:S" true with S.
bool ReadActivation(std::string_view s, bool* leaky, float* slope) {
  *leaky = false;
  if (s == "none") return true;
  constexpr std::string_view kLeaky = "leaky_relu:";
  if (!s.starts_with(kLeaky)) return false;
  // strtof needs a terminating zero, which a view into the middle of a line does not have, hence
  // the copy.
  const std::string value(s.substr(kLeaky.size()));
  char* end = nullptr;
  *slope = std::strtof(value.c_str(), &end);
  *leaky = true;
  // With nothing after the colon `end` equals the start and the first test would pass, so
  // emptiness is checked separately.
  return end == value.c_str() + value.size() && !value.empty();
}

// A tensor of the graph by its name, with its channel count.
struct Named {
  // AddLayer gives its output tensors no extents, so the channel count travels here for sizing the
  // weights of later layers.
  TensorRef ref;
  uint32_t channels;
};

// Reads the positional form. `used_` is the number of floats consumed so far and thus the offset
// the next convolution must state.
class Reader {
 public:
  Reader(std::span<const float> weights, Target target, Graph* g)
      : weights_(weights), target_(target), g_(g) {}

  Status Add(const Line& l, uint32_t height, uint32_t width) {
    bool leaky = false;
    float slope = 0;
    uint32_t channels = 0;
    // Checked before the kind is looked at, so input and output lines need a valid activation
    // field too.
    if (!ReadActivation(l.activation, &leaky, &slope)) return kNnBadArgument;
    if (l.kind != "output" && !ToU32(l.channels, &channels)) return kNnBadArgument;
    if (l.kind == "input") {
      tensors_[std::string(l.name)] = {g_->AddInput({.c = channels, .h = height, .w = width}),
                                       channels};
      return kNnOk;
    }
    std::vector<TensorRef> ins;
    uint32_t in_channels = 0;
    for (std::string_view n : Split(l.inputs, ',')) {
      const auto it = tensors_.find(std::string(n));
      if (it == tensors_.end()) return kNnBadArgument;
      ins.push_back(it->second.ref);
      // Ends up as the last input's count; only the convolutions use it, and they accept a single
      // input.
      in_channels = it->second.channels;
    }
    if (l.kind == "output") {
      if (ins.size() != 1) return kNnBadArgument;
      g_->MarkOutput(ins[0]);
      return kNnOk;
    }
    uint32_t layer = 0;
    if (l.kind == "conv" || l.kind == "deconv") {
      if (ins.size() != 1) return kNnBadArgument;
      const Status s = Window(l, ins[0], in_channels, channels, leaky, slope, &layer);
      if (s != kNnOk) return s;
    } else if (l.kind == "add") {
      if (ins.size() != 2) return kNnBadArgument;
      layer = g_->AddLayer(layer_id::kEltwise, {ins[0], ins[1]});
      g_->Params<LayerEltwise>(layer).operation = kEltwiseSum;
      if (leaky && target_ == Target::kGpu) {
        // The GPU sums and rectifies in one pass, the slopes its per-channel vector.
        g_->Params<LayerEltwise>(layer).act_type = fused_act::kPReLU;
        g_->Own(layer, Slopes(channels, slope));
      } else if (leaky) {
        // The name recorded below then means the rectified tensor; the plain sum stays without a
        // name.
        layer = Rectifier(g_->Output(layer), channels, slope);
      }
    } else {
      return kNnBadArgument;
    }
    // A repeated name replaces the earlier entry, so later lines see the newer tensor.
    tensors_[std::string(l.name)] = {g_->Output(layer), channels};
    return kNnOk;
  }

  bool AllWeightsUsed() const { return used_ == weights_.size(); }

 private:
  // A convolution or deconvolution with its weights and biases, the leaky rectifier fused.
  Status Window(const Line& l, TensorRef in, uint32_t cin, uint32_t cout, bool leaky, float slope,
                uint32_t* layer) {
    uint32_t k = 0, stride = 0, offset = 0, count = 0;
    if (!ToU32(l.kernel, &k) || !ToU32(l.stride, &stride) || !ToU32(l.offset, &offset) ||
        !ToU32(l.count, &count)) {
      return kNnBadArgument;
    }
    // Starting from size_t keeps the product out of 32-bit arithmetic. With 3 channels in, 16 out
    // and a kernel of 3 this is 432 weights, so `count` must be 448 with the 16 biases.
    const size_t n_w = size_t{cout} * cin * k * k;
    if (count != n_w + cout || offset != used_ || size_t{offset} + count > weights_.size()) {
      return kNnBadArgument;
    }
    const bool conv = l.kind == "conv";
    *layer = g_->AddLayer(conv ? layer_id::kConvolution : layer_id::kDeConv, {in});
    // Half the kernel on each side: 3 gives 1 and 5 gives 2, which keeps the extents at stride 1
    // for odd kernels. A deconvolution gets no padding.
    const uint32_t pad = conv ? (k - 1) / 2 : 0;
    const uint32_t act = leaky ? fused_act::kPReLU : 0;
    if (conv) {
      auto& p = g_->Params<LayerConvolution>(*layer);
      p.i32NumOutput = cout;
      p.i32KernelH = p.i32KernelW = k;
      p.i32StrideH = p.i32StrideW = stride;
      SetPads(p, {pad, pad, pad, pad});
      p.i32BiasTerm = 1;
      p.i32ActType = act;
    } else {
      auto& p = g_->Params<LayerDeConv>(*layer);
      p.num_output = cout;
      p.kernel_h = p.kernel_w = k;
      p.stride_h = p.stride_w = stride;
      p.pad = {0, 0, 0, 0};
      p.bias_term = 1;
      p.act_type = act;
    }
    const float* w = weights_.data() + offset;
    // Weights, biases and slopes must be added in this order, as constants are told apart by
    // position. The values are copied, so the graph does not depend on the caller's array.
    g_->Own(*layer, {.shape = {.b = cout, .c = cin, .h = k, .w = k},
                     .values = std::vector<float>(w, w + n_w)});
    g_->Own(*layer, {.shape = {.w = cout}, .values = std::vector<float>(w + n_w, w + count)});
    if (leaky) g_->Own(*layer, Slopes(cout, slope));
    used_ += count;
    return kNnOk;
  }

  // The file gives one slope, but the layers take a vector with one value a channel, so it is
  // repeated.
  static Constant Slopes(uint32_t channels, float slope) {
    return {.shape = {.w = channels}, .values = std::vector<float>(channels, slope)};
  }

  uint32_t Rectifier(TensorRef in, uint32_t channels, float slope) {
    const uint32_t layer = g_->AddLayer(layer_id::kPReLU, {in});
    g_->Own(layer, Slopes(channels, slope));
    return layer;
  }

  std::span<const float> weights_;
  Target target_;
  Graph* g_;
  std::map<std::string, Named, std::less<>> tensors_;
  size_t used_ = 0;
};

// ---- the keyed form: "op key=value ..." -----------------------------------------------

constexpr std::string_view kKeyedFormatLine = "# dusklite segmentation graph 1";

// Reads the keyed form, where fields may come in any order after the operation's word. Unlike
// Reader it refuses a name that is already taken.
class KeyedReader {
 public:
  KeyedReader(std::span<const float> weights, const GraphFileShape& shape, Graph* g)
      : weights_(weights), shape_(shape), g_(g) {}

  Status Add(std::string_view line) {
    const auto words = Split(line, ' ');
    std::map<std::string_view, std::string_view, std::less<>> f;
    for (size_t i = 1; i < words.size(); ++i) {
      // Splits at the first '=', so "kernel=3" gives the key "kernel" and the value "3". A missing
      // key or a key given twice is refused.
      const size_t eq = words[i].find('=');
      if (eq == std::string_view::npos || eq == 0) return kNnBadArgument;
      if (!f.emplace(words[i].substr(0, eq), words[i].substr(eq + 1)).second) {
        return kNnBadArgument;
      }
    }
    const std::string_view op = words[0];
    const std::string_view name = Field(f, "name");
    if (name.empty()) return kNnBadArgument;
    if (op == "input") {
      uint32_t c = 0;
      // The empty map means the input must be the first tensor named, and that there can be only
      // one.
      if (!Number(f, "channels", &c) || c == 0 || !tensors_.empty()) return kNnBadArgument;
      return Name(
          name, g_->AddInput({.c = c, .h = shape_.height, .w = shape_.width}, shape_.data_type), c);
    }
    if (op == "output") {
      // Here the name refers to an existing tensor instead of defining a new one.
      const Named* t = Find(name);
      if (t == nullptr) return kNnBadArgument;
      g_->MarkOutput(t->ref);
      return kNnOk;
    }
    if (op == "conv") return Conv(f, name);
    if (op == "add" || op == "concat") {
      const auto parts = Split(Field(f, "inputs"), ',');
      if (parts.size() != 2) return kNnBadArgument;
      const Named* a = Find(parts[0]);
      const Named* b = Find(parts[1]);
      if (a == nullptr || b == nullptr) return kNnBadArgument;
      if (op == "add") {
        uint32_t act = 0;
        if (!Activation(f, &act) || a->channels != b->channels) return kNnBadArgument;
        const uint32_t layer = g_->AddLayer(layer_id::kEltwise, {a->ref, b->ref});
        g_->Params<LayerEltwise>(layer).operation = kEltwiseSum;
        g_->Params<LayerEltwise>(layer).act_type = act;
        return Name(name, g_->Output(layer), a->channels);
      }
      if (Field(f, "axis") != "channels") return kNnBadArgument;
      const uint32_t layer = g_->AddLayer(layer_id::kConcat, {a->ref, b->ref});
      g_->Params<LayerConcat>(layer).axis = 1;
      // Concatenation adds the counts: 64 and 32 channels give 96, which a later convolution must
      // state as its `in`.
      return Name(name, g_->Output(layer), a->channels + b->channels);
    }
    const Named* in = Find(Field(f, "input"));
    if (in == nullptr) return kNnBadArgument;
    if (op == "upsample") {
      uint32_t factor = 0, aligned = 0;
      if (!Number(f, "factor", &factor) || factor == 0 || Field(f, "mode") != "bilinear" ||
          !Number(f, "align_corners", &aligned) || aligned != 1) {
        return kNnBadArgument;
      }
      const uint32_t layer = g_->AddLayer(layer_id::kResizeBilinear, {in->ref});
      auto& r = g_->Params<LayerResizeBilinear>(layer);
      r.align_corners = 1;
      r.out_h = r.out_w = 0;
      // The ratio is input size over output size, so a factor of 2 is stored as 0.5.
      r.ratio_h = r.ratio_w = 1.0f / static_cast<float>(factor);
      return Name(name, g_->Output(layer), in->channels);
    }
    if (op == "softmax") {
      if (Field(f, "axis") != "channels") return kNnBadArgument;
      const uint32_t layer = g_->AddLayer(layer_id::kSoftmax, {in->ref});
      g_->Params<LayerSoftmax>(layer).axis = 1;
      return Name(name, g_->Output(layer), in->channels);
    }
    return kNnBadArgument;
  }

  bool AllWeightsUsed() const { return used_ == weights_.size(); }

 private:
  using Fields = std::map<std::string_view, std::string_view, std::less<>>;

  // A missing key reads as an empty value, which no number or keyword check accepts, so callers
  // need no separate test for it.
  static std::string_view Field(const Fields& f, std::string_view key) {
    const auto it = f.find(key);
    return it == f.end() ? std::string_view{} : it->second;
  }
  static bool Number(const Fields& f, std::string_view key, uint32_t* v) {
    return ToU32(Field(f, key), v);
  }
  // "none" or "relu", as the fused activation word.
  static bool Activation(const Fields& f, uint32_t* act) {
    const std::string_view a = Field(f, "act");
    *act = a == "relu" ? 1 : 0;
    return a == "relu" || a == "none";
  }
  // The pointer stays good when more names are added, since map entries do not move. Null for an
  // unknown name.
  const Named* Find(std::string_view name) const {
    const auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
  }
  // Runs after the layer has been added, so a duplicate name fails with that layer already in the
  // graph.
  Status Name(std::string_view name, TensorRef ref, uint32_t channels) {
    return tensors_.emplace(std::string(name), Named{ref, channels}).second ? kNnOk
                                                                            : kNnBadArgument;
  }

  Status Conv(const Fields& f, std::string_view name) {
    const Named* in = Find(Field(f, "input"));
    uint32_t cin = 0, cout = 0, k = 0, stride = 0, pad = 0, groups = 0, wo = 0, bo = 0, act = 0;
    if (in == nullptr || !Number(f, "in", &cin) || !Number(f, "out", &cout) ||
        !Number(f, "kernel", &k) || !Number(f, "stride", &stride) || !Number(f, "pad", &pad) ||
        !Number(f, "groups", &groups) || !Number(f, "weights", &wo) || !Number(f, "bias", &bo) ||
        !Activation(f, &act)) {
      return kNnBadArgument;
    }
    // `groups` is tested against 0 before the remainders, which would otherwise divide by zero.
    if (cin != in->channels || cout == 0 || k == 0 || stride == 0 || groups == 0 ||
        cin % groups != 0 || cout % groups != 0) {
      return kNnBadArgument;
    }
    // Each output channel sees only its group's inputs: 32 in, 64 out, 32 groups and a kernel of 3
    // give 64 * 1 * 9 = 576 weights.
    const size_t n_w = size_t{cout} * (cin / groups) * k * k;
    // Biases must follow their weights directly, and the weights must start where the previous
    // convolution ended.
    if (wo != used_ || bo != wo + n_w || size_t{bo} + cout > weights_.size()) {
      return kNnBadArgument;
    }
    const uint32_t layer = g_->AddLayer(layer_id::kConvolution, {in->ref});
    auto& p = g_->Params<LayerConvolution>(layer);
    p.i32Group = groups;
    p.i32NumOutput = cout;
    p.i32KernelH = p.i32KernelW = k;
    p.i32StrideH = p.i32StrideW = stride;
    p.i32DilationH = p.i32DilationW = 1;
    SetPads(p, {pad, pad, pad, pad});
    p.i32BiasTerm = 1;
    p.i32ActType = act;
    const float* w = weights_.data() + wo;
    g_->Own(layer, {.shape = {.b = cout, .c = cin / groups, .h = k, .w = k},
                    .values = std::vector<float>(w, w + n_w)});
    g_->Own(layer, {.shape = {.w = cout}, .values = std::vector<float>(w + n_w, w + n_w + cout)});
    // Moves past both blocks; in the example above, 576 + 64 = 640 floats.
    used_ = size_t{bo} + cout;
    return Name(name, g_->Output(layer), cout);
  }

  std::span<const float> weights_;
  GraphFileShape shape_;
  Graph* g_;
  // The transparent comparison lets Find look up a string_view without building a string.
  std::map<std::string, Named, std::less<>> tensors_;
  size_t used_ = 0;
};

}  // namespace

Status ReadGraphFile(std::string_view text, std::span<const float> weights, uint32_t height,
                     uint32_t width, Graph* out, Target target) {
  *out = Graph{};
  // Must come before the loop: the format line starts with '#', which the positional reader would
  // skip as a comment. `target` has no effect on the keyed form.
  if (text.starts_with(kKeyedFormatLine)) {
    return ReadGraphFile(text, weights, {.height = height, .width = width}, out);
  }
  Reader reader(weights, target, out);
  for (std::string_view raw : Split(text, '\n')) {
    if (raw.empty() || raw.front() == '#') continue;
    const auto f = Split(raw, ' ');
    if (f.size() != kFields) return kNnBadArgument;
    const Line l{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
    if (const Status s = reader.Add(l, height, width); s != kNnOk) return s;
  }
  // Leftover floats mean the text and the weights do not belong together.
  return reader.AllWeightsUsed() ? kNnOk : kNnBadArgument;
}

}  // namespace orvnn::writer

namespace orvnn::writer {

Status ReadGraphFile(std::string_view text, std::span<const float> weights,
                     const GraphFileShape& shape, Graph* out) {
  *out = Graph{};
  // The format line is required at the very start of the text here; the loop then skips it like
  // other '#' lines.
  if (!text.starts_with(kKeyedFormatLine)) return kNnBadArgument;
  KeyedReader reader(weights, shape, out);
  for (std::string_view raw : Split(text, '\n')) {
    if (raw.empty() || raw.front() == '#') continue;
    if (const Status s = reader.Add(raw); s != kNnOk) return s;
  }
  return reader.AllWeightsUsed() ? kNnOk : kNnBadArgument;
}

}  // namespace orvnn::writer
