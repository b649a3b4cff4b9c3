# CPack's package step for the release: zips the staged files in a fixed order, without the
# extra fields that hold owner and access times, with entry times in UTC.
find_program(ZIP zip REQUIRED)
set(zip "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip")
file(REMOVE "${zip}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -q -9 "${zip}"
          32-bit/qx17_701.exe 64-bit/qx17_701.exe README.txt SHA256SUMS.txt
  WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "zip failed on the release")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${zip}")
