#!/usr/bin/env bash
# The portable code and its test suite built for 32-bit x86 Linux and run under qemu-i386 user
# emulation: the request record's layout, the handle rule and the console bytes under the 32-bit
# ABI. This machine's kernel runs no i386 programs itself, so for the tests that start a built
# program the kernel is told to hand i386 executables to qemu-i386 (binfmt_misc, as root); the
# entry is removed again at the end, also when a step fails. Builds the linux32 preset first.
set -euo pipefail
cd "$(dirname "$0")/../.."

qemu=/usr/bin/qemu-i386-static
binfmt=/proc/sys/fs/binfmt_misc
entry=qx17-i386
[ -x "$qemu" ] || { echo "no $qemu: install qemu-user-static" >&2; exit 1; }

cmake --preset linux32
cmake --build --preset linux32

mounted_here=false
registered=false
cleanup() {
  if $registered; then echo -1 >"$binfmt/$entry" || true; fi
  if $mounted_here; then umount "$binfmt" || true; fi
}
trap cleanup EXIT

if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted_here=true
fi
if [ -e "$binfmt/$entry" ]; then echo -1 >"$binfmt/$entry"; fi
# i386 ELF executables (class 32-bit, little-endian, machine 3); F: qemu is opened now, so the
# entry works whatever a program's root.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo ":$entry:M::$magic:$mask:$qemu:F" >"$binfmt/register"
registered=true

# Under user emulation /proc/PID/syscall shows the host's system call numbers, not the i386 ones,
# so the one test that watches for the program blocking in read() cannot tell; it runs natively.
ctest --preset linux32 -E 'EverythingIsWrittenBeforeItWaitsForTheLine'
