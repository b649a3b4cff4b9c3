# Cross build for 32-bit x86 Linux with Debian's i686-linux-gnu compilers: the portable code and its
# tests under the 32-bit ABI. Linked statically, so that the programs need no 32-bit libraries
# installed; run natively where the kernel runs i386 programs (QX17_I386_NATIVE), and under
# qemu-i386 user emulation where it does not.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT QX17_I386_NATIVE)
  find_program(QX17_QEMU_I386 NAMES qemu-i386-static qemu-i386)
  if(QX17_QEMU_I386)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QX17_QEMU_I386})
  endif()
endif()
