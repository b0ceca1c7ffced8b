// The host side of the DSP-side engine's remote interface "kesp_1_1": one process-wide
// FastRPC handle, opened on first use, and one function per method. Each function packs its
// scalars into a primary input record, passes the variable buffers after it and returns 44
// when the interface cannot be opened, else the invoke's result. Output arguments are
// written only on a 0 result. The status word that every answer but method 0's carries is
// the DSP-side engine's own status; the caller decides what it means.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fastrpc.h"

namespace orvnn {

inline constexpr const char* kKespInterface = "kesp_1_1";

// The tensor descriptor of methods 2, 3, 4 and 6; a descriptor array holds the inputs in
// input order, then the outputs.
struct DspTensorDesc {
  uint64_t address;  // the caller's buffer on the host, 0 when none is set
  int32_t dims[5];   // B, C, H, W, D
  int32_t align[4];
  uint32_t data_type;
  uint32_t layout;
  float scale;
  int32_t zero_point;
  uint32_t reserved;
};
static_assert(offsetof(DspTensorDesc, dims) == 8);
static_assert(offsetof(DspTensorDesc, align) == 28);
static_assert(offsetof(DspTensorDesc, data_type) == 44);
static_assert(offsetof(DspTensorDesc, layout) == 48);
static_assert(offsetof(DspTensorDesc, scale) == 52);
static_assert(offsetof(DspTensorDesc, zero_point) == 56);
static_assert(sizeof(DspTensorDesc) == 64);

namespace kesp {

enum Method : uint32_t {
  kMethod0 = 0,
  kLoadNet = 1,
  kForward1 = 2,
  kForward4 = 3,
  kForward8 = 4,
  kUnloadNet = 5,
  kGetOutputShapes = 6,
  kBindExtParam = 7,
  kUpdateExtParam = 8,
  kSetExtParamEnabled = 9,
  kSetParam = 10,
};

// Scalars words, as REMOTE_SCALARS_MAKE(method, input buffers, output buffers).
inline constexpr uint32_t kScalars[] = {
    REMOTE_SCALARS_MAKE(kMethod0, 1, 0),         REMOTE_SCALARS_MAKE(kLoadNet, 3, 1),
    REMOTE_SCALARS_MAKE(kForward1, 3, 2),        REMOTE_SCALARS_MAKE(kForward4, 6, 5),
    REMOTE_SCALARS_MAKE(kForward8, 10, 9),       REMOTE_SCALARS_MAKE(kUnloadNet, 1, 1),
    REMOTE_SCALARS_MAKE(kGetOutputShapes, 2, 2), REMOTE_SCALARS_MAKE(kBindExtParam, 2, 1),
    REMOTE_SCALARS_MAKE(kUpdateExtParam, 2, 2),  REMOTE_SCALARS_MAKE(kSetExtParamEnabled, 1, 1),
    REMOTE_SCALARS_MAKE(kSetParam, 1, 1),
};
static_assert(kScalars[kForward8] == 0x040a0900 && kScalars[kSetParam] == 0x0a010100);

// Primary input records, little-endian and packed as the DSP side reads them.
#pragma pack(push, 4)
struct Method0In {
  uint32_t a, b, c;
};
struct LoadNetIn {
  uint32_t structure_length, weights_length, work_size;
};
struct LoadNetOut {
  uint64_t net;
  uint32_t status;
  uint32_t padding;
};
struct Forward1In {
  uint64_t net;
  uint32_t count;
  uint32_t input_length, output_length;
  uint32_t zero;
};
template <int N>
struct ForwardNIn {
  uint64_t net;
  uint32_t count;
  uint32_t input_lengths[N];
  uint32_t output_lengths[N];
  uint32_t zero;
};
using Forward4In = ForwardNIn<4>;
using Forward8In = ForwardNIn<8>;
struct NetIn {
  uint64_t net;
};
struct NetCountIn {  // methods 6 and 8: the count or length twice
  uint64_t net;
  uint32_t value, value_again;
};
struct NetValueIn {  // methods 7 and 9: one value and a zero word
  uint64_t net;
  uint32_t value, zero;
};
struct SetParamIn {
  uint64_t net;
  uint32_t id, zero_12;
  uint64_t value_bits;
  uint32_t data_type, zero_28;
};
struct StatusOut {
  uint32_t status;
};
#pragma pack(pop)
static_assert(sizeof(Method0In) == 12 && sizeof(LoadNetIn) == 12 && sizeof(LoadNetOut) == 16);
static_assert(sizeof(Forward1In) == 24 && sizeof(Forward4In) == 48 && sizeof(Forward8In) == 80);
static_assert(offsetof(Forward8In, output_lengths) == 44 && offsetof(Forward8In, zero) == 76);
static_assert(sizeof(NetIn) == 8 && sizeof(NetCountIn) == 16 && sizeof(NetValueIn) == 16);
static_assert(offsetof(SetParamIn, value_bits) == 16 && sizeof(SetParamIn) == 32);

// The forward methods' buffer slots.
inline constexpr uint32_t kForward4Slots = 4;
inline constexpr uint32_t kForward8Slots = 8;

}  // namespace kesp

// A caller's buffer and its byte length.
struct DspBuffer {
  const void* data;
  uint32_t length;
};

extern "C" {

// The interface handle, opened on first use; -1 when it cannot be opened.
remote_handle kesp_1_1_Open();

int kesp_1_1_Method0(uint32_t a, uint32_t b, uint32_t c);
int kesp_1_1_LoadNet(const void* structure, uint32_t structure_length, const void* weights,
                     uint32_t weights_length, uint32_t work_size, uint64_t* net_out,
                     uint32_t* status_out);
int kesp_1_1_Forward1(uint64_t net, DspTensorDesc* descs, uint32_t count, const void* input,
                      uint32_t input_length, void* output, uint32_t output_length,
                      uint32_t* status_out);
int kesp_1_1_Forward4(uint64_t net, DspTensorDesc* descs, uint32_t count, const DspBuffer inputs[4],
                      const DspBuffer outputs[4], uint32_t* status_out);
int kesp_1_1_Forward8(uint64_t net, DspTensorDesc* descs, uint32_t count, const DspBuffer inputs[8],
                      const DspBuffer outputs[8], uint32_t* status_out);
int kesp_1_1_UnloadNet(uint64_t net, uint32_t* status_out);
int kesp_1_1_GetOutputShapes(uint64_t net, DspTensorDesc* descs, uint32_t count,
                             uint32_t* status_out);
int kesp_1_1_BindExtParam(uint64_t net, const void* block, uint32_t length, uint32_t* status_out);
int kesp_1_1_UpdateExtParam(uint64_t net, void* block, uint32_t length, uint32_t* status_out);
int kesp_1_1_SetExtParamEnabled(uint64_t net, uint32_t enable, uint32_t* status_out);
int kesp_1_1_SetParam(uint64_t net, uint32_t id, uint64_t value_bits, uint32_t data_type,
                      uint32_t* status_out);

}  // extern "C"

}  // namespace orvnn
