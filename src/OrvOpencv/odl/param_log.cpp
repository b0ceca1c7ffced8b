/*
 * Checks that the parameter record, the first frame and the output agree in size, then lists the
 * run in the engine log. param_log prints the run-wide values itself and hands the frames to three
 * helpers, for sizes, exposures and colours. Each helper walks the whole burst, so one quantity
 * can be compared across frames on neighbouring lines. Nothing passed in is modified.
 */
#include "OrvOpencv/odl/param_log.h"

#include "common/engine_log.h"
#include "common/status.h"

namespace {

// Indexed by a frame's pattern code, so the order has to follow the codes 0..3.
constexpr const char* kBayerNames[] = {"OBP_RGGB", "OBP_GRBG", "OBP_GBRG", "OBP_BGGR"};

double D(float v) { return static_cast<double>(v); }

void LogSizes(const std::vector<ODL_RAWImage>& frames, const cv::Mat& out) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const ODL_RAWImage& f = frames[i];
    // The mask keeps the name lookup inside the four entries for an odd pattern code: 5 prints as
    // pattern 1.
    dl::engine_log(1, "Input[%02d]# wdith=%d,height=%d,step=%d,ppu8plane[0]=%p,bayer=%s,depth=%d",
                   static_cast<int>(i), f.i32Width, f.i32Height, f.step,
                   static_cast<const void*>(f.data), kBayerNames[f.bayer & 3], f.depth);
  }
  // The cast is needed because cv::Mat holds its step as an object, which cannot stand in for the
  // int that %d expects.
  dl::engine_log(1, "Output   # wdith=%d,height=%d,step=%d,ppu8plane[0]=%p", out.cols, out.rows,
                 static_cast<int>(out.step), static_cast<const void*>(out.data));
  dl::engine_log(1, " ");
}

void LogExposures(const std::vector<ODL_RAWImage>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const ODL_RAWImage& f = frames[i];
    dl::engine_log(1,
                   "Input[%02d]# sensorGain=%.3f,ispGain=%.3f,totalGain=%.3f,adrcgain=%f,"
                   "shutter=%.3f,ev=%.3f",
                   static_cast<int>(i), D(f.sensorGain), D(f.ispGain), D(f.totalGain),
                   D(f.adrcGain), D(f.shutter), D(f.ev));
  }
  dl::engine_log(1, " ");
}

void LogColours(const std::vector<ODL_RAWImage>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const ODL_RAWImage& f = frames[i];
    const int32_t* b = f.lBlackLevel;
    dl::engine_log(1, "Input[%02d]# awb_gain={%.6f,%.6f,%.6f},black_level={%d,%d,%d,%d}",
                   static_cast<int>(i), D(f.fWbGains[0]), D(f.fWbGains[1]), D(f.fWbGains[2]), b[0],
                   b[1], b[2], b[3]);
  }
  dl::engine_log(1, " ");
  for (size_t i = 0; i < frames.size(); ++i) {
    const float* c = frames[i].ccm;
    dl::engine_log(1, "Input[%02d]# ccm={%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f}",
                   static_cast<int>(i), D(c[0]), D(c[1]), D(c[2]), D(c[3]), D(c[4]), D(c[5]),
                   D(c[6]), D(c[7]), D(c[8]));
  }
  dl::engine_log(1, " ");
}

}  // namespace

int param_log(CorvexMemMgr hMemMgr, const NyxelHDR_Handle* handle,
              const std::vector<ODL_RAWImage>& frames, const cv::Mat& pImgOut,
              const NyxelHDR_Param* pNxharam) {
  // Requires a non-empty burst. The first frame stands for the burst in the checks; the sizes of
  // the others are printed but not compared.
  const int width = frames.front().i32Width, height = frames.front().i32Height;
  // The checks come before the listing, so a mismatch ends the call before the parameters are
  // written out.
  DL_HOST_CHECK(pNxharam->width == width && pNxharam->height == height, dl::kInvalidArgument);
  DL_HOST_CHECK(!pImgOut.empty(), dl::kInvalidArgument);
  DL_HOST_CHECK(pImgOut.cols == width && pImgOut.rows == height, dl::kInvalidArgument);
  dl::engine_log(1, "function %s in", "param_log");
  dl::engine_log(1, "input size=%d,fnum=%d", width * height, static_cast<int>(frames.size()));
  dl::engine_log(1, "work_buffer=%p,handle=%p", hMemMgr, static_cast<const void*>(handle));
  const dl::LscTable& lsc = pNxharam->lsc_table;
  const ODL_FACEINFO& faces = pNxharam->face_info;
  dl::engine_log(1, "log_level=%d,faceNum=%d,enable_lsc=%d", pNxharam->loglevel, faces.lFaceNum,
                 static_cast<int>(lsc.enable_lsc));
  if (lsc.enable_lsc != 0)
    dl::engine_log(1, "lsc_w=%d,lsc_h=%d,table[0~3][0]={%.6f,%.6f,%.6f,%.6f}", lsc.lsc_w, lsc.lsc_h,
                   D(lsc.flscTable[0][0]), D(lsc.flscTable[1][0]), D(lsc.flscTable[2][0]),
                   D(lsc.flscTable[3][0]));
  // A positive count with a null array skips the line, and just the first of several faces is
  // printed.
  if (faces.lFaceNum > 0 && faces.pFaceRects != nullptr) {
    const OrvRect& r = faces.pFaceRects[0];
    dl::engine_log(1, "face rect=[%d,%d,%d,%d]", r.left, r.top, r.right, r.bottom);
  }
  // These values come from the first frame, whereas config_params takes its lux index from the
  // last, so the logged index need not be the one the tuning used.
  const ODL_RAWImage& first = frames.front();
  dl::engine_log(1, "luxindex=%d,color temperature=%f,device_rotation=%d", first.lLuxIndex,
                 D(first.ColorTemperature), first.angle);
  LogSizes(frames, pImgOut);
  LogExposures(frames);
  LogColours(frames);
  dl::engine_log(1, "function %s out", "param_log");
  return dl::kOk;
}
