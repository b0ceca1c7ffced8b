// The module's GPU side: one OpenCL context per module handle, the memory records of a run, and
// the stages that every frame goes through. Kernels are OpenCL C built once per handle through
// the module's own OpenCL layer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "QJ_Zettar/import/mf_params.h"
#include "QJ_Zettar/import/ocl_mem.h"
#include "QJ_Zettar/import/zettar_kernel_table.h"

namespace zettar {

// Work sizes of a launch: one or two dimensions; a local size of 0 leaves it to the driver.
struct Work {
  size_t x = 0, y = 0;
  cl_uint dims = 2;
  Work() = default;
  explicit Work(size_t x0) : x(x0), y(1), dims(1) {}
  Work(size_t x0, size_t y0) : x(x0), y(y0), dims(2) {}
};

// A frame or the output in host memory, and whether the GPU imports that memory by its ION
// descriptor and uses it in place (`ion_flag`) or works on a copy.
struct HostImage {
  void* pixels = nullptr;
  size_t bytes = 0;
  bool ion_flag = false;
  int fd = 0;
};

// A memory record of the run, or none.
// A memory record of the run, or none: one that owns its objects, or a view of another
// record's objects under a geometry of its own.
struct Record {
  ocl::OptClMem* mem = nullptr;
  Record() = default;
  explicit Record(ocl::OclMem m) : mem(m.get()), owned_(std::move(m)) {}
  explicit Record(ocl::OclMemHeader h) : mem(h.get()), view_(std::move(h)) {}
  cl_mem get() const { return mem ? mem->buffer : nullptr; }
  explicit operator bool() const { return mem != nullptr; }

 private:
  ocl::OclMem owned_;
  ocl::OclMemHeader view_;
};

// One part (x or y) of the area-resize tables from `ssize` source to `dsize` destination
// samples: the entries of destination sample d run from ofs[d] to ofs[d + 1] (dsize + 1 of
// them), each a source sample in `map` and the fraction of the destination's cell that it covers
// in `alpha` (at most 2 ssize of each).
void AreaTablePart(int ssize, int dsize, int* ofs, int* map, float* alpha);

class ZettarGpuState {
 public:
  // Null with *status set when OpenCL, its device or the program is missing.
  static std::unique_ptr<ZettarGpuState> OclMfCreate(int32_t* status);
  ~ZettarGpuState();

  // One run: the buffers for the parameters' size, the reference first, then any others.
  int32_t OclMfAllocBuffers(const ocl_para& para);
  // The run's parameters, and its lens-shading table uploaded.
  int32_t OclMfInit(const ocl_para& para);
  int32_t OclMfProcess(const HostImage& frame, bool is_reference);
  int32_t OclNormalize(const HostImage& output, int fused_count);
  void OclMfFreeBuffers();
  // The half-size flow (dx, dy per pixel) of the last frame after the reference.
  int32_t ReadFlow(std::vector<float>* flow);
  // Bytes of device memory that the current run holds, with one frame's.
  size_t BufferBytes() const;

 private:
  struct RunBuffers;
  ZettarGpuState() = default;

  Record NewRecord(int height, int width, ocl::ElemType elem, ocl::MemKind kind, int hint = 0);
  // A view of `parent`'s memory as a record of its own geometry, no larger than the parent.
  Record NewView(const Record& parent, int height, int width, ocl::ElemType elem);
  // Bytes at which a region of a buffer may start on the device.
  size_t SubBufferAlignment() const;
  // A region of the parent's buffer at `offset` bytes, owned by the record.
  Record NewSubBuffer(const Record& parent, int height, int width, ocl::ElemType elem,
                      size_t offset);
  Record HostRecord(const HostImage& image, int height, int width, ocl::ElemType elem);
  void WriteHost(const HostImage& image, const Record& record);
  void UploadLensShading();
  bool Launch(Kernel kernel, std::initializer_list<std::pair<size_t, const void*>> args,
              Work global, Work local, const char* label);
  void Fail(int32_t status, const char* label, cl_int code);

  void Demosaic(cl_mem frame, bool is_reference);
  void OclAhdDemosaic(cl_mem frame);
  void ConvertToYuv(bool is_reference);
  void MakeGray(cl_mem lum, const Record& gray);
  void SetZero(const Record& record);
  void CopyBuffer(const Record& src, const Record& dst);
  void OclResizeAreaTabs(const Record& src, const Record& dst, int k);
  void ResizeArea(const Record& src, const Record& dst, int k);
  void BuildPyramid(const Record& gray, std::array<Record, kMaxLevels + 1>& pyr, bool reference);
  void OclBuildRefPyramid();
  void OclBuildCurPyramid();
  void StructureTensor(int k);
  void PatchSearch(int k);
  void RowColumnSearch(int k);
  void Densification(int k);
  void ResizeRescale(const Record& src, const Record& dst, float factor);
  void OclPrepareReference();
  void AlignAndFuse();
  void OclWarpFusion();
  void OclDisFlow();

  std::unique_ptr<ocl::OptClContext> context_;
  const ocl_para* para_ = nullptr;
  std::unique_ptr<RunBuffers> run_;
  int32_t status_ = 0;
  // Set once a reference has been processed; a frame before any reference is not fused.
  uint32_t refDone = 0;
  size_t run_bytes_ = 0;
};

}  // namespace zettar
