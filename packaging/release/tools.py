"""Outside tools, run from an argument list with PATH, HOME and what they need, nothing else."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import types

import cleanup
from texts import Failure, reason

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))


def tool_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TZ": "UTC",
           "HOME": os.environ.get("HOME", "/")}
    env.update({name: value for name, value in extra.items() if value is not None})
    return env


def run(argv, log=None, env=None, cwd=None, pass_fds=(), feed=None, merged=False):
    """A tool run, ended with this command; `feed` goes into a pipe it finds at `pass_fds[0]`."""
    env = env or tool_env()
    program = shutil.which(argv[0], path=env["PATH"])
    if program is None:
        raise Failure(f"needs {argv[0]}, which is not installed here "
                      f"(Debian: {'dpkg' if argv[0] == 'dpkg-query' else argv[0]})")
    child = None
    try:
        with cleanup.held():  # a signal now would leave the tool running with no one to end it
            child = subprocess.Popen([program, *argv[1:]], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                                     env=env, cwd=cwd, pass_fds=pass_fds, preexec_fn=lambda:
                                     signal.pthread_sigmask(signal.SIG_UNBLOCK, cleanup.ENDING))
        if feed is not None:
            os.close(pass_fds[0])
            # A tool that ends before it reads says why itself.
            with contextlib.suppress(BrokenPipeError), open(feed[0], "wb", 0) as pipe:
                pipe.write(feed[1])
        out, err = child.communicate()
    except BaseException as error:
        if child is None and isinstance(error, OSError):
            raise Failure(f"cannot start {argv[0]}: {reason(error)}") from None
        if child is not None:
            child.kill()
            child.wait()
        raise
    said = out + (err or b"")
    if log is not None:
        with open(log, "ab", closefd=False) as stream:
            stream.write(said)
    said = said.decode("utf-8", "surrogateescape")
    # What it did: its exit code, its output, all it said, and its last line that says anything.
    return types.SimpleNamespace(code=child.returncode, said=said, reason=(
        [line.strip() for line in said.splitlines() if line.strip()] or ["no reason given"])[-1],
        out=out.decode("utf-8", "surrogateescape"))


# Git reads no configuration of the machine's or the caller's, nor replacements of objects, and
# keeps its own rule on whose checkout it may read (SUDO_UID tells it who called sudo).
GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull,
           "GIT_NO_REPLACE_OBJECTS": "1", "SUDO_UID": os.environ.get("SUDO_UID")}


def git(*args, log=None, cwd=CHECKOUT):
    """A git command that must work: its standard output, or the line that names why not."""
    ran = run(["git", *args], log=log, env=tool_env(**GIT_ENV), cwd=cwd)
    if ran.code == 0:
        return ran.out
    said = next((line for line in ran.said.splitlines() if line.startswith("fatal: ")),
                ran.reason)
    with contextlib.suppress(OSError):
        if "ownership" in said and os.stat(CHECKOUT).st_uid != os.geteuid():
            raise Failure(f"'{CHECKOUT}' belongs to another user, and git takes nothing from it "
                          f"for you ({said}): run the release commands as its owner, or in a "
                          "clone of your own")
    raise Failure(f"git {args[0]} failed in '{cwd}': {said}")


def checkout():
    """The last commit, and the release's time: SOURCE_DATE_EPOCH, or the commit's own time."""
    commit = git("rev-parse", "--verify", "HEAD^{commit}").strip()
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise Failure(f"'{CHECKOUT}' names its last commit by no 40 hex digits: {commit}")
    epoch, source = os.environ.get("SOURCE_DATE_EPOCH", ""), "SOURCE_DATE_EPOCH"
    if not epoch:
        header = git("cat-file", "commit", commit).split("\n\n", 1)[0]
        match = re.search(r"^committer .* ([0-9]+) [+-][0-9]{4}$", header, re.M)
        epoch, source = (match.group(1) if match else ""), f"the time of commit {commit[:12]}"
    if not re.fullmatch(r"[0-9]{1,12}", epoch):
        raise Failure(f"{source} is not a number of seconds: {epoch}")
    if not 315532800 <= int(epoch) < 4354819200:
        raise Failure(f"the release's time {epoch} ({source}) lies before 1980 or after 2107, "
                      "which a zip cannot hold")
    return commit, int(epoch)
