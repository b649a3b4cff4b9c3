# Fails unless a whole clean run of the utility makes no heap allocation at all, its C library's
# included: the product keeps its state in module variables and hands stdio buffers of its own.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/no_heap_line" "\n")
execute_process(COMMAND ${VALGRIND} --tool=memcheck ${PROGRAM}
  INPUT_FILE "${CMAKE_CURRENT_BINARY_DIR}/no_heap_line"
  OUTPUT_FILE "${CMAKE_CURRENT_BINARY_DIR}/no_heap_console"
  ERROR_VARIABLE report RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the run under valgrind ended with ${result}:\n${report}")
endif()
# In hex: CMake reads text without its CRs.
file(READ "${CMAKE_CURRENT_BINARY_DIR}/no_heap_console" console HEX)
string(HEX "\r\nReading QX17...OK!\r\nWriting QX17...OK!\r\nPress any key...\r\n" clean)
if(NOT console STREQUAL clean)
  message(FATAL_ERROR "not a clean run; the console bytes in hex: ${console}")
endif()
if(NOT report MATCHES "total heap usage: ([0-9,]+) allocs")
  message(FATAL_ERROR "valgrind gave no heap summary:\n${report}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "0")
  message(FATAL_ERROR "a clean run made ${CMAKE_MATCH_1} heap allocations")
endif()
