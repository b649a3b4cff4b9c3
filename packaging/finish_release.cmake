# Runs last when the release is installed for packing: writes SHA256SUMS.txt for the other files,
# then gives every file and folder the time of the last commit, so that two builds of the same
# commit pack the same bytes. SOURCE_DATE_EPOCH, when set, stands in for that time.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(shipped 32-bit/qx17_701.exe 64-bit/qx17_701.exe README.txt)

set(sums "")
foreach(file IN LISTS shipped)
  file(SHA256 "${root}/${file}" hash)
  # The format sha256sum -c reads; CR LF so that Notepad on any Windows shows one file a line.
  string(APPEND sums "${hash}  ${file}\r\n")
endforeach()
file(WRITE "${root}/SHA256SUMS.txt" "${sums}")
file(CHMOD "${root}/SHA256SUMS.txt" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${QX17_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR epoch STREQUAL "")
    message(FATAL_ERROR "no time for the release's files: set SOURCE_DATE_EPOCH or build from git")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
endif()
execute_process(COMMAND touch -h -d "@${epoch}" ${shipped} SHA256SUMS.txt 32-bit 64-bit .
  WORKING_DIRECTORY "${root}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot set the time of the release's files")
endif()
