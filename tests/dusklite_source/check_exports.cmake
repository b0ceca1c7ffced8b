# The product exports exactly the eleven ORV_DL_* functions of the public header.
set(expected
  ORV_DL_AddOneInputInfo ORV_DL_CorrectImage ORV_DL_GetVersion ORV_DL_HTP_Init
  ORV_DL_HTP_UnInit ORV_DL_Init ORV_DL_PostProcess ORV_DL_PreProcess ORV_DL_Process
  ORV_DL_SetLogLevel ORV_DL_Uninit)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exports differ\n  expected: ${expected}\n  exported: ${exported}")
endif()
