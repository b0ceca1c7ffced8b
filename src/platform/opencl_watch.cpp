/*
 * Wraps the slots of an OpenCL table so that calls are counted, can be made to fail, and move the
 * count of live objects when they succeed. WatchCalls puts Watch::Call in each slot that is not
 * null and keeps the old pointer in `below`; a call then runs through CountAndCheck, `below` and
 * Apply. The counters are process-wide atomics indexed by entry or by kind, so callers on several
 * threads need no lock. WatchCalls itself writes plain pointers and must run before other threads
 * use the table.
 */
#include "platform/opencl_watch.h"

#include <atomic>
#include <type_traits>

namespace dl::platform {
namespace {

constexpr uint32_t kEntries = static_cast<uint32_t>(ClEntry::kCount);
constexpr uint32_t kKinds = static_cast<uint32_t>(ClObjectKind::kCount);

struct EntryState {
  std::atomic<uint64_t> calls{0};
  std::atomic<int> countdown{0};  // 0: not armed
  std::atomic<cl_int> error{CL_SUCCESS};
};

EntryState g_entries[kEntries];
std::atomic<int64_t> g_live[kKinds];

// What a successful call of an entry does to the live objects.
struct Effect {
  ClObjectKind kind;
  int delta;  // 0: none
};

constexpr Effect EffectOf(ClEntry e) {
  using K = ClObjectKind;
  switch (e) {
    case ClEntry::clCreateContext:
      return {K::kContext, 1};
    case ClEntry::clReleaseContext:
      return {K::kContext, -1};
    case ClEntry::clCreateCommandQueue:
    case ClEntry::clCreateCommandQueueWithProperties:
      return {K::kQueue, 1};
    case ClEntry::clReleaseCommandQueue:
      return {K::kQueue, -1};
    case ClEntry::clCreateProgramWithSource:
    case ClEntry::clCreateProgramWithBinary:
    case ClEntry::clCreateProgramWithIL:
    // A retain counts like a creation because it needs a release of its own: create, retain,
    // release, release gives 1, 2, 1, 0.
    case ClEntry::clRetainProgram:
      return {K::kProgram, 1};
    case ClEntry::clReleaseProgram:
      return {K::kProgram, -1};
    case ClEntry::clCreateKernel:
      return {K::kKernel, 1};
    case ClEntry::clReleaseKernel:
      return {K::kKernel, -1};
    case ClEntry::clCreateBuffer:
    case ClEntry::clCreateSubBuffer:
    case ClEntry::clCreateImage:
    case ClEntry::clCreateImage2D:
    case ClEntry::clCreateBufferFromImageQCOM:
      return {K::kMemory, 1};
    case ClEntry::clReleaseMemObject:
      return {K::kMemory, -1};
    case ClEntry::clCreateSampler:
    case ClEntry::clCreateSamplerWithProperties:
      return {K::kSampler, 1};
    case ClEntry::clReleaseSampler:
      return {K::kSampler, -1};
    case ClEntry::clSVMAlloc:
      return {K::kSvm, 1};
    case ClEntry::clSVMFree:
      return {K::kSvm, -1};
    // With a delta of 0 Apply returns at once, so the kind named here is not used.
    default:
      return {K::kContext, 0};
  }
}

// Counts the call; true when it is the armed one.
bool CountAndCheck(ClEntry e, cl_int* error) {
  EntryState& s = g_entries[static_cast<uint32_t>(e)];
  s.calls.fetch_add(1, std::memory_order_relaxed);
  int left = s.countdown.load(std::memory_order_relaxed);
  // A failed exchange reloads `left`, so two threads never spend the same step. Armed with 3, the
  // calls see 3, 2 and 1, and only the one that saw 1 returns true.
  while (left > 0) {
    if (s.countdown.compare_exchange_weak(left, left - 1)) {
      *error = s.error.load();
      return left == 1;
    }
  }
  return false;
}

void Apply(ClEntry e) {
  const Effect effect = EffectOf(e);
  if (effect.delta == 0) return;
  g_live[static_cast<uint32_t>(effect.kind)].fetch_add(effect.delta, std::memory_order_relaxed);
}

template <class A>
void WriteError(A arg, cl_int error) {
  if constexpr (std::is_same_v<A, cl_int*>) {
    if (arg != nullptr) *arg = error;
  }
}

// clSVMFree(context, pointer) frees nothing for a null pointer.
template <class A>
bool FreesSomething(A arg) {
  if constexpr (std::is_same_v<A, void*>) {
    return arg != nullptr;
  } else {
    return true;
  }
}

template <ClEntry E, class F>
struct Watch;

template <ClEntry E, class R, class... A>
struct Watch<E, R(CL_API_CALL*)(A...)> {
  // E is part of the type, so entries with equal signatures keep separate pointers. A second table
  // put under watch would overwrite them.
  static inline R(CL_API_CALL* below)(A...) = nullptr;

  static R CL_API_CALL Call(A... args) {
    cl_int error = CL_SUCCESS;
    const bool fail = CountAndCheck(E, &error);
    if constexpr (std::is_void_v<R>) {
      (void)fail;
      // Without a result there is no way to report a failure, so the call goes through even when
      // it is the armed one.
      below(args...);
      if ((FreesSomething(args) && ...)) Apply(E);
    } else if constexpr (std::is_same_v<R, cl_int>) {
      // An armed call ends before `below` and Apply: the driver never sees it, and an object whose
      // release is failed stays counted as live.
      if (fail) return error;
      const cl_int result = below(args...);
      if (result == CL_SUCCESS) Apply(E);
      return result;
    } else {
      if (fail) {
        (WriteError(args, error), ...);
        return nullptr;
      }
      R result = below(args...);
      if (result != nullptr) Apply(E);
      return result;
    }
  }
};

template <ClEntry E, class F>
void Install(F& slot) {
  if (slot == nullptr) return;
  // Save the old pointer before replacing it. Installing twice on one slot would make `below`
  // point at Call itself and recurse without end.
  Watch<E, F>::below = slot;
  slot = &Watch<E, F>::Call;
}

}  // namespace

ClObjectCounts LiveOpenClObjects() {
  ClObjectCounts counts;
  for (uint32_t k = 0; k < kKinds; ++k) counts.live[k] = g_live[k].load();
  return counts;
}

uint64_t OpenClCalls(ClEntry entry) { return g_entries[static_cast<uint32_t>(entry)].calls.load(); }

void FailOpenClCall(ClEntry entry, int nth, cl_int error) {
  EntryState& s = g_entries[static_cast<uint32_t>(entry)];
  // The error is stored before the countdown, so a call that takes the new countdown also finds
  // its error.
  s.error.store(error);
  s.countdown.store(nth);
}

void ClearOpenClFailures() {
  for (EntryState& s : g_entries) s.countdown.store(0);
}

namespace opencl_layer {

void WatchCalls(ClApi& api) {
#define DL_OPENCL_WATCH(name) Install<ClEntry::name>(api.name);
  DL_OPENCL_ENTRY_POINTS(DL_OPENCL_WATCH)
#undef DL_OPENCL_WATCH
  Install<ClEntry::clGetDeviceImageInfoQCOM>(api.clGetDeviceImageInfoQCOM);
  Install<ClEntry::clCreateBufferFromImageQCOM>(api.clCreateBufferFromImageQCOM);
}

}  // namespace opencl_layer
}  // namespace dl::platform
