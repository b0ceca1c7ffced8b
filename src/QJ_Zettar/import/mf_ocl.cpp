#include "QJ_Zettar/import/mf_ocl.h"

#include <cmath>
#include <vector>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include "QJ_Zettar/import/mf.h"

#include "QJ_Zettar/import/ocl_log.h"
#include "platform/opencl_program.h"
#include "zettar_kernels_cl.h"

namespace zettar {
namespace {

using ocl::ElemType;
using ocl::MemKind;
using ocl::OptClMem;

// A corrected sample of 16383 gives a luminance of 2047.
constexpr float kLumScale = 0.12494659f;
// Linear sRGB primaries to CIE XYZ, relative to the D65 white; columns blue, green, red.
constexpr float kXyzOfBgr[3][3] = {
    {0.180423f / 0.950456f, 0.357580f / 0.950456f, 0.412453f / 0.950456f},
    {0.072169f, 0.715160f, 0.212671f},
    {0.950227f / 1.088754f, 0.119193f / 1.088754f, 0.019334f / 1.088754f}};

// The rows that take a pixel's blue, green and red samples, black level included, to X, Y, Z:
// the colour gains and the range to white folded into the primaries, the black level into the
// fourth term.
struct CameraRows {
  cl_float4 rows[3];
};

CameraRows LabCameraRows(const ocl_para& p) {
  const float to_white = p.ispGain / static_cast<float>(p.rawsat - p.black_level);
  CameraRows cam{};
  for (int i = 0; i < 3; ++i) {
    float offset = 0;
    for (int c = 0; c < 3; ++c) {
      const float m = kXyzOfBgr[i][c] * p.awb_gain[c] * to_white;
      cam.rows[i].s[c] = m;
      offset -= m * static_cast<float>(p.black_level);
    }
    cam.rows[i].s[3] = offset;
  }
  return cam;
}

// A range that its work-group size does not divide runs as up to four launches of whole groups:
// the part that the groups tile, the strip on the right, the strip below and the corner, each
// strip with groups cut to its size. Left to itself, a device without groups of uneven size
// chooses one that divides the range, which for a prime width is one column a group; a CPU
// device then runs every work item alone. Kernels take their position from the global id alone.
cl_int EnqueueWholeGroups(cl_command_queue queue, cl_kernel kernel, Work global, Work local) {
  const size_t size[2] = {global.x, global.y};
  const size_t group[2] = {local.x, local.dims == 1 ? 1 : local.y};
  if (local.x == 0 || (size[0] % group[0] == 0 && size[1] % group[1] == 0))
    return ocl::clEnqueueNDRangeKernel(queue, kernel, global.dims, nullptr, size,
                                       local.x == 0 ? nullptr : group, 0, nullptr, nullptr);
  // Per dimension, the tiled part and the rest, as (offset, size, group).
  struct Span {
    size_t offset, size, group;
  };
  std::array<std::array<Span, 2>, 2> spans{};
  for (int d = 0; d < 2; ++d) {
    const size_t tiled = size[d] / group[d] * group[d];
    spans[d] = {Span{0, tiled, group[d]}, Span{tiled, size[d] - tiled, size[d] - tiled}};
  }
  for (const Span& y : spans[1])
    for (const Span& x : spans[0]) {
      if (x.size == 0 || y.size == 0) continue;
      const size_t offset[2] = {x.offset, y.offset}, part[2] = {x.size, y.size};
      const size_t part_group[2] = {x.group, y.group};
      const cl_int err = ocl::clEnqueueNDRangeKernel(queue, kernel, global.dims, offset, part,
                                                     part_group, 0, nullptr, nullptr);
      if (err != CL_SUCCESS) return err;
    }
  return CL_SUCCESS;
}

template <typename T>
std::pair<size_t, const void*> Arg(const T& value) {
  return {sizeof(T), &value};
}

// The five sums of a patch's structure tensor: Ix Ix, Iy Iy, Ix Iy, Ix, Iy.
inline constexpr int kTensorSums = 5;

}  // namespace

void AreaTablePart(int ssize, int dsize, int* ofs, int* map, float* alpha) {
  const double scale = 1.0 / (static_cast<double>(dsize) / ssize);
  int k = 0;
  ofs[0] = 0;
  for (int dx = 0; dx < dsize; ++dx) {
    const double fsx1 = dx * scale, fsx2 = fsx1 + scale;
    const double cell = std::min(scale, ssize - fsx1);
    int sx1 = static_cast<int>(std::ceil(fsx1));
    const int sx2 = std::min(static_cast<int>(std::floor(fsx2)), ssize - 1);
    sx1 = std::min(sx1, sx2);
    if (sx1 - fsx1 > 0.001) map[k] = sx1 - 1, alpha[k++] = static_cast<float>((sx1 - fsx1) / cell);
    for (int sx = sx1; sx < sx2; ++sx) map[k] = sx, alpha[k++] = static_cast<float>(1.0 / cell);
    if (fsx2 - sx2 > 0.001)
      map[k] = sx2, alpha[k++] = static_cast<float>(std::min({fsx2 - sx2, 1.0, cell}) / cell);
    ofs[dx + 1] = k;
  }
}

struct ZettarGpuState::RunBuffers {
  int w = 0, h = 0, w2 = 0, h2 = 0;
  Record lscTable;
  Record planeB, planeG, planeR;
  // Adaptive demosaic only: the second direction's planes, each direction's colour image
  // (lightness and chroma, four 16-bit values a pixel), homogeneity map and its box sums.
  Record planeB1, planeG1, planeR1, colorImage0, colorImage1, homoMap0, homoMap1, homoBox0,
      homoBox1;
  Record planeUV, refYUV, accum;
  Record lumRef, lumCur, noiseRef;
  // Views: before the demosaic the blue plane holds the shading gains; after the colour
  // conversion the green plane is the luma, the red plane holds the flow and the blue plane the
  // flow before its smoothing; the weights take the current frame's half-size luminance once
  // the difference to the reference is made.
  Record planeY, flow, flowScratch, weights, lscGain;
  // Regions of the blue plane of their own, released before it: the first pass of the box sums
  // and, after it, the warp difference.
  Record boxSum, diffImg;
  // The flow's images: the 8-bit half-size gray images (level 0), and per level from the finest
  // searched one up, the pyramids of the reference and of the current frame (that one also with
  // its border), the reference's gradients and per-patch structure tensor, the dense flow of
  // the level and the tables that resize the next finer level into it.
  Record grayRef, grayCur;
  std::array<int, kMaxLevels + 1> level_w{}, level_h{};
  std::array<Record, kMaxLevels + 1> pyrRef, pyrCur, pyrCurBorder, gradX, gradY, flowLevel;
  std::array<Record, kMaxLevels + 1> tensorXX, tensorYY, tensorXY, tensorX, tensorY;
  std::array<Record, kMaxLevels + 1> areaOfs, areaMap, areaAlpha;
  // Per patch of the level being searched, sized for the finest level: its vector, its cost in
  // the row/column search, and the horizontal pass of its structure tensor.
  Record sparseFlow, minCost;
  std::array<Record, kTensorSums> tensorAux;
};

namespace {

// The patch parameters of level k, in the order the kernels take them.
struct PatchParams {
  cl_int size, stride, half, border;
};
PatchParams PatchesOf(const ocl_para& p, int k) {
  return {p.patch_size[k], p.patch_stride[k], p.patch_size_half[k], p.border_size[k]};
}
// Patches along a side of n pixels.
cl_int PatchCount(int n, const PatchParams& pp) {
  return pp.stride == 0 ? 0 : (n - pp.size) / pp.stride + 1;
}

}  // namespace

std::unique_ptr<ZettarGpuState> ZettarGpuState::OclMfCreate(int32_t* status) {
  std::unique_ptr<ZettarGpuState> gpu(new ZettarGpuState);
  gpu->context_ = ocl::Ocl_CreateContext(ZettarKernelTable());
  *status = gpu->context_->status == CL_SUCCESS ? kZettarOk : kZettarNoOpenCl;
  if (*status != kZettarOk) return nullptr;
  return gpu;
}

ZettarGpuState::~ZettarGpuState() { OclMfFreeBuffers(); }

void ZettarGpuState::Fail(int32_t status, const char* label, cl_int code) {
  ocl::LogClError(label, code);
  if (status_ == kZettarOk) status_ = status;
}

Record ZettarGpuState::NewRecord(int height, int width, ElemType elem, MemKind kind, int hint) {
  Record r{ocl::Ocl_CreateMem(*context_, nullptr, height, width, 1, elem, kind, hint)};
  if (r) run_bytes_ += static_cast<size_t>(r.mem->bytes);
  if (context_->status != CL_SUCCESS && status_ == kZettarOk) status_ = kZettarGpuFailed;
  return r;
}

size_t ZettarGpuState::SubBufferAlignment() const {
  cl_uint bits = 0;
  const cl_int err = ocl::clGetDeviceInfo(context_->device(), CL_DEVICE_MEM_BASE_ADDR_ALIGN,
                                          sizeof bits, &bits, nullptr);
  // OpenCL asks at least the size of the largest data type, 128 bytes.
  return err == CL_SUCCESS && bits >= 8 ? bits / 8 : 128;
}

Record ZettarGpuState::NewSubBuffer(const Record& parent, int height, int width, ElemType elem,
                                    size_t offset) {
  ocl::OclMemHeader header = ocl::Ocl_CreateMemHeader(*context_, nullptr, height, width, 1, elem,
                                                      MemKind::CL_MEMORY_TYPE_INNER_RPC);
  if (header == nullptr || !parent ||
      offset + static_cast<size_t>(header->bytes) > static_cast<size_t>(parent.mem->bytes)) {
    if (status_ == kZettarOk) status_ = kZettarGpuFailed;
    return Record{};
  }
  // The region is the child's own from here: it is released with it.
  ocl::OclMem child(header.release());
  if (ocl::Ocl_CreateSubBuffer(*context_, *parent.mem, child.get(), offset) != CL_SUCCESS &&
      status_ == kZettarOk)
    status_ = kZettarGpuFailed;
  return Record{std::move(child)};
}

Record ZettarGpuState::NewView(const Record& parent, int height, int width, ElemType elem) {
  ocl::OclMemHeader header = ocl::Ocl_CreateMemHeader(*context_, nullptr, height, width, 1, elem,
                                                      MemKind::CL_MEMORY_TYPE_INNER_RPC);
  if (header == nullptr || !parent || header->bytes > parent.mem->bytes) {
    if (status_ == kZettarOk) status_ = kZettarGpuFailed;
    return Record{};
  }
  ocl::Ocl_ShareMem(*parent.mem, header.get());
  return Record{std::move(header)};
}

bool ZettarGpuState::Launch(Kernel kernel,
                            std::initializer_list<std::pair<size_t, const void*>> args, Work global,
                            Work local, const char* label) {
  if (status_ != kZettarOk) return false;
  const auto index = static_cast<size_t>(kernel);
  cl_kernel k = index < context_->kernels.size() ? context_->kernels[index].get() : nullptr;
  cl_int err = k == nullptr ? CL_INVALID_KERNEL : CL_SUCCESS;
  cl_uint arg = 0;
  for (const auto& [size, value] : args) err |= ocl::clSetKernelArg(k, arg++, size, value);
  if (err != CL_SUCCESS)
    return Fail(kZettarGpuFailed, ("clSetKernelArg " + std::string(label)).c_str(), err), false;
  if (global.x == 0 || global.y == 0) return true;
  err = EnqueueWholeGroups(context_->queue.get(), k, global, local);
  if (err == CL_SUCCESS) err = ocl::clFlush(context_->queue.get());
  if (err != CL_SUCCESS)
    return Fail(kZettarGpuFailed, ("clEnqueueNDRangeKernel " + std::string(label)).c_str(), err),
           false;
  return true;
}

int32_t ZettarGpuState::OclMfAllocBuffers(const ocl_para& para) {
  OclMfFreeBuffers();
  // A run starts clean: a failure of the last run is no failure of this one.
  status_ = kZettarOk;
  context_->status = CL_SUCCESS;
  para_ = &para;
  run_ = std::make_unique<RunBuffers>();
  // A frame's own buffer is made per frame.
  run_bytes_ = static_cast<size_t>(para.width) * para.height * sizeof(uint16_t);
  RunBuffers& r = *run_;
  r.w = para.width, r.h = para.height, r.w2 = para.half_width, r.h2 = para.half_height;
  const int w = r.w, h = r.h, w2 = r.w2, h2 = r.h2;
  // The colour planes share the blue plane's row pitch, its width padded to 4: the demosaic
  // kernels take that one for all, so the shared green and red planes get rows as long.
  r.planeB = NewRecord(h, w, ElemType::kI16, MemKind::CL_MEMORY_TYPE_BUFFER);
  const int plane_pitch = r.planeB ? r.planeB.mem->pitch : w;
  for (Record* plane : {&r.planeG, &r.planeR})
    *plane = NewRecord(h, plane_pitch, ElemType::kI16, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  if (para.demosaic_mode == 1) {
    for (Record* plane : {&r.planeB1, &r.planeG1, &r.planeR1})
      *plane = NewRecord(h, w, ElemType::kI16, MemKind::CL_MEMORY_TYPE_BUFFER);
    for (Record* map : {&r.homoMap0, &r.homoMap1, &r.homoBox0, &r.homoBox1})
      *map = NewRecord(h, w, ElemType::kU8, MemKind::CL_MEMORY_TYPE_BUFFER);
    // Rows of the maps' pitch in pixels: the homogeneity map reads both with one pitch.
    const int lab_width = r.homoMap0 ? r.homoMap0.mem->pitch : w;
    for (Record* image : {&r.colorImage0, &r.colorImage1})
      *image = NewRecord(h, lab_width, ElemType::kI16, MemKind::CL_MEMORY_TYPE_BUFFER2IMAGE,
                         ocl::kChannelsRgba);
  }
  r.planeUV = NewRecord(h, 2 * w, ElemType::kI16, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  r.refYUV = NewRecord(h, 3 * w, ElemType::kI16, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  r.accum = NewRecord(h, 3 * w, ElemType::kI32, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  for (Record* plane : {&r.lumRef, &r.lumCur})
    *plane = NewRecord(h2, w2, ElemType::kI16, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  r.noiseRef = NewRecord(h2, w2, ElemType::kF32, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  r.planeY = NewView(r.planeG, h, w, ElemType::kI16);
  // The conversion writes the luma over the green plane in place, so the two keep one pitch
  // where the blue plane's padding made the green plane's rows longer than the width.
  if (r.planeY && r.planeG && r.planeY.mem->pitch != r.planeG.mem->pitch) {
    ocl::OptClMem& y = *r.planeY.mem;
    y.pitch = r.planeG.mem->pitch;
    y.plane_size = y.pitch * y.height;
    y.bytes = r.planeG.mem->bytes;
  }
  r.flow = NewView(r.planeR, h2, 2 * w2, ElemType::kF32);
  r.flowScratch = NewView(r.planeB, h2, 2 * w2, ElemType::kF32);
  r.weights = NewView(r.lumCur, h2, w2, ElemType::kI16);
  r.lscGain = NewView(r.planeB, h2, 4 * w2, ElemType::kI16);
  r.boxSum = NewSubBuffer(r.planeB, h2, w2, ElemType::kI32, 0);
  // The warp difference follows the box sums where the device can start a region there; the
  // two fill the blue plane, so a size whose sums end off the device's alignment gets a buffer
  // of its own for it.
  const size_t after_sums = r.boxSum ? static_cast<size_t>(r.boxSum.mem->bytes) : 0;
  if (after_sums % SubBufferAlignment() == 0)
    r.diffImg = NewSubBuffer(r.planeB, h2, w2, ElemType::kI32, after_sums);
  else
    r.diffImg = NewRecord(h2, w2, ElemType::kI32, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  // Level 0 is the half-size gray image; each further level halves the one below.
  r.grayRef = NewRecord(h2, w2, ElemType::kU8, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  r.grayCur = NewRecord(h2, w2, ElemType::kU8, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  r.level_w[0] = w2, r.level_h[0] = h2;
  const int finest = para.finest_level;
  for (int k = 1; k <= para.levels; ++k) {
    const int lw = r.level_w[k] = r.level_w[k - 1] / 2;
    const int lh = r.level_h[k] = r.level_h[k - 1] / 2;
    if (k < finest) continue;
    const PatchParams pp = PatchesOf(para, k);
    r.pyrRef[k] = NewRecord(lh, lw, ElemType::kU8, MemKind::CL_MEMORY_TYPE_BUFFER);
    r.pyrCur[k] = NewRecord(lh, lw, ElemType::kU8, MemKind::CL_MEMORY_TYPE_BUFFER);
    r.pyrCurBorder[k] = NewRecord(lh + 2 * pp.border, lw + 2 * pp.border, ElemType::kU8,
                                  MemKind::CL_MEMORY_TYPE_BUFFER);
    r.gradX[k] = NewRecord(lh, lw, ElemType::kI16, MemKind::CL_MEMORY_TYPE_BUFFER);
    r.gradY[k] = NewRecord(lh, lw, ElemType::kI16, MemKind::CL_MEMORY_TYPE_BUFFER);
    r.flowLevel[k] = NewRecord(lh, 2 * lw, ElemType::kF32, MemKind::CL_MEMORY_TYPE_BUFFER);
    const int ws = pp.stride == 0 ? 0 : lw / pp.stride, hs = pp.stride == 0 ? 0 : lh / pp.stride;
    for (Record* sums :
         {&r.tensorXX[k], &r.tensorYY[k], &r.tensorXY[k], &r.tensorX[k], &r.tensorY[k]})
      *sums = NewRecord(hs, ws, ElemType::kF32, MemKind::CL_MEMORY_TYPE_BUFFER);
    const int sw = r.level_w[k - 1], sh = r.level_h[k - 1];
    r.areaOfs[k] = NewRecord(1, lw + lh + 2, ElemType::kI32, MemKind::CL_MEMORY_TYPE_BUFFER);
    r.areaMap[k] = NewRecord(1, 2 * (sw + sh), ElemType::kI32, MemKind::CL_MEMORY_TYPE_BUFFER);
    r.areaAlpha[k] = NewRecord(1, 2 * (sw + sh), ElemType::kF32, MemKind::CL_MEMORY_TYPE_BUFFER);
    if (k == finest) {
      // Sized once from the finest level, whose patches are the most.
      const int s1 = pp.stride == 0 ? 1 : pp.stride;
      r.sparseFlow =
          NewRecord(lh / s1, 2 * (lw / s1), ElemType::kF32, MemKind::CL_MEMORY_TYPE_BUFFER);
      r.minCost = NewRecord(lh / s1, lw / s1, ElemType::kF32, MemKind::CL_MEMORY_TYPE_BUFFER);
      for (Record& sums : r.tensorAux)
        sums = NewRecord(lh, lw / s1, ElemType::kF32, MemKind::CL_MEMORY_TYPE_BUFFER);
    }
  }
  return status_;
}

int32_t ZettarGpuState::OclMfInit(const ocl_para& para) {
  if (run_ == nullptr) return kZettarNotInitialised;
  para_ = &para;
  if (para.isNeedLSC) UploadLensShading();
  return status_;
}

void ZettarGpuState::UploadLensShading() {
  RunBuffers& r = *run_;
  const ocl_para& p = *para_;
  // Interleaved: four gains per table point, one for each Bayer position.
  r.lscTable =
      NewRecord(p.lsc_size[1], 4 * p.lsc_size[0], ElemType::kF32, MemKind::CL_MEMORY_TYPE_BUFFER);
  if (status_ != kZettarOk) return;
  auto* rows = static_cast<float*>(ocl::Ocl_MapMem(*context_, r.lscTable.mem));
  if (rows != nullptr) {
    for (int y = 0; y < p.lsc_size[1]; ++y)
      for (int x = 0; x < p.lsc_size[0]; ++x)
        for (int c = 0; c < 4; ++c)
          rows[y * r.lscTable.mem->pitch + 4 * x + c] = p.lsc_table[c][y * p.lsc_size[0] + x];
  }
  ocl::Ocl_UnmapMem(*context_, r.lscTable.mem);
  if (context_->status != CL_SUCCESS) status_ = kZettarGpuFailed;
}

Record ZettarGpuState::HostRecord(const HostImage& image, int height, int width, ElemType elem) {
  // Memory that the device may use is read and written in place; any other is copied.
  Record r{ocl::Ocl_CreateMem(
      *context_, image.pixels, height, width, 1, elem,
      image.ion_flag ? MemKind::CL_MEMORY_TYPE_ION_BUFFER : MemKind::CL_MEMORY_TYPE_BUFFER, 0,
      image.fd)};
  if (context_->status != CL_SUCCESS && status_ == kZettarOk) status_ = kZettarGpuFailed;
  return r;
}

// A plain record's rows may be padded; the host's image is packed and never longer than it.
void ZettarGpuState::WriteHost(const HostImage& image, const Record& record) {
  const cl_int err = ocl::clEnqueueWriteBuffer(context_->queue.get(), record.get(), CL_FALSE, 0,
                                               image.bytes, image.pixels, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_WriteMem", err);
}

void ZettarGpuState::OclMfFreeBuffers() {
  // A run that failed midway may leave kernels queued: FastRPC memory goes with its record, so
  // nothing may still read it.
  if (run_ != nullptr && context_->queue) ocl::clFinish(context_->queue.get());
  run_.reset();
  para_ = nullptr;
}

void ZettarGpuState::Demosaic(cl_mem frame, bool is_reference) {
  RunBuffers& r = *run_;
  const ocl_para& p = *para_;
  if (p.demosaic_mode == 0) {
    const cl_uint pat = p.pat;
    const cl_int pitch = r.planeB.mem->pitch, three = 3, one = 1;
    cl_mem b = r.planeB.get(), g = r.planeG.get(), red = r.planeR.get();
    Launch(Kernel::kPpgMerge,
           {Arg(frame), Arg(b), Arg(g), Arg(red), Arg(r.w), Arg(r.h), Arg(pitch), Arg(pat)},
           Work(r.w, r.h), Work(8, 16), "Ocl_PPG_Merge");
    const std::initializer_list<std::pair<size_t, const void*>> green_args = {
        Arg(b), Arg(g), Arg(red), Arg(r.w), Arg(pitch), Arg(three), Arg(three), Arg(pat)};
    Launch(Kernel::kPpgInterG, green_args, Work((r.w - 6) / 2, r.h - 6), Work(32, 8),
           "Ocl_Inter_PPG_G");
    const std::initializer_list<std::pair<size_t, const void*>> colour_args = {
        Arg(b), Arg(g), Arg(red), Arg(r.w), Arg(pitch), Arg(one), Arg(one), Arg(pat)};
    const Work blocks((r.w - 2) / 2, (r.h - 2) / 2);
    Launch(ByPattern(Kernel::kPpgInterB0, pat), colour_args, blocks, Work(32, 8),
           "Ocl_Inter_PPG_B");
    Launch(ByPattern(Kernel::kPpgInterR0, pat), colour_args, blocks, Work(32, 8),
           "Ocl_Inter_PPG_R");
  } else if (p.demosaic_mode == 1) {
    OclAhdDemosaic(frame);
  }
  ConvertToYuv(is_reference);
}

void ZettarGpuState::ConvertToYuv(bool is_reference) {
  RunBuffers& r = *run_;
  const cl_int ref_flag = is_reference ? 1 : 0;
  cl_mem b = r.planeB.get(), g = r.planeG.get(), red = r.planeR.get();
  cl_mem y = r.planeY.get(), uv = r.planeUV.get(), yuv = r.refYUV.get();
  // Y is the green plane itself, through its view.
  const cl_int pitch = r.planeB.mem->pitch, y_pitch = r.planeY.mem->pitch;
  const cl_int uv_pitch = r.planeUV.mem->pitch, yuv_pitch = r.refYUV.mem->pitch;
  Launch(is_reference ? Kernel::kBgr2Yuv2 : Kernel::kBgr2Yuv,
         {Arg(b), Arg(g), Arg(red), Arg(pitch), Arg(y), Arg(uv), Arg(yuv), Arg(y_pitch),
          Arg(uv_pitch), Arg(yuv_pitch), Arg(ref_flag)},
         Work(r.w / 2, r.h), Work(64, 1), "Ocl_BGR2YUV");
}

void ZettarGpuState::OclAhdDemosaic(cl_mem frame) {
  RunBuffers& r = *run_;
  const ocl_para& p = *para_;
  const cl_uint pat = p.pat;
  const cl_int pitch = r.planeB.mem->pitch, slice = r.w * r.h, two = 2, one = 1, no = 0;
  const float lo = -16383.0f, hi = 16383.0f;
  cl_mem b0 = r.planeB.get(), g0 = r.planeG.get(), r0 = r.planeR.get();
  cl_mem b1 = r.planeB1.get(), g1 = r.planeG1.get(), r1 = r.planeR1.get();
  Launch(Kernel::kMerge2,
         {Arg(frame), Arg(b0), Arg(g0), Arg(r0), Arg(b1), Arg(g1), Arg(r1), Arg(r.w), Arg(r.h),
          Arg(pitch), Arg(pat)},
         Work(r.w / 2, r.h), Work(8, 16), "Ocl_Merge");
  Launch(Kernel::kInterGG2,
         {Arg(b0), Arg(g0), Arg(r0), Arg(g1), Arg(r.w), Arg(pitch), Arg(two), Arg(two), Arg(pat)},
         Work((r.w - 4) / 2, r.h - 4), Work(32, 8), "Ocl_InterGG");
  const Work blocks((r.w - 4) / 2, (r.h - 4) / 2);
  for (int d = 0; d < 2; ++d) {
    cl_mem b = d == 0 ? b0 : b1, g = d == 0 ? g0 : g1, red = d == 0 ? r0 : r1;
    const std::initializer_list<std::pair<size_t, const void*>> args = {
        Arg(b),     Arg(g),   Arg(red), Arg(r.w), Arg(r.h), Arg(pitch),
        Arg(slice), Arg(two), Arg(two), Arg(pat), Arg(lo),  Arg(hi)};
    Launch(ByPattern(Kernel::kAhdInterR0, pat), args, blocks, Work(), "Ocl_InterR");
    Launch(ByPattern(Kernel::kAhdInterB0, pat), args, blocks, Work(32, 1), "Ocl_InterB");
  }
  const CameraRows cam = LabCameraRows(p);
  const cl_int lab_pitch = r.homoMap0.mem->pitch;
  // Luma, then chroma offset to the middle of the range with its rounding, in 14-bit factors.
  const cl_int ihi = static_cast<cl_int>(hi), ilo = static_cast<cl_int>(lo);
  const cl_int8 yuv0 = {
      {ihi, ilo, ((ihi * 16384 + 16384) >> 1) + 8192, 4898, 9617, 1867, -2763, -5428}};
  const cl_int4 yuv1 = {{8192, 8192, -6859, -1332}};
  for (int d = 0; d < 2; ++d) {
    cl_mem b = d == 0 ? b0 : b1, g = d == 0 ? g0 : g1, red = d == 0 ? r0 : r1;
    cl_mem image = d == 0 ? r.colorImage0.get() : r.colorImage1.get();
    if (p.ahd_use_yuv != 0) {
      Launch(Kernel::kCieYuv,
             {Arg(b), Arg(g), Arg(red), Arg(r.w), Arg(pitch), Arg(image), Arg(r.w), Arg(lab_pitch),
              Arg(yuv0), Arg(yuv1)},
             Work(r.w, r.h), Work(4, 4), "Ocl_CIEYuv");
    } else {
      Launch(Kernel::kCieLab2,
             {Arg(b), Arg(g), Arg(red), Arg(r.w), Arg(pitch), Arg(image), Arg(r.w), Arg(r.h),
              Arg(lab_pitch), Arg(cam.rows[0]), Arg(cam.rows[1]), Arg(cam.rows[2])},
             Work(r.w, r.h), Work(256, 1), "Ocl_CIElab");
    }
  }
  const cl_int map_pitch = r.homoMap0.mem->pitch;
  Launch(
      Kernel::kHomoMap,
      {Arg(r.colorImage0.get()), Arg(r.colorImage1.get()), Arg(r.homoMap0.get()),
       Arg(r.homoMap1.get()), Arg(slice), Arg(r.w), Arg(r.h), Arg(map_pitch), Arg(one), Arg(one)},
      Work(r.w - 2, r.h - 2), Work(32, 2), "Ocl_HomoMap");
  for (int d = 0; d < 2; ++d) {
    cl_mem map = d == 0 ? r.homoMap0.get() : r.homoMap1.get();
    cl_mem box = d == 0 ? r.homoBox0.get() : r.homoBox1.get();
    Launch(Kernel::kBox,
           {Arg(map), Arg(r.w), Arg(r.h), Arg(map_pitch), Arg(box), Arg(r.w), Arg(r.h),
            Arg(map_pitch), Arg(no)},
           Work(r.w / 4, r.h), Work(16, 32), "Ocl_Box");
  }
  const cl_int plane_pitch = r.planeR1.mem->pitch;
  Launch(Kernel::kHo2Bgr,
         {Arg(r.homoBox0.get()), Arg(r.homoBox1.get()), Arg(b0), Arg(g0), Arg(r0), Arg(b1), Arg(g1),
          Arg(r1), Arg(plane_pitch), Arg(r.w), Arg(r.h), Arg(map_pitch), Arg(one), Arg(one)},
         Work(((r.w - 1) & ~1) / 2, r.h - 2), Work(64, 2), "Ocl_HO2BGR");
  if (p.ahd_median == 0) return;
  Launch(Kernel::kMedianFilter0, {Arg(b0), Arg(g0), Arg(r0), Arg(pitch)}, Work(r.w / 4, r.h),
         Work(2, 32), "Ocl_MedianFilter0");
  Launch(Kernel::kMedianFilter1,
         {Arg(b0), Arg(r0), Arg(b1), Arg(r1), Arg(r.w), Arg(r.h), Arg(pitch), Arg(one), Arg(one)},
         Work(r.w, r.h), Work(2, 32), "Ocl_MedianFilter1");
  Launch(Kernel::kMedianFilter2,
         {Arg(b1), Arg(g0), Arg(r1), Arg(b0), Arg(r0), Arg(pitch), Arg(lo), Arg(hi)},
         Work(r.w / 4, r.h), Work(2, 32), "Ocl_MedianFilter2");
}

int32_t ZettarGpuState::OclMfProcess(const HostImage& frame, bool is_reference) {
  if (run_ == nullptr) return kZettarNotInitialised;
  RunBuffers& r = *run_;
  const ocl_para& p = *para_;
  const Record input = HostRecord(frame, r.h, r.w, ElemType::kI16);
  if (!frame.ion_flag && status_ == kZettarOk) WriteHost(frame, input);
  // Gains that take each colour to a white of 16383, and each Bayer position's.
  const float k = static_cast<float>(16383.0 / (p.rawsat - p.black_level));
  const float colour_gains[3] = {p.awb_gain[0] * k * p.ispGain, p.awb_gain[1] * k * p.ispGain,
                                 p.awb_gain[2] * k * p.ispGain};
  float dwb[4];
  for (int i = 0; i < 4; ++i) dwb[i] = colour_gains[SiteColour(p.pat, i & 1, i >> 1)];
  cl_mem lum = is_reference ? r.lumRef.get() : r.lumCur.get();
  const float dark = static_cast<float>(p.black_level);
  const Work blocks(r.w2, r.h2), rows(256, 1);
  // The frame's rows are packed, as the caller's are.
  const cl_int src_step = r.w, dst_step = r.lumCur.mem->pitch;
  if (p.isNeedLSC) {
    // The gain map lives in the blue plane until the demosaic writes it.
    const cl_int table_pitch = r.lscTable.mem->pitch, gains_pitch = r.lscGain.mem->pitch, no = 0;
    const float xmul = static_cast<float>(p.lsc_size[0] - 1) / r.w2;
    const float ymul = static_cast<float>(p.lsc_size[1] - 1) / r.h2;
    Launch(Kernel::kLenshade,
           {Arg(r.lscTable.get()), Arg(table_pitch), Arg(r.lscGain.get()), Arg(gains_pitch),
            Arg(r.w2), Arg(r.h2), Arg(xmul), Arg(ymul), Arg(no), Arg(no)},
           blocks, rows, "lens_shade_kernel_ocl");
    Launch(p.luminary_variant == 0 ? Kernel::kLuminary1 : Kernel::kLuminary,
           {Arg(input.get()), Arg(src_step), Arg(r.lscGain.get()), Arg(gains_pitch), Arg(lum),
            Arg(dst_step), Arg(dwb[0]), Arg(dwb[1]), Arg(dwb[2]), Arg(dwb[3]), Arg(kLumScale),
            Arg(dark)},
           blocks, rows, "Luminary_kernel_ocl");
  } else {
    Launch(Kernel::kLuminary0,
           {Arg(input.get()), Arg(src_step), Arg(lum), Arg(dst_step), Arg(r.w2), Arg(r.h2),
            Arg(dwb[0]), Arg(dwb[1]), Arg(dwb[2]), Arg(dwb[3]), Arg(kLumScale), Arg(dark)},
           blocks, rows, "Luminary_kernel_ocl");
  }
  Demosaic(input.get(), is_reference);
  if (is_reference) {
    OclPrepareReference();
    refDone = 1;
  } else if (refDone != 0) {
    AlignAndFuse();
  } else {
    ocl::LogLine("The Ref Frame is NULL\n");
  }
  const cl_int err = ocl::clFinish(context_->queue.get());
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "clFinish", err);
  return status_;
}

void ZettarGpuState::MakeGray(cl_mem lum, const Record& gray) {
  RunBuffers& r = *run_;
  const float ddiv = 0.00048851978f, a0 = 1.099f, b0 = -0.099f, c0 = 4.5137744f, d0 = 0.018f,
              g0 = 0.45f;
  // The pyramid's images are read as packed rows.
  const cl_int pitch = r.lumRef.mem->pitch, gray_pitch = gray.mem->pitch;
  Launch(Kernel::kCalGrayImg,
         {Arg(lum), Arg(r.w2), Arg(r.h2), Arg(pitch), Arg(gray.get()), Arg(r.w2), Arg(r.h2),
          Arg(gray_pitch), Arg(ddiv), Arg(a0), Arg(b0), Arg(c0), Arg(d0), Arg(g0)},
         Work(r.w2, r.h2), Work(32, 8), "OclCalGrayImg");
}

void ZettarGpuState::OclPrepareReference() {
  RunBuffers& r = *run_;
  const ocl_para& p = *para_;
  MakeGray(r.lumRef.get(), r.grayRef);
  OclBuildRefPyramid();
  for (int k = p.levels; k >= p.finest_level; --k) StructureTensor(k);
  // The reference's noise from the run's model.
  const cl_int pitch = r.lumRef.mem->pitch, sums_pitch = r.boxSum.mem->pitch;
  const cl_int noise_pitch = r.noiseRef.mem->pitch;
  const Work quads(r.w2 / 4, r.h2);
  Launch(
      Kernel::kBox0Step1,
      {Arg(r.lumRef.get()), Arg(pitch), Arg(r.boxSum.get()), Arg(sums_pitch), Arg(r.w2), Arg(r.h2)},
      quads, Work(16, 8), "Knl_Box0_7x7_step1_ocl");
  Launch(Kernel::kBox0Step2,
         {Arg(r.boxSum.get()), Arg(sums_pitch), Arg(r.noiseRef.get()), Arg(noise_pitch), Arg(r.w2),
          Arg(r.h2), Arg(p.rawA), Arg(p.rawB)},
         quads, Work(64, 1), "Knl_Box0_7x7_step2_ocl");
  const cl_int yuv_pitch = r.refYUV.mem->pitch, accum_pitch = r.accum.mem->pitch;
  Launch(Kernel::kFusion1,
         {Arg(r.refYUV.get()), Arg(yuv_pitch), Arg(r.accum.get()), Arg(accum_pitch), Arg(r.w),
          Arg(r.h)},
         Work(r.w, r.h), Work(64, 8), "Fusion_1_kernel_ocl");
}

void ZettarGpuState::OclResizeAreaTabs(const Record& src, const Record& dst, int k) {
  RunBuffers& r = *run_;
  if (status_ != kZettarOk) return;
  const int sw = src.mem->width, sh = src.mem->height, dw = dst.mem->width, dh = dst.mem->height;
  auto* ofs = static_cast<int*>(ocl::Ocl_MapMem(*context_, r.areaOfs[k].mem));
  auto* map = static_cast<int*>(ocl::Ocl_MapMem(*context_, r.areaMap[k].mem));
  auto* alpha = static_cast<float*>(ocl::Ocl_MapMem(*context_, r.areaAlpha[k].mem));
  if (ofs != nullptr && map != nullptr && alpha != nullptr) {
    AreaTablePart(sw, dw, ofs, map, alpha);
    AreaTablePart(sh, dh, ofs + dw + 1, map + 2 * sw, alpha + 2 * sw);
  }
  for (Record* table : {&r.areaOfs[k], &r.areaMap[k], &r.areaAlpha[k]})
    ocl::Ocl_UnmapMem(*context_, table->mem);
  if (context_->status != CL_SUCCESS) status_ = kZettarGpuFailed;
}

void ZettarGpuState::CopyBuffer(const Record& src, const Record& dst) {
  const OptClMem& s = *src.mem;
  const OptClMem& d = *dst.mem;
  const bool floats = s.elem_type == ElemType::kF32;
  Launch(floats ? Kernel::kCopyDataFloat : Kernel::kCopyDataUchar,
         {Arg(src.get()), Arg(s.width), Arg(s.height), Arg(s.pitch), Arg(dst.get()), Arg(d.width),
          Arg(d.height), Arg(d.pitch)},
         Work(d.width / 4, d.height), Work(32, 8), "OclCopyDataBuffer2buffer");
}

// Level k's image from the next finer one by area, or copied where the widths agree.
void ZettarGpuState::ResizeArea(const Record& src, const Record& dst, int k) {
  RunBuffers& r = *run_;
  const OptClMem& s = *src.mem;
  const OptClMem& d = *dst.mem;
  if (s.width == d.width && s.height != 0 && d.height != 0) return CopyBuffer(src, dst);
  const cl_int no_offset = 0;
  const auto ifx = static_cast<float>(1.0 / (static_cast<double>(d.width) / s.width));
  const auto ify = static_cast<float>(1.0 / (static_cast<double>(d.height) / s.height));
  Launch(Kernel::kResizeArea,
         {Arg(src.get()), Arg(s.pitch), Arg(no_offset), Arg(s.height), Arg(s.width), Arg(dst.get()),
          Arg(d.pitch), Arg(no_offset), Arg(d.height), Arg(d.width), Arg(ifx), Arg(ify),
          Arg(r.areaOfs[k].get()), Arg(r.areaMap[k].get()), Arg(r.areaAlpha[k].get())},
         Work(d.width, d.height), Work(32, 8), "OclResizeAREA");
}

// The pyramid of the reference (with its area tables and gradients) or of the current frame
// (with its bordered levels) from its gray image, from the finest searched level up.
void ZettarGpuState::BuildPyramid(const Record& gray, std::array<Record, kMaxLevels + 1>& pyr,
                                  bool reference) {
  RunBuffers& r = *run_;
  const ocl_para& p = *para_;
  for (int k = p.finest_level; k <= p.levels; ++k) {
    const Record& finer = k == p.finest_level ? gray : pyr[k - 1];
    if (reference) OclResizeAreaTabs(finer, pyr[k], k);
    ResizeArea(finer, pyr[k], k);
    if (reference) {
      const cl_int pitch = pyr[k].mem->pitch, w = pyr[k].mem->width, h = pyr[k].mem->height;
      const cl_int dx_pitch = r.gradX[k].mem->pitch, dy_pitch = r.gradY[k].mem->pitch;
      Launch(Kernel::kSpatialGradient,
             {Arg(pyr[k].get()), Arg(pitch), Arg(w), Arg(h), Arg(r.gradX[k].get()), Arg(dx_pitch),
              Arg(r.gradY[k].get()), Arg(dy_pitch)},
             Work(w, h), Work(32, 8), "OclSpatialGradient");
    } else {
      const OptClMem& s = *pyr[k].mem;
      const OptClMem& d = *r.pyrCurBorder[k].mem;
      const cl_int border = p.border_size[k];
      Launch(Kernel::kCopyMakeBorder,
             {Arg(pyr[k].get()), Arg(s.width), Arg(s.height), Arg(s.pitch),
              Arg(r.pyrCurBorder[k].get()), Arg(d.width), Arg(d.height), Arg(d.pitch), Arg(border)},
             Work(d.width, d.height), Work(32, 8), "OclCopyMakerBorder");
    }
  }
}

void ZettarGpuState::OclBuildRefPyramid() { BuildPyramid(run_->grayRef, run_->pyrRef, true); }

void ZettarGpuState::OclBuildCurPyramid() { BuildPyramid(run_->grayCur, run_->pyrCur, false); }

void ZettarGpuState::StructureTensor(int k) {
  RunBuffers& r = *run_;
  const PatchParams pp = PatchesOf(*para_, k);
  const OptClMem& level = *r.pyrRef[k].mem;
  const cl_int w = level.width, h = level.height, p = level.pitch, ws = PatchCount(w, pp);
  const auto& aux = r.tensorAux;
  Launch(Kernel::kStructureTensorHor,
         {Arg(r.gradX[k].get()), Arg(r.gradY[k].get()), Arg(w), Arg(h), Arg(p), Arg(ws),
          Arg(aux[0].get()), Arg(aux[1].get()), Arg(aux[2].get()), Arg(aux[3].get()),
          Arg(aux[4].get()), Arg(pp.size), Arg(pp.stride), Arg(pp.half), Arg(pp.border)},
         Work(h), Work(16), "OclprecomputeStructureTensor");
  Launch(Kernel::kStructureTensorVer,
         {Arg(aux[0].get()), Arg(aux[1].get()), Arg(aux[2].get()), Arg(aux[3].get()),
          Arg(aux[4].get()), Arg(w), Arg(h), Arg(p), Arg(ws), Arg(r.tensorXX[k].get()),
          Arg(r.tensorYY[k].get()), Arg(r.tensorXY[k].get()), Arg(r.tensorX[k].get()),
          Arg(r.tensorY[k].get()), Arg(pp.size), Arg(pp.stride), Arg(pp.half), Arg(pp.border)},
         Work(ws), Work(16), "OclprecomputeStructureTensor");
}

void ZettarGpuState::SetZero(const Record& record) {
  const cl_int width = record.mem->width, pitch = record.mem->pitch;
  Launch(Kernel::kSetZero, {Arg(record.get()), Arg(width), Arg(pitch)},
         Work((width + 3) / 4, record.mem->height), Work(32, 8), "OclSetZero");
}

void ZettarGpuState::ResizeRescale(const Record& src, const Record& dst, float factor) {
  const OptClMem& s = *src.mem;
  const OptClMem& d = *dst.mem;
  if (s.width == d.width && s.height != 0 && d.height != 0) return CopyBuffer(src, dst);
  const cl_int src_step = s.pitch * 4, dst_step = d.pitch * 4, no_offset = 0;
  const cl_int src_cols = s.width / 2, dst_cols = d.width / 2;
  const auto ifx = static_cast<float>(1.0 / (static_cast<double>(dst_cols) / src_cols));
  const auto ify = static_cast<float>(1.0 / (static_cast<double>(d.height) / s.height));
  Launch(Kernel::kResizeLn,
         {Arg(src.get()), Arg(src_step), Arg(no_offset), Arg(s.height), Arg(src_cols),
          Arg(dst.get()), Arg(dst_step), Arg(no_offset), Arg(d.height), Arg(dst_cols), Arg(ifx),
          Arg(ify), Arg(factor)},
         Work(dst_cols, d.height), Work(32, 8), "OclResizeRescale_32fc2");
}

// The row/column search of level k from its dense flow, into the sparse flow.
void ZettarGpuState::RowColumnSearch(int k) {
  RunBuffers& r = *run_;
  const PatchParams pp = PatchesOf(*para_, k);
  const OptClMem& level = *r.pyrRef[k].mem;
  const cl_int w = level.width, h = level.height, p = level.pitch;
  const cl_int ws = PatchCount(w, pp), hs = PatchCount(h, pp);
  const cl_int u_pitch = r.flowLevel[k].mem->pitch, i1_pitch = r.pyrCurBorder[k].mem->pitch;
  // The sparse flow's rows are packed: every step indexes a patch row by its count.
  const cl_int s_pitch = 2 * ws;
  // Named, as the lists below hold the addresses of their values.
  cl_mem i0 = r.pyrRef[k].get(), i1 = r.pyrCurBorder[k].get(), s = r.sparseFlow.get();
  cl_mem cost = r.minCost.get(), u = r.flowLevel[k].get();
  const std::initializer_list<std::pair<size_t, const void*>> from_flow = {
      Arg(u),       Arg(i0),        Arg(i1),      Arg(u_pitch),  Arg(i1_pitch), Arg(w),
      Arg(h),       Arg(p),         Arg(ws),      Arg(hs),       Arg(s),        Arg(cost),
      Arg(pp.size), Arg(pp.stride), Arg(pp.half), Arg(pp.border)};
  const std::initializer_list<std::pair<size_t, const void*>> from_neighbours = {
      Arg(i0),      Arg(i1),      Arg(w),         Arg(h),       Arg(p),
      Arg(ws),      Arg(hs),      Arg(s),         Arg(cost),    Arg(i1_pitch),
      Arg(s_pitch), Arg(pp.size), Arg(pp.stride), Arg(pp.half), Arg(pp.border)};
  Launch(Kernel::kSearchFwd0_1, from_flow, Work(hs), Work(8), "OclPatchInverseSearch");
  Launch(Kernel::kSearchBwdVer, from_neighbours, Work(ws), Work(16), "OclPatchInverseSearch");
  Launch(Kernel::kSearchFwdVer, from_flow, Work(ws), Work(16), "OclPatchInverseSearch");
  Launch(Kernel::kSearchBwd0_1, from_neighbours, Work(hs), Work(16), "OclPatchInverseSearch");
}

// The two-pass search of level k from its dense flow, into the sparse flow.
void ZettarGpuState::PatchSearch(int k) {
  RunBuffers& r = *run_;
  const ocl_para& para = *para_;
  const PatchParams pp = PatchesOf(para, k);
  const OptClMem& level = *r.pyrRef[k].mem;
  const cl_int w = level.width, h = level.height, p = level.pitch;
  const cl_int ws = PatchCount(w, pp), hs = PatchCount(h, pp);
  const cl_int u_pitch = r.flowLevel[k].mem->pitch, i1_pitch = r.pyrCurBorder[k].mem->pitch;
  const cl_int s_pitch = 2 * ws, num_inner_iter = para.search_iter / 2;
  cl_mem u = r.flowLevel[k].get(), i0 = r.pyrRef[k].get(), i1 = r.pyrCurBorder[k].get();
  cl_mem s = r.sparseFlow.get(), gx = r.gradX[k].get(), gy = r.gradY[k].get();
  cl_mem xx = r.tensorXX[k].get(), yy = r.tensorYY[k].get(), xy = r.tensorXY[k].get();
  cl_mem tx = r.tensorX[k].get(), ty = r.tensorY[k].get();
  Launch(Kernel::kSearchFwd1,
         {Arg(u), Arg(i0), Arg(i1), Arg(u_pitch), Arg(i1_pitch), Arg(w), Arg(h), Arg(p), Arg(ws),
          Arg(hs), Arg(s), Arg(pp.size), Arg(pp.stride), Arg(pp.half), Arg(pp.border)},
         Work(hs), Work(16), "OclPatchInverseSearch");
  Launch(Kernel::kSearchFwd2,
         {Arg(u),  Arg(i0),      Arg(i1),        Arg(gx),      Arg(gy),       Arg(xx),
          Arg(yy), Arg(xy),      Arg(tx),        Arg(ty),      Arg(u_pitch),  Arg(i1_pitch),
          Arg(w),  Arg(h),       Arg(p),         Arg(ws),      Arg(hs),       Arg(num_inner_iter),
          Arg(s),  Arg(pp.size), Arg(pp.stride), Arg(pp.half), Arg(pp.border)},
         Work(ws, hs), Work(16, 1), "OclPatchInverseSearch");
  Launch(Kernel::kSearchBwd1,
         {Arg(i0), Arg(i1), Arg(w), Arg(h), Arg(p), Arg(ws), Arg(hs), Arg(s), Arg(i1_pitch),
          Arg(s_pitch), Arg(pp.size), Arg(pp.stride), Arg(pp.half), Arg(pp.border)},
         Work(hs), Work(16), "OclPatchInverseSearch");
  Launch(Kernel::kSearchBwd2,
         {Arg(i0),      Arg(i1),       Arg(gx),      Arg(gy),      Arg(xx),
          Arg(yy),      Arg(xy),       Arg(tx),      Arg(ty),      Arg(w),
          Arg(h),       Arg(p),        Arg(ws),      Arg(hs),      Arg(num_inner_iter),
          Arg(s),       Arg(i1_pitch), Arg(s_pitch), Arg(pp.size), Arg(pp.stride),
          Arg(pp.half), Arg(pp.border)},
         Work(ws, hs), Work(16, 1), "OclPatchInverseSearch");
}

// From the per-patch vectors of level k to its per-pixel flow.
void ZettarGpuState::Densification(int k) {
  RunBuffers& r = *run_;
  const PatchParams pp = PatchesOf(*para_, k);
  const OptClMem& level = *r.pyrRef[k].mem;
  const cl_int w = level.width, h = level.height, p = level.pitch, ws = PatchCount(w, pp);
  const cl_int u_pitch = r.flowLevel[k].mem->pitch;
  Launch(Kernel::kDensification,
         {Arg(r.sparseFlow.get()), Arg(r.pyrRef[k].get()), Arg(r.pyrCur[k].get()), Arg(w), Arg(h),
          Arg(p), Arg(ws), Arg(r.flowLevel[k].get()), Arg(u_pitch), Arg(pp.size), Arg(pp.stride),
          Arg(pp.half), Arg(pp.border)},
         Work(w, h), Work(32, 8), "OclDensification");
}

// The dense flow from the reference's gray image to the current frame's, coarse to fine, scaled
// to the half-size image and smoothed.
void ZettarGpuState::OclDisFlow() {
  RunBuffers& r = *run_;
  const ocl_para& p = *para_;
  OclBuildCurPyramid();
  // The coarsest level starts from no motion.
  SetZero(r.flowLevel[p.levels]);
  for (int k = p.levels; k >= p.finest_level; --k) {
    if (p.search_mode[k] == 1)
      RowColumnSearch(k);
    else
      PatchSearch(k);
    Densification(k);
    if (k > p.finest_level) ResizeRescale(r.flowLevel[k], r.flowLevel[k - 1], 2.0f);
  }
  ResizeRescale(r.flowLevel[p.finest_level], r.flowScratch,
                static_cast<float>(1 << p.finest_level));
  const OptClMem& f = *r.flow.mem;
  const cl_int pitch = f.pitch, flow_width = f.width, tmp_pitch = r.flowScratch.mem->pitch;
  Launch(Kernel::kBoxC2,
         {Arg(r.flowScratch.get()), Arg(flow_width), Arg(f.height), Arg(tmp_pitch),
          Arg(r.flow.get()), Arg(flow_width), Arg(f.height), Arg(pitch)},
         Work(flow_width / 8, f.height), Work(1, 256), "OclBoxC2");
}

void ZettarGpuState::AlignAndFuse() {
  MakeGray(run_->lumCur.get(), run_->grayCur);
  OclDisFlow();
  OclWarpFusion();
}

// The frame's weights from its warped difference to the reference, and the frame added to the
// accumulator with them.
void ZettarGpuState::OclWarpFusion() {
  RunBuffers& r = *run_;
  // Bounds and the flow's pitch, from the flow.
  const cl_int hlimit = r.flow.mem->height - 1, wlimit = r.flow.mem->width / 2 - 1;
  const cl_int flow_pitch = r.flow.mem->pitch, lum_pitch = r.lumCur.mem->pitch;
  const cl_int no_shift = 0, shift = 1;
  const float one = 1.0f, two = 2.0f;
  Launch(Kernel::kWarpDiff,
         {Arg(r.lumCur.get()), Arg(lum_pitch), Arg(r.w2), Arg(r.h2), Arg(r.flow.get()),
          Arg(flow_pitch), Arg(hlimit), Arg(wlimit), Arg(no_shift), Arg(one), Arg(r.lumRef.get()),
          Arg(r.diffImg.get()), Arg(lum_pitch), Arg(r.w2), Arg(r.h2)},
         Work(r.w2, r.h2), Work(32, 16), "warp_diff_kernel_ocl");
  const Work quads(r.w2 / 4, r.h2);
  Launch(Kernel::kBoxStep1,
         {Arg(r.diffImg.get()), Arg(lum_pitch), Arg(r.boxSum.get()), Arg(lum_pitch), Arg(r.w2),
          Arg(r.h2)},
         quads, Work(32, 1), "Knl_Box_7x7_step1_ocl");
  Launch(Kernel::kBoxStep2,
         {Arg(r.boxSum.get()), Arg(r.noiseRef.get()), Arg(lum_pitch), Arg(r.weights.get()),
          Arg(lum_pitch), Arg(r.w2), Arg(r.h2)},
         quads, Work(128, 4), "Knl_Box_7x7_step2_ocl");
  const cl_int y_pitch = r.planeY.mem->pitch, uv_pitch = r.planeUV.mem->pitch;
  const cl_int accum_pitch = r.accum.mem->pitch, accum_width = r.accum.mem->width / 3;
  Launch(Kernel::kFusion25,
         {Arg(r.planeY.get()),
          Arg(y_pitch),
          Arg(r.planeUV.get()),
          Arg(uv_pitch),
          Arg(r.w),
          Arg(r.h),
          Arg(r.flow.get()),
          Arg(flow_pitch),
          Arg(hlimit),
          Arg(wlimit),
          Arg(shift),
          Arg(two),
          Arg(r.refYUV.get()),
          Arg(accum_pitch),
          Arg(r.weights.get()),
          Arg(lum_pitch),
          Arg(r.accum.get()),
          Arg(accum_pitch),
          Arg(accum_width),
          Arg(r.h)},
         Work(r.w, r.h), Work(64, 8), "Fusion_25_kernel_ocl");
}

int32_t ZettarGpuState::OclNormalize(const HostImage& output, int fused_count) {
  if (run_ == nullptr) return kZettarNotInitialised;
  RunBuffers& r = *run_;
  const Record out = HostRecord(output, r.h, 3 * r.w, ElemType::kU16);
  const cl_int norm = fused_count << 10;
  const cl_int rawsat = para_->rawsat;
  // The caller's plane is packed: a copied output is read back as packed rows.
  const cl_int accum_pitch = r.accum.mem->pitch, out_pitch = 3 * r.w;
  Launch(Kernel::kNormalize,
         {Arg(r.accum.get()), Arg(accum_pitch), Arg(out.get()), Arg(out_pitch), Arg(rawsat),
          Arg(norm)},
         Work(r.w, r.h), Work(64, 16), "OclNormalize");
  if (status_ != kZettarOk) return ocl::clFinish(context_->queue.get()), status_;
  cl_command_queue queue = context_->queue.get();
  cl_int err = CL_SUCCESS;
  if (output.ion_flag) {
    // Mapping makes the device's writes visible in the caller's memory where it is used by its
    // address rather than imported.
    void* mapped = ocl::clEnqueueMapBuffer(queue, out.get(), CL_TRUE, CL_MAP_READ, 0, output.bytes,
                                           0, nullptr, nullptr, &err);
    if (err == CL_SUCCESS)
      err = ocl::clEnqueueUnmapMemObject(queue, out.get(), mapped, 0, nullptr, nullptr);
  } else {
    // Only the packed rows that the caller's plane holds.
    err = ocl::clEnqueueReadBuffer(queue, out.get(), CL_TRUE, 0, output.bytes, output.pixels, 0,
                                   nullptr, nullptr);
  }
  // Finished whatever happened: the caller's plane is not written once this returns.
  const cl_int finished = ocl::clFinish(queue);
  if (err == CL_SUCCESS) err = finished;
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_ReadMem", err);
  return status_;
}

size_t ZettarGpuState::BufferBytes() const { return run_bytes_; }

int32_t ZettarGpuState::ReadFlow(std::vector<float>* flow) {
  if (run_ == nullptr) return kZettarNotInitialised;
  const OptClMem& m = *run_->flow.mem;
  std::vector<float> rows(static_cast<size_t>(m.pitch) * m.height);
  const cl_int err =
      ocl::clEnqueueReadBuffer(context_->queue.get(), m.buffer, CL_TRUE, 0,
                               rows.size() * sizeof(float), rows.data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_ReadMem flow", err);
  flow->resize(static_cast<size_t>(m.width) * m.height);
  for (int y = 0; y < m.height; ++y)
    std::copy_n(rows.begin() + static_cast<ptrdiff_t>(y) * m.pitch, m.width,
                flow->begin() + static_cast<ptrdiff_t>(y) * m.width);
  return status_;
}

}  // namespace zettar
