/*
 * Answers size and stride questions about a tensor's device memory and offers them, with the
 * runtime's handles, to the engine through a table of function pointers. Both stride functions
 * first ask StridesOf where the numbers come from, so they agree for a given tensor.
 */
#include "orvnn/gpu/ocl_tensor.h"

#include "orvnn/core/ocl_accessors.h"

namespace orvnn::gpu {
namespace {

enum class StrideSource { kNone, kFactors, kMemory };

// Checks the memory first, which also covers a null tensor; later code can then dereference `t`
// and its data.
StrideSource StridesOf(const NetTensor* t) {
  if (TensorData(t) == nullptr) return StrideSource::kNone;
  switch (LayoutClassOf(t->layout)) {
    case LayoutClass::kActivation:
      return Runtime().memory_mode == kBufferMode ? StrideSource::kFactors : StrideSource::kMemory;
    case LayoutClass::kConstant:
      return StrideSource::kMemory;
    default:
      return StrideSource::kNone;
  }
}

}  // namespace

size_t OclTensorByteSize(const NetTensor* t) {
  const OclData* data = TensorData(t);
  return data == nullptr ? 0 : data->GetByteSize();
}

size_t OclTensorRowStride(const NetTensor* t) {
  switch (StridesOf(t)) {
    case StrideSource::kFactors:
      return t->factors[0];
    case StrideSource::kMemory:
      return TensorData(t)->GetRowStride();
    default:
      return 0;
  }
}

size_t OclTensorPlaneStride(const NetTensor* t) {
  switch (StridesOf(t)) {
    case StrideSource::kFactors:
      // The first factor is widened before multiplying, so the product is computed in size_t.
      // Factors 8 and 4 give a row stride of 8 and a plane stride of 32.
      return size_t{t->factors[0]} * t->factors[1];
    case StrideSource::kMemory:
      return TensorData(t)->GetPlaneStride();
    default:
      return 0;
  }
}

void InstallGpuAccessors() {
  // The table is static because its address is handed over and must outlive this call. The lambdas
  // capture nothing, which lets them convert to plain function pointers.
  static const OclAccessors kAccessors = {
      .runtime_init = [] { return OclRuntimeInit(Runtime()); },
      .runtime_uninit = [] { return OclRuntimeUninit(Runtime()); },
      .platform = [] { return Runtime().platform; },
      .device = [] { return Runtime().device; },
      .context = [] { return Runtime().context; },
      .queue = [] { return Runtime().queue; },
      .tensor_buffer =
          [](NetTensor* t) {
            OclData* data = TensorData(t);
            return data == nullptr ? cl_mem{nullptr} : data->GetBuffer();
          },
      .tensor_byte_size = [](NetTensor* t) { return OclTensorByteSize(t); },
      .tensor_row_stride = [](NetTensor* t) { return OclTensorRowStride(t); },
      .tensor_plane_stride = [](NetTensor* t) { return OclTensorPlaneStride(t); },
  };
  InstallOclAccessors(&kAccessors);
}

}  // namespace orvnn::gpu
