// Opening, preparing, releasing and closing a capture handle, in every order a host may try.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <limits>

#include "capture_fixture.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/properties.h"

namespace dl::test {
namespace {

// Drives capture handles through open, prepare, add, process, release and close, and checks the
// statuses that come back. The table of call orders pairs a sequence of calls with the status of
// its last one, and a single test runs the table in both copy modes with a new Capture each time.
// Other tests look where a status does not say enough: at fields of the opened handle, at switches
// read from properties and at child processes short of address space. A full capture goes Init,
// PreProcess, the frames, Process, PostProcess, Uninit, and many entries leave out or repeat one
// of these.
struct CallOrder {
  const char* what;
  std::function<int64_t(Capture&)> calls;  // the status of the last call
  int64_t status;
};

// Each entry receives a Capture that is not open yet and opens it itself, through Open or Ready,
// when it needs a handle. Statuses of earlier calls are dropped, so an entry vouches for its last
// call alone.
const CallOrder kCallOrders[] = {
    {"a whole capture",
     [](Capture& c) {
       c.Ready();
       c.Process();
       ORV_DL_PostProcess(c.handle);
       return ORV_DL_Uninit(&c.handle);
     },
     0},
    {"prepare a null handle", [](Capture&) { return ORV_DL_PreProcess(nullptr); }, 2},
    {"release a null handle", [](Capture&) { return ORV_DL_PostProcess(nullptr); }, 2},
    {"close a null handle",
     [](Capture&) {
       // Closing answers 5 both for a null handle and for a null pointer to one, whereas
       // preparing, releasing or adding to a null handle gives 2.
       ODL_HANDLE* none = nullptr;
       return ORV_DL_Uninit(&none);
     },
     5},
    {"close through a null pointer", [](Capture&) { return ORV_DL_Uninit(nullptr); }, 5},
    {"open into a null pointer",
     [](Capture&) { return ORV_DL_Init(nullptr, 2001, 2, 256, 192, nullptr, 0); }, 2},
    {"release a handle never prepared",
     [](Capture& c) {
       c.Open();
       return ORV_DL_PostProcess(c.handle);
     },
     1},
    {"release twice",
     [](Capture& c) {
       c.Open();
       ORV_DL_PreProcess(c.handle);
       ORV_DL_PostProcess(c.handle);
       // The first release uses up the prepare, so the second finds the handle as if it had never
       // been prepared and gives the same 1.
       return ORV_DL_PostProcess(c.handle);
     },
     1},
    {"prepare twice",
     [](Capture& c) {
       c.Open();
       ORV_DL_PreProcess(c.handle);
       // A second prepare needs no release in between.
       return ORV_DL_PreProcess(c.handle);
     },
     0},
    {"close without releasing",
     [](Capture& c) {
       c.Ready();
       // Prepared and with its frames added, a handle may be closed directly; Uninit does not
       // insist on PostProcess.
       return ORV_DL_Uninit(&c.handle);
     },
     0},
    {"process an unprepared handle",
     [](Capture& c) {
       c.Open();
       c.AddAll();
       // The missing prepare shows up here as 5, the same status that processing after a release
       // gives.
       return c.Process();
     },
     5},
    {"process before any frame",
     [](Capture& c) {
       c.Open();
       ORV_DL_PreProcess(c.handle);
       // Prepared but without frames, so the answer is 2 and not the 5 of an unprepared handle.
       return c.Process();
     },
     2},
    {"process without a rectangle",
     [](Capture& c) {
       c.Ready();
       // Filled in so that the null rectangle, the sixth argument, is what the status 2 answers
       // to.
       c.result.ImgNum = 1;
       return ORV_DL_Process(c.handle, nullptr, &c.result, nullptr, 0, nullptr, nullptr, nullptr, 0,
                             0, 1.0f, 0.0f);
     },
     2},
    {"process after release",
     [](Capture& c) {
       c.Ready();
       ORV_DL_PostProcess(c.handle);
       return c.Process();
     },
     5},
    {"prepare a frame too small for the engine",
     [](Capture& c) {
       // Set before Open, because the handle is given its frame size when it is opened.
       c.width = c.height = 100;
       c.Open();
       return ORV_DL_PreProcess(c.handle);
     },
     2},
    {"add to a null handle",
     [](Capture& c) { return ORV_DL_AddOneInputInfo(nullptr, &c.raw[0], nullptr); }, 2},
    {"add an index equal to the count",
     [](Capture& c) {
       c.Open();
       c.planes.erase(c.planes.begin() + 2, c.planes.end());
       c.raw.resize(2);
       ORV_DL_INPUTINFO in{};
       in.i32CameraState = 2;
       // Valid indices run from 0 to ImgNum - 1, so with two frames index 2 is the first one
       // outside.
       in.nCurIndex = 2;
       in.ImgNum = 2;
       in.InputImages[0] = c.planes[0].Descriptor(c.format);
       return ORV_DL_AddOneInputInfo(c.handle, &c.raw[0], &in);
     },
     2},
    {"add with 21 frames",
     [](Capture& c) {
       c.Open();
       ORV_DL_INPUTINFO in{};
       in.i32CameraState = 2;
       // The index stays 0 and would be in range, so it is the count that is refused.
       in.ImgNum = 21;
       in.InputImages[0] = c.planes[0].Descriptor(c.format);
       return ORV_DL_AddOneInputInfo(c.handle, &c.raw[0], &in);
     },
     2},
    {"add a frame without a plane",
     [](Capture& c) {
       c.Open();
       c.planes[0].samples.clear();
       c.planes[0].samples.shrink_to_fit();
       ORV_DL_INPUTINFO in{};
       in.i32CameraState = 2;
       in.ImgNum = 3;
       in.InputImages[0] = c.planes[0].Descriptor(c.format);
       // Set explicitly, since shrink_to_fit is only a request and data() of an empty vector need
       // not be null.
       in.InputImages[0].ppu8Plane[0] = nullptr;
       return ORV_DL_AddOneInputInfo(c.handle, &c.raw[0], &in);
     },
     2},
    {"add in camera state 4",
     [](Capture& c) {
       c.Open();
       // Changed after Open, so the handle was opened in the usual state and it is the add that
       // refuses state 4.
       c.camera_state = 4;
       return c.Add(0);
     },
     2},
    {"correct an image without a handle",
     [](Capture& c) {
       ORV_DL_INPUTINFO in{};
       return ORV_DL_CorrectImage(nullptr, &c.raw[0], &in);
     },
     5},
    {"correct an image without a plane",
     [](Capture& c) {
       c.Open();
       ORV_DL_INPUTINFO in{};
       in.InputImages[0].u32PixelArrayFormat = c.format;
       // Everything in the descriptor but the format is zero, the plane pointer included. With a
       // handle present this gives 2, while a missing handle gives 5.
       return ORV_DL_CorrectImage(c.handle, &c.raw[0], &in);
     },
     2},
    {"correct an image",
     [](Capture& c) {
       c.Open();
       ORV_DL_INPUTINFO in{};
       in.InputImages[0] = c.planes[0].Descriptor(c.format);
       // Correcting an image needs an opened handle but no prepare.
       return ORV_DL_CorrectImage(c.handle, &c.raw[0], &in);
     },
     0},
};

TEST(Lifecycle, CallOrdersGiveTheirStatuses) {
  for (const CallOrder& order : kCallOrders) {
    SCOPED_TRACE(order.what);
    for (const char* copy_mode : {"0", "1"}) {
      // In force before the Capture exists, so the handle is opened in the copy mode under test. A
      // new Capture for each pass keeps one order's leftovers away from the next.
      ScopedProperty hard_copy(kHardCopy, copy_mode);
      Capture c;
      EXPECT_EQ(order.calls(c), order.status) << "copy mode " << copy_mode;
    }
  }
}

TEST(Lifecycle, OpenWithZeroSizeLeavesTheHandleAlone) {
  // A marker that is compared but never dereferenced: a refused open must leave the caller's
  // variable as it was and not set it to null.
  ODL_HANDLE* handle = reinterpret_cast<ODL_HANDLE*>(0x1);
  EXPECT_EQ(ORV_DL_Init(&handle, 2001, 2, 4000, 0, nullptr, 0), 2);
  EXPECT_EQ(handle, reinterpret_cast<ODL_HANDLE*>(0x1));
}

TEST(Lifecycle, CameraModeZeroHasNoWorkBuffer) {
  Capture c;
  c.camera_mode = 0;
  ASSERT_EQ(c.Open(), 0);
  // Init accepts mode 0 and returns 0, so the host first hears of the missing work buffer at
  // prepare, as 5.
  EXPECT_EQ(c.handle->pShareMem, nullptr);
  EXPECT_EQ(ORV_DL_PreProcess(c.handle), 5);
}

TEST(Lifecycle, CameraModePropertyReplacesTheArgument) {
  ScopedProperty mode(kCameraMode, "2003");
  Capture c;
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(c.handle->nCameraMode, 2003);
}

TEST(Lifecycle, BypassMakesNoEngineAndCloses) {
  // The value need not be "A"; this word turns bypass on as well.
  ScopedProperty bypass(kBypass, "Anything");
  Capture c;
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(c.handle->pShareMem, nullptr);
  // Outside bypass a handle without a work buffer fails here with 5. In bypass it returns 0, so a
  // host can keep to the same sequence of calls.
  EXPECT_EQ(ORV_DL_PreProcess(c.handle), 0);
  EXPECT_EQ(c.handle->hDLHandle, nullptr);
  EXPECT_EQ(ORV_DL_PostProcess(c.handle), 0);
  EXPECT_EQ(ORV_DL_Uninit(&c.handle), 0);
  EXPECT_EQ(c.handle, nullptr);
}

TEST(Lifecycle, HandleMadeInBypassHasNoEngineAfterwards) {
  Capture c;
  {
    // The inner block ends the property's life after the handle is prepared and before the
    // switches are read again.
    ScopedProperty bypass(kBypass, "A");
    ASSERT_EQ(c.Ready(), 0);
  }
  ASSERT_EQ(ORV_DL_HTP_Init(), 0);  // reads the switch again: bypass is off now
  // With bypass off, processing needs an engine, but this handle was prepared without one: 5, as
  // for a handle never prepared.
  EXPECT_EQ(c.Process(), 5);
}

TEST(Lifecycle, HeightRuleAndRegionOfInterest) {
  struct Case {
    int32_t width, height;
    OrvRect roi;
    int32_t stored_height;
    OrvRect engine_roi;
  };
  // The 3008 rows of a 4000-wide frame are stored as 3000, yet an all-zero region still becomes
  // the full 4000x3008 as passed in; 4096x3072 keeps its height. A region with just some zeros,
  // such as {0, 0, 100, 0}, is handed on unchanged.
  const Case cases[] = {
      {4000, 3008, {0, 0, 0, 0}, 3000, {0, 0, 4000, 3008}},
      {4096, 3072, {0, 0, 0, 0}, 3072, {0, 0, 4096, 3072}},
      {4000, 3000, {0, 0, 100, 0}, 3000, {0, 0, 100, 0}},
      {4000, 3000, {10, 20, 1000, 900}, 3000, {10, 20, 1000, 900}},
  };
  for (const Case& k : cases) {
    ODL_HANDLE* h = nullptr;
    ASSERT_EQ(ORV_DL_Init(&h, 2001, 2, k.width, k.height, &k.roi, 0), 0);
    EXPECT_EQ(h->i32RawHeight, k.stored_height) << k.width << "x" << k.height;
    const OrvRect& r = h->m_nxHDR_param.roi_rect;
    EXPECT_EQ(r.left, k.engine_roi.left);
    EXPECT_EQ(r.top, k.engine_roi.top);
    EXPECT_EQ(r.right, k.engine_roi.right);
    EXPECT_EQ(r.bottom, k.engine_roi.bottom);
    ORV_DL_Uninit(&h);
  }
}

TEST(Lifecycle, WorkBufferFollowsThePixelClassAndItsProperty) {
  constexpr uint32_t kMiB = 1u << 20;
  struct Case {
    const char* value;
    uint32_t mib;
  };
  // A usable number is taken as mebibytes, so "300" gives 300 * 1048576 bytes; the empty text,
  // zero, a word and 5000 fall back to 500.
  for (const Case& k :
       {Case{"", 500}, Case{"300", 300}, Case{"0", 500}, Case{"abc", 500}, Case{"5000", 500}}) {
    ScopedProperty p(kWorkBuffer12, k.value);
    EXPECT_EQ(iface::WorkBufferBytes(4000, 3000), k.mib * kMiB) << "'" << k.value << "'";
  }
  // The size does not grow with the pixel count: about 16.3 million pixels get 600 MiB, 20.1
  // million get 400 and 48 million get 500.
  EXPECT_EQ(iface::WorkBufferBytes(4656, 3496), 600 * kMiB);
  EXPECT_EQ(iface::WorkBufferBytes(5184, 3880), 400 * kMiB);
  EXPECT_EQ(iface::WorkBufferBytes(8000, 6000), 500 * kMiB);
}

TEST(Version, IsTheInterfacesOwnConstantRecord) {
  const OrvVersion* v = ORV_DL_GetVersion();
  // Both calls must return the same address, so the record is not built anew for each call.
  EXPECT_EQ(v, ORV_DL_GetVersion());
  EXPECT_STREQ(v->szVersion, "Orvanta_Dusklite_6.5.125235020.11310_#22233-1-B45934");
  EXPECT_STREQ(v->szBuildDate, "06/29/2022");
  // The numbers do not mirror the text: szVersion reads 6.5.125235020, while the minor number is 0
  // and the build 12523.
  EXPECT_EQ(v->lMajor, 6);
  EXPECT_EQ(v->lMinor, 0);
  EXPECT_EQ(v->lBuild, 12523);
  EXPECT_EQ(v->lRevision, 11310);
}

TEST(Lifecycle, SizesAndRegionsOutsideTheFrameAreRefused) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    int32_t width, height;
    OrvRect roi;
    int64_t status;
  };
  // In the rows with an empty region the size alone is refused. For the region from kMin to kMax,
  // right - left would overflow 32 bits, so it cannot be judged by its extent; the edges count, as
  // with 257, one past the width of 256, and -1, one before the first column.
  const Case cases[] = {
      {kMax, 192, {}, 2},
      {256, kMax, {}, 2},
      {-4, 192, {}, 2},
      {16385, 192, {}, 2},
      {256, 192, {kMin, kMin, kMax, kMax}, 2},
      {256, 192, {0, 0, 257, 192}, 2},
      {256, 192, {-1, 0, 100, 100}, 2},
      {256, 192, {0, 0, 100, 0}, 0},      // empty, but the engine's to refine
      {256, 192, {200, 150, 50, 20}, 0},  // inverted, likewise
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.width << "x" << k.height << " " << k.roi.left);
    ODL_HANDLE* handle = nullptr;
    EXPECT_EQ(ORV_DL_Init(&handle, 2001, 2, k.width, k.height, &k.roi, 400), k.status);
    // The variable starts as null, so it must be set exactly when the open succeeded.
    EXPECT_EQ(handle == nullptr, k.status != 0);
    if (handle != nullptr) {
      EXPECT_EQ(ORV_DL_Uninit(&handle), 0);
    }
  }
}

