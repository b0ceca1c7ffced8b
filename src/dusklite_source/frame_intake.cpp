/*
 * Takes the host's frames into the handle one at a time and turns the host's records into the
 * engine's. ORV_DL_AddOneInputInfo checks the call, has StoreFrame keep the plane and CopyRawInfo
 * the metadata, and marks the slot as added last. Frame 0 should come first, because its format
 * and gains also serve the other slots. In hard-copy mode a slot owns its buffer and
 * ReleaseOffScreen must free it; otherwise it borrows the host's plane.
 */
#include "dusklite_source/frame_intake.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/bayer.h"
#include "common/status.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/door.h"
#include "dusklite_source/interface_log.h"
#include "platform/fastrpc.h"

// The caller's records are an interface of their own: natural alignment, fields in order.
static_assert(offsetof(ORV_DL_INPUTINFO, InputImages) == 16);
// The host is built separately: a field added, resized or moved would make it write at offsets
// this code no longer reads.
static_assert(sizeof(ORV_DL_INPUTINFO) == 1456);
static_assert(offsetof(ORV_DL_RAWINFO, lBlackLevel) == 100);
static_assert(offsetof(ORV_DL_RAWINFO, bEnableLSC) == 160);
static_assert(offsetof(ORV_DL_RAWINFO, fLensShadingTable) == 184);
static_assert(sizeof(ORV_DL_RAWINFO) == 16608);
static_assert(offsetof(ORV_DL_FACEINFO, i32FaceOrientation) == 16);
static_assert(offsetof(ORV_DL_INIPARAM, lBrightness) == 12 && sizeof(ORV_DL_INIPARAM) == 44);

namespace dl::iface {
namespace {

constexpr int32_t kHeightRuleColumns = 64;
constexpr uint32_t kHeightRulePixels = 2048;
constexpr int32_t kHeightRuleRows = 8;
// Below this the gain product counts as missing and slot 0's product stands in.
constexpr float kMinTotalGain = 0.001f;
// Applied to the first coefficient alone, which stands for the whole matrix.
constexpr float kMinUsableCcm = 0.1f;

// Rows sum to 1.
constexpr float kDefaultCcm[9] = {1.6328125f,  -0.6171875f, -0.015625f,  -0.171875f, 1.3828125f,
                                  -0.2109375f, 0.125f,      -0.8046875f, 1.6796875f};

// Raster positions of red, green and blue in the 2 x 2 cell, per pattern.
constexpr int kWbPositions[4][3] = {{0, 1, 3}, {1, 0, 2}, {2, 3, 1}, {3, 2, 0}};

// Each default is a sixteenth of the sample range: 1024 / 16 = 64, 4096 / 16 = 256, 16384 / 16 =
// 1024.
struct DepthDefault {
  int32_t depth;
  int32_t black;
};
constexpr DepthDefault kDefaultBlack[] = {{10, 64}, {12, 256}, {14, 1024}};

}  // namespace

// Takes 8 rows off when the width is not a multiple of 64 but the pixel count is one of 2048. 4000
// x 3072 is 12288000 pixels, 6000 times 2048, so 3064 rows remain; 4000 x 3000 keeps its height.
// Applying the rule to its own result changes nothing, since that would need a width divisible by
// 256.
int32_t UsedHeight(int32_t width, int32_t height) {
  // The product is taken modulo 2^32, as the buffers' producers compute it.
  const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  if (width % kHeightRuleColumns != 0 && pixels % kHeightRulePixels == 0)
    return height - kHeightRuleRows;
  return height;
}

// Gives `dst` the format, width and pitch of `src`, the height after the height rule, and a new
// buffer; no pixels are copied. A plane that `dst` already owns must be released first, because
// the pointer is overwritten. The caller frees the buffer with ReleaseOffScreen.
int32_t AllocOffScreenBySrc(const PixdOffscreen* src, PixdOffscreen* dst) {
  if (src == nullptr || dst == nullptr) return kInvalidArgument;
  dst->u32PixelArrayFormat = src->u32PixelArrayFormat;
  dst->i32Width = src->i32Width;
  dst->i32Height = UsedHeight(src->i32Width, src->i32Height);
  dst->pi32Pitch[0] = src->pi32Pitch[0];
  ODL_LOG("pitch[0] = %d, height = %d", dst->pi32Pitch[0], dst->i32Height);
  // Computed in 64 bits because the allocator takes an int: a pitch of 65536 over 40000 rows is
  // 2621440000 bytes, which is refused here instead of wrapping.
  const int64_t bytes = static_cast<int64_t>(dst->pi32Pitch[0]) * dst->i32Height;
  // Cleared before the size check, so a refused `dst` holds no old pointer that a later release
  // would free.
  dst->ppu8Plane[0] = nullptr;
  if (bytes <= 0 || bytes > INT_MAX) return kInvalidArgument;
  dst->ppu8Plane[0] = static_cast<uint8_t*>(
      rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, static_cast<int>(bytes)));
  ODL_LOG("AllocOffScreenBySrc::rpcmem_alloc");
  if (dst->ppu8Plane[0] == nullptr) {
    ODL_LOG("AllocOffScreenBySrc error!");
    return kOutOfMemory;
  }
  return kOk;
}

