"""The release of the QX17 service utility, from build to verdict: packaging/build_release.sh,
pack_release.sh, sign_release.sh, attach_signatures.sh and verify_release.sh each run one command
of it. A failure, and a signal, ends a command with one line on standard error and exit code 1."""

import signal

import cleanup  # first: it names the signals that end the program

# One that comes while the program starts is kept, to end the command as soon as it begins.
_early = []
for _number in cleanup.ENDING:
    signal.signal(_number, lambda number, _frame: _early.append(number))

# pylint: disable=wrong-import-position
import contextlib
import os
import sys

import commands
from texts import COMMAND, Failure, note, say

COMMANDS = {"build": ("build_release.sh", commands.command_build),
            "pack": ("pack_release.sh", commands.command_pack),
            "sign": ("sign_release.sh", commands.command_sign),
            "attach": ("attach_signatures.sh", commands.command_attach),
            "verify": ("verify_release.sh", commands.command_verify),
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
            return 0
        finally:
            cleanup.remove_all()
    except Failure as failure:
        line = str(failure)
    except cleanup.Stopped as stopped:
        name, late = stopped.args
        line = f"stopped by {name}; " + ("the new files are in place all the same" if late else
                                         "nothing was changed")
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        line = "its output goes nowhere: Broken pipe"
    except OSError as error:
        line = f"{error.strerror}: {error.filename}" if error.filename else str(error)
    except Exception as error:  # pylint: disable=broad-except
        # Whatever went wrong, the one line says it, not a trace of this program's insides.
        line = f"stopped short: {type(error).__name__}: {error}"
    with contextlib.suppress(OSError):
        note(line)
    return 1


sys.exit(main(sys.argv))
