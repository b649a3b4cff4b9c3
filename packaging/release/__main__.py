"""The release of the QX17 service utility, from build to verdict: the five entries in packaging/
each run one command of it. A failure, and a signal, ends it with one line and exit code 1."""

import signal

import cleanup  # first: it names the signals that end the program

# One that comes while the program starts is kept, to end the command as soon as it begins.
_early = []
for _number in cleanup.ENDING:
    signal.signal(_number, lambda number, _frame: _early.append(number))

# pylint: disable=wrong-import-position
import contextlib
import resource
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
    line = failed = None
    try:
        try:
            cleanup.take_signals(_early)
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            if soft < 1024 and hard > soft:
                resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 1024), hard))
            if min(hard, 1024) < 32:
                raise Failure(f"needs 32 open files at once, and ulimit -n allows {hard}")
            command(argv[2:])
        except Failure:
            failed = True  # its log, where a build failed, is kept
            raise
        finally:
            cleanup.remove_all(failed)
    except Failure as failure:
        line = str(failure)
    except cleanup.Stopped as stopped:
        name, late = stopped.args
        line = f"stopped by {name}; " + ("the new files are in place all the same" if late else
                                         "nothing was changed")
    except OSError as error:
        line = f"{error.strerror}: {error.filename}" if error.filename else str(error)
    except Exception as error:  # pylint: disable=broad-except
        # Whatever went wrong, the one line says it, not a trace of this program's insides.
        line = f"stopped short: {type(error).__name__}: {error}"
    if cleanup.left:
        line = f"{line or 'done'}, but could not remove {'; '.join(cleanup.left)}"
    with contextlib.suppress(Failure):
        if line:
            note(line)
    return 1 if line else 0


sys.exit(main(sys.argv))
