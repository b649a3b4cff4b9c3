"""Folders the user names: opened as the system resolves the path given, never as its text reads,
and held open while the command works in them."""

import contextlib
import errno
import os
import stat

import cleanup
from texts import COMMAND, MAX_BYTES, Failure, reason

DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def open_folder(path):
    return os.open(path, DIRECTORY)


class Folder:
    """A folder that receives a set of files at once: the whole new set, or nothing changed. It
    is opened, and its missing part made, one name at a time from the folder the path starts in,
    as the system would; whatever this made goes again unless the set goes in."""

    def __init__(self, path, what):
        self.path, self.made, self.descriptor = path, [], None
        try:
            folder = open_folder("/" if path.startswith("/") else ".")
            for name in [name for name in path.split("/") if name]:
                try:
                    inner = os.open(name, DIRECTORY, dir_fd=folder)
                except FileNotFoundError:
                    self.made.append(cleanup.make_folder(folder, name))
                    inner = os.open(name, DIRECTORY, dir_fd=folder)
                os.close(folder)
                folder = inner
            self.descriptor = folder
        except OSError as error:
            raise Failure(f"cannot write into {what} '{path}': {reason(error)}") from None

    def identity(self, name):
        """What `name` in the folder is (device and inode), or None where there is nothing."""
        info = found_in(self.descriptor, name)
        return info and (info.st_dev, info.st_ino)

    def write(self, files):
        """Puts the set in place: files maps each name (a/b for one in a folder) to its bytes. The
        files are made whole and synced in a hidden folder inside this one, then renamed into
        place with signals held; if one rename fails, every name goes back."""
        try:
            staging, name = cleanup.make_scratch_folder(self.descriptor, f".{COMMAND[0]}.")
            inside = os.open(name, DIRECTORY, dir_fd=self.descriptor)
            for number, data in enumerate(files.values()):
                descriptor, _ = cleanup.make_file(inside, str(number), 0o644)
                with open(descriptor, "wb") as stream:
                    stream.write(data)
                    stream.flush()
                    os.fsync(descriptor)
            os.fsync(inside)
        except OSError as error:
            raise Failure(f"cannot write into '{self.path}': {reason(error)}") from None
        with cleanup.held():
            self._swap(list(files), inside)
            cleanup.handed_over = True
            for entry in self.made:
                cleanup.forget(entry)
        os.close(inside)
        cleanup.remove(staging)

    def _swap(self, names, staging):
        moved = []  # (folder, name, whether a file was moved aside)
        made = []
        try:
            for number, name in enumerate(names):
                *folders, leaf = name.split("/")
                folder = os.dup(self.descriptor)
                for part in folders:
                    info = found_in(folder, part)
                    if info is None:
                        made.append(cleanup.make_folder(folder, part))
                    elif stat.S_ISLNK(info.st_mode):
                        # Through a link the files would land in a folder of someone else's.
                        raise OSError(errno.ELOOP, f"'{part}' is a symbolic link")
                    inner = os.open(part, DIRECTORY | os.O_NOFOLLOW, dir_fd=folder)
                    os.close(folder)
                    folder = inner
                aside = found_in(folder, leaf)
                if aside and stat.S_ISDIR(aside.st_mode):
                    raise OSError(errno.EISDIR, "a folder stands where the file goes")
                if aside:
                    os.rename(leaf, f"old{number}", src_dir_fd=folder, dst_dir_fd=staging)
                moved.append((folder, leaf, number if aside else None))
                os.rename(str(number), leaf, src_dir_fd=staging, dst_dir_fd=folder)
            for folder, _, _ in moved:
                os.fsync(folder)
        except OSError as error:
            for folder, leaf, number in reversed(moved):
                with contextlib.suppress(OSError):
                    os.unlink(leaf, dir_fd=folder)  # the new file, if it got there
                if number is not None:
                    with contextlib.suppress(OSError):
                        os.rename(f"old{number}", leaf, src_dir_fd=staging, dst_dir_fd=folder)
            for entry in reversed(made):
                cleanup.remove(entry)
            raise Failure(f"cannot put the new files into '{self.path}' ({reason(error)}); "
                          "what it held is as it was") from None
        finally:
            for folder, _, _ in moved:
                os.close(folder)
        for entry in made:
            cleanup.forget(entry)


def found_in(folder, name):
    """What `name` in the open folder is, a link itself rather than what it leads to; None where
    there is nothing."""
    try:
        return os.stat(name, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return None


def read_file(path, what):
    """A file the user named, read once, and what it is (device and inode)."""
    try:
        with open(path, "rb") as stream:
            info = os.fstat(stream.fileno())
            data = stream.read(MAX_BYTES + 1)
    except FileNotFoundError:
        raise Failure(f"no {what} '{path}'") from None
    except IsADirectoryError:
        raise Failure(f"{what} '{path}' is a folder") from None
    except OSError as error:
        raise Failure(f"cannot read {what} '{path}': {reason(error)}") from None
    if len(data) > MAX_BYTES:
        raise Failure(f"{what} '{path}' is larger than {MAX_BYTES} bytes, far more than a "
                      "release")
    return data, (info.st_dev, info.st_ino)
