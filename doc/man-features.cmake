cmake_minimum_required(VERSION 3.20)
# Writes the manual page OUT from IN with @FEATURES@ replaced by the
# feature list that the built program KELM reports at the end of --help.
execute_process(COMMAND ${KELM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status
                ENCODING UTF-8)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${KELM} --help failed: ${status}")
endif()
string(REGEX MATCH "Features of this build:([^\n]*)" line "${help}")
string(STRIP "${CMAKE_MATCH_1}" features)
if(features STREQUAL "")
  message(FATAL_ERROR "no feature line in ${KELM} --help")
endif()
string(REPLACE "-" "\\-" features "${features}")
file(READ ${IN} page)
string(REPLACE "@FEATURES@" "${features}" page "${page}")
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
