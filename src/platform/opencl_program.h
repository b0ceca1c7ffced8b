// Program binaries of this library. A program binary is a tagged record naming an OpenCL C
// source (embedded at build time, see cmake/DuskliteEmbed.cmake) and the defines it is built
// with. It is handed to clCreateProgramWithBinary through the ClApi table like a device binary;
// the layer compiles the source for the context's device on first use, with the defines before
// the caller's options, and keeps the built program for the context until it is released: the
// same binary on the same context gives the same program again, and building it again with the
// same options costs nothing. (Other options rebuild it, which the driver refuses while kernels
// of it exist.) A successful build also keeps the driver's own binary for the process, by device
// name and driver version, defines, source and options: a build of the same program with the
// same options on a later context loads it instead of compiling, and the program's kernels then
// come from the loaded program (queries of the program itself answer for an unbuilt one).
// Binaries that carry no tag go to the driver unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dl::platform {

inline constexpr char kClProgramTag[4] = {'D', 'L', 'C', 'L'};
inline constexpr uint32_t kClProgramVersion = 1;

// Lives in read-only data, like the texts it names.
struct ClProgramBinary {
  char tag[4];
  uint32_t version;
  uint64_t source_size;  // bytes, without a terminating NUL
  const char* source;
  const char* defines;  // build options such as "-D T=float -D cn=1"; never null
};
static_assert(offsetof(ClProgramBinary, source_size) == 8 &&
              offsetof(ClProgramBinary, source) == 16 && sizeof(ClProgramBinary) == 32);

constexpr ClProgramBinary MakeClProgram(std::string_view source, const char* defines = "") {
  return {{kClProgramTag[0], kClProgramTag[1], kClProgramTag[2], kClProgramTag[3]},
          kClProgramVersion,
          source.size(),
          source.data(),
          defines};
}

// The bytes and size to pass to clCreateProgramWithBinary.
inline const unsigned char* ClProgramBytes(const ClProgramBinary& program) {
  return reinterpret_cast<const unsigned char*>(&program);
}
inline constexpr size_t kClProgramSize = sizeof(ClProgramBinary);

// A process-wide registry of programs by key, for users that find programs by a name of their
// own (kernel and target, kernel index or GPU). The first registration of a key wins; the
// program must live until the process ends. Safe from several threads.
bool RegisterClProgram(std::string key, const ClProgramBinary& program);
// The program under `key`, or null.
const ClProgramBinary* FindClProgram(std::string_view key);

}  // namespace dl::platform
