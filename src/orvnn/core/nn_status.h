// Statuses of the inference engine. They differ from the pipeline's (common/status.h): the
// engine's 1 is an allocation or buffer-size failure, its 5 a blob pair that does not match.
#pragma once

#include "common/status.h"

namespace orvnn {

using dl::Status;

inline constexpr Status kNnOk = 0;
inline constexpr Status kNnNoMemory = 1;  // allocation failed, or a buffer below the model's need
inline constexpr Status kNnBadArgument = 2;        // bad argument, shape or parameter
inline constexpr Status kNnNoBackend = 3;          // no backend for the model, or no kernel
inline constexpr Status kNnBatchMismatch = 4;      // element-wise inputs disagree in batch
inline constexpr Status kNnNotPaired = 5;          // blobs not of this engine or not a pair
inline constexpr Status kNnPaused = 6;             // a resumable run paused
inline constexpr Status kNnNotReady = 7;           // network not ready, or an enqueue failed
inline constexpr Status kNnTraversalOverflow = 8;  // sub-network walk overflowed its scratch
inline constexpr Status kNnOpenClFailed = 9;
inline constexpr Status kNnDspOpenFailed = 44;
inline constexpr Status kNnDeviceRequestFailed = 100;
inline constexpr Status kNnNotSupported = 101;  // operation, data type or layout

}  // namespace orvnn
