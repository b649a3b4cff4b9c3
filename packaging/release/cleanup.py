"""Signals, and what a command made. Every signal that would end the program ends the command
with one line; before it does, every folder and file the command made and did not hand over is
removed. Each is made with signals held and known here before one can strike."""

import contextlib
import os
import shutil
import signal

# Faults the program causes itself, and signals that stop or go by, keep their own meaning.
NOT_ENDING = {signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGCONT, signal.SIGTSTP,
              signal.SIGTTIN, signal.SIGTTOU, signal.SIGWINCH, signal.SIGURG, signal.SIGPIPE,
              signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT,
              signal.SIGTRAP, signal.SIGSYS}
ENDING = [number for number in signal.valid_signals() if number not in NOT_ENDING]


class Stopped(Exception):
    """A signal that ends the command; late when the new files were in place already."""

    def __init__(self, name, late):
        super().__init__(name)
        self.late = late


_stopping = False
handed_over = False  # the command's new files are in place: a signal now comes too late
_made = []  # [folder descriptor, name, whether a folder], newest last


def _on_signal(number, _frame):
    global _stopping
    if not _stopping:  # one signal ends it; the clean-up that follows is not cut short
        _stopping = True
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = f"signal {number}"
        raise Stopped(name, handed_over)


def take_signals(early):
    """From now on a signal ends the command; one that came while it started does so at once."""
    for number in ENDING:
        signal.signal(number, _on_signal)
    if early:
        _on_signal(early[0], None)


@contextlib.contextmanager
def held():
    """No signal ends the command inside the block: one that comes waits until it is done."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def _known(folder, name, is_folder):
    entry = [os.dup(folder), name, is_folder]
    _made.append(entry)
    return entry


def make_folder(folder, name, mode=0o777):
    """A new folder `name` in the open folder; known to the clean-up."""
    with held():
        os.mkdir(name, mode, dir_fd=folder)
        return _known(folder, name, True)


def make_scratch_folder(folder, prefix):
    """A new folder of a name no one can guess, for this command alone."""
    while True:
        name = f"{prefix}{os.urandom(4).hex()}"
        try:
            return make_folder(folder, name, 0o700), name
        except FileExistsError:
            continue


def make_file(folder, name, mode=0o600):
    """A new file `name` in the open folder, open for writing; known to the clean-up."""
    with held():
        descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                             os.O_CLOEXEC, mode, dir_fd=folder)
        return descriptor, _known(folder, name, False)


def forget(entry):
    """What was made is handed over (renamed into place, or kept on purpose): not removed."""
    if entry in _made:
        _made.remove(entry)
        os.close(entry[0])


def remove(entry):
    if entry in _made:
        folder, name, is_folder = entry
        with contextlib.suppress(OSError):
            if is_folder:
                shutil.rmtree(name, dir_fd=folder)
            else:
                os.unlink(name, dir_fd=folder)
        forget(entry)


def remove_all():
    while _made:
        remove(_made[-1])
