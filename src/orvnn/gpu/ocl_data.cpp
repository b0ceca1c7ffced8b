#include "orvnn/gpu/ocl_data.h"

#include <cstring>

#include "orvnn/core/nn_opencl.h"

namespace orvnn::gpu {
namespace {

bool SameStrides(OclStrides a, OclStrides b) {
  return a.row == b.row && a.plane == b.plane && a.volume == b.volume;
}

}  // namespace

OclDataBuffer::~OclDataBuffer() { Release(); }

void OclDataBuffer::Layout(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                           uint32_t align_h, uint32_t align_c) {
  row_ = AlignUp(w, align_w);
  plane_ = row_ * AlignUp(h, align_h);
  bytes_ = size_t{ElementBytes(type)} * plane_ * AlignUp(c, align_c);
}

int OclDataBuffer::CreateSubBuffer(uint32_t type, uint32_t w, uint32_t h, uint32_t c,
                                   uint32_t align_w, uint32_t align_h, uint32_t align_c,
                                   size_t origin, cl_mem parent) {
  if (memory_ != nullptr) return 1;
  Layout(type, w, h, c, align_w, align_h, align_c);
  if (bytes_ == 0 || parent == nullptr) return 0;
  const cl_buffer_region region = {origin, bytes_};
  cl_int err = CL_SUCCESS;
  memory_ =
      clCreateSubBuffer(parent, CL_MEM_READ_ONLY, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
  if (err != CL_SUCCESS) memory_ = nullptr;
  return memory_ != nullptr ? 1 : 0;
}

int OclDataBuffer::Create(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                          uint32_t align_h, uint32_t align_c) {
  if (memory_ != nullptr) return 1;
  Layout(type, w, h, c, align_w, align_h, align_c);
  if (bytes_ == 0) return 0;
  cl_int err = CL_SUCCESS;
  memory_ = clCreateBuffer(runtime_->context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, bytes_,
                           nullptr, &err);
  if (err != CL_SUCCESS) memory_ = nullptr;
  return memory_ != nullptr ? 1 : 0;
}

void* OclDataBuffer::Map() {
  if (mapped_ != nullptr || memory_ == nullptr) return mapped_;
  cl_int err = CL_SUCCESS;
  void* p = clEnqueueMapBuffer(runtime_->queue, memory_, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0,
                               bytes_, 0, nullptr, nullptr, &err);
  mapped_ = err == CL_SUCCESS ? p : nullptr;
  return mapped_;
}

int OclDataBuffer::Unmap() {
  if (mapped_ == nullptr) return 1;
  if (clEnqueueUnmapMemObject(runtime_->queue, memory_, mapped_, 0, nullptr, nullptr) !=
      CL_SUCCESS) {
    return 0;
  }
  mapped_ = nullptr;
  return 1;
}

int OclDataBuffer::Clear() {
  void* p = Map();
  if (p != nullptr) std::memset(p, 0, bytes_);
  return Unmap();
}

int OclDataBuffer::Release() {
  Unmap();
  if (memory_ != nullptr) {
    if (clReleaseMemObject(memory_) != CL_SUCCESS) return 0;
    memory_ = nullptr;
  }
  return 1;
}

int OclDataBuffer::Write(const void* src, uint32_t e, uint32_t c, uint32_t b, size_t volume) {
  const size_t n = size_t{c} * e * b * volume;
  if (n == 0) return 1;
  if (memory_ == nullptr || n > bytes_) return 0;
  return clEnqueueWriteBuffer(runtime_->queue, memory_, CL_TRUE, 0, n, src, 0, nullptr, nullptr) ==
                 CL_SUCCESS
             ? 1
             : 0;
}

int OclDataBuffer::Read(void* dst, uint32_t e, uint32_t c, uint32_t b, size_t volume) {
  const size_t n = size_t{c} * e * b * volume;
  if (n == 0) return 1;
  if (memory_ == nullptr || n > bytes_) return 0;
  return clEnqueueReadBuffer(runtime_->queue, memory_, CL_TRUE, 0, n, dst, 0, nullptr, nullptr) ==
                 CL_SUCCESS
             ? 1
             : 0;
}

OclData* OclDataCreateBuffer(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                             uint32_t align_h, uint32_t align_c) {
  auto* data = new OclDataBuffer;
  if (data->Create(type, w, h, c, align_w, align_h, align_c) != 1) {
    delete data;
    return nullptr;
  }
  return data;
}

LayoutClass LayoutClassOf(uint32_t layout) {
  switch (layout) {
    case 0:
    case 4:
    case 16:
    case 17:
    case 18:
    case 19:
      return LayoutClass::kActivation;
    case 1:
    case 2:
    case 3:
    case 15:
    case 20:
      return LayoutClass::kConstant;
    default:
      return LayoutClass::kNone;
  }
}

OclData* OclDataCreateByLayout(uint32_t layout, uint32_t type, uint32_t w, uint32_t h, uint32_t c) {
  if (Runtime().memory_mode != kBufferMode) return nullptr;
  switch (LayoutClassOf(layout)) {
    case LayoutClass::kActivation:
      return OclDataCreateBuffer(type, w, h, c, 4, 4, 4);
    case LayoutClass::kConstant:
      return OclDataCreateBuffer(type, w, h, c, 1, 1, 4);
    default:
      return nullptr;
  }
}

OclData* OclDataCreateView(const OclData* parent, size_t origin, uint32_t layout, uint32_t type,
                           uint32_t w, uint32_t h, uint32_t c) {
  if (Runtime().memory_mode != kBufferMode) return nullptr;
  const LayoutClass kind = LayoutClassOf(layout);
  if (kind == LayoutClass::kNone || IsRowLayout(layout)) return nullptr;
  uint32_t align[3] = {1, 1, 4};
  if (kind == LayoutClass::kActivation) align[0] = 4, align[1] = 4, align[2] = 1;
  auto* view = new OclDataBuffer;
  if (view->CreateSubBuffer(type, w, h, c, align[0], align[1], align[2], origin,
                            parent == nullptr ? nullptr : parent->GetMem()) != 1) {
    delete view;
    return nullptr;
  }
  return view;
}

void OclDataDelete(OclData* data) { delete data; }

int OclDataUploadStrided(uint32_t e, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b,
                         const void* src, OclStrides s, OclData* dst, OclStrides t) {
  if (src == nullptr || dst == nullptr) return 0;
  if (SameStrides(s, t)) return dst->Write(src, e, c, b, s.volume);
  if (size_t{c} * b * t.volume * e > dst->GetByteSize()) return 0;
  auto* out = static_cast<unsigned char*>(dst->Map());
  if (out == nullptr) return 0;
  const auto* in = static_cast<const unsigned char*>(src);
  for (size_t v = 0; v < size_t{c} * b; ++v) {
    unsigned char* volume = out + e * v * t.volume;
    for (size_t p = 0; p < d; ++p) {
      unsigned char* plane = volume + e * p * t.plane;
      for (size_t r = 0; r < h; ++r) {
        unsigned char* row = plane + e * r * t.row;
        std::memcpy(row, in + e * (v * s.volume + p * s.plane + r * s.row), size_t{w} * e);
        std::memset(row + size_t{w} * e, 0, (t.row - w) * e);
      }
      std::memset(plane + e * h * t.row, 0, (t.plane - h * t.row) * e);
    }
    std::memset(volume + e * d * t.plane, 0, (t.volume - d * t.plane) * e);
  }
  return dst->Unmap();
}

int OclDataDownloadStrided(uint32_t e, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b,
                           OclData* src, OclStrides s, void* dst, OclStrides t) {
  if (src == nullptr || dst == nullptr) return 0;
  if (SameStrides(s, t)) return src->Read(dst, e, c, b, s.volume);
  if (size_t{c} * b * s.volume * e > src->GetByteSize()) return 0;
  const auto* in = static_cast<const unsigned char*>(src->Map());
  if (in == nullptr) return 0;
  auto* out = static_cast<unsigned char*>(dst);
  for (size_t v = 0; v < size_t{c} * b; ++v) {
    for (size_t p = 0; p < d; ++p) {
      for (size_t r = 0; r < h; ++r) {
        std::memcpy(out + e * (v * t.volume + p * t.plane + r * t.row),
                    in + e * (v * s.volume + p * s.plane + r * s.row), size_t{w} * e);
      }
    }
  }
  return src->Unmap();
}

}  // namespace orvnn::gpu
