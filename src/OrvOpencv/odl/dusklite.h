// The stage sequence of one run, with its AI worker and the host's cancellation.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/engine_handle.h"
#include "OrvOpencv/odl/nyxel_hdr.h"

// Processes the ROI-sized frames into the ROI-sized 14-bit `output`.
int raw_hdr_process(CorvexMemMgr mem, NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>& input,
                    cv::Mat& output, NyxelHDR_Param* param, fnCallback callback, void* user_data);
