# Shared part of the cross builds for Windows with Debian's mingw-w64 compilers; the toolchain file
# of each processor sets CMAKE_SYSTEM_PROCESSOR and QX17_MINGW_TRIPLET, then includes this. Programs
# are linked statically so that they import nothing but the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)

# The posix threading flavour: GoogleTest needs std::mutex, which the win32 flavour of GCC 12 lacks.
set(CMAKE_C_COMPILER ${QX17_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QX17_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QX17_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QX17_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time in the image, so that the same source gives the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")

# Tests and test discovery run the programs under Wine.
find_program(QX17_WINE NAMES wine wine64)
if(QX17_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QX17_WINE})
endif()
