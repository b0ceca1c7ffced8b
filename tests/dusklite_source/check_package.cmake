# Installs the build into a fresh prefix, checks what landed there, then builds the C client
# against the installed package alone and runs it.
#
# Inputs: BUILD_DIR, WORK_DIR, CLIENT_SOURCE, PACKAGE_SOURCE, GENERATOR, C_COMPILER, C_FLAGS,
# LINKER_FLAGS.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB libraries ${prefix}/lib*/libdusklite.so)
file(GLOB configs ${prefix}/lib*/cmake/dusklite/dusklite-config.cmake)
foreach(file IN ITEMS ${prefix}/include/dusklite.h ${prefix}/include/dusklite_types.h)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(NOT libraries OR NOT configs)
  message(FATAL_ERROR "the library or its package is missing under ${prefix}")
endif()

# Android's 16 KiB pages: every loadable segment must be aligned to at least that.
list(GET libraries 0 library)
execute_process(COMMAND readelf -lW ${library} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
string(REGEX MATCHALL "\n *LOAD[^\n]*" loads "${headers}")
if(NOT rc EQUAL 0 OR NOT loads)
  message(FATAL_ERROR "no loadable segments read from ${library}")
endif()
foreach(load IN LISTS loads)
  string(REGEX MATCH "0x[0-9a-fA-F]+ *$" align "${load}")
  math(EXPR align "${align}")
  if(align LESS 16384)
    message(FATAL_ERROR "segment aligned to ${align} bytes:${load}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${PACKAGE_SOURCE} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
    -DCLIENT_SOURCE=${CLIENT_SOURCE})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/c99_client)
