// Files of the blob-writing tools: whole files in and out, and the stored denoisers.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvnn::writer {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// The denoise graph of `models` and the weights of one model ("11", "12" or "40").
struct StoredDenoiser {
  std::string graph;
  std::vector<float> weights;
};

inline StoredDenoiser ReadDenoiser(const std::string& models, const char* model) {
  StoredDenoiser d{ReadFile(models + "/denoise.graph"), {}};
  const std::string bytes = ReadFile(models + "/denoise_" + model + ".weights");
  d.weights.resize(bytes.size() / sizeof(float));
  std::memcpy(d.weights.data(), bytes.data(), d.weights.size() * sizeof(float));
  return d;
}

// The three stored denoisers, which every denoise tool writes.
inline constexpr const char* kDenoiseModels[] = {"11", "12", "40"};

}  // namespace orvnn::writer