// For planes from AllocOffScreenBySrc, not for borrowed ones. An empty image returns status 2,
// which StoreFrame ignores because a slot filled for the first time has nothing to free.
int32_t ReleaseOffScreen(PixdOffscreen* img) {
  if (img == nullptr || img->ppu8Plane[0] == nullptr) return kInvalidArgument;
  ODL_LOG("ReleaseOffScreen::rpcmem_free");
  rpcmem_free(img->ppu8Plane[0]);
  // Makes a second release harmless: it stops at the null check.
  img->ppu8Plane[0] = nullptr;
  return kOk;
}

// Leaves both outputs as they are when the format can't be decoded, so callers set them
// beforehand.
void GetRawDepthAndBayer(uint32_t format, int32_t* depth, int32_t* bayer) {
  if (const auto raw = DecodeRawFormat(format)) {
    *depth = raw->depth;
    *bayer = static_cast<int32_t>(raw->pattern);
  }
}

// A format that can't be decoded, or a depth without an entry, gives 0, which callers can't tell
// from a real level of 0.
int32_t DefaultBlackLevel(uint32_t format) {
  const auto raw = DecodeRawFormat(format);
  if (!raw) return 0;
  for (const DepthDefault& d : kDefaultBlack)
    if (d.depth == raw->depth) return d.black;
  return 0;
}

// Picks three of the four gains of the 2 x 2 cell; the second green is dropped. With pattern 1 the
// cell {1.0, 2.0, 1.5, 1.0} gives red 2.0, green 1.0 and blue 1.5.
void PickWbGains(const float cell[4], int32_t bayer, float rgb[3]) {
  // A pattern outside 0..3 uses row 0 instead of reading past the table.
  const int(&pos)[3] = kWbPositions[bayer >= 0 && bayer < 4 ? bayer : 0];
  for (int c = 0; c < 3; ++c) rgb[c] = cell[pos[c]];
}

