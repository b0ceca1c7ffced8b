/*
 * Creates, maps, copies and releases the device memory that the module's kernels work on. A record
 * first gets its geometry, from which pitch and byte count follow, and then the driver objects
 * that its kind calls for. Headers stop after the geometry and get their handles later, from a
 * sub-buffer or from a parent record. Driver failures go to the context's `status`, apart from a
 * few that are only logged, so a record that was returned is no proof that its objects exist.
 */
#include "QJ_Zettar/import/ocl_mem.h"

#include <limits>

#include "QJ_Zettar/import/ocl_log.h"
#include "platform/fastrpc.h"

namespace zettar::ocl {
namespace {

// The driver allocates this memory where the host can reach it, which suits the mapping done by
// Ocl_MapMem.
constexpr cl_mem_flags kPlainFlags = CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR;
// With the extension flag the host pointer argument is read as a descriptor record, not as the
// data itself.
constexpr cl_mem_flags kIonFlags = CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM;

// Expects a value and a step of at least 1: 5 by 4 gives 4 * (4 / 4 + 1) = 8, and 8 by 4 gives 4 *
// (7 / 4 + 1) = 8 again.
int32_t RoundUp(int32_t value, int32_t step) { return step * ((value - 1) / step + 1); }

cl_uint ImagePitchAlignment(OptClContext& c) {
  cl_uint alignment = 0;
  const cl_int err = clGetDeviceInfo(c.device(), CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof alignment,
                                     &alignment, nullptr);
  if (err != CL_SUCCESS) LogClError("ERR:CL_MEMORY_TYPE_BUFFER2IMAGE", err);
  // A failed query or an answer of 0 becomes 1, which means no padding and keeps RoundUp from
  // dividing by zero. The failure is logged but does not touch `status`.
  return alignment > 0 ? alignment : 1;
}

// The pitch of a kind, or 0 for a kind without one.
int32_t PitchOf(OptClContext& c, MemKind kind, int32_t width) {
  // The pitch counts elements, not bytes.
  switch (kind) {
    case MemKind::CL_MEMORY_TYPE_BUFFER:
    case MemKind::CL_MEMORY_TYPE_SVM:
      return RoundUp(width, 4);
    case MemKind::CL_MEMORY_TYPE_ION_BUFFER:
    case MemKind::CL_MEMORY_TYPE_INNER_RPC:
      return width;
    case MemKind::CL_MEMORY_TYPE_BUFFER2IMAGE: {
      const auto a = static_cast<int32_t>(ImagePitchAlignment(c));
      // The alignment is in pixels and each pixel is given four elements: a width of 100 with an
      // alignment of 64 gives 128 * 4 = 512 elements a row.
      return RoundUp(width, a) * 4;
    }
    case MemKind::CL_MEMORY_TYPE_IMAGE:
      return 0;
  }
  return 0;
}

bool KnownKind(MemKind kind) {
  // An enum can hold numbers that have no enumerator, so the range is checked on the integer.
  const auto k = static_cast<int32_t>(kind);
  return k >= 0 && k <= 6 && k != 4;
}

// Fills the geometry; false when it does not fit the record's fields.
bool SetGeometry(OptClContext& c, OptClMem& m, int height, int width, int channels, ElemType elem,
                 MemKind kind) {
  m.width = width, m.height = height, m.channels = channels, m.mem_type = kind;
  m.elem_type = elem;
  // Sizes below 1 and unknown kinds are refused, except that an image passes with its pitch and
  // byte fields not set; its size is then left to clCreateImage to judge.
  if (width < 1 || height < 1 || channels < 1 || !KnownKind(kind))
    return kind == MemKind::CL_MEMORY_TYPE_IMAGE;
  m.pitch = PitchOf(c, kind, width);
  // The product is taken in 64 bits so that the limit can be tested: a pitch and height of 32768
  // with one channel of 2-byte elements make 2^31 bytes, one more than an int32_t holds. An image
  // has pitch 0 and so 0 bytes.
  const int64_t plane = static_cast<int64_t>(m.pitch) * height;
  const int64_t bytes = plane * channels * ElemBytes(elem);
  if (bytes > std::numeric_limits<int32_t>::max()) return false;
  m.plane_size = static_cast<int32_t>(plane);
  m.bytes = static_cast<int32_t>(bytes);
  return true;
}

// The channel type of an image of the element, or 0 for an element that images do not take.
cl_channel_type ImageChannelType(ElemType elem) {
  switch (elem) {
    case ElemType::kF32:
      return CL_FLOAT;
    case ElemType::kI32:
      return CL_SIGNED_INT32;
    case ElemType::kI16:
      return CL_SIGNED_INT16;
    case ElemType::kU8:
      return CL_UNSIGNED_INT8;
    case ElemType::kU16:
      // The 0 is turned by CreateObjects into CL_IMAGE_FORMAT_NOT_SUPPORTED before the driver is
      // asked.
      return 0;
  }
  return 0;
}

cl_mem PlainBuffer(OptClContext& c, const OptClMem& m, cl_int* err) {
  return clCreateBuffer(c.context.get(), kPlainFlags, static_cast<size_t>(m.bytes), nullptr, err);
}

// A buffer over memory that the caller or FastRPC shares with the device: by its ION
// descriptor where the driver imports ION memory, else by its address.
cl_mem SharedBuffer(OptClContext& c, const OptClMem& m, void* host, int fd, cl_int* err) {
  const size_t size = static_cast<size_t>(m.bytes);
  // Here both the descriptor and the address are handed over; the other vendors get the address
  // alone and `fd` is ignored. Either way the buffer lies over the host's memory, which must stay
  // allocated until the buffer is released.
  if (c.vendor == Vendor::kQualcomm) {
    cl_mem_ion_host_ptr ion{};
    ion.ext_host_ptr.allocation_type = CL_MEM_ION_HOST_PTR_QCOM;
    ion.ext_host_ptr.host_cache_policy = CL_MEM_HOST_IOCOHERENT_QCOM;
    ion.ion_filedesc = fd;
    ion.ion_hostptr = host;
    return clCreateBuffer(c.context.get(), kIonFlags, size, &ion, err);
  }
  return clCreateBuffer(c.context.get(), CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, size, host, err);
}

// Makes the objects of one kind from a geometry that is already set. A failure leaves the handle
// null and is reported through the context, not by a return value.
void CreateObjects(OptClContext& c, OptClMem& m, void* host, int hint, int fd) {
  cl_int err = CL_SUCCESS;
  switch (m.mem_type) {
    case MemKind::CL_MEMORY_TYPE_BUFFER:
      m.buffer = PlainBuffer(c, m, &err);
      if (err != CL_SUCCESS) c.Fail("ERR:CL_MEMORY_TYPE_BUFFER", err);
      break;
    case MemKind::CL_MEMORY_TYPE_IMAGE: {
      const cl_channel_type type = ImageChannelType(m.elem_type);
      if (type == 0) {
        c.Fail("ERR:CL_MEMORY_TYPE_IMAGE", CL_IMAGE_FORMAT_NOT_SUPPORTED);
        break;
      }
      const cl_image_format format{CL_RGBA, type};
      cl_image_desc desc{};
      desc.image_type = CL_MEM_OBJECT_IMAGE2D;
      // Four neighbouring elements share one RGBA texel, so 1920 elements make 480 texels.
      // Ocl_MapMem computes its region in the same way, and the two must agree.
      desc.image_width = static_cast<size_t>(m.width >> 2);
      desc.image_height = static_cast<size_t>(m.height);
      m.image = clCreateImage(c.context.get(), kPlainFlags, &format, &desc, nullptr, &err);
      if (err != CL_SUCCESS) c.Fail("ERR:CL_MEMORY_TYPE_IMAGE", err);
      break;
    }
    case MemKind::CL_MEMORY_TYPE_SVM:
      // clSVMAlloc has no status; a failed allocation shows as a null `svm`.
      m.svm = clSVMAlloc(c.context.get(), CL_MEM_READ_WRITE | CL_MEM_SVM_FINE_GRAIN_BUFFER,
                         static_cast<size_t>(m.bytes), 0);
      // Kept because clSVMFree needs the context and Ocl_ReleaseMem is not given one; the record
      // must therefore be released while the context lives.
      m.svm_context = c.context.get();
      break;
    case MemKind::CL_MEMORY_TYPE_ION_BUFFER:
      m.buffer = SharedBuffer(c, m, host, fd, &err);
      if (err != CL_SUCCESS) c.Fail("ERR:CL_MEMORY_TYPE_ION_BUFFER", err);
      break;
    case MemKind::CL_MEMORY_TYPE_BUFFER2IMAGE: {
      // The buffer comes first because the image is laid over it and shares its storage.
      m.buffer = PlainBuffer(c, m, &err);
      if (err != CL_SUCCESS) c.Fail("ERR:CL_MEMORY_TYPE_BUFFER", err);
      const cl_image_format format{
          static_cast<cl_channel_order>(hint == kChannelsRgba ? CL_RGBA : CL_R), CL_SIGNED_INT16};
      cl_image_desc desc{};
      desc.image_type = CL_MEM_OBJECT_IMAGE2D;
      desc.image_width = static_cast<size_t>(m.width);
      desc.image_height = static_cast<size_t>(m.height);
      // OpenCL wants the row pitch in bytes: 512 elements of 2 bytes give 1024. The width above is
      // in whole pixels, unlike that of a plain image.
      desc.image_row_pitch = static_cast<size_t>(m.pitch) * ElemBytes(m.elem_type);
      desc.buffer = m.buffer;
      m.image = clCreateImage(c.context.get(), CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
      // The kernels read the buffer; the image serves drivers that sample it. One that cannot
      // lay an image over a buffer leaves it out.
      if (err != CL_SUCCESS) LogClError("ERR:CL_MEMORY_TYPE_BUFFER2IMAGE", err);
      break;
    }
    case MemKind::CL_MEMORY_TYPE_INNER_RPC:
      m.rpc_ptr = rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, m.bytes);
      // When FastRPC memory cannot be had, a plain buffer of the same size takes its place, and a
      // null `rpc_ptr` tells the two apart.
      m.buffer = m.rpc_ptr != nullptr ? SharedBuffer(c, m, m.rpc_ptr, rpcmem_to_fd(m.rpc_ptr), &err)
                                      : PlainBuffer(c, m, &err);
      if (err != CL_SUCCESS) c.Fail("ERR:CL_MEMORY_TYPE_INNER_RPC", err);
      break;
  }
  // Adds the size asked for even if the driver refused it; images add 0, and releasing a record
  // takes nothing off.
  c.allocated_bytes += static_cast<uint64_t>(m.bytes);
}

}  // namespace

// Null means that the geometry was refused; any other failure still returns the record, so callers
// have to look at the context's `status` too.
OclMem Ocl_CreateMem(OptClContext& c, void* host, int height, int width, int channels,
                     ElemType elem, MemKind kind, int hint, int fd) {
  OclMem m(new OptClMem);
  if (!SetGeometry(c, *m, height, width, channels, elem, kind)) {
    c.Fail("Ocl_CreateMem", CL_INVALID_BUFFER_SIZE);
    return nullptr;
  }
  // An image has no byte count of its own; every other kind needs one.
  if (KnownKind(kind) && (m->bytes > 0 || kind == MemKind::CL_MEMORY_TYPE_IMAGE))
    CreateObjects(c, *m, host, hint, fd);
  return m;
}

OclMemHeader Ocl_CreateMemHeader(OptClContext& c, void* host, int height, int width, int channels,
                                 ElemType elem, MemKind kind) {
  (void)host;
  // Only the geometry is set and no driver memory is made.
  OclMemHeader m(new OptClMem);
  if (!SetGeometry(c, *m, height, width, channels, elem, kind)) {
    c.Fail("Ocl_CreateMemHeader", CL_INVALID_BUFFER_SIZE);
    return nullptr;
  }
  return m;
}

cl_int Ocl_CreateSubBuffer(OptClContext& c, const OptClMem& parent, OptClMem* child,
                           size_t offset) {
  // The child's byte count is the region's length, so its geometry must be set beforehand. The
  // offset is in bytes: the second plane of a 2-byte buffer with pitch 64 and height 32 starts at
  // 64 * 32 * 2 = 4096. OpenCL also requires it to meet the device's base address alignment.
  const cl_buffer_region region{offset, static_cast<size_t>(child->bytes)};
  cl_int err = CL_SUCCESS;
  child->buffer = clCreateSubBuffer(parent.buffer, CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION,
                                    &region, &err);
  if (err != CL_SUCCESS) c.Fail("clCreateSubBuffer", err);
  return err;
}

// The handles are copied without a retain, so the child borrows them: it must not outlive the
// parent's objects, and it is to be freed with Ocl_FreeMemHeader, as Ocl_ReleaseMem would release
// them a second time. SVM memory is not passed on.
void Ocl_ShareMem(const OptClMem& parent, OptClMem* child) {
  if (parent.buffer != nullptr) child->buffer = parent.buffer;
  if (parent.image != nullptr) child->image = parent.image;
  if (parent.rpc_ptr != nullptr) child->rpc_ptr = parent.rpc_ptr;
}

void* Ocl_MapMem(OptClContext& c, OptClMem* m) {
  cl_int err = CL_SUCCESS;
  // The maps block, so the data is ready on return. For the kinds not handled here nothing is
  // enqueued and `mapped` comes back as it stands.
  if (m->mem_type == MemKind::CL_MEMORY_TYPE_BUFFER ||
      m->mem_type == MemKind::CL_MEMORY_TYPE_BUFFER2IMAGE) {
    m->mapped = clEnqueueMapBuffer(c.queue.get(), m->buffer, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0,
                                   static_cast<size_t>(m->bytes), 0, nullptr, nullptr, &err);
  } else if (m->mem_type == MemKind::CL_MEMORY_TYPE_IMAGE) {
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(m->width >> 2), static_cast<size_t>(m->height),
                              1};
    size_t row_pitch = 0;
    m->mapped = clEnqueueMapImage(c.queue.get(), m->image, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE,
                                  origin, region, &row_pitch, nullptr, 0, nullptr, nullptr, &err);
    // From here on an image's pitch is the driver's row pitch in bytes, while the other kinds
    // count elements.
    m->pitch = static_cast<int32_t>(row_pitch);
  }
  if (err != CL_SUCCESS) c.Fail("clEnqueueMapBuffer", err);
  return m->mapped;
}

