// Quenlo_Process in the engine mode. The frame goes to the GPU once (aligned, into the first
// shared buffer) and comes back once (from the second); white balance and its inverse run once
// per frame, the tile cut and the blend once per tile, the tiles strictly one after another on
// the engine's in-order queue.
#include "quenlo/engine_path.h"

#include <cstring>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/nn_opencl.h"
#include "orvnn/core/ocl_accessors.h"
#include "quenlo/cl_state.h"
#include "quenlo/quenlo_handle.h"
#include "quenlo/quenlo_status.h"
#include "quenlo/tiling.h"

namespace dl::quenlo {
namespace {

// Runs a frame through the GPU as a fixed chain over the two shared buffers: the packed frame in
// pSvmA becomes planes in pSvmB, tiles are cut from those, run through the network and blended
// into pSvmA, and the blended planes become the result in pSvmB. ProcessFrame checks the request,
// refills the shared QuenloClState and does the host copies, while RunTiles sets the tile fields
// that the steps before and after the network read. The first tile also triggers the per-frame
// setup and the last one the final kernel, so tiles must run in index order.
enum Kernel { kProc0, kProc1, kProc2, kProc3 };

// Sets a kernel's arguments in order: SVM pointers through their own call.
struct Svm {
  const void* pointer;
};
// A chain such as a0(x)(y) binds x to index 0 and y to index 1, so the order of the calls must
// match the kernel's parameter list. The size passed is sizeof(T), so the C++ type of a value
// counts too, hence the casts at the call sites. After the first failure the rest of the chain
// does nothing and status() keeps that error.
class Args {
 public:
  explicit Args(cl_kernel k) : kernel_(k) {}
  template <class T>
  Args& operator()(const T& value) {
    if (status_ == CL_SUCCESS)
      status_ = orvnn::clSetKernelArg(kernel_, index_++, sizeof(T), &value);
    return *this;
  }
  // An Svm argument picks this overload because a non-template wins an equal match. A bare pointer
  // would go to the template and be bound as plain bytes through clSetKernelArg.
  Args& operator()(Svm svm) {
    if (status_ == CL_SUCCESS)
      status_ = orvnn::clSetKernelArgSVMPointer(kernel_, index_++, svm.pointer);
    return *this;
  }
  cl_int status() const { return status_; }

