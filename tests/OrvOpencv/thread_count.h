// Runs a step on one thread and on eight and tells whether the results agree.
#pragma once

#include <opencv2/core.hpp>

#include <functional>

#include "raw_fixtures.h"

namespace dl::testing {

struct ThreadCase {
  const char* name;
  std::function<cv::Mat()> run;  // makes its input afresh and returns its result
};

inline bool SameOnOneAndEightThreads(const ThreadCase& step) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const cv::Mat one = step.run();
  cv::setNumThreads(8);
  const cv::Mat eight = step.run();
  cv::setNumThreads(threads);
  return Identical(one, eight);
}

}  // namespace dl::testing