cl_int Ocl_UnmapMem(OptClContext& c, OptClMem* m) {
  if (m->mapped == nullptr) return CL_SUCCESS;
  cl_mem object = m->mem_type == MemKind::CL_MEMORY_TYPE_IMAGE ? m->image : m->buffer;
  cl_int err = CL_SUCCESS;
  if (m->mem_type == MemKind::CL_MEMORY_TYPE_BUFFER ||
      m->mem_type == MemKind::CL_MEMORY_TYPE_BUFFER2IMAGE ||
      m->mem_type == MemKind::CL_MEMORY_TYPE_IMAGE) {
    // The unmap is only enqueued; the queue runs in order, so kernels enqueued later come after
    // it.
    err = clEnqueueUnmapMemObject(c.queue.get(), object, m->mapped, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) c.Fail("clEnqueueUnmapMemObject", err);
  }
  // Cleared even after a failure, so a second call does nothing.
  m->mapped = nullptr;
  return err;
}

cl_int Ocl_ReadMem(OptClContext& c, void* host, const OptClMem& m) {
  // A record without a buffer, such as a plain image or SVM, counts as success and `host` is left
  // as it was.
  if (m.buffer == nullptr) return CL_SUCCESS;
  // Copies all `bytes` of the record, padding included, so `host` must have that much room; the
  // call blocks until the copy is there.
  const cl_int err = clEnqueueReadBuffer(c.queue.get(), m.buffer, CL_TRUE, 0,
                                         static_cast<size_t>(m.bytes), host, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) c.Fail("Ocl_ReadMem", err);
  return err;
}

