#include "OrvOpencv/orvcv/imgproc/filters.h"

#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace dl {
namespace {

cv::Mat ShrunkFloat(const cv::Mat& m, cv::Size small) {
  cv::Mat out;
  if (small == m.size())
    m.convertTo(out, CV_32F);
  else {
    cv::resize(m, out, small, 0, 0, cv::INTER_AREA);
    out.convertTo(out, CV_32F);
  }
  return out;
}

void Box(const cv::Mat& src, cv::Mat& dst, int k) {
  cv::boxFilter(src, dst, CV_32F, cv::Size(k, k), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
}

}  // namespace

void fastGuidedFilter(const cv::Mat& I, const cv::Mat& p, cv::Mat& q, int r, int depth, int s,
                      double eps) {
  DL_ASSERT(s >= 1 && I.size() == p.size() && I.channels() == 1 && p.channels() == 1);
  const cv::Size full = p.size();
  // An image narrower than s is fitted on one column (or row) rather than on none.
  const cv::Size small(std::max(full.width / s, 1), std::max(full.height / s, 1));
  const int k = 2 * (r / s) + 1;
  const float e = static_cast<float>(eps);

  cv::Mat Is = ShrunkFloat(I, small), ps = ShrunkFloat(p, small);
  cv::Mat mean_I, mean_p, corr_I, corr_Ip;
  Box(Is, mean_I, k);
  Box(ps, mean_p, k);
  ForEachRow(small, [&](int y) {
    float* i = Is.ptr<float>(y);
    float* v = ps.ptr<float>(y);
    for (int x = 0; x < small.width; ++x) {
      v[x] = i[x] * v[x];
      i[x] = i[x] * i[x];
    }
  });
  Box(Is, corr_I, k);
  Box(ps, corr_Ip, k);

  cv::Mat a(small, CV_32F), b(small, CV_32F);
  ForEachRow(small, [&](int y) {
    const float* mi = mean_I.ptr<float>(y);
    const float* mp = mean_p.ptr<float>(y);
    const float* ci = corr_I.ptr<float>(y);
    const float* cp = corr_Ip.ptr<float>(y);
    float* ay = a.ptr<float>(y);
    float* by = b.ptr<float>(y);
    for (int x = 0; x < small.width; ++x) {
      const float var = ci[x] - mi[x] * mi[x];
      const float cov = cp[x] - mi[x] * mp[x];
      ay[x] = cov / (var + e);
      by[x] = mp[x] - ay[x] * mi[x];
    }
  });
  Box(a, a, k);
  Box(b, b, k);

  cv::Mat A, B;
  cv::resize(a, A, full, 0, 0, cv::INTER_LINEAR);
  cv::resize(b, B, full, 0, 0, cv::INTER_LINEAR);
  cv::Mat qf;
  I.convertTo(qf, CV_32F);
  ForEachRow(full, [&](int y) {
    float* v = qf.ptr<float>(y);
    const float* ay = A.ptr<float>(y);
    const float* by = B.ptr<float>(y);
    for (int x = 0; x < full.width; ++x) v[x] = ay[x] * v[x] + by[x];
  });
  qf.convertTo(q, depth);
}

}  // namespace dl