// Fills slot `i` of the array `dst` from the single record `src`. The index must lie below both
// the burst's count and the array's capacity.
int32_t CopyRawInfo(ORV_DL_RAWINFO* dst, const ORV_DL_RAWINFO* src, int32_t i, int32_t n,
                    uint32_t format) {
  if (dst == nullptr || src == nullptr || i < 0 || i >= n || i >= ORV_DL_MAX_FRAMES)
    return kInvalidArgument;
  ORV_DL_RAWINFO& d = dst[i];
  d.lReserved1 = src->lReserved1;
  std::memcpy(d.lReserved3, src->lReserved3, sizeof d.lReserved3);
  const int32_t black = DefaultBlackLevel(format);
  // Each level is judged alone: {0, 60, 64, 64} in a 10-bit format becomes {64, 60, 64, 64}.
  for (int k = 0; k < 4; ++k)
    d.lBlackLevel[k] = src->lBlackLevel[k] != 0 ? src->lBlackLevel[k] : black;
  std::memcpy(d.fWbGains, src->fWbGains, sizeof d.fWbGains);
  d.fShutter = src->fShutter;
  d.fSensorGain = src->fSensorGain;
  d.fISPGain = src->fISPGain;
  d.lLuxIndex = src->lLuxIndex;
  d.lExpIndex = src->lExpIndex;
  d.fAdrcGain = src->fAdrcGain;
  d.bEnableLSC = src->bEnableLSC;
  std::memcpy(d.nLscChannelLength, src->nLscChannelLength, sizeof d.nLscChannelLength);
  std::memcpy(d.fLensShadingTable, src->fLensShadingTable, sizeof d.fLensShadingTable);
  d.fColorTemperature = src->fColorTemperature;
  ODL_LOG("i = %d, fAdrcGain = %f, fISPGain = %f", i, d.fAdrcGain, d.fISPGain);

  // The host's own total is not used. Gains of 4.0 and 1.5 give 6.0.
  d.fTotalGain = src->fSensorGain * src->fISPGain;
  ODL_LOG("CopyRawInfo::before::pDstRawInfo[%d].fTotalGain = %f", i, d.fTotalGain);
  if (d.fTotalGain < kMinTotalGain) {
    // Needs slot 0 to be filled already for this burst. The slot's own sensor and ISP gains stay
    // as sent; for slot 0 itself the product comes out the same again.
    d.fTotalGain = dst[0].fSensorGain * dst[0].fISPGain;
    ODL_LOG("CopyRawInfo::pDstRawInfo[%d].fTotalGain = %f", i, d.fTotalGain);
  }

  // With a first coefficient of 0.05 the whole matrix is replaced by the default; one of -0.5
  // counts as usable, since the size is tested without the sign.
  const bool usable_ccm = src->ccm[0] != 0.0f && std::fabs(src->ccm[0]) > kMinUsableCcm;
  std::memcpy(d.ccm, usable_ccm ? src->ccm : kDefaultCcm, sizeof d.ccm);
  return kOk;
}

// Builds the engine's record for one frame. It points at the plane of `img` and must not outlive
// it. `out` should be zero-filled, because an unknown format leaves depth and pattern unset.
int32_t ORV_DL_RAWINFO_2_ODL_RAWImage(const PixdOffscreen* img, int32_t ev, int32_t fd,
                                      uint32_t format, const ORV_DL_RAWINFO* rawInfo,
                                      ODL_RAWImage* out) {
  if (img == nullptr || rawInfo == nullptr) return kInvalidArgument;
  GetRawDepthAndBayer(format, &out->depth, &out->bayer);
  out->data = reinterpret_cast<uint16_t*>(img->ppu8Plane[0]);
  out->i32Width = img->i32Width;
  out->i32Height = img->i32Height;
  out->step = img->pi32Pitch[0];
  out->ev = static_cast<float>(ev);
  out->sensorGain = rawInfo->fSensorGain;
  out->ispGain = rawInfo->fISPGain;
  out->totalGain = rawInfo->fTotalGain;
  out->adrcGain = rawInfo->fAdrcGain;
  out->shutter = rawInfo->fShutter;
  // Relies on the pattern that GetRawDepthAndBayer stored above.
  PickWbGains(rawInfo->fWbGains, out->bayer, out->fWbGains);
  out->ColorTemperature = rawInfo->fColorTemperature;
  std::memcpy(out->ccm, rawInfo->ccm, sizeof out->ccm);
  std::memcpy(out->lBlackLevel, rawInfo->lBlackLevel, sizeof out->lBlackLevel);
  out->lLuxIndex = rawInfo->lLuxIndex;
  out->bFlashUsed = 0;
  out->fd = fd;
  return kOk;
}

