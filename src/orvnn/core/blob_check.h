// The walk over a structure blob that create makes before it follows any offset inside it.
// Every record that creation reaches from the header (the lists, the layers with their tensor
// pairs, the operator records, the memory environment and the settable parameters) must lie
// inside the arena's used space, at its alignment, apart from every other record, and name an
// object type the engine knows.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

// Bytes of the header at the blob's extension level; 0 for a level the format does not have.
uint32_t ModelHeaderSize(const NnModelHeader& header);

// Whether [offset, offset + bytes) lies in the used space between the header and the first
// free offset, starting at a multiple of `align`.
bool ArenaHolds(const NetArena* net, uint32_t offset, uint64_t bytes, uint32_t align);

// The header's lists and everything they name, no two records overlapping; the header itself
// is already consistent. 2 when a record does not hold, 1 when the walk's map cannot be had.
[[nodiscard]] Status CheckArenaRecords(const NetArena* net);

}  // namespace orvnn
