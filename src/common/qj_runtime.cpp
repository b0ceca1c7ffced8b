/*
 * Provides formatted output, fatal errors, timing, heap-allocated mutexes and a table of live
 * memory blocks. The table is set up while static objects are initialised, filled and cleared by
 * the add and remove calls under its mutex, and printed at exit if blocks remain. The mutex
 * pointer also serves as the switch: while it is null, add and remove do nothing.
 */
#include "common/qj_runtime.h"

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/android_log.h"

namespace {

// Does not return. Both streams are flushed here because abort need not write out buffered output,
// and errno is set last so that the stream calls cannot overwrite it.
void Fatal(const char* text) {
  __android_log_print(ANDROID_LOG_ERROR, "qj::error", "%s", text);
  std::fflush(stdout);
  std::fflush(stderr);
  std::fputs(text, stderr);
  std::fflush(stderr);
  errno = ENOTRECOVERABLE;
  std::abort();
}

struct LeakRecord {
  uint64_t address;  // 0 marks a freed slot
  uint64_t id;
  uint64_t size;
};

struct LeakTracker {
  uint64_t count = 0;  // slots in use, freed ones included
  std::vector<LeakRecord> records;
  pthread_mutex_t* mutex = nullptr;
};

// Room reserved up front, not a limit; the vector still grows beyond it.
constexpr size_t kReservedRecords = 10240;

// Never destroyed: the exit report must find it whatever the order of static destructors.
LeakTracker& Tracker() {
  static LeakTracker* tracker = new LeakTracker;
  return *tracker;
}

// Runs alone at exit, after all work has ended, so it takes no lock.
void qj_leak_tracker_report() {
  LeakTracker& tracker = Tracker();
  bool header = false;
  for (uint64_t i = 0; i < tracker.count; ++i) {
    const LeakRecord& record = tracker.records[i];
    if (record.address == 0) continue;
    if (!header)
      qj::printf(qj::kInfo,
                 "\n********** Possible leaked memory blocks **********\n(address | id | size)\n");
    header = true;
    qj::printf(qj::kInfo, "%p | %zu | %zu\n", reinterpret_cast<void*>(record.address),
               static_cast<size_t>(record.id), static_cast<size_t>(record.size));
  }
  // Also nulls the pointer, so blocks added or removed later in the exit are ignored.
  qj_mutex_destroy(&tracker.mutex);
  // The swap gives the storage back, which clear() would keep, and no destructor will do it for
  // this object.
  std::vector<LeakRecord>().swap(tracker.records);
  tracker.count = 0;
}

void qj_leak_tracker_init() {
  LeakTracker& tracker = Tracker();
  tracker.count = 0;
  tracker.records.clear();
  tracker.records.reserve(kReservedRecords);
  qj_mutex_create(&tracker.mutex);
  std::atexit(qj_leak_tracker_report);
}

// Exists for its initialiser, which runs the setup. Calls made earlier find a null mutex and
// record nothing.
[[maybe_unused]] const bool kLeakTrackerReady = (qj_leak_tracker_init(), true);

// Reads the table's mutex once and holds it; without one (the exit report has run) it holds
// nothing and the table must not be touched.
class TrackerLock {
 public:
  TrackerLock() : mutex_(Tracker().mutex) {
    if (mutex_ != nullptr) pthread_mutex_lock(mutex_);
  }
  ~TrackerLock() {
    if (mutex_ != nullptr) pthread_mutex_unlock(mutex_);
  }
  TrackerLock(const TrackerLock&) = delete;
  TrackerLock& operator=(const TrackerLock&) = delete;
  bool held() const { return mutex_ != nullptr; }

 private:
  pthread_mutex_t* mutex_;
};

}  // namespace

namespace qj {

// Text longer than the line buffer is cut. A fatal message goes to stderr and the error log, and
// never reaches the two outputs below.
void printf(int flags, const char* format, ...) {
  char text[kLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (flags & kFatal) Fatal(text);
  std::fputs(text, stdout);
  __android_log_print(ANDROID_LOG_INFO, "qj::printf", "%s", text);
}

void error(int code, const char* msg, const char* func, const char* file, int line) {
  qj::printf(kFatal, "Error %s (%d): (%s) in %s, file %s, line %d\n", cvErrorStr(code), code, msg,
             func, file, line);
  std::abort();  // not reached: a fatal printf does not return
}

int64_t tick_count() { return cv::getTickCount(); }

double ticks_to_ms(int64_t ticks) {
  return static_cast<double>(ticks) * 1000.0 / cv::getTickFrequency();
}

}  // namespace qj

extern "C" {

void qj_mutex_create(pthread_mutex_t** mutex) {
  *mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (*mutex != nullptr) pthread_mutex_init(*mutex, nullptr);
}

void qj_mutex_destroy(pthread_mutex_t** mutex) {
  if (*mutex != nullptr) {
    pthread_mutex_destroy(*mutex);
    std::free(*mutex);
  }
  *mutex = nullptr;
}

// Takes the first freed slot before growing the table. With A, B and C recorded and B removed,
// adding D fills the second slot and the count stays 3.
void qj_leak_tracker_add(const void* address, uint64_t id, uint64_t size) {
  if (address == nullptr) return;
  const LeakRecord record = {reinterpret_cast<uint64_t>(address), id, size};
  TrackerLock lock;
  if (!lock.held()) return;
  LeakTracker& tracker = Tracker();
  for (uint64_t i = 0; i < tracker.count; ++i) {
    if (tracker.records[i].address == 0) {
      tracker.records[i] = record;
      return;
    }
  }
  tracker.records.push_back(record);
  tracker.count = tracker.records.size();
}

// Marks the slot as free instead of erasing it, so other records do not move. The scan does not
// stop at a match: an address recorded twice is cleared by one call, and an unknown one changes
// nothing.
void qj_leak_tracker_remove(const void* address) {
  if (address == nullptr) return;
  TrackerLock lock;
  if (!lock.held()) return;
  LeakTracker& tracker = Tracker();
  for (uint64_t i = 0; i < tracker.count; ++i)
    if (tracker.records[i].address == reinterpret_cast<uint64_t>(address))
      tracker.records[i].address = 0;
}

}  // extern "C"
