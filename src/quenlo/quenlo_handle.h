// The handle of the AI denoise library and the geometry of one frame's tiles.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/task_pool.h"
#include "orvnn/core/orvnn.h"
#include "platform/orvanta_htp.h"
#include "quenlo/quenlo.h"

namespace dl::quenlo {

// All sizes in 2 x 2 quads unless named otherwise.
inline constexpr int32_t kHtpTile = 512;
inline constexpr int32_t kHtpOverlapY = 18;
inline constexpr int32_t kHtpOverlapX = 16;
inline constexpr int32_t kChannels = 4;  // the quad positions
inline constexpr uint32_t kWorkers = 3;
inline constexpr uint32_t kContextBlobBytes = 995768;
inline constexpr int32_t kHtpPriority = 3;

enum EngineMode : int32_t { kModeEngine = 0, kModeMixed = 1, kModeHtp = 2 };

struct TileLayout {
  int32_t tile_h = 0, tile_w = 0;
  int32_t tiles_y = 0, tiles_x = 0;
  int32_t overlap_y = 0, overlap_x = 0;
  int32_t frame_h = 0, frame_w = 0;  // the work frame in samples
};

struct QuenloClState;

}  // namespace dl::quenlo

struct QuenloHandle {
  uint16_t* pHtpIn = nullptr;  // kWorkers tile buffers of kHtpTile^2 x kChannels
  uint16_t* pHtpOut = nullptr;
  uint32_t* piTileRow = nullptr;
  uint32_t* piTileCol = nullptr;
  float* pfRampY = nullptr;
  float* pfRampX = nullptr;
  float* pfNoise = nullptr;  // one value per quad of a tile
  uint16_t* pu16Packed = nullptr;
  uint16_t* pu16Result = nullptr;
  OrvHtpContext hHtpContext = nullptr;
  TaskPool* hTaskPool = nullptr;
  // The engine's network (modes 0 and 1) in its own copies of the model pair.
  orvnn::OrvNN_Handle hNet = nullptr;
  uint64_t* pNetStruct = nullptr;  // written by the engine: 8-byte aligned
  uint8_t* pNetWeights = nullptr;
  uint8_t* pNetWork = nullptr;
  // Mode 1: the engine share's host planes, one tile of kChannels f32 planes each.
  float* pfNetIn = nullptr;
  float* pfNetOut = nullptr;
  // Mode 0: the frame's OpenCL state.
  dl::quenlo::QuenloClState* pClState = nullptr;
  // The manager the frame buffers came from, so that UnInit after a Prepare without End can
  // give them back.
  CorvexMemMgr hFrameMemMgr = nullptr;
  dl::quenlo::TileLayout layout;
  int32_t iHeight = 0, iWidth = 0;  // of the prepared frame, in samples
  int32_t iNetLayout = 0;
  uint32_t iPatternCode = 0;
  int32_t iHtpTiles = 0, iNetTiles = 0;
  int32_t iMode = 0;
  std::atomic<int32_t> bPrepared{0};
  std::atomic<int32_t> bStop{0};
  std::atomic<int32_t> bRunning{0};
};
