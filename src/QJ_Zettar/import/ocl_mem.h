// Memory records: a 2-D array of elements and the OpenCL objects behind it, with one of six
// kinds of backing. A record from Ocl_CreateMem owns its objects (OclMem releases them); a
// header or a view of another record's objects owns none (OclMemHeader frees only the record),
// and a sub-buffer owns its own region and goes before its parent.
#pragma once

#include <cstdint>
#include <memory>

#include "QJ_Zettar/import/ocl_context.h"

namespace zettar::ocl {

// Element codes: the low four bits are the element's size in bytes.
enum class ElemType : int32_t { kF32 = 20, kI32 = 36, kU16 = 50, kI16 = 66, kU8 = 81 };
inline constexpr int32_t ElemBytes(ElemType t) { return static_cast<int32_t>(t) & 15; }

enum class MemKind : int32_t {
  CL_MEMORY_TYPE_BUFFER = 0,      // a buffer; rows padded to 4 elements
  CL_MEMORY_TYPE_IMAGE = 1,       // an RGBA image of width / 4 pixels
  CL_MEMORY_TYPE_SVM = 2,         // shared virtual memory; rows padded to 4 elements
  CL_MEMORY_TYPE_ION_BUFFER = 3,  // the caller's memory, imported
  // A buffer and an image over it, rows padded to the image pitch alignment.
  CL_MEMORY_TYPE_BUFFER2IMAGE = 5,
  CL_MEMORY_TYPE_INNER_RPC = 6,  // FastRPC shared memory imported as a buffer, else a buffer
};

// The channel order hint of CL_MEMORY_TYPE_BUFFER2IMAGE.
inline constexpr int kChannelsRgba = 4;

struct OptClMem {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  MemKind mem_type = MemKind::CL_MEMORY_TYPE_BUFFER;
  int32_t pitch = 0;  // elements from one row to the next
  int32_t plane_size = 0;
  int32_t reserved0 = 0;
  int32_t bytes = 0;
  ElemType elem_type = ElemType::kU8;
  int32_t reserved1 = 0;
  cl_mem buffer = nullptr;
  cl_mem image = nullptr;
  void* svm = nullptr;
  void* rpc_ptr = nullptr;
  void* mapped = nullptr;
  cl_context svm_context = nullptr;  // the context that `svm` belongs to
};

int Ocl_ReleaseMem(OptClMem* record);
int Ocl_FreeMemHeader(OptClMem* record);

struct ReleaseMem {
  void operator()(OptClMem* record) const { Ocl_ReleaseMem(record); }
};
struct FreeMemHeader {
  void operator()(OptClMem* record) const { Ocl_FreeMemHeader(record); }
};
using OclMem = std::unique_ptr<OptClMem, ReleaseMem>;
using OclMemHeader = std::unique_ptr<OptClMem, FreeMemHeader>;

// A record and its objects. `host` and `fd` serve CL_MEMORY_TYPE_ION_BUFFER only, `hint`
// CL_MEMORY_TYPE_BUFFER2IMAGE only. Null only when the geometry does not fit the record; a failed
// object creation is logged, kept in the context's status, and leaves the object null.
OclMem Ocl_CreateMem(OptClContext& c, void* host, int height, int width, int channels,
                     ElemType elem, MemKind kind, int hint = 0, int fd = 0);
// The geometry of a kind without objects; the allocated sum is not changed.
OclMemHeader Ocl_CreateMemHeader(OptClContext& c, void* host, int height, int width, int channels,
                                 ElemType elem, MemKind kind);
// Gives `child` a read-write region of the parent's buffer at `offset` bytes, of its own size.
cl_int Ocl_CreateSubBuffer(OptClContext& c, const OptClMem& parent, OptClMem* child, size_t offset);
// `child` views the parent's objects.
void Ocl_ShareMem(const OptClMem& parent, OptClMem* child);

void* Ocl_MapMem(OptClContext& c, OptClMem* record);
cl_int Ocl_UnmapMem(OptClContext& c, OptClMem* record);
cl_int Ocl_ReadMem(OptClContext& c, void* host, const OptClMem& record);
cl_int Ocl_WriteMem(OptClContext& c, const void* host, const OptClMem& record);

}  // namespace zettar::ocl