// Missing faces are no error: the status is 0 and `dst` stays untouched, so the caller must have
// zeroed its count.
int32_t ConvertFaceInfo(const ORV_DL_FACEINFO* src, ODL_FACEINFO* dst) {
  if (src == nullptr || src->pFaceRects == nullptr) {
    ODL_LOG("ConvertFaceInfo::pSrcFaceInfo == MNull || pSrcFaceInfo->pFaceRects == MNull");
    return kOk;
  }
  ODL_LOG("ConvertFaceInfo::pSrcFaceInfo->i32FaceNum = %d", src->i32FaceNum);
  // A negative count means no faces.
  dst->lFaceNum = std::clamp(src->i32FaceNum, 0, kMaxEngineFaces);
  for (int k = 0; k < dst->lFaceNum; ++k) {
    dst->pFaceRects[k] = src->pFaceRects[k];
    // The host gives one orientation for the whole record, so each face gets the same.
    dst->pi32FaceOrientation[k] = src->i32FaceOrientation;
  }
  return kOk;
}

// Run it with both flags on an unchanged record: deregistering finds a buffer by the same plane
// and length that registered it.
int32_t register_buf(const ORV_DL_INPUTINFO* record, Registration flag) {
  if (record == nullptr || record->ImgNum < 1) return kInvalidArgument;
  const int n = std::min(record->ImgNum, ORV_DL_MAX_FRAMES);
  for (int k = 0; k < n; ++k) {
    const PixdOffscreen& img = record->InputImages[k];
    // The output record's descriptors after the first are the host's leftovers: one without a
    // plane of a size an int holds has nothing to register.
    const int64_t bytes = int64_t{img.i32Height} * img.pi32Pitch[0];
    if (img.ppu8Plane[0] == nullptr || bytes < 0 || bytes > INT_MAX) continue;
    const int length = static_cast<int>(bytes);
    if (flag == Registration::kRegister) {
      ODL_LOG("remote_register_buf succeed::%d", k);
      remote_register_buf(img.ppu8Plane[0], length, record->i32InputFd[k]);
    } else {
      // An fd of -1 tells FastRPC to drop the mapping.
      remote_register_buf(img.ppu8Plane[0], length, -1);
      ODL_LOG("remote_deregister_buf succeed::%d", k);
    }
  }
  return kOk;
}

}  // namespace dl::iface

namespace {

using namespace dl;
using namespace dl::iface;

// What the copy and the later stages need of the caller's frame.
bool UsableFrame(const PixdOffscreen& f) {
  return f.ppu8Plane[0] != nullptr && f.i32Width > 0 && f.i32Height > 0 && f.pi32Pitch[0] > 0;
}

// Keeps the frame in slot `i`, either as a borrowed descriptor or as a copy of its own, depending
// on the handle's mode.
int32_t StoreFrame(ODL_HANDLE* h, const ORV_DL_INPUTINFO& in, int32_t i) {
  ORV_DL_INPUTINFO& mine = *h->m_pDLInputInfo;
  PixdOffscreen& slot = mine.InputImages[i];
  const PixdOffscreen& theirs = in.InputImages[0];
  if (!h->m_bIsHardCopy) {
    // Only the descriptor is copied, so the host's buffer must stay valid until the capture has
    // been processed.
    slot = theirs;
    slot.i32Height = UsedHeight(theirs.i32Width, theirs.i32Height);
    // An fd of 0 means that the host gave none; it is then looked up from the plane's address.
    mine.i32InputFd[i] =
        in.i32InputFd[0] != 0 ? in.i32InputFd[0] : rpcmem_to_fd(theirs.ppu8Plane[0]);
    return kOk;
  }
  // The copy reads pitch x rows of the host's plane, which is only known to hold a frame of the
  // handle's size.
  if (theirs.i32Width != h->i32RawWidth ||
      UsedHeight(theirs.i32Width, theirs.i32Height) != h->i32RawHeight ||
      theirs.pi32Pitch[0] < 2 * int64_t{theirs.i32Width} || theirs.pi32Pitch[0] % 2 != 0) {
    ODL_LOG("AllocOffScreenBySrc error");
    return kInvalidArgument;
  }
  // A slot added again replaces its earlier copy.
  ReleaseOffScreen(&slot);
  if (const int32_t status = AllocOffScreenBySrc(&theirs, &slot)) {
    ODL_LOG("AllocOffScreenBySrc error");
    return status;
  }
  // The size uses the slot's height, after the height rule: of 3072 rows at width 4000, 3064 are
  // copied.
  std::memcpy(slot.ppu8Plane[0], theirs.ppu8Plane[0],
              static_cast<size_t>(slot.pi32Pitch[0]) * static_cast<size_t>(slot.i32Height));
  return kOk;
}

}  // namespace

