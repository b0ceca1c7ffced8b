/*
 * Maps a tensor's device memory to the host and writes its elements as text. DumpOclTensor finds
 * each element through the tensor's strides, so padding between rows and planes stays out of the
 * file, and WriteElement turns the bytes there into a number. The first element that cannot be
 * written ends all the loops; the file is still closed and the memory unmapped.
 */
#include "orvnn/gpu/ocl_dump.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvnn/gpu/ocl_tensor.h"
#include "platform/half_float.h"

namespace orvnn::gpu {
namespace {

constexpr const char* kDumpFolder = "kesp_ocl_dump";

// The file name keeps to the dump folder: a separator in the caller's name becomes '_'.
std::string DumpPath(int index, const char* name) {
  // A null name counts as empty. With index 3, "conv/1" becomes "./kesp_ocl_dump/3_conv_1.data".
  std::string safe = name != nullptr ? name : "";
  for (char& ch : safe) {
    if (ch == '/' || ch == '\\') ch = '_';
  }
  char head[64];
  std::snprintf(head, sizeof head, "./%s/%d_", kDumpFolder, index);
  return head + safe + ".data";
}

// One element as a line; false for a type that is not written.
bool WriteElement(std::FILE* file, uint32_t type, const unsigned char* at) {
  switch (type) {
    case 20: {
      float v;
      std::memcpy(&v, at, sizeof v);
      return std::fprintf(file, "%f\n", v) > 0;
    }
    case 34: {
      dl::Half h;
      std::memcpy(&h, at, sizeof h);
      return std::fprintf(file, "%f\n", static_cast<double>(static_cast<float>(h))) > 0;
    }
    case 68: {
      int32_t v;
      std::memcpy(&v, at, sizeof v);
      return std::fprintf(file, "%d\n", v) > 0;
    }
    case 98: {
      int16_t v;
      std::memcpy(&v, at, sizeof v);
      return std::fprintf(file, "%d\n", v) > 0;
    }
    default:
      return false;
  }
}

}  // namespace

void DumpOclTensor(void*, const NetTensor* tensor, const char* name) {
  OclData* data = TensorData(tensor);
  if (data == nullptr) return;
  static std::atomic<int> dumps{0};
  // Layouts 0 and 4 count as depth 1 whatever the dims say; a depth of 0 also becomes 1, or the
  // loops would write nothing.
  const uint32_t depth = tensor->layout == 0 || tensor->layout == 4 || tensor->dims[kDimD] == 0
                             ? 1
                             : tensor->dims[kDimD];
  const size_t row = OclTensorRowStride(tensor), plane = OclTensorPlaneStride(tensor);
  const size_t e = ElementSize(tensor->data_type);
  const auto* mapped = static_cast<const unsigned char*>(data->Map());
  if (mapped == nullptr) return;
  mkdir(kDumpFolder, 0700);
  std::FILE* file = std::fopen(DumpPath(dumps.fetch_add(1), name).c_str(), "w");
  if (file != nullptr) {
    const uint32_t* dims = tensor->dims;
    bool writing = true;
    for (uint32_t b = 0; writing && b < dims[kDimB]; ++b)
      for (uint32_t c = 0; writing && c < dims[kDimC]; ++c)
        for (uint32_t d = 0; writing && d < depth; ++d)
          for (uint32_t r = 0; writing && r < dims[kDimH]; ++r)
            for (uint32_t x = 0; writing && x < dims[kDimW]; ++x) {
              // Planes run through batch, channel and depth, depth fastest: with 8 channels and
              // depth 1, batch 1 channel 2 is plane 10. The index counts elements and becomes
              // bytes only through e.
              const size_t i = ((size_t{b} * dims[kDimC] + c) * depth + d) * plane + r * row + x;
              writing = WriteElement(file, tensor->data_type, mapped + i * e);
            }
    std::fclose(file);
  }
  (void)data->Unmap();
}

}  // namespace orvnn::gpu
