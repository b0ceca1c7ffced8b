# Compiler settings shared by every target of the project.
#
# Results must agree between x86-64 and arm64: no contraction of a*b+c into a fused
# multiply-add unless the source asks for one, and no fast-math.

# Off only for builds with another compiler than the project's (the fuzzer's clang), whose
# warnings the project's build does not gate.
option(DUSKLITE_WARNINGS_AS_ERRORS "Treat warnings as errors" ON)
set(dusklite_werror "")
if(DUSKLITE_WARNINGS_AS_ERRORS)
  set(dusklite_werror -Werror)
endif()
add_library(dusklite_options INTERFACE)
target_compile_options(dusklite_options INTERFACE
  -Wall -Wextra ${dusklite_werror} -Wno-unused-parameter
  -ffp-contract=off -fno-fast-math -fvisibility=hidden)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  # Highway 1.0 needs the crypto extension for its static target.
  target_compile_options(dusklite_options INTERFACE -march=armv8-a+crypto)
else()
  target_compile_options(dusklite_options INTERFACE -march=haswell -maes)
endif()

# dusklite_add_folders(folders...): adds each folder below the current one that has a
# CMakeLists.txt, in the order given. A macro, so that the folders see the caller's scope.
macro(dusklite_add_folders)
  foreach(folder IN ITEMS ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endmacro()

# dusklite_add_library(NAME folder-relative sources... [DEPS targets...])
# Every folder under src/ is one static library of position-independent code.
function(dusklite_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE dusklite_options ${ARG_PRIVATE_DEPS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
endfunction()

# dusklite_add_test(NAME LABEL label SOURCES ... DEPS ... [ENVIRONMENT VAR=value...]
#                   [TEST_PREFIX prefix] [SHARDS n])
# Tests whose label holds `foundation` or `threads` also run under ThreadSanitizer in CI.
# Each test runs as a process of its own, unless the program asks for SHARDS: then CTest runs it
# as n processes that split its tests (a program whose tests share a costly set-up, such as the
# GPU programs built once per process).
# CTest sets properties by test name: a program that shares test sources with another gives its
# tests a prefix, so that its label and environment stay its own.
function(dusklite_add_test name)
  cmake_parse_arguments(ARG "" "TEST_PREFIX;SHARDS" "LABEL;SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} dusklite_options GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE -fvisibility=default)
  include(GoogleTest)
  # Discovered tests take one label: a second one would reach CTest as a property name. A label
  # such as tarsel_threads is matched by `ctest -L tarsel` and by `ctest -L threads` alike.
  list(LENGTH ARG_LABEL label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: give one label, such as tarsel_threads")
  endif()
  set(environment)
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  set(prefix)
  if(ARG_TEST_PREFIX)
    set(prefix TEST_PREFIX "${ARG_TEST_PREFIX}")
  endif()
  if(ARG_SHARDS)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      set(test "${ARG_TEST_PREFIX}${name}/${shard}")
      set(shard_environment ${ARG_ENVIRONMENT} GTEST_TOTAL_SHARDS=${ARG_SHARDS}
        GTEST_SHARD_INDEX=${shard})
      add_test(NAME ${test} COMMAND ${name})
      set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABEL}"
        ENVIRONMENT "${shard_environment}")
    endforeach()
  else()
    gtest_discover_tests(${name} ${prefix} PROPERTIES LABELS "${ARG_LABEL}" ${environment}
      DISCOVERY_TIMEOUT 60)
  endif()
  if(ARG_LABEL MATCHES "foundation|threads")
    set_property(GLOBAL APPEND PROPERTY DUSKLITE_THREAD_TESTS ${name})
  endif()
endfunction()
