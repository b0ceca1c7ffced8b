/*
 * Allocates OpenCL buffers and images for tensor data and copies that data between host and
 * device. The factories choose the memory kind from the runtime's memory mode and the layout
 * number, run one creation method and return null if it fails, having deleted the object. An
 * object keeps one memory handle, at most one mapping, and its row and plane strides in elements;
 * an image learns its pitches while it is created. The strided copies make a single transfer when
 * host and device strides agree and otherwise go row by row through a mapping, which must be
 * undone before the device uses the data. The two shared zero constants live in the runtime and
 * are made under its mutex.
 */
#include "orvnn/gpu/ocl_data.h"

#include <cstring>
#include <mutex>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/nn_opencl.h"

namespace orvnn::gpu {
namespace {

// All three must match for the strided copies to move the data in one piece, as a difference in
// any of them shifts some later row, plane or volume.
bool SameStrides(OclStrides a, OclStrides b) {
  return a.row == b.row && a.plane == b.plane && a.volume == b.volume;
}

}  // namespace

// Runs the same steps as an explicit Release, which does nothing more if the memory is already
// gone. A failure cannot be reported from here.
OclDataBuffer::~OclDataBuffer() { Release(); }

// Strides are in elements and the total in bytes. With w=5, h=3, c=6, alignments of 4 and a
// four-byte type, a row is 8, a plane 8 * 4 = 32 and the total 4 * 32 * 8 = 1024 bytes.
void OclDataBuffer::Layout(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                           uint32_t align_h, uint32_t align_c) {
  row_ = AlignUp(w, align_w);
  plane_ = row_ * AlignUp(h, align_h);
  bytes_ = size_t{ElementBytes(type)} * plane_ * AlignUp(c, align_c);
}

// Makes the object a window of bytes_ bytes into the parent, starting at byte `origin`. OpenCL
// refuses an origin that breaks the device's base address alignment, or a region that leaves the
// parent, and the result is then 0. Kernels may read but not write through the window.
int OclDataBuffer::CreateSubBuffer(uint32_t type, uint32_t w, uint32_t h, uint32_t c,
                                   uint32_t align_w, uint32_t align_h, uint32_t align_c,
                                   size_t origin, cl_mem parent) {
  // An object that already has memory reports success and keeps its old shape, whatever the
  // arguments are. Release comes first if a new shape is wanted.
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
  // OpenCL rejects a buffer of zero bytes, so an empty shape fails here before the call.
  if (bytes_ == 0) return 0;
  cl_int err = CL_SUCCESS;
  memory_ = clCreateBuffer(runtime_->context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, bytes_,
                           nullptr, &err);
  if (err != CL_SUCCESS) memory_ = nullptr;
  return memory_ != nullptr ? 1 : 0;
}

// Returns the current mapping if there is one, so repeated calls do not nest and one Unmap ends
// them all. The map is blocking, so the pointer can be used at once. Null means no memory or a
// failed map.
void* OclDataBuffer::Map() {
  if (mapped_ != nullptr || memory_ == nullptr) return mapped_;
  cl_int err = CL_SUCCESS;
  void* p = clEnqueueMapBuffer(runtime_->queue, memory_, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0,
                               bytes_, 0, nullptr, nullptr, &err);
  mapped_ = err == CL_SUCCESS ? p : nullptr;
  return mapped_;
}

int OclData::Unmap() {
  // Having nothing to unmap counts as success, which lets Release call this without a check.
  if (mapped_ == nullptr) return 1;
  if (clEnqueueUnmapMemObject(runtime_->queue, memory_, mapped_, 0, nullptr, nullptr) !=
      CL_SUCCESS) {
    return 0;
  }
  // Cleared after the unmap was accepted; when the call fails the pointer is kept, so a later
  // Unmap can try again.
  mapped_ = nullptr;
  return 1;
}

int OclData::Clear() {
  void* p = Map();
  // Covers the full byte size, so the alignment padding is zeroed along with the data.
  if (p != nullptr) std::memset(p, 0, GetByteSize());
  return Unmap();
}

// The mapping goes first, because unmapping needs the memory handle. The handle is cleared only
// after a successful release, so a failed call can be repeated and a finished one does no harm
// when repeated.
int OclDataBuffer::Release() {
  Unmap();
  if (memory_ != nullptr) {
    if (clReleaseMemObject(memory_) != CL_SUCCESS) return 0;
    memory_ = nullptr;
  }
  return 1;
}

// Copies c * b volumes of `volume` elements, each element of `e` bytes, to the start of the
// buffer. Padding inside a volume counts as data, so the source must have the device's strides.
// Zero bytes succeed even without memory. The write is blocking, so the caller may reuse `src` on
// return.
int OclDataBuffer::Write(const void* src, uint32_t e, uint32_t c, uint32_t b, size_t volume) {
  const size_t n = size_t{c} * e * b * volume;
  if (n == 0) return 1;
  if (memory_ == nullptr || n > bytes_) return 0;
  return clEnqueueWriteBuffer(runtime_->queue, memory_, CL_TRUE, 0, n, src, 0, nullptr, nullptr) ==
                 CL_SUCCESS
             ? 1
             : 0;
}

// The mirror of Write with the same size rules. `dst` must have room for all n bytes, padding
// included.
int OclDataBuffer::Read(void* dst, uint32_t e, uint32_t c, uint32_t b, size_t volume) {
  const size_t n = size_t{c} * e * b * volume;
  if (n == 0) return 1;
  if (memory_ == nullptr || n > bytes_) return 0;
  return clEnqueueReadBuffer(runtime_->queue, memory_, CL_TRUE, 0, n, dst, 0, nullptr, nullptr) ==
                 CL_SUCCESS
             ? 1
             : 0;
}

// Images ---------------------------------------------------------------------------------------

namespace {

// Selectors for clGetDeviceImageInfoQCOM in LearnPitches. Both answers are in bytes and are
// divided by the element size there.
constexpr cl_uint kRowPitchQuery = 0x40C0;
constexpr cl_uint kSlicePitchQuery = 0x40C1;

// Guards the calls whose names end in QCOM, which belong to a vendor extension that other drivers
// do not offer.
bool IsQualcomm(const OclRuntime* runtime) { return runtime->vendor == kVendorQualcomm; }

}  // namespace

OclDataImage::~OclDataImage() { Release(); }

// Sets the image's size from the tensor's shape. Four elements fill one RGBA texel. An array image
// has one slice per channel, so an aligned width of 8 takes 2 texels. A plain image puts a
// channel's whole plane on one image row: 8 x 3 elements take (24 + 3) / 4 = 6 texels. The plane
// stride stays 0 until LearnPitches or Map supplies it.
void OclDataImage::Extents(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                           uint32_t align_h, uint32_t align_c) {
  type_ = type;
  aligned_w_ = AlignUp(w, align_w);
  aligned_h_ = AlignUp(h, align_h);
  aligned_c_ = AlignUp(c, align_c);
  const bool half =
      array_ ? (type == dtype::kFloat16 || type == 82 || type == 98) : type == dtype::kFloat16;
  // Bytes of one element, not of a texel; a type not named above is stored as four-byte float.
  element_ = half ? 2 : 4;
  width_ = array_ ? (size_t{aligned_w_} + 3) / 4 : (size_t{aligned_w_} * aligned_h_ + 3) / 4;
  row_ = aligned_w_;
  plane_ = 0;
}

cl_image_format OclDataImage::Format() const {
  return {CL_RGBA, static_cast<cl_channel_type>(element_ == 2 ? CL_HALF_FLOAT : CL_FLOAT)};
}

// The zeroed fields matter: OpenCL requires pitches of 0 when no host pointer or buffer is given.
// CreateSubBuffer fills in the row pitch and the buffer itself.
cl_image_desc OclDataImage::Desc() const {
  cl_image_desc desc = {};
  desc.image_type = array_ ? CL_MEM_OBJECT_IMAGE2D_ARRAY : CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = width_;
  desc.image_height = array_ ? aligned_h_ : aligned_c_;
  desc.image_array_size = array_ ? aligned_c_ : 0;
  return desc;
}

// The driver may pad image rows, so the strides cannot be computed from the shape. On Qualcomm the
// device is asked, which works before an image exists and is what CreateSubBuffer relies on.
// Elsewhere a first mapping reports the pitches, so memory_ must already be set.
int OclDataImage::LearnPitches() {
  if (IsQualcomm(runtime_)) {
    const cl_image_format format = Format();
    const size_t height = array_ ? aligned_h_ : aligned_c_;
    size_t row_pitch = 0, slice_pitch = 0;
    if (clGetDeviceImageInfoQCOM(runtime_->device, width_, height, &format, kRowPitchQuery,
                                 sizeof row_pitch, &row_pitch, nullptr) != CL_SUCCESS) {
      return 0;
    }
    if (array_) {
      if (clGetDeviceImageInfoQCOM(runtime_->device, width_, height, &format, kSlicePitchQuery,
                                   sizeof slice_pitch, &slice_pitch, nullptr) != CL_SUCCESS) {
        return 0;
      }
      row_ = row_pitch / element_;
      plane_ = slice_pitch / element_;
    } else {
      // An image row holds a whole plane here, so the row pitch is the plane stride: 256 bytes of
      // four-byte elements give 64. The row stride stays at the aligned width.
      plane_ = row_pitch / element_;
    }
    return 1;
  }
  if (Map() == nullptr) return 0;
  return Unmap();
}

int OclDataImage::Create(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                         uint32_t align_h, uint32_t align_c) {
  if (memory_ != nullptr) return 1;
  Extents(type, w, h, c, align_w, align_h, align_c);
  if (width_ == 0 || aligned_h_ == 0 || aligned_c_ == 0) return 0;
  const cl_image_format format = Format();
  const cl_image_desc desc = Desc();
  cl_int err = CL_SUCCESS;
  memory_ = clCreateImage(runtime_->context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, &format,
                          &desc, nullptr, &err);
  if (err != CL_SUCCESS) memory_ = nullptr;
  if (memory_ == nullptr) return 0;
  // If this fails the image is already allocated. Made then deletes the object, and its destructor
  // releases the image.
  return LearnPitches();
}

int OclDataImage::CreateSubBuffer(uint32_t type, uint32_t w, uint32_t h, uint32_t c,
                                  uint32_t align_w, uint32_t align_h, uint32_t align_c,
                                  size_t origin, cl_mem parent) {
  if (memory_ != nullptr) return 1;
  // Only a Qualcomm GPU lays a constant image over the parent's bytes; arrays never alias.
  if (array_ || !IsQualcomm(runtime_)) return Create(type, w, h, c, align_w, align_h, align_c);
  Extents(type, w, h, c, align_w, align_h, align_c);
  // The pitch query stands last, as it needs the extents just checked. It must succeed before the
  // region can be sized.
  if (width_ == 0 || aligned_c_ == 0 || parent == nullptr || LearnPitches() != 1) return 0;
  // Back to bytes. With 8 channels and a pitch of 256 the region covers 2048 bytes from `origin`,
  // row padding included, so the parent's data must be laid out with this same pitch.
  const size_t row_pitch = plane_ * element_;
  const cl_buffer_region region = {origin, aligned_c_ * row_pitch};
  cl_int err = CL_SUCCESS;
  cl_mem sub =
      clCreateSubBuffer(parent, CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
  if (err != CL_SUCCESS || sub == nullptr) return 0;
  const cl_image_format format = Format();
  cl_image_desc desc = Desc();
  // Fixes the image's rows to the pitch the region was sized with.
  desc.image_row_pitch = row_pitch;
  desc.buffer = sub;
  memory_ = clCreateImage(runtime_->context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
  if (err != CL_SUCCESS) memory_ = nullptr;
  clReleaseMemObject(sub);  // the image keeps the memory
  return memory_ != nullptr ? 1 : 0;
}

// Maps the whole image and takes the strides from the pitches the driver reports for this mapping.
// As in the buffer's Map, an existing mapping is returned unchanged.
void* OclDataImage::Map() {
  if (mapped_ != nullptr || memory_ == nullptr) return mapped_;
  const size_t origin[3] = {0, 0, 0};
  // Width is in texels. OpenCL wants a depth of 1 for a plain image, and for an array the number
  // of slices together with a slice pitch pointer.
  const size_t region[3] = {width_, array_ ? aligned_h_ : aligned_c_, array_ ? aligned_c_ : 1};
  size_t row_pitch = 0, slice_pitch = 0;
  cl_int err = CL_SUCCESS;
  void* p = clEnqueueMapImage(runtime_->queue, memory_, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, origin,
                              region, &row_pitch, array_ ? &slice_pitch : nullptr, 0, nullptr,
                              nullptr, &err);
  if (err != CL_SUCCESS || p == nullptr) return nullptr;
  mapped_ = p;
  if (array_) {
    row_ = row_pitch / element_;
    plane_ = slice_pitch / element_;
  } else {
    row_ = aligned_w_;
    plane_ = row_pitch / element_;
  }
  return mapped_;
}

// Undoes the mapping, then the image, then the buffer that GetBuffer may have made from it. Each
// handle is cleared as it goes, so a repeated call resumes at the one that failed.
int OclDataImage::Release() {
  Unmap();
  if (memory_ != nullptr) {
    if (clReleaseMemObject(memory_) != CL_SUCCESS) return 0;
    memory_ = nullptr;
  }
  if (buffer_ != nullptr) {
    if (clReleaseMemObject(buffer_) != CL_SUCCESS) return 0;
    buffer_ = nullptr;
  }
  return 1;
}

// Copies one run of bytes through a mapping, so `src` must already have the image's pitches as its
// strides. Both zero bytes and an image without memory return 1 with nothing copied.
int OclDataImage::Write(const void* src, uint32_t e, uint32_t c, uint32_t b, size_t volume) {
  const size_t n = size_t{c} * e * b * volume;
  if (memory_ == nullptr || n == 0) return 1;
  if (n > GetByteSize()) return 0;
  void* p = Map();
  if (p == nullptr) return 0;
  std::memcpy(p, src, n);
  return Unmap();
}

// Mirrors Write: the blocking map makes the contents readable before the copy, and `dst` receives
// the row padding too.
int OclDataImage::Read(void* dst, uint32_t e, uint32_t c, uint32_t b, size_t volume) {
  const size_t n = size_t{c} * e * b * volume;
  if (memory_ == nullptr || n == 0) return 1;
  if (n > GetByteSize()) return 0;
  const void* p = Map();
  if (p == nullptr) return 0;
  std::memcpy(dst, p, n);
  return Unmap();
}

// Gives a buffer over the image's memory, made on first use and kept until Release. Other vendors
// get null, and so does a failed creation, which the next call tries again.
cl_mem OclDataImage::GetBuffer() {
  if (buffer_ == nullptr && memory_ != nullptr && IsQualcomm(runtime_)) {
    cl_int err = CL_SUCCESS;
    buffer_ = clCreateBufferFromImageQCOM(memory_, CL_MEM_READ_WRITE, &err);
    if (err != CL_SUCCESS) buffer_ = nullptr;
  }
  return buffer_;
}

// Factories ------------------------------------------------------------------------------------

namespace {

bool ImageMode() { return Runtime().memory_mode == kImageMode; }

// Takes ownership of `data`, runs the given creation method and either passes the object on or
// deletes it. The two parameter packs are deduced apart, so arguments may convert to the method's
// types.
template <typename Data, typename... Params, typename... Args>
OclData* Made(Data* data, int (Data::*make)(Params...), Args... args) {
  if ((data->*make)(args...) != 1) {
    delete data;
    return nullptr;
  }
  return data;
}

// A width of 1 is not padded, which keeps such constants dense: w=1, h=16 fills 4 texels, where
// rounding the width to 4 would take 16.
uint32_t ConstantAlignW(uint32_t w) { return w == 1 ? 1 : 4; }

OclDataImage* NewImage(bool array) {
  if (array) return new OclDataImage3D;
  return new OclDataImage2D;
}

}  // namespace

OclData* OclDataCreate2D(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                         uint32_t align_h, uint32_t align_c) {
  // A zero in any alignment means that none was given, and all three defaults apply.
  const bool given = align_w != 0 && align_h != 0 && align_c != 0;
  if (!ImageMode()) {
    return given ? OclDataCreateBuffer(type, w, h, c, align_w, align_h, align_c)
                 : OclDataCreateBuffer(type, w, h, c, 1, 1, 4);
  }
  if (!given) align_w = ConstantAlignW(w), align_h = 1, align_c = 4;
  return Made(NewImage(false), &OclDataImage::Create, type, w, h, c, align_w, align_h, align_c);
}

// Passes the alignments on as they are; a zero does not select defaults here as it does in
// OclDataCreate2D.
OclData* OclDataCreate3D(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                         uint32_t align_h, uint32_t align_c) {
  if (!ImageMode()) return OclDataCreateBuffer(type, w, h, c, align_w, align_h, align_c);
  return Made(NewImage(true), &OclDataImage::Create, type, w, h, c, align_w, align_h, align_c);
}

// Makes a buffer whatever the memory mode is.
OclData* OclDataCreateBuffer(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                             uint32_t align_h, uint32_t align_c) {
  auto* data = new OclDataBuffer;
  if (data->Create(type, w, h, c, align_w, align_h, align_c) != 1) {
    delete data;
    return nullptr;
  }
  return data;
}

// Sorts layout numbers into the two kinds the factories know. A number not listed gives kNone, for
// which both OclDataCreateByLayout and OclDataCreateView return null.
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
  switch (LayoutClassOf(layout)) {
    case LayoutClass::kActivation:
      return OclDataCreate3D(type, w, h, c, 4, 4, 4);
    case LayoutClass::kConstant:
      // Layout 2 stays a buffer even in image mode, and OclDataCreateView makes the same
      // exception.
      if (layout == 2 || !ImageMode()) return OclDataCreateBuffer(type, w, h, c, 1, 1, 4);
      return OclDataCreate2D(type, w, h, c, ConstantAlignW(w), 1, 4);
    default:
      return nullptr;
  }
}

// Makes an object over part of the parent, from byte `origin`. In image mode this shares memory
// only for constants on Qualcomm; an array image or another vendor's image gets memory of its own,
// so the parent's contents do not show through it.
OclData* OclDataCreateView(const OclData* parent, size_t origin, uint32_t layout, uint32_t type,
                           uint32_t w, uint32_t h, uint32_t c) {
  const LayoutClass kind = LayoutClassOf(layout);
  if (kind == LayoutClass::kNone || IsRowLayout(layout)) return nullptr;
  const cl_mem parent_mem = parent == nullptr ? nullptr : parent->GetMem();
  if (ImageMode() && layout != 2) {
    const bool array = kind == LayoutClass::kActivation;
    return Made(NewImage(array), &OclDataImage::CreateSubBuffer, type, w, h, c,
                array ? 4u : ConstantAlignW(w), array ? 4u : 1u, array ? 1u : 4u, origin,
                parent_mem);
  }
  uint32_t align[3] = {1, 1, 4};
  // The channel count is not rounded up for an activation view, so a view of 6 channels spans 6
  // planes and not 8, and does not reach past its own part of the parent.
  if (kind == LayoutClass::kActivation) align[0] = 4, align[1] = 4, align[2] = 1;
  return Made(new OclDataBuffer, &OclDataBuffer::CreateSubBuffer, type, w, h, c, align[0], align[1],
              align[2], origin, parent_mem);
}

// Null is accepted, since deleting a null pointer does nothing.
void OclDataDelete(OclData* data) { delete data; }

namespace {

// The one-pixel placeholder image; the caller holds the runtime mutex.
cl_mem PlaceholderImage(OclRuntime& rt) {
  if (rt.placeholder_image == nullptr) {
    const cl_image_format format = {CL_RGBA, CL_FLOAT};
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = 1;
    desc.image_height = 1;
    // CL_MEM_COPY_HOST_PTR copies the values during the call, so a local array is enough. The cast
    // is needed because the parameter is not const.
    const float zero[4] = {0, 0, 0, 0};
    cl_int err = CL_SUCCESS;
    rt.placeholder_image = clCreateImage(rt.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                         &format, &desc, const_cast<float*>(zero), &err);
    if (err != CL_SUCCESS) rt.placeholder_image = nullptr;
  }
  return rt.placeholder_image;
}

}  // namespace

// Both are made once for the whole runtime, which networks on several threads share.
cl_mem OclDataAbsentConstant(cl_mem buffer_mode) {
  OclRuntime& rt = Runtime();
  // Buffer mode hands back the caller's own object and takes no lock.
  if (rt.memory_mode != kImageMode) return buffer_mode;
  std::lock_guard lock(OclRuntimeMutex());
  return PlaceholderImage(rt);
}

cl_mem OclDataZeroConstant() {
  OclRuntime& rt = Runtime();
  std::lock_guard lock(OclRuntimeMutex());
  if (rt.memory_mode == kImageMode) return PlaceholderImage(rt);
  // Tested under the lock, so two threads cannot both create it. A failed creation leaves null and
  // is tried again on the next call.
  if (rt.zero_buffer == nullptr) {
    const float zero[4] = {0, 0, 0, 0};
    cl_int err = CL_SUCCESS;
    rt.zero_buffer = clCreateBuffer(rt.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                    sizeof zero, const_cast<float*>(zero), &err);
    if (err != CL_SUCCESS) rt.zero_buffer = nullptr;
  }
  return rt.zero_buffer;
}

// Copies from host strides `s` to device strides `t`, both in elements, and zeroes the device's
// padding. The padding sizes are differences, so t.row must be at least w, t.plane at least h *
// t.row and t.volume at least d * t.plane.
int OclDataUploadStrided(uint32_t e, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b,
                         const void* src, OclStrides s, OclData* dst, OclStrides t) {
  if (src == nullptr || dst == nullptr) return 0;
  // With equal strides the source already has the device's form, padding included, and goes over
  // in one write.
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
        // With w=5, t.row=8 and e=4 this copies 20 bytes, and the next line zeroes the remaining
        // 12.
        std::memcpy(row, in + e * (v * s.volume + p * s.plane + r * s.row), size_t{w} * e);
        std::memset(row + size_t{w} * e, 0, (t.row - w) * e);
      }
      std::memset(plane + e * h * t.row, 0, (t.plane - h * t.row) * e);
    }
    std::memset(volume + e * d * t.plane, 0, (t.volume - d * t.plane) * e);
  }
  return dst->Unmap();
}

