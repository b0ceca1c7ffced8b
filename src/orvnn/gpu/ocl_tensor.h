// The device memory of a network tensor (NetTensor::data holds its OclData) and its strides as
// the kernels see them.
#pragma once

#include <cstddef>

#include "orvnn/core/net_tensor.h"
#include "orvnn/gpu/ocl_data.h"

namespace orvnn::gpu {

inline OclData* TensorData(const NetTensor* t) {
  return t == nullptr ? nullptr : static_cast<OclData*>(t->data);
}

// Bytes, elements per row and per plane of the tensor's device memory; 0 for a null tensor,
// one without memory or a layout without device memory. Activations in buffers take their
// strides from the padded extents in the tensor's factors; constants from their memory.
size_t OclTensorByteSize(const NetTensor* t);
size_t OclTensorRowStride(const NetTensor* t);
size_t OclTensorPlaneStride(const NetTensor* t);

// Installs the engine's OpenCL accessors over this backend's runtime (idempotent).
void InstallGpuAccessors();

}  // namespace orvnn::gpu