cl_int Ocl_WriteMem(OptClContext& c, const void* host, const OptClMem& m) {
  if (m.buffer == nullptr) return CL_SUCCESS;
  // Blocking as well, so the caller may reuse `host` at once.
  const cl_int err = clEnqueueWriteBuffer(c.queue.get(), m.buffer, CL_TRUE, 0,
                                          static_cast<size_t>(m.bytes), host, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) c.Fail("Ocl_WriteMem", err);
  return err;
}

int Ocl_ReleaseMem(OptClMem* m) {
  if (m == nullptr) return 0;
  cl_int err = CL_SUCCESS;
  // The driver objects go before the FastRPC memory below, because the buffer may lie over it.
  // Each failure is logged, and the status returned is that of the last object released.
  for (cl_mem* object : {&m->buffer, &m->image}) {
    if (*object == nullptr) continue;
    err = clReleaseMemObject(*object);
    if (err != CL_SUCCESS) LogClError("clReleaseMemObject", err);
    *object = nullptr;
  }
  if (m->svm != nullptr) clSVMFree(m->svm_context, m->svm);
  if (m->rpc_ptr != nullptr) rpcmem_free(m->rpc_ptr);
  delete m;
  return err;
}

int Ocl_FreeMemHeader(OptClMem* m) {
  // Frees the record alone; handles taken over by Ocl_ShareMem stay with the parent.
  delete m;
  return 0;
}

}  // namespace zettar::ocl