// The host calls this once per frame. The frame is in descriptor 0 of `pInputInfo`, and nCurIndex
// names the slot it goes to.
extern "C" int64_t ORV_DL_AddOneInputInfo(ODL_HANDLE* hHandle, const ORV_DL_RAWINFO* pRawInfo,
                                          const ORV_DL_INPUTINFO* pInputInfo) {
  return Guarded("ORV_DL_AddOneInputInfo", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_AddOneInputInfo", InterfaceLevel());
    if (hHandle == nullptr || pRawInfo == nullptr || pInputInfo == nullptr) return kInvalidArgument;
    if (hHandle->m_pDLInputInfo == nullptr) {
      ODL_LOG("hHandle = %p, hMyHandle->hDLHandle = %p", static_cast<void*>(hHandle),
              static_cast<void*>(hHandle->hDLHandle));
      return kWrongState;
    }
    const int32_t i = pInputInfo->nCurIndex;
    const int32_t n = pInputInfo->ImgNum;
    // Together the tests also force a count of at least 1 and keep the index inside the handle's
    // arrays.
    if (i < 0 || i >= n || n > ORV_DL_MAX_FRAMES) {
      ODL_LOG("nCurIndex = %d is error!", i);
      return kInvalidArgument;
    }
    if (!UsableFrame(pInputInfo->InputImages[0])) return kInvalidArgument;
    ODL_LOG("ORV_DL_AddOneInputInfo::nCurIndex = %d, ImgNum = %d", i, n);

    ORV_DL_INPUTINFO& mine = *hHandle->m_pDLInputInfo;
    mine.i32CameraState = pInputInfo->i32CameraState;
    mine.nCurIndex = i;
    mine.ImgNum = n;
    if (const int32_t status = StoreFrame(hHandle, *pInputInfo, i)) return status;
    mine.InputImagesEV[i] = pInputInfo->InputImagesEV[0];
    ODL_LOG(
        "ORV_DL_AddOneInputInfo::hMyHandle->m_pDLInputInfo->InputImagesEV[%d]=%f, outerFD = %d, "
        "hMyHandle->m_pDLInputInfo->i32InputFd[%d]=%d",
        i, mine.InputImagesEV[i], pInputInfo->i32InputFd[0], i, mine.i32InputFd[i]);
    ODL_LOG("AllocOffScreenBySrc::Start CopyRawInfo");

    if (mine.i32CameraState < 1 || mine.i32CameraState > 3) {
      ODL_LOG("ORV_DL_AddOneInputInfo::i32CameraState = %d is error!", mine.i32CameraState);
      return kInvalidArgument;
    }
    // The format is that of slot 0, not of slot `i`, so the default black levels of later frames
    // depend on frame 0 being stored.
    const int32_t status =
        CopyRawInfo(hHandle->m_RawInfo, pRawInfo, i, n, mine.InputImages[0].u32PixelArrayFormat);
    if (status != kOk) {
      ODL_LOG("CopyRawInfo error");
      return status;
    }
    // Set last, so a call that fails above does not mark its slot. AllFramesAdded later wants the
    // low bits set: 7 for a burst of three.
    hHandle->m_u32AddedFrames |= 1u << i;
    return kOk;
  });
}