 private:
  cl_kernel kernel_;
  cl_uint index_ = 0;
  cl_int status_ = CL_SUCCESS;
};

// 14 bits give 16383 and 16 bits give 65535. Acceptable limits the bits to 1 to 16 before a
// frame's values get here.
int32_t MaxOf(uint32_t bits) { return static_cast<int32_t>((1u << bits) - 1); }

// Frame offsets of the quad positions, blue first, paired with their planes.
struct QuadPairs {
  int32_t frame[4], plane[4];
};
// Index i of both arrays means the same quad position, so they must be reordered together. For a
// work frame 8 wide and 4 high a plane holds 4 * 2 = 8 samples: the frame offsets are 9, 1, 8, 0
// and the plane offsets 24, 8, 16, 0.
QuadPairs PairsOf(const QuenloClState& s) {
  const int32_t w = s.iFrameW, q = s.iHalfW * s.iHalfH;
  return {{w + 1, 1, w, 0}, {3 * q, q, 2 * q, 0}};
}

// Kernel arguments persist between runs, so those of Proc3 can be bound here at the first tile
// although it runs after the last one.
cl_int SetFrameArgs(const QuenloClState& s) {
  const QuadPairs p = PairsOf(s);
  Args a0(s.pObjects->kernels[kProc0]);
  // Proc0 takes the gains as whole 1024ths, cut off rather than rounded (1.5 becomes 1536), while
  // Proc3 takes them as floats. Both expect red, blue, green in that order.
  a0(Svm{s.pSvmA})(s.iFrameW)(Svm{s.pSvmB})(s.iFrameW / 2)(static_cast<int32_t>(s.fGainR * 1024))(
      static_cast<int32_t>(s.fGainB * 1024))(static_cast<int32_t>(s.fGainG * 1024))(
      MaxOf(s.iInBits));
  for (int32_t f : p.frame) a0(f);
  for (int32_t q : p.plane) a0(q);
  if (a0.status() != CL_SUCCESS) return a0.status();
  Args a3(s.pObjects->kernels[kProc3]);
  a3(Svm{s.pSvmA})(s.iFrameW /
                   2)(Svm{s.pSvmB})(s.iFrameW)(s.fGainR)(s.fGainB)(s.fGainG)(MaxOf(s.iOutBits));
  for (int32_t f : p.frame) a3(f);
  for (int32_t q : p.plane) a3(q);
  return a3.status();
}

// Bound anew for each tile, because the tile's origin and blend edges in the state have changed
// since the last one.
cl_int SetTileArgs(const QuenloClState& s) {
  const QuenloClObjects& o = *s.pObjects;
  cl_mem in = orvnn::OrvNN_GetTensorClBuffer(s.pInTensor);
  cl_mem out = orvnn::OrvNN_GetTensorClBuffer(s.pOutTensor);
  const auto in_row = static_cast<int32_t>(orvnn::OrvNN_GetTensorClWidth(s.pInTensor));
  const auto in_plane = static_cast<int32_t>(orvnn::OrvNN_GetTensorClHeight(s.pInTensor));
  const auto out_row = static_cast<int32_t>(orvnn::OrvNN_GetTensorClWidth(s.pOutTensor));
  const auto out_plane = static_cast<int32_t>(orvnn::OrvNN_GetTensorClHeight(s.pOutTensor));
  const auto base = static_cast<float>(s.iBase);
  Args a1(o.kernels[kProc1]);
  a1(Svm{s.pSvmB})(in)(in_row)(in_plane)(s.iTileRow)(s.iTileCol)(s.iHalfH)(s.iHalfW)(
      base)(s.fInMax)(s.iKernelMode);
  if (a1.status() != CL_SUCCESS) return a1.status();
  Args a2(o.kernels[kProc2]);
  a2(out)(out_row)(out_plane)(o.ramp_y)(o.ramp_x)(o.noise)(s.iTileW)(Svm{s.pSvmA})(s.iTileRow)(
      s.iTileCol)(s.iHalfH)(s.iHalfW)(base)(static_cast<float>(MaxOf(s.iOutBits)))(s.fFullY)(
      s.fFullX)(s.iTop)(s.iBottomEnd)(s.iLeft)(s.iRightEnd)(s.iKernelMode)(s.iAddNoise);
  return a2.status();
}

// ramp_x comes before ramp_y; both are plain float pointers, so swapped arguments would still
// compile.
int32_t Quenlo_ClPreProcessTile(QuenloClState& s, const float* ramp_x, const float* ramp_y) {
  const QuenloClObjects& o = *s.pObjects;
  // Proc0 must be queued ahead of the first Proc1, which reads the planes it leaves in pSvmB; the
  // later tiles reuse those planes.
  if (s.iTile == 0) {
    cl_int e = CL_SUCCESS;
    if (s.iOverlapX > 0) {
      e = orvnn::clEnqueueWriteBuffer(o.queue, o.ramp_x, CL_TRUE, 0, sizeof(float) * s.iOverlapX,
                                      ramp_x, 0, nullptr, nullptr);
    }
    if (e == CL_SUCCESS && s.iOverlapY > 0) {
      e = orvnn::clEnqueueWriteBuffer(o.queue, o.ramp_y, CL_TRUE, 0, sizeof(float) * s.iOverlapY,
                                      ramp_y, 0, nullptr, nullptr);
    }
    if (e == CL_SUCCESS) e = SetFrameArgs(s);
    if (e != CL_SUCCESS) return e;
    // One work item per quad: a 4000 x 3000 frame gives 2000 x 1500.
    const size_t frame[2] = {size_t(s.iFrameW + 1) / 2, size_t(s.iFrameH + 1) / 2};
    if (const int32_t r = ClRun(&s, kProc0, frame, 2); r != CL_SUCCESS) return r;
  }
  if (const cl_int e = SetTileArgs(s); e != CL_SUCCESS) return e;
  const size_t tile[3] = {size_t(s.iTileW), size_t(s.iTileH), 4};
  return ClRun(&s, kProc1, tile, 3);
}

int32_t Quenlo_ClPostProcessTile(QuenloClState& s) {
  const size_t tile[3] = {size_t(s.iTileW), size_t(s.iTileH), 4};
  if (const int32_t r = ClRun(&s, kProc2, tile, 3); r != CL_SUCCESS) return r;
  // Proc3 puts the result into pSvmB, over the planes that Proc1 cuts tiles from, so it has to
  // wait until no tile is left to cut.
  if (s.iTile != s.iTileCount - 1) return CL_SUCCESS;
  const size_t frame[2] = {size_t(s.iFrameW + 1) / 2, size_t(s.iFrameH + 1) / 2};
  return ClRun(&s, kProc3, frame, 2);
}

void ConfigureNetwork(orvnn::OrvNN_Handle net, const TileLayout& l) {
  const uint32_t dims[5] = {1, kChannels, uint32_t(l.tile_h), uint32_t(l.tile_w), 0};
  const uint32_t align[4] = {1, 1, 1, 1};
  orvnn::OrvNN_SetInputShape(net, 0, dims);
  orvnn::OrvNN_SetInputLayout(net, 0, 0);
  orvnn::OrvNN_SetInputAlign(net, 0, align);
  orvnn::OrvNN_SetInputDataType(net, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetOutputLayout(net, 0, 0);
  orvnn::OrvNN_SetOutputShape(net, 0, dims);
  orvnn::OrvNN_SetOutputAlign(net, 0, align);
  orvnn::OrvNN_SetOutputDataType(net, 0, orvnn::dtype::kFloat32);
}

void FillState(QuenloClState& s, const QuenloHandle& h, const QuenloParam& p) {
  const TileLayout& l = h.layout;
  s.iFrameH = l.frame_h;
  s.iFrameW = l.frame_w;
  s.iTileH = l.tile_h;
  s.iTileW = l.tile_w;
  s.iBase = 0;
  s.iHalfW = l.frame_w / 2;
  s.iHalfH = l.frame_h / 2;
  s.fFullY = s.fFullX = 1.0f;
  s.iOverlapY = l.overlap_y;
  s.iOverlapX = l.overlap_x;
  s.fInMax = static_cast<float>(MaxOf(p.iInBits));
  s.iTileCount = l.tiles_y * l.tiles_x;
  s.iInBits = p.iInBits;
  s.iOutBits = p.iOutBits;
  s.fGainR = p.fGainR;
  s.fGainG = p.fGainG;
  s.fGainB = p.fGainB;
  s.iKernelMode = 1;
  // This only switches the adding on. The noise values were handed over in PrepareEngine and are
  // zeros if iAdd_noise was 0 then.
  s.iAddNoise = p.iAdd_noise != 0 ? 1 : 0;
  s.iNetLayout = h.iNetLayout;
  s.iChannels = kChannels;
}

// Bits, gains and the frame's size must be those the frame was prepared for.
bool Acceptable(const QuenloHandle& h, const QuenloParam& p, const uint16_t* frame) {
  // A NaN gain fails both comparisons and is refused. The upper bound also keeps gain * 1024 below
  // 2^20, well within the int32_t that Proc0 is given.
  const auto good_gain = [](float g) { return g > 0.0f && g < 1024.0f; };
  return frame != nullptr && p.iInBits >= 1 && p.iInBits <= 16 && p.iOutBits >= 1 &&
         p.iOutBits <= 16 && good_gain(p.fGainR) && good_gain(p.fGainG) && good_gain(p.fGainB) &&
         p.iWidth == h.iWidth && p.iHeight == h.iHeight;
}

int32_t RunTiles(QuenloHandle& h, QuenloClState& s, fnCallback callback, void* user_data) {
  for (int32_t t = 0; t < s.iTileCount; ++t) {
    (void)Quenlo_ClFinish(&s);  // the previous tile's work is done
    if (callback != nullptr && callback(0, 0, user_data) == kCancelled) return kCancelled;
    // Polled between tiles only, so a stop set by StopAndWait takes effect once the tile in hand
    // is through.
    if (h.bStop.load() != 0) return kCancelled;
    s.iTile = t;
    s.iTileRow = static_cast<int32_t>(h.piTileRow[t]);
    s.iTileCol = static_cast<int32_t>(h.piTileCol[t]);
    // An edge is blended only where a neighbour overlaps it. With tiles 256 high, an overlap of 16
    // and iHalfH 496, the tile at row 0 gets iTop 0 and iBottomEnd 240, and the tile at row 240
    // gets iTop 16 and iBottomEnd 256, since 240 + 256 reaches 496.
    s.iTop = s.iTileRow > 0 ? s.iOverlapY : 0;
    s.iBottomEnd = s.iTileRow + s.iTileH >= s.iHalfH ? s.iTileH : s.iTileH - s.iOverlapY;
    s.iLeft = s.iTileCol > 0 ? s.iOverlapX : 0;
    s.iRightEnd = s.iTileCol + s.iTileW >= s.iHalfW ? s.iTileW : s.iTileW - s.iOverlapX;
    if (const int32_t r = Quenlo_ClPreProcessTile(s, h.pfRampX, h.pfRampY); r != CL_SUCCESS)
      return r;
    if (const int32_t r = orvnn::OrvNN_Forward(h.hNet, nullptr); r != orvnn::kNnOk) return r;
    if (const int32_t r = Quenlo_ClPostProcessTile(s); r != CL_SUCCESS) return r;
  }
  return kOk;  // the blocking map of the result waits for the last tile
}

int32_t ProcessFrame(QuenloHandle& h, const QuenloParam& p, uint16_t* frame, fnCallback callback,
                     void* user_data) {
  if (h.bPrepared.load() == 0 || h.pClState == nullptr || h.hNet == nullptr ||
      h.pClState->pObjects == nullptr) {
    return kNotPrepared;
  }
  if (!Acceptable(h, p, frame)) return kUnsupported;
  h.iPatternCode = p.iPatternCode;
  QuenloClState& s = *h.pClState;
  ConfigureNetwork(h.hNet, h.layout);
  FillState(s, h, p);
  // The host touches pSvmA only between this map and its unmap, which must come before Proc0 reads
  // the buffer.
  if (const int32_t r = Quenlo_ClSvmMap(s.pSvmA, &s); r != CL_SUCCESS) return r;
  Quenlo_PackInput(frame, s.pSvmA, p.iPatternCode, p.iWidth, p.iHeight, p.iWidth, s.iFrameW,
                   s.iFrameH);
  if (const int32_t r = Quenlo_ClSvmUnmap(s.pSvmA, &s); r != CL_SUCCESS) return r;
  // A failed or cancelled run returns here, before the first write to the caller's frame.
  if (const int32_t r = RunTiles(h, s, callback, user_data); r != kOk) return r;
  if (const int32_t r = Quenlo_ClSvmMap(s.pSvmB, &s); r != CL_SUCCESS) return r;
  const Shift sh = AlignmentShift(p.iPatternCode);
  for (int32_t r = 0; r < p.iHeight - sh.y; ++r) {
    // The pitches differ when the width is odd: 4001 for the caller's frame against 4002 for the
    // work frame. With a shift of one row and one column, result row 0 lands in frame row 1 from
    // column 1, and the frame's row 0 and column 0 keep their input.
    std::memcpy(frame + int64_t{r + sh.y} * p.iWidth + sh.x, s.pSvmB + int64_t{r} * s.iFrameW,
                sizeof(uint16_t) * (p.iWidth - sh.x));
  }
  return Quenlo_ClSvmUnmap(s.pSvmB, &s);
}

}  // namespace

int32_t ProcessOnEngine(QuenloHandle* handle, QuenloParam* param, uint16_t* frame,
                        fnCallback callback, void* user_data) {
  if (handle == nullptr || param == nullptr) return kNotPrepared;
  // StopAndWait spins on this flag before buffers are freed, so it must cover the whole of
  // ProcessFrame and be cleared whatever the status.
  handle->bRunning.store(1);
  const int32_t s = ProcessFrame(*handle, *param, frame, callback, user_data);
  handle->bRunning.store(0);
  return s;
}

}  // namespace dl::quenlo
