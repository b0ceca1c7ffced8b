// Packing of the eleven kesp_1_1 methods into FastRPC buffers.
#include "orvnn/dsp/kesp_1_1.h"

#include <atomic>

#include "orvnn/core/nn_status.h"

namespace orvnn {
namespace {

using namespace kesp;

// One handle serves all methods and networks of the process; the initial value marks it as not
// opened yet.
std::atomic<remote_handle> g_interface{dl::platform::kRemoteHandleNotOpen};

// The cast is needed because remote_buf has one non-const pointer for both directions. Null data
// forces the length to 0, so a missing buffer is passed as empty whatever length came with it.
remote_buf In(const void* data, size_t length) {
  return {const_cast<void*>(data), data == nullptr ? 0 : length};
}
remote_buf Out(void* data, size_t length) { return {data, data == nullptr ? 0 : length}; }

// Opens the interface when needed and invokes the method on the buffer array.
int Invoke(Method method, remote_arg* args) {
  const remote_handle handle = kesp_1_1_Open();
  if (handle == dl::platform::kRemoteHandleNotOpen) return kNnDspOpenFailed;
  // The scalars word tells FastRPC how many entries of args are inputs and how many outputs,
  // inputs first. An args array must therefore match its method's counts in kScalars exactly, in
  // number and in order.
  return remote_handle_invoke(handle, kScalars[method], args);
}

// Methods whose first answer is a status word, after `ins` input buffers.
int InvokeWithStatus(Method method, remote_arg* args, uint32_t ins, uint32_t* status_out) {
  // Fills args[ins], the first output slot, so callers set only the inputs before it and any
  // output after it. The answer lives on this stack frame, which is enough because the invoke
  // returns only when the call is over.
  StatusOut answer{};
  args[ins].buf = Out(&answer, sizeof answer);
  const int result = Invoke(method, args);
  if (result == 0 && status_out != nullptr) *status_out = answer.status;
  return result;
}

// The forward methods with N buffer slots each way.
template <int N, class Record>
int ForwardN(Method method, uint64_t net, DspTensorDesc* descs, uint32_t count,
             const DspBuffer* inputs, const DspBuffer* outputs, uint32_t* status_out) {
  Record record{};
  record.net = net;
  record.count = count;
  // Slots in order: record, descriptors, N inputs, status, N outputs. For N = 4 that is 11
  // entries, the 6 + 5 of kForward4; for N = 8 it is 19, the 10 + 9 of kForward8.
  remote_arg args[2 + N + 1 + N];
  args[0].buf = In(&record, sizeof record);
  args[1].buf = In(descs, size_t{count} * sizeof(DspTensorDesc));
  for (int i = 0; i < N; ++i) {
    // A non-null array must hold N elements, as all N are read; unused ones need null data. A null
    // array stands for N empty buffers.
    const DspBuffer in = inputs != nullptr ? inputs[i] : DspBuffer{};
    const DspBuffer out = outputs != nullptr ? outputs[i] : DspBuffer{};
    // args[0] already points at the record, but its bytes are read only at the invoke, so the
    // lengths can still be filled in here. They are zeroed for null data to agree with the buffers
    // passed below.
    record.input_lengths[i] = in.data == nullptr ? 0 : in.length;
    record.output_lengths[i] = out.data == nullptr ? 0 : out.length;
    args[2 + i].buf = In(in.data, in.length);
    args[2 + N + 1 + i].buf = Out(const_cast<void*>(out.data), out.length);
  }
  StatusOut answer{};
  args[2 + N].buf = Out(&answer, sizeof answer);
  const int result = Invoke(method, args);
  if (result == 0 && status_out != nullptr) *status_out = answer.status;
  return result;
}

}  // namespace

extern "C" {

remote_handle kesp_1_1_Open() { return dl::platform::OpenShared(g_interface, kKespInterface); }

int kesp_1_1_Method0(uint32_t a, uint32_t b, uint32_t c) {
  const Method0In record = {a, b, c};
  remote_arg args[1];
  args[0].buf = In(&record, sizeof record);
  // This method has no output buffer, so the invoke's result is all the caller learns.
  return Invoke(kMethod0, args);
}

int kesp_1_1_LoadNet(const void* structure, uint32_t structure_length, const void* weights,
                     uint32_t weights_length, uint32_t work_size, uint64_t* net_out,
                     uint32_t* status_out) {
  const LoadNetIn record = {structure_length, weights_length, work_size};
  LoadNetOut answer{};
  remote_arg args[4];
  args[0].buf = In(&record, sizeof record);
  args[1].buf = In(structure, structure_length);
  args[2].buf = In(weights, weights_length);
  // Network id and status come back in one 16-byte answer, so both are written together or not at
  // all.
  args[3].buf = Out(&answer, sizeof answer);
  const int result = Invoke(kLoadNet, args);
  if (result == 0) {
    if (net_out != nullptr) *net_out = answer.net;
    if (status_out != nullptr) *status_out = answer.status;
  }
  return result;
}

int kesp_1_1_Forward1(uint64_t net, DspTensorDesc* descs, uint32_t count, const void* input,
                      uint32_t input_length, void* output, uint32_t output_length,
                      uint32_t* status_out) {
  const Forward1In record = {net, count, input_length, output_length, 0};
  StatusOut answer{};
  remote_arg args[5];
  args[0].buf = In(&record, sizeof record);
  args[1].buf = In(descs, size_t{count} * sizeof(DspTensorDesc));
  args[2].buf = In(input, input_length);
  // The status precedes the output buffer, the same slot order as ForwardN with one buffer each
  // way.
  args[3].buf = Out(&answer, sizeof answer);
  args[4].buf = Out(output, output_length);
  const int result = Invoke(kForward1, args);
  if (result == 0 && status_out != nullptr) *status_out = answer.status;
  return result;
}

int kesp_1_1_Forward4(uint64_t net, DspTensorDesc* descs, uint32_t count, const DspBuffer inputs[4],
                      const DspBuffer outputs[4], uint32_t* status_out) {
  return ForwardN<4, Forward4In>(kForward4, net, descs, count, inputs, outputs, status_out);
}

int kesp_1_1_Forward8(uint64_t net, DspTensorDesc* descs, uint32_t count, const DspBuffer inputs[8],
                      const DspBuffer outputs[8], uint32_t* status_out) {
  return ForwardN<8, Forward8In>(kForward8, net, descs, count, inputs, outputs, status_out);
}

int kesp_1_1_UnloadNet(uint64_t net, uint32_t* status_out) {
  const NetIn record = {net};
  remote_arg args[2];
  args[0].buf = In(&record, sizeof record);
  return InvokeWithStatus(kUnloadNet, args, 1, status_out);
}

int kesp_1_1_GetOutputShapes(uint64_t net, DspTensorDesc* descs, uint32_t count,
                             uint32_t* status_out) {
  const NetCountIn record = {net, count, count};
  const size_t bytes = size_t{count} * sizeof(DspTensorDesc);
  remote_arg args[4];
  args[0].buf = In(&record, sizeof record);
  args[1].buf = In(descs, bytes);
  // args[2] is left for InvokeWithStatus, which puts the status there because two inputs come
  // first. The answer lands in the array that was sent, so the caller's descriptors are
  // overwritten in place.
  args[3].buf = Out(descs, bytes);
  return InvokeWithStatus(kGetOutputShapes, args, 2, status_out);
}

int kesp_1_1_BindExtParam(uint64_t net, const void* block, uint32_t length, uint32_t* status_out) {
  const NetValueIn record = {net, length, 0};
  remote_arg args[3];
  args[0].buf = In(&record, sizeof record);
  // The block travels only towards the DSP here; kesp_1_1_UpdateExtParam is the call that brings
  // it back.
  args[1].buf = In(block, length);
  return InvokeWithStatus(kBindExtParam, args, 2, status_out);
}

int kesp_1_1_UpdateExtParam(uint64_t net, void* block, uint32_t length, uint32_t* status_out) {
  const NetCountIn record = {net, length, length};
  remote_arg args[4];
  args[0].buf = In(&record, sizeof record);
  args[1].buf = In(block, length);
  // As with the output shapes, args[2] is the status slot and the block is both sent and
  // overwritten, so it must be writable for the full length.
  args[3].buf = Out(block, length);
  return InvokeWithStatus(kUpdateExtParam, args, 2, status_out);
}

int kesp_1_1_SetExtParamEnabled(uint64_t net, uint32_t enable, uint32_t* status_out) {
  const NetValueIn record = {net, enable, 0};
  remote_arg args[2];
  args[0].buf = In(&record, sizeof record);
  return InvokeWithStatus(kSetExtParamEnabled, args, 1, status_out);
}

int kesp_1_1_SetParam(uint64_t net, uint32_t id, uint64_t value_bits, uint32_t data_type,
                      uint32_t* status_out) {
  // The zero after id puts value_bits at offset 16, and the last one fills the record to 32 bytes.
  const SetParamIn record = {net, id, 0, value_bits, data_type, 0};
  remote_arg args[2];
  args[0].buf = In(&record, sizeof record);
  return InvokeWithStatus(kSetParam, args, 1, status_out);
}

}  // extern "C"

}  // namespace orvnn