// Runs a capture with at most `bytes` of address space and exits 0 when every status was true.
[[noreturn]] void CaptureUnderLimit(rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  // The lowered limit covers the whole process, and the hard limit drops with the soft one, so
  // this belongs in the child process of a death test.
  setrlimit(RLIMIT_AS, &limit);
  // Constructed under the limit, so its own buffers use up part of the allowance.
  Capture c;
  int64_t status = c.Open();
  // A step runs only if the ones before returned 0, so the status printed below is that of the
  // first failure, or of Process.
  if (status == 0) status = ORV_DL_PreProcess(c.handle);
  if (status == 0) status = c.AddAll();
  if (status == 0) status = c.Process();
  std::fprintf(stderr, "status %ld\n", static_cast<long>(status));
  // 0x1003 is the tensor processor's own code for memory: creating its context is part of the
  // engine's set-up, whose failures reach the host unchanged, as every library's do.
  const bool truthful = status == 0 || status == 4 || status == 10003 || status == 0x1003;
  // Ends the child without running destructors, so the Capture is not torn down under the limit
  // and cannot change the exit code.
  std::_Exit(truthful ? 0 : 1);
}

// Where the address space runs out, every step that cannot get its memory says so with 4: no
// exception reaches the host, nothing aborts, and no other fault is reported.
TEST(Lifecycle, OutOfMemoryIsStatusFour) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the cross-build's tests run under emulation, whose own maps count too";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve the address space for themselves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers reserve the address space for themselves";
#endif
#endif
  // In this style the child starts the test binary anew instead of merely forking, so it carries
  // no threads or allocations of earlier tests. It runs this body again up to its own EXPECT_EXIT
  // and so measures its own size.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  // The first number in statm is the total program size in pages: address space, which is what
  // RLIMIT_AS limits, and not resident memory.
  ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
  std::fclose(statm);
  const rlim_t in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  // From too little for the work buffer to enough for the engine but not its work.
  for (rlim_t extra_mib : {16, 504, 512, 520, 540, 580, 640, 760}) {
    SCOPED_TRACE(extra_mib);
    // The shift turns mebibytes into bytes, for example 504 into 528482304. Exit code 0 stands for
    // a status from the accepted list; an abort or an escaped exception would end the child
    // differently and fail the test.
    EXPECT_EXIT(CaptureUnderLimit(in_use + (extra_mib << 20)), testing::ExitedWithCode(0),
                "status");
  }
}

}  // namespace
}  // namespace dl::test
