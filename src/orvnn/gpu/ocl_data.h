// Device memory of GPU tensors, constants and scratch blocks, seen as planes of rows: element
// (plane p, row r, column x) is at p x plane stride + r x row stride + x, strides in elements.
// Extents are rounded up to their alignments (powers of two), and padding is zero after an
// upload, so kernels may read and write whole groups of four.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/gpu/ocl_runtime.h"
#include "platform/opencl.h"

namespace orvnn::gpu {

// Element bytes of an NnDataType code: its low four bits.
inline uint32_t ElementBytes(uint32_t data_type) { return data_type & 0xF; }
inline uint32_t AlignUp(uint32_t x, uint32_t a) { return (x + a - 1) & ~(a - 1); }

// Activations (planar, interleaved, two-plane rows, 5-D) and constants get their memory by class.
enum class LayoutClass { kActivation, kConstant, kNone };
LayoutClass LayoutClassOf(uint32_t layout);
// Two-plane rows: no view of them exists.
inline bool IsRowLayout(uint32_t layout) { return layout == 16 || layout == 17; }

struct OclStrides {
  size_t row, plane, volume;
};

class OclData {
 public:
  virtual ~OclData() = default;
  virtual int Create(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                     uint32_t align_h, uint32_t align_c) = 0;
  virtual void* Map() = 0;
  // 1 when not mapped; the mapping stays when unmapping fails.
  virtual int Unmap();
  // Zeroes the whole byte size.
  virtual int Clear();
  virtual int Release() = 0;
  // Whole-object copies of C x B volumes; 0 when they do not fit the memory or fail.
  virtual int Write(const void* src, uint32_t e, uint32_t c, uint32_t b, size_t volume) = 0;
  virtual int Read(void* dst, uint32_t e, uint32_t c, uint32_t b, size_t volume) = 0;
  virtual cl_mem GetMem() const = 0;
  // A buffer over the same memory; null where the device offers none.
  virtual cl_mem GetBuffer() { return GetMem(); }
  virtual size_t GetByteSize() const = 0;
  virtual size_t GetRowStride() const = 0;
  virtual size_t GetPlaneStride() const = 0;

 protected:
  OclRuntime* runtime_ = &Runtime();
  cl_mem memory_ = nullptr;
  void* mapped_ = nullptr;
};

class OclDataBuffer final : public OclData {
 public:
  ~OclDataBuffer() override;
  int Create(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w, uint32_t align_h,
             uint32_t align_c) override;
  // A read-only view of `parent` from `origin` bytes on (a multiple of the device's sub-buffer
  // alignment, 128 bytes here).
  int CreateSubBuffer(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                      uint32_t align_h, uint32_t align_c, size_t origin, cl_mem parent);
  void* Map() override;
  int Release() override;
  int Write(const void* src, uint32_t e, uint32_t c, uint32_t b, size_t volume) override;
  int Read(void* dst, uint32_t e, uint32_t c, uint32_t b, size_t volume) override;
  cl_mem GetMem() const override { return memory_; }
  size_t GetByteSize() const override { return bytes_; }
  size_t GetRowStride() const override { return row_; }
  size_t GetPlaneStride() const override { return plane_; }

 private:
  void Layout(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w, uint32_t align_h,
              uint32_t align_c);

  size_t bytes_ = 0;
  size_t row_ = 0;
  size_t plane_ = 0;
};

// RGBA images, float or half: activations as image arrays (a slice a plane, four columns a
// pixel), constants as one image row a plane (four elements of the plane a pixel). The strides
// are the ones the device maps with; a view made by CreateSubBuffer aliases its parent only on
// Qualcomm GPUs, elsewhere it is a fresh image of its own.
class OclDataImage : public OclData {
 public:
  ~OclDataImage() override;
  int Create(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w, uint32_t align_h,
             uint32_t align_c) override;
  int CreateSubBuffer(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                      uint32_t align_h, uint32_t align_c, size_t origin, cl_mem parent);
  void* Map() override;
  int Release() override;
  int Write(const void* src, uint32_t e, uint32_t c, uint32_t b, size_t volume) override;
  int Read(void* dst, uint32_t e, uint32_t c, uint32_t b, size_t volume) override;
  cl_mem GetMem() const override { return memory_; }
  cl_mem GetBuffer() override;
  size_t GetByteSize() const override { return plane_ * aligned_c_ * element_; }
  size_t GetRowStride() const override { return row_; }
  size_t GetPlaneStride() const override { return plane_; }
  // Pixels across, rows (array) or planes (2-D) down.
  size_t PixelWidth() const { return width_; }
  // An image array (activations, and constants laid out as activations), not a 2-D image.
  bool IsArray() const { return array_; }

