# CPack's package step for the release: packaging/buildinfo.sh records the toolchain, and
# packaging/pack_release.sh writes the checksums, fixes modes and times and zips the staged files,
# the same way the signing step packs a signed release.
set(zip "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip")
# What the release was built with goes in with it.
execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/buildinfo.sh"
  OUTPUT_FILE "${CPACK_TEMPORARY_DIRECTORY}/BUILDINFO.txt" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "writing BUILDINFO.txt failed")
endif()
execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/pack_release.sh" "${CPACK_TEMPORARY_DIRECTORY}" "${zip}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "packing the release failed")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${zip}")
