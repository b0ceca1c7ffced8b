// The listing of one run's parameters and frames in the engine log, with the checks that the
// region step left the frames, the parameter record and the output of one size.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/nyxel_hdr.h"

// 0, or 2 when the sizes disagree.
int param_log(CorvexMemMgr hMemMgr, const NyxelHDR_Handle* handle,
              const std::vector<ODL_RAWImage>& frames, const cv::Mat& pImgOut,
              const NyxelHDR_Param* pNxharam);
