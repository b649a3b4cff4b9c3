# Cross build for 32-bit Windows: the program that starts on every Windows from XP SP3 on, and on
# 64-bit Windows through its 32-bit layer.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QX17_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Tests run under a 32-bit Wine, which may live in a Debian root of its own: the launcher runs the
# root's Wine when QX17_WINE_ROOT names one, and this machine's otherwise.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_root/wine)
