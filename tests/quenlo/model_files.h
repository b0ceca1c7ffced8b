// The stored denoisers' files under models/quenlo/, read by the tests.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dl::quenlo::model_files {

// A file that cannot be opened yields an empty string, with no error raised.
inline std::string ReadModelText(const std::string& name) {
  std::ifstream f(std::string(DUSKLITE_MODELS_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline std::vector<float> ReadModelFloats(const std::string& name) {
  const std::string bytes = ReadModelText(name);
  // Rounds down, so 10 bytes give 2 floats and the last 2 bytes are dropped.
  std::vector<float> v(bytes.size() / sizeof(float));
  // Floats are taken in the host's byte order.
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

}  // namespace dl::quenlo::model_files
