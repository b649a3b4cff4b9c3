"""Folders and files the user names, opened as the system resolves the path, not as it reads."""

import contextlib
import errno
import os
import stat

import cleanup
from texts import COMMAND, MAX_BYTES, Failure, reason

DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def open_folder(path):
    return os.open(path, DIRECTORY)


def inner(folder, name, made, follow=True):
    """The folder `name` in the open folder, made where missing; a link followed only if asked."""
    flags = DIRECTORY if follow else DIRECTORY | os.O_NOFOLLOW
    try:
        return os.open(name, flags, dir_fd=folder)
    except FileNotFoundError:
        made.append(cleanup.make(folder, name, 0o777, True)[1])
        return os.open(name, flags, dir_fd=folder)
    except OSError:
        if follow or not stat.S_ISLNK(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode):
            raise
        # Through a link the files would land in a folder of someone else's.
        raise OSError(errno.ELOOP, f"'{name}' is a symbolic link") from None


class Folder:
    """A folder held open that takes a set of files at once; made where missing, if they go in."""

    def __init__(self, path, what):
        self.path, self.made = path, []
        try:
            self.descriptor = open_folder("/" if path.startswith("/") else ".")
            for name in filter(None, path.split("/")):
                self.descriptor, parent = inner(self.descriptor, name, self.made), self.descriptor
                os.close(parent)
        except OSError as error:
            raise Failure(f"cannot write into {what} '{path}': {reason(error)}") from None

    def write(self, files):
        """Puts the set in place: synced in a hidden folder, renamed with signals held, or none."""
        try:
            name = f".{COMMAND[0]}.{os.urandom(4).hex()}"
            staging = cleanup.make(self.descriptor, name, 0o700, True)[1]
            stage = os.open(name, DIRECTORY, dir_fd=self.descriptor)
            for number, data in enumerate(files.values()):
                with open(cleanup.make(stage, str(number), 0o644, False)[0], "wb") as stream:
                    stream.write(data)
                    stream.flush()
                    os.fsync(stream.fileno())
            os.fsync(stage)
        except OSError as error:
            raise Failure(f"cannot write into '{self.path}': {reason(error)}") from None
        with cleanup.held():
            self._swap(list(files), stage)
            cleanup.handed_over = True
            for entry in self.made:
                cleanup.forget(entry)
        cleanup.remove(staging)

    def _swap(self, names, stage):
        moved, made = [], []  # (folder, name, what it held and is now in the hidden folder)
        try:
            for number, name in enumerate(names):
                *parts, leaf = name.split("/")
                folder = os.dup(self.descriptor)
                for part in parts:
                    folder, parent = inner(folder, part, made, follow=False), folder
                    os.close(parent)
                try:
                    kept = os.stat(leaf, dir_fd=folder, follow_symlinks=False)
                except FileNotFoundError:
                    kept = None
                if kept and not (stat.S_ISREG(kept.st_mode) or stat.S_ISLNK(kept.st_mode)):
                    # A device or a pipe is no file of a release's, and nothing to replace.
                    raise OSError(errno.EEXIST, f"'{leaf}' is there, and is no file")
                if kept:
                    os.rename(leaf, f"old{number}", src_dir_fd=folder, dst_dir_fd=stage)
                moved.append((folder, leaf, kept))
                os.rename(str(number), leaf, src_dir_fd=stage, dst_dir_fd=folder)
            for folder, _, _ in moved:
                os.fsync(folder)
        except OSError as error:
            for number, (folder, leaf, kept) in reversed(list(enumerate(moved))):
                with contextlib.suppress(OSError):
                    os.unlink(leaf, dir_fd=folder)  # the new file, if it got there
                with contextlib.suppress(OSError):
                    if kept:
                        os.rename(f"old{number}", leaf, src_dir_fd=stage, dst_dir_fd=folder)
            for entry in reversed(made):
                cleanup.remove(entry)
            raise Failure(f"cannot put the new files into '{self.path}' ({reason(error)}); "
                          "what it held is as it was") from None
        for entry in made:
            cleanup.forget(entry)


def read_file(path, what, pipe=False):
    """A regular file (or a pipe, where asked), read once, and what it is (device and inode)."""
    try:
        with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb") as stream:
            info = os.fstat(stream.fileno())
            if not (stat.S_ISREG(info.st_mode) or pipe and stat.S_ISFIFO(info.st_mode)):
                raise OSError(errno.EINVAL, "it is no regular file")
            os.set_blocking(stream.fileno(), True)
            data = stream.read(MAX_BYTES + 1)
    except FileNotFoundError:
        raise Failure(f"no {what} '{path}'") from None
    except OSError as error:
        raise Failure(f"cannot read {what} '{path}': {reason(error)}") from None
    if len(data) > MAX_BYTES:
        raise Failure(f"{what} '{path}' is larger than {MAX_BYTES} bytes, far more than a "
                      "release")
    return data, (info.st_dev, info.st_ino)