 protected:
  explicit OclDataImage(bool array) : array_(array) {}

 private:
  void Extents(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
               uint32_t align_h, uint32_t align_c);
  cl_image_format Format() const;
  cl_image_desc Desc() const;
  // The pitches the device will map with, without mapping where the device can tell.
  int LearnPitches();

  bool array_;
  cl_mem buffer_ = nullptr;
  uint32_t type_ = 0;
  uint32_t aligned_w_ = 0, aligned_h_ = 0, aligned_c_ = 0;
  size_t width_ = 0;
  size_t row_ = 0;
  size_t plane_ = 0;
  size_t element_ = 4;
};

// The two kinds: a 2-D image (constants) and an image array (activations).
class OclDataImage2D final : public OclDataImage {
 public:
  OclDataImage2D() : OclDataImage(false) {}
};
class OclDataImage3D final : public OclDataImage {
 public:
  OclDataImage3D() : OclDataImage(true) {}
};

// A buffer of the given alignments; null when it cannot be made.
OclData* OclDataCreateBuffer(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                             uint32_t align_h, uint32_t align_c);
// Planes of rows in the runtime's memory: a buffer in buffer mode; in image mode a constant
// image (alignments 0 mean (1 when w is 1, else 4), 1, 4) or an image array.
OclData* OclDataCreate2D(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                         uint32_t align_h, uint32_t align_c);
OclData* OclDataCreate3D(uint32_t type, uint32_t w, uint32_t h, uint32_t c, uint32_t align_w,
                         uint32_t align_h, uint32_t align_c);
// The memory of a tensor of `layout` (activations 0, 4, 16..19; constants 1, 2, 3, 15, 20) in
// the runtime's memory mode (layout 2 is a buffer in both); null for layouts without memory.
OclData* OclDataCreateByLayout(uint32_t layout, uint32_t type, uint32_t w, uint32_t h, uint32_t c);
// A view of a constant inside `parent` (the shared constant buffer); null when it cannot be made.
OclData* OclDataCreateView(const OclData* parent, size_t origin, uint32_t layout, uint32_t type,
                           uint32_t w, uint32_t h, uint32_t c);
void OclDataDelete(OclData* data);
// The object's memory; null for a null object.
inline cl_mem OclDataGetMem(const OclData* data) {
  return data == nullptr ? nullptr : data->GetMem();
}
// What a kernel gets for a constant that the layer does not have: `buffer_mode` in buffer mode
// (any buffer; the kernel does not read it), in image mode a one-pixel zero constant image held by
// the runtime (null when it cannot be made).
cl_mem OclDataAbsentConstant(cl_mem buffer_mode);
// A constant of zeros for a per-channel vector read at pitch 0: the zero image, or in buffer
// memory a small zero buffer (made once, released with the runtime).
cl_mem OclDataZeroConstant();

// Host to device and back, with strides of both sides; the device's padding becomes zero.
// 1, or 0 when mapping or the copy fails (nothing is copied then).
int OclDataUploadStrided(uint32_t e, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b,
                         const void* src, OclStrides src_strides, OclData* dst,
                         OclStrides dst_strides);
int OclDataDownloadStrided(uint32_t e, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b,
                           OclData* src, OclStrides src_strides, void* dst, OclStrides dst_strides);
// Two-plane 4:2:0 frames (layouts 16 and 17): packed host frames of h luma rows of w elements
// and (h + 1) / 2 chroma rows of w rounded up to even, w apart; frame f in device planes 2f
// (luma) and 2f + 1 (chroma), rows a device row stride apart, padding untouched. Only packed
// host rows are copied (host row stride w, plane stride h x w); 1, or 0 when nothing is copied.
int OclDataUploadRows(uint32_t e, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b,
                      const void* src, OclStrides src_strides, OclData* dst,
                      OclStrides dst_strides);
int OclDataDownloadRows(uint32_t e, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b,
                        OclData* src, OclStrides src_strides, void* dst, OclStrides dst_strides);

}  // namespace orvnn::gpu
