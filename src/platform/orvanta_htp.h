// The tensor processor's library (liborvanta_qnnhtp.so on a phone): the clock that the
// capture handle starts and stops, and the contexts and graphs that the AI denoise library runs.
#pragma once

#include <cstdint>

extern "C" {

// Starts the processor's clock; 0 on success. The interface passes zeros.
uint32_t Orv_HTP_Rpcmem_Clock_Init(int32_t a, int32_t b, int32_t c, int32_t d);
// Stops it; tolerates a stop without a start. The result is not read.
int32_t Orv_HTP_Rpcmem_Clock_Deinit(int32_t a);

// One tensor handed to a graph: a tile of height x width elements of `channels` interleaved
// channels, element (i, j, k) at index (i * width + j) * channels + k.
struct QuenloHtpTensor {
  uint32_t height;
  uint32_t width;
  uint32_t channels;
  uint32_t element_bytes;
  uint32_t data_bytes;
  uint32_t reserved0;
  void* data;
  uint64_t reserved1;
};
static_assert(sizeof(QuenloHtpTensor) == 40);

typedef void* OrvHtpContext;

// Creates a context from a context blob of `blob_bytes`; 0 and *context set on success.
int32_t Orv_HTP_Context_Create(OrvHtpContext* context, int32_t flags, const void* blob,
                               uint32_t blob_bytes, int32_t priority);
// Runs the context's graph once on one input and one output tensor. Calls with different
// worker indices (0 to 2) may run at the same time.
int32_t Orv_HTP_Graph_Execute(OrvHtpContext context, const QuenloHtpTensor* inputs,
                              uint32_t input_count, QuenloHtpTensor* outputs, uint32_t output_count,
                              uint32_t worker, int32_t priority);
// Frees *context and clears it; a null context is ignored.
int32_t Orv_HTP_Context_Free(OrvHtpContext* context, int32_t priority);

}  // extern "C"
