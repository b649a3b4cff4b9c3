"""The release built from a clone of the commit, in a scratch folder that goes at the end."""

import contextlib
import os
import re

import cleanup
import tools
import zips
from folders import open_folder, read_file
from texts import BUILDINFO, PROGRAMS, README, Failure, reason

# A path CMake and make take as it is: plain characters, and room below it for the build's own.
PLAIN_PATH = re.compile(r"/[A-Za-z0-9_./+-]{0,1000}")


def made_in_base(name, is_folder):
    """A new folder or file `name` (* unguessable) in TMPDIR, or /tmp where CMake cannot take it."""
    base = os.environ.get("TMPDIR") or "/tmp"
    if not (PLAIN_PATH.fullmatch(base) and PLAIN_PATH.fullmatch(os.path.realpath(base))):
        base = "/tmp"
    name = name.replace("*", os.urandom(4).hex())
    try:
        folder = open_folder(base)
        try:
            made, entry = cleanup.make(folder, name, 0o700 if is_folder else 0o600, is_folder)
        finally:
            os.close(folder)
    except OSError as error:
        raise Failure(f"cannot make a scratch folder in '{base}': {reason(error)} (TMPDIR names "
                      "where)") from None
    return made, os.path.join(base, name), entry


@contextlib.contextmanager
def scratch():
    """A new folder of this command's own in the scratch base, removed at the end."""
    _, path, entry = made_in_base("qx17_release.*", True)
    try:
        yield path
    finally:
        cleanup.remove(entry)


def build(commit, epoch, debian_root=False, info=None):
    """The release of the commit: its zip's name and bytes, and what a Debian root could not get."""
    with scratch() as work:
        log, log_path, entry = made_in_base("qx17_release_build.*.log", False)
        try:
            if debian_root:
                zip_path, notes = in_debian_root(work, commit, epoch, info, log)
            else:
                source = os.path.join(work, "src")
                tools.git("clone", "-q", "--no-checkout", "--", tools.CHECKOUT, source, log=log)
                tools.git("-C", source, "checkout", "-q", "--detach", commit, log=log)
                zip_path, notes = compile_release(work, commit, epoch, log), []
            built = os.path.basename(zip_path), read_file(zip_path, "built release")[0], notes
        except Failure as failure:
            cleanup.kept_on_failure.append(entry)
            raise Failure(f"{failure} (log: {log_path})") from None
        finally:
            os.close(log)
        cleanup.remove(entry)
        return built


def compile_release(folder, commit, epoch, log):
    """Builds the release from the clone in folder/src and packs it there: the zip's path."""
    source = os.path.join(folder, "src")
    env = tools.tool_env(SOURCE_DATE_EPOCH=str(epoch))
    jobs = str(os.cpu_count() or 1)
    for step in (["cmake", "--preset", "windows32", "-DQX17_BUILD_TESTS=OFF"],
                 ["cmake", "--build", "--preset", "windows32", "--target", "qx17_701", "-j", jobs],
                 ["cmake", "--preset", "release"],
                 ["cmake", "--build", "--preset", "release", "--target", "qx17_701", "-j", jobs]):
        ran = tools.run(step, log=log, env=env, cwd=source, merged=True)
        if ran.code != 0:  # a full disk before all else; then the last line, not a pointer
            lines = [line for line in ran.said.splitlines() if "No space left" in line] or [
                line for line in ran.said.splitlines() if line.strip() and "See also" not in line]
            raise Failure(f"the release of {commit[:12]} did not build: "
                          f"{lines[-1].strip() if lines else ran.reason}")
    files = {name: read_file(os.path.join(source, built), "built file")[0]
             for name, built in ((PROGRAMS[0], "build/windows32/qx17_701.exe"),
                                 (PROGRAMS[1], "build/release/qx17_701.exe"),
                                 (README, "build/release/README.txt"))}
    files[BUILDINFO] = zips.buildinfo(commit, epoch)
    cache = read_file(os.path.join(source, "build/release/CMakeCache.txt"), "CMake cache")[0]
    version = re.search(rb"^CMAKE_PROJECT_VERSION:STATIC=([0-9]+(\.[0-9]+)*)$", cache, re.M)
    if version is None:
        raise Failure(f"no project version in {source}/build/release/CMakeCache.txt")
    zip_path = os.path.join(folder, f"qx17_701-{version.group(1).decode()}-windows.zip")
    with open(zip_path, "wb") as stream:
        stream.write(zips.pack(files, epoch))
    return zip_path


def in_debian_root(work, commit, epoch, info, log):
    """The release built in a Debian 12 root with the toolchain BUILDINFO.txt names: its zip."""
    if os.geteuid() != 0:
        raise Failure("--debian-root needs root")
    # The script quotes each one and names every version the mirror does not have.
    versions = info.packages if info else {}
    wanted = [f"{p}={versions[p]}" if versions.get(p) else p for p in zips.TOOLCHAIN]
    env = tools.tool_env(QX17_DEBIAN_MIRROR=os.environ.get("QX17_DEBIAN_MIRROR"),
                         QX17_DEBIAN_SECURITY_MIRROR=os.environ.get("QX17_DEBIAN_SECURITY_MIRROR"),
                         **tools.GIT_ENV)
    ran = tools.run(["bash", os.path.join(tools.HERE, "..", "build_in_debian_root.sh"),
                     tools.CHECKOUT, commit, str(epoch), work, *wanted], log=log, env=env,
                    merged=True)
    notes = [line[6:] for line in ran.said.splitlines() if line.startswith("note: ")]
    built = [name for name in os.listdir(work) if name.endswith(".zip")]
    if ran.code != 0 or len(built) != 1:
        raise Failure(f"the release of {commit[:12]} did not build in a Debian root: "
                      f"{ran.reason}")
    return os.path.join(work, built[0]), notes
