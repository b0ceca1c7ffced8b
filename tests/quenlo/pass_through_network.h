// A tensor-processor context whose network returns its input of `channels` planes of one
// 512 x 512 tile; the library feeds four, so three makes every tile fail.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/htp_context_blob.h"
#include "tools/model_writer/model_writer.h"

namespace dl::quenlo {

inline std::vector<uint8_t> PassThroughContext(uint32_t channels) {
  orvnn::writer::Graph g;
  g.MarkOutput(g.AddInput({.c = channels, .h = 512, .w = 512}));
  orvnn::writer::ModelBlobs blobs;
  if (orvnn::writer::WriteModel(g, {}, &blobs) != orvnn::kNnOk) return {};
  return devices::WrapHtpContext(blobs.structure, blobs.weights, channels, 995768);
}

}  // namespace dl::quenlo
