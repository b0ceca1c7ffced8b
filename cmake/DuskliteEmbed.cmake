# Embeds OpenCL C sources in a target at build time.
#
#   dusklite_embed_opencl(<target> <file.cl>...)
#
# For each file, writes <stem>_cl.h into the build tree and puts it on the target's include
# path. The header holds the file's bytes as dl::cl_source::<stem>, a std::string_view:
#
#   #include "relu_cl.h"
#   constexpr auto kRelu = dl::platform::MakeClProgram(dl::cl_source::relu, "-D T=float");
#
# Run as a script (cmake -DSOURCE=... -DHEADER=... -DNAME=... -P DuskliteEmbed.cmake), it writes
# one header.

if(CMAKE_SCRIPT_MODE_FILE)
  # A string literal of hexadecimal escapes holds any byte, in lines of 16.
  file(READ "${SOURCE}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REPEAT "\\\\x.." 16 line)
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
  file(WRITE "${HEADER}" "// Embedded from ${NAME}.cl at build time.
#pragma once

#include <string_view>

namespace dl::cl_source {
inline constexpr char ${NAME}_bytes[] =
    \"${escaped}\";
inline constexpr std::string_view ${NAME}{${NAME}_bytes, sizeof ${NAME}_bytes - 1};
}  // namespace dl::cl_source
")
  return()
endif()

function(dusklite_embed_opencl target)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/embedded_cl")
  foreach(file IN LISTS ARGN)
    get_filename_component(source "${file}" ABSOLUTE)
    get_filename_component(stem "${file}" NAME_WE)
    string(MAKE_C_IDENTIFIER "${stem}" name)
    set(header "${dir}/${stem}_cl.h")
    add_custom_command(
      OUTPUT "${header}"
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DHEADER=${header} -DNAME=${name}
              -P "${script}"
      DEPENDS "${source}" "${script}"
      COMMENT "Embedding ${file}"
      VERBATIM)
    target_sources(${target} PRIVATE "${header}")
  endforeach()
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
