# Fails when the emulator core needs any symbol from outside other than memcpy and memset, or
# needs code run before main (a kernel driver has no one to run it). 32-bit x86 position-independent
# code also names the GOT, which the linker itself provides. On 32-bit Windows every C name carries
# a leading underscore (PREFIX).
execute_process(COMMAND ${NM} -u ${OBJECTS} OUTPUT_VARIABLE undefined RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${OBJECTS}")
endif()
string(REGEX MATCHALL "U [^\n]+" symbols "${undefined}")
set(unexpected "")
foreach(entry IN LISTS symbols)
  string(SUBSTRING "${entry}" 2 -1 symbol)
  if(NOT symbol MATCHES "^(${PREFIX}memcpy|${PREFIX}memset|_GLOBAL_OFFSET_TABLE_)$")
    list(APPEND unexpected "${symbol}")
  endif()
endforeach()
if(unexpected)
  message(FATAL_ERROR "the emulator core needs: ${unexpected}")
endif()

execute_process(COMMAND ${OBJDUMP} -h ${OBJECTS} OUTPUT_VARIABLE sections RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${OBJECTS}")
endif()
if(sections MATCHES "\\.(init_array|ctors)")
  message(FATAL_ERROR "the emulator core has global constructors")
endif()
message(STATUS "undefined symbols: ${symbols}")
