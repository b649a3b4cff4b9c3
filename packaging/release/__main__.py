"""The release of the QX17 service utility, from build to verdict. The shell commands beside this
folder are its entries; each runs one command of it:

  build_release.sh [--debian-root [--buildinfo BUILDINFO.txt]] DIR
  pack_release.sh STAGE ZIP
  sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] UNSIGNED.zip
  attach_signatures.sh [--] SIGNATURES OUT
  verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--debian-root] [--] ZIP

A failure, and a signal, ends a command with one line on standard error and exit code 1.
"""

import signal

import cleanup  # first: it names the signals that end the program

# Every such signal is taken from here on: one that comes while the program starts is kept, and
# ends the command as any other does.
_early = []
for _number in cleanup.ENDING:
    signal.signal(_number, lambda number, _frame: _early.append(number))

# pylint: disable=wrong-import-position
import contextlib
import os
import sys

import commands
import verifying
from texts import COMMAND, Failure, note, say

COMMANDS = {"build": ("build_release.sh", commands.command_build),
            "pack": ("pack_release.sh", commands.command_pack),
            "sign": ("sign_release.sh", commands.command_sign),
            "attach": ("attach_signatures.sh", commands.command_attach),
            "verify": ("verify_release.sh", verifying.command_verify),
            "compile": ("release compile", commands.command_compile)}


def main(argv):
    if len(argv) < 2 or argv[1] not in COMMANDS:
        say(__doc__, sys.stderr)
        return 2
    COMMAND[0], command = COMMANDS[argv[1]]
    try:
        try:
            cleanup.take_signals(_early)
            command(argv[2:])
        finally:
            cleanup.remove_all()
    except Failure as failure:
        note(str(failure))
        return 1
    except cleanup.Stopped as stopped:
        note(f"stopped by {stopped}; " + ("the new files are in place all the same"
                                           if stopped.late else "nothing was changed"))
        return 1
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        with contextlib.suppress(OSError):
            note("its output goes nowhere: Broken pipe")
        return 1
    except OSError as error:
        note(f"{error.strerror}: {error.filename}" if error.filename else str(error))
        return 1
    except Exception as error:  # pylint: disable=broad-except
        # Whatever went wrong, the one line says it, not a trace of this program's insides.
        note(f"stopped short: {type(error).__name__}: {error}")
        return 1
    return 0


sys.exit(main(sys.argv))
