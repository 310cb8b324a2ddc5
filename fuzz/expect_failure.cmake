# cmake -DPROGRAM=... -DFOLDER=... -DEXPECT=... -P expect_failure.cmake
# Passes when PROGRAM FOLDER ends with a non-zero status (not a signal) and
# its output matches EXPECT.
execute_process(COMMAND ${PROGRAM} ${FOLDER} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "${PROGRAM} ${FOLDER} did not exit normally (${rc}):\n${out}${err}")
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${FOLDER} passed with nothing to replay:\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "${PROGRAM} ${FOLDER} failed without saying \"${EXPECT}\":\n${out}${err}")
endif()
