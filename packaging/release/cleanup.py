"""Signals, and what a command made: known here before a signal can strike, removed at the end."""

import contextlib
import os
import shutil
import signal

# Faults the program causes itself, and signals that stop or go by, keep their own meaning.
ENDING = sorted(signal.valid_signals() - {
    signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGCONT, signal.SIGTSTP,
    signal.SIGTTIN, signal.SIGTTOU, signal.SIGWINCH, signal.SIGURG, signal.SIGPIPE,
    signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGSYS})


class Stopped(Exception):
    """A signal that ends the command: its name, and whether the new files were in place."""


_stopping = False
handed_over = False  # the command's new files are in place: a signal now comes too late
_made = []  # [descriptor of the folder it is in, name, whether a folder], newest last
kept_on_failure = []  # what a failure leaves on purpose: a failed build's log
left = []  # what could not be removed, and why


def _on_signal(number, _frame):
    global _stopping
    if not _stopping:  # one signal ends it; the clean-up that follows is not cut short
        _stopping = True
        names = {member.value: member.name for member in signal.Signals}
        raise Stopped(names.get(number, f"signal {number}"), handed_over)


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


def make(folder, name, mode, is_folder):
    """A new folder, or file open for writing, in the open folder: the file, and its entry."""
    with held():
        entry = [os.dup(folder), name, is_folder]
        try:
            made = os.mkdir(name, mode, dir_fd=folder) if is_folder else os.open(
                name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode,
                dir_fd=folder)
        except OSError:
            os.close(entry[0])
            raise
        _made.append(entry)
        return made, entry


def forget(entry):
    """What was made is handed over (renamed into place, or kept on purpose): not removed."""
    if entry in _made:
        _made.remove(entry)
        os.close(entry[0])


def remove(entry):
    if entry in _made:
        folder, name, is_folder = entry
        try:
            (shutil.rmtree if is_folder else os.unlink)(name, dir_fd=folder)
        except OSError as error:
            if not isinstance(error, FileNotFoundError):
                left.append(f"{os.readlink(f'/proc/self/fd/{folder}')}/{name} ({error.strerror})")
        forget(entry)


def remove_all(failed):
    for entry in kept_on_failure if failed else []:
        forget(entry)
    while _made:
        remove(_made[-1])