// The way back, with `s` now the device strides and `t` the host's. Just the w elements of a row
// are copied, so gaps between host rows keep their contents.
int OclDataDownloadStrided(uint32_t e, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b,
                           OclData* src, OclStrides s, void* dst, OclStrides t) {
  if (src == nullptr || dst == nullptr) return 0;
  if (SameStrides(s, t)) return src->Read(dst, e, c, b, s.volume);
  // Bounds the device side; `dst` must be large enough for the host strides.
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

namespace {

// Copies the frames between packed host memory and mapped device planes, either way.
void CopyRows(uint32_t e, uint32_t w, uint32_t h, uint32_t b, unsigned char* host,
              unsigned char* device, OclStrides t, bool to_device) {
  const size_t chroma_w = (size_t{w} + 1) & ~size_t{1};
  const size_t chroma_rows = (size_t{h} + 1) / 2;
  // Host elements of one frame, the full-height plane followed by the half-height one. For w=4,
  // h=4 this is 16 + 2 * 4 = 24.
  const size_t frame = size_t{h} * w + chroma_rows * chroma_w;
  // Offsets and counts are in elements; multiplying by `e` turns them into bytes. The flag swaps
  // source and destination.
  auto copy = [&](size_t host_at, size_t device_at, size_t n) {
    unsigned char* a = host + e * host_at;
    unsigned char* d = device + e * device_at;
    std::memcpy(to_device ? d : a, to_device ? a : d, n * e);
  };
  // A frame takes two device planes. With the 4 x 4 example, frame 1 starts at host element 24 and
  // goes to plane 2, and its second part starts at 24 + 16 = 40 and goes to plane 3.
  for (size_t f = 0; f < b; ++f) {
    for (size_t r = 0; r < h; ++r) copy(f * frame + r * w, 2 * f * t.plane + r * t.row, w);
    for (size_t r = 0; r < chroma_rows; ++r) {
      copy(f * frame + size_t{h} * w + r * w, (2 * f + 1) * t.plane + r * t.row, chroma_w);
    }
  }
}

// CopyRows works out host positions from w and h and takes no host strides, so others than these
// must be refused.
bool PackedRows(uint32_t w, uint32_t h, OclStrides s) {
  return s.row == w && s.plane == size_t{h} * w;
}

// Whether 2 b planes of the device strides lie inside the object.
bool RowsFit(uint32_t e, uint32_t w, uint32_t h, uint32_t b, const OclData* data, OclStrides t) {
  // Tests the row stride against the wider chroma row. The second plane has no more rows than the
  // first, so room for h rows is enough for both.
  const size_t chroma_w = (size_t{w} + 1) & ~size_t{1};
  return t.row >= chroma_w && t.plane >= size_t{h} * t.row &&
         size_t{2} * b * t.plane * e <= data->GetByteSize();
}

}  // namespace

int OclDataUploadRows(uint32_t e, uint32_t w, uint32_t h, uint32_t, uint32_t, uint32_t b,
                      const void* src, OclStrides s, OclData* dst, OclStrides t) {
  if (src == nullptr || dst == nullptr || !PackedRows(w, h, s) || !RowsFit(e, w, h, b, dst, t))
    return 0;
  // Unlike the strided upload, this path leaves the device's row and plane padding as it was.
  auto* out = static_cast<unsigned char*>(dst->Map());
  if (out == nullptr) return 0;
  // The cast is there because CopyRows serves both directions; with the flag true the host memory
  // is only read.
  CopyRows(e, w, h, b, static_cast<unsigned char*>(const_cast<void*>(src)), out, t, true);
  return dst->Unmap();
}

// Here `t` describes the host and must be packed, and `s` describes the device, the reverse of the
// upload.
int OclDataDownloadRows(uint32_t e, uint32_t w, uint32_t h, uint32_t, uint32_t, uint32_t b,
                        OclData* src, OclStrides s, void* dst, OclStrides t) {
  if (src == nullptr || dst == nullptr || !PackedRows(w, h, t) || !RowsFit(e, w, h, b, src, s))
    return 0;
  auto* in = static_cast<unsigned char*>(src->Map());
  if (in == nullptr) return 0;
  CopyRows(e, w, h, b, static_cast<unsigned char*>(dst), in, s, false);
  return src->Unmap();
}

}  // namespace orvnn::gpu
