#!/usr/bin/env bash
# The portable code and its test suite built for 32-bit x86 Linux: the request record's layout,
# the handle rule and the console bytes under the 32-bit ABI. Builds the linux32 preset, then runs
# the suite natively where the kernel runs i386 programs (tests/linux32/i386_probe.sh says so),
# and under qemu-i386 user emulation everywhere else. For the latter, so that the tests can start
# the built programs, the kernel is told to hand i386 executables to qemu-i386 (binfmt_misc, as
# root); the entry is removed again at the end, also when a step fails.
set -euo pipefail
cd "$(dirname "$0")/../.."

probe_code=0
probe=$(tests/linux32/i386_probe.sh) || probe_code=$?
echo "i386 probe: $probe"
if [ "$probe_code" -eq 0 ]; then
  echo "The 32-bit suite runs natively"
  cmake --preset linux32 -DQX17_I386_NATIVE=ON
  cmake --build --preset linux32
  ctest --preset linux32
  exit
fi

qemu=/usr/bin/qemu-i386-static
binfmt=/proc/sys/fs/binfmt_misc
entry=qx17-i386
[ -x "$qemu" ] || { echo "no $qemu: install qemu-user-static" >&2; exit 1; }
echo "The 32-bit suite runs under $qemu"

cmake --preset linux32 -DQX17_I386_NATIVE=OFF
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
# so the tests that watch for the program waiting on its input or output cannot tell, and a program cannot
# be traced to its system calls at all; those run natively.
ctest --preset linux32 -E 'EverythingIsWrittenBeforeItWaitsForTheLine|WaitForTheLineOnANonBlockingInput|ReplaceInterrupted|BusyOutputTest|WhileTheyWaitToWrite|OnAFullStandardError|WriteInPart'
