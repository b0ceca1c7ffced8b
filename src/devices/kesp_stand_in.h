// The DSP-side engine behind the remote interface "kesp_1_1", played in this process: it
// unpacks each message, keeps the loaded networks and runs them on the engine's CPU backend.
// Answers carry the engine's status in their status word.
#pragma once

#include "platform/fastrpc.h"

namespace dl::devices {

// The server, for a caller that registers it itself (or wraps it).
platform::RemoteServer KespStandIn();

// Registers the server under "kesp_1_1"; later calls do nothing.
void InstallKespStandIn();

}  // namespace dl::devices
