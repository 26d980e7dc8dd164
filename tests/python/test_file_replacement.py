"""Every writer replaces its target as one step: the previous file keeps its mode and its links, a
killed writer leaves only a recognisable temporary file, a failed write names the target and the
system's reason, and the bytes are on the disk before the rename puts them in place."""
import os
import re
import shutil
import stat
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quarvane as qv
from quarvane import extension as ext


# Given explicitly, so that no default technology is set for the modules that follow.
TECHNOLOGY = qv.basic_technology()


def layout_component(big):
    """Big: scattered rectangles of many sizes, which no format compresses below a few 100 kB."""
    c = qv.Component("TOP", TECHNOLOGY)
    state = 12345
    for i in range(40000 if big else 2):
        state = (state * 1103515245 + 12345) % 2**31
        x, y, w = state % 100000, (state >> 8) % 100000, 1 + state % 97
        c.add((1, 0), qv.Rectangle((x * 0.01, y * 0.01), ((x + w) * 0.01, (y + w + 3) * 0.01)))
    return c


def write_gds(path, big):
    qv.write_layout(path, layout_component(big))


def write_oas(path, big):
    layout_component(big).write_oas(path)


def write_native(path, big):
    qv.write_qlf(path, layout_component(big))


def write_store(path, big):
    ext._export(list(range(60000 if big else 3)), filename=path, use_json=True)


def write_touchstone(path, big):
    n = 60000 if big else 2
    ext.SMatrix(np.linspace(1e9, 2e9, n), {("P0@0", "P1@0"): np.full(n, 0.5 + 0.25j)}).write_snp(path)


def write_ply(path, big):
    simvra = pytest.importorskip("simvra")
    vertices, triangles = [], []
    for i in range(15000 if big else 1):  # separate tetrahedra
        base = len(vertices)
        vertices += [(2 * i, 0, 0), (2 * i + 1, 0, 0), (2 * i, 1, 0), (2 * i, 0, 1)]
        triangles += [(base + a, base + b, base + c) for a, b, c in ((0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2))]
    qv.Polyhedron(simvra.Medium(permittivity=4.0), vertices, triangles).write_ply(path)


WRITERS = {
    "gds": (write_gds, ".gds"),
    "oas": (write_oas, ".oas"),
    "native": (write_native, ".qlf"),
    "store": (write_store, ".json"),
    "touchstone": (write_touchstone, ".s2p"),
    "ply": (write_ply, ".ply"),
}


@pytest.fixture(autouse=True)
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def target_in(tmp_path, kind, name="out"):
    return tmp_path / (name + WRITERS[kind][1])


def write(kind, path, big=False):
    WRITERS[kind][0](str(path), big)


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if ".tmp." in n)


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
def test_replacing_keeps_the_permission_bits(tmp_path, kind, mode):
    path = target_in(tmp_path, kind)
    path.write_bytes(b"previous")
    path.chmod(mode)
    write(kind, path)
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert path.read_bytes() != b"previous"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("kind", WRITERS)
def test_new_files_follow_the_umask(tmp_path, kind):
    path = target_in(tmp_path, kind)
    old = os.umask(0o027)
    try:
        write(kind, path)
    finally:
        os.umask(old)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("dangling", [False, True])
def test_writes_go_through_links(tmp_path, kind, dangling):
    """A link (here a chain of two, one of them relative) stays a link and the file it points to
    receives the bytes, also when it does not exist yet."""
    real_folder = tmp_path / "real"
    real_folder.mkdir()
    real = target_in(real_folder, kind)
    if not dangling:
        real.write_bytes(b"previous")
        real.chmod(0o600)
    middle = tmp_path / ("middle" + real.suffix)
    middle.symlink_to(os.path.join("real", real.name))
    link = target_in(tmp_path, kind, "link")
    link.symlink_to(middle)
    write(kind, link)
    assert link.is_symlink() and middle.is_symlink()
    assert real.is_file() and real.read_bytes() != b"previous"
    if not dangling:
        assert stat.S_IMODE(real.stat().st_mode) == 0o600
    assert leftovers(tmp_path) == [] and leftovers(real_folder) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="replacing a file of another user needs the superuser")
@pytest.mark.parametrize("kind", ["gds", "store"])
def test_a_file_of_another_user_keeps_its_owner(tmp_path, kind):
    path = target_in(tmp_path, kind)
    path.write_bytes(b"previous")
    os.chown(path, 4242, 4243)
    path.chmod(0o640)
    write(kind, path)
    info = path.stat()
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (4242, 4243, 0o640)


# A child whose file-size limit ends the writing part-way: with SIGXFSZ at its default the system
# kills the writer as a power loss or `kill -9` would; ignored, the write fails with EFBIG.
CHILD = """
import os, resource, signal, sys, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
import test_file_replacement as t
signal.signal(signal.SIGXFSZ, signal.SIG_IGN if {ignore!r} else signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, resource.RLIM_INFINITY))
try:
    t.write({kind!r}, {path!r}, big=True)
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
    sys.exit(3)
"""

LIMIT = 100000


def run_limited(kind, path, ignore):
    script = CHILD.format(tests=os.path.dirname(__file__), kind=kind, path=str(path), limit=LIMIT,
                          ignore=ignore)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=300)


def long_name(kind, stem):
    """A name of the system's largest length, 255 bytes, ending in the writer's suffix."""
    suffix = WRITERS[kind][1]
    name = stem * (255 // len(stem.encode()))
    while len((name + suffix).encode()) > 255:
        name = name[:-1]
    return name + "x" * (255 - len((name + suffix).encode())) + suffix


# Names of every length the system allows: a short one, and 255 bytes of one- and three-byte
# characters, whose temporary name must give up part of the name to fit.
NAMES = {"short": lambda kind: "out" + WRITERS[kind][1], "255 bytes": lambda kind: long_name(kind, "a"),
         "255 bytes of CJK": lambda kind: long_name(kind, "\u6f22")}


# Every writer under a short name; the long names, whose temporary name is made by the same one
# function for all, under two of them.
KILLED = [(kind, "short") for kind in WRITERS] + [("store", "255 bytes"), ("native", "255 bytes of CJK")]


@pytest.mark.parametrize("kind, name", KILLED)
def test_killed_writer_leaves_the_old_file_and_a_recognisable_temporary(tmp_path, kind, name):
    if kind == "ply":
        pytest.importorskip("simvra")
    path = tmp_path / NAMES[name](kind)
    path.write_bytes(b"previous")
    child = run_limited(kind, path, ignore=False)
    assert child.returncode == -25, (child.returncode, child.stdout, child.stderr)  # SIGXFSZ
    assert path.read_bytes() == b"previous"
    stale = leftovers(tmp_path)
    assert len(stale) == 1
    # The target's name, or as much of its beginning as fits, cut before a character.
    match = re.fullmatch(r"(.+)\.tmp\.(\d+)\.\d+\.[0-9a-f]{16}", stale[0])
    assert match and int(match.group(2)) > 0 and path.name.startswith(match.group(1)), stale
    kept = len(os.fsencode(match.group(1)))
    assert len(os.fsencode(stale[0])) <= 255 and kept >= min(len(os.fsencode(path.name)), 200), stale
    assert 0 < os.path.getsize(tmp_path / stale[0]) <= LIMIT


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("name", NAMES)
def test_every_name_the_system_allows_is_written(tmp_path, kind, name):
    path = tmp_path / NAMES[name](kind)
    path.write_bytes(b"previous")
    write(kind, path)
    assert path.read_bytes() != b"previous"
    assert os.listdir(tmp_path) == [path.name]


# What a failed write says: the layout writers name the target, the position reached and the
# system's reason; the other writers keep the texts their formats define.
EXPECTED_FAILURE = {
    "gds": r"layout file {path} at byte (\d+): File too large",
    "oas": r"layout file {path} at byte (\d+): File too large",
    "native": r"File I/O error\.",
    "store": r"File I/O error\.",
    "touchstone": r"Error closing '{path}'\.",
    "ply": r"Error writing '{path}'\.",
}


@pytest.mark.parametrize("kind", WRITERS)
def test_failed_write_names_the_target_and_the_reason(tmp_path, kind):
    if kind == "ply":
        pytest.importorskip("simvra")
    path = target_in(tmp_path, kind)
    path.write_bytes(b"previous")
    child = run_limited(kind, path, ignore=True)
    assert child.returncode == 3, (child.stdout, child.stderr)
    message = child.stdout.strip().split(": ", 1)[1]
    match = re.fullmatch(EXPECTED_FAILURE[kind].format(path=re.escape(str(path))), message)
    assert match, message
    if match.groups():
        # The position is where the writing stopped, near the limit, not that of some record.
        assert LIMIT // 2 <= int(match.group(1)) <= LIMIT + (1 << 20), message
    assert path.read_bytes() == b"previous"
    assert leftovers(tmp_path) == []


STRACE_CHILD = """
import sys, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
import test_file_replacement as t
for kind, path in {targets!r}:
    t.write(kind, path)
import quarvane as qv
qv.extension._ViewportScene.open({targets[0][1]!r}, cache_dir={cache!r})
"""


def last_opened(calls, before, fd):
    """The call before index `before` that opened the descriptor `fd`."""
    return next(c for c in reversed(calls[:before]) if c.startswith("open") and c.endswith("= %s" % fd))


def test_bytes_reach_the_disk_before_the_rename(tmp_path):
    """Traced system calls: each temporary file is created exclusively without following links in
    the very folder that receives it, flushed to the disk before it is renamed onto its target
    within that folder, and the folder is flushed after. The writers reach their folder by opening
    each component of the name without following it; the cache files are made inside the cache
    folder's own descriptor. Neither ever renames by a name that could be swapped meanwhile."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    kinds = [k for k in WRITERS if k != "ply"]
    targets = [(k, str(target_in(tmp_path, k))) for k in ["gds"] + [k for k in kinds if k != "gds"]]
    cache = str(tmp_path / "cache")
    script = STRACE_CHILD.format(tests=os.path.dirname(__file__), targets=targets, cache=cache)
    log = tmp_path / "trace"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,fcntl,fsync,fdatasync,rename,renameat,renameat2,close",
                            "-o", str(log), sys.executable, "-c", script],
                           capture_output=True, text=True, env=env, timeout=300)
    if child.returncode != 0 and "ptrace" in child.stderr:
        pytest.skip("tracing is not permitted here: " + child.stderr.strip())
    assert child.returncode == 0, child.stderr
    calls = [re.sub(r"^\d+\s+", "", line) for line in log.read_text().splitlines()]

    assert not any(re.match(r'rename\("[^"]*\.tmp\.', c) for c in calls), "renamed by name"
    published = []
    for i, call in enumerate(calls):
        m = re.match(r'renameat2?\((\d+), "([^"]+)", (\d+), "([^"]+)"(, 0)?\) = 0', call)
        if not m or ".tmp." not in m.group(2):
            continue
        source_fd, temporary, target_fd, target = m.groups()[:4]
        assert source_fd == target_fd and "/" not in temporary + target, call
        made = [c for c in calls[:i] if c.startswith('openat(%s, "%s", ' % (source_fd, temporary))]
        assert len(made) == 1 and all(f in made[0] for f in ("O_CREAT", "O_EXCL", "O_NOFOLLOW")), made
        fd = re.search(r"= (\d+)$", made[0]).group(1)
        between = calls[calls.index(made[0]) + 1:i]
        closed = next(k for k, c in enumerate(between) if c.startswith("close(%s)" % fd))
        # Flushed through the descriptor itself or a copy of it (the flush may run on a thread of
        # its own, which Ctrl-C need not wait for).
        copies = {fd} | {m.group(1) for c in between[:closed]
                         if (m := re.match(r"fcntl\(%s, F_DUPFD(?:_CLOEXEC)?, 0\)\s*= (\d+)$" % fd, c))}
        synced = {m.group(1) for c in between[:closed] if (m := re.match(r"fsync\((\d+)", c))}
        assert copies & synced, temporary
        # The folder flushed: its own descriptor, one opened from it for the purpose, or a copy
        # of either (flushed on a thread of its own, as the file may be, while other threads'
        # closes come between).
        after = calls[i + 1:i + 16]
        reopened = [re.match(r'openat\(%s, "\.", O_RDONLY.*\) = (\d+)$' % source_fd, c) for c in after]
        flushed = {source_fd} | {m.group(1) for m in reopened if m}
        flushed |= {m.group(2) for c in after
                    if (m := re.match(r"fcntl\((\d+), F_DUPFD(?:_CLOEXEC)?, 0\)\s*= (\d+)$", c)) and m.group(1) in flushed}
        assert any(c.startswith("fsync(%s)" % f) for c in after for f in flushed), target
        published.append((target, last_opened(calls, i, source_fd)))

    # Each writer's folder was reached component by component, never through a link.
    folder = os.path.basename(str(tmp_path))
    for _, path in targets:
        opened = [how for target, how in published if target == os.path.basename(path)]
        assert opened, path
        assert '"%s"' % folder in opened[0] and "O_PATH" in opened[0] and "O_NOFOLLOW" in opened[0], opened[0]
    # The cache folder too, opened from the folder walked to above it.
    cached = [how for target, how in published if target.endswith(".qlvs")]
    assert cached and re.match(r'openat\(\d+, "%s", ' % os.path.basename(cache), cached[0]), published
    assert "O_DIRECTORY" in cached[0] and "O_NOFOLLOW" in cached[0], cached[0]


# What each writer says when the target may not be written: the layout writers give the system's
# reason, the others the texts their formats define.
REFUSAL = {
    "gds": r"layout file {path} at byte 0: {reason}",
    "oas": r"layout file {path} at byte 0: {reason}",
    "native": r"Unable to open '{path}'\.",
    "store": r"Unable to open '{path}'\.",
    "touchstone": r"Unable to open file '{path}' for writing\.",
    "ply": r"Error writing '{path}'\.",
}

# A child that drops to an unprivileged user (the module is loaded first, while it can still be
# read) and writes a target given relative to its folder, which it enters before: the folders
# above pytest's temporary folder stay closed to that user.
AS_USER_CHILD = """
import os, sys, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
import test_file_replacement as t
if {kind!r} == "ply":
    import simvra
os.chdir({folder!r})
os.setgroups({groups!r})
os.setgid({uid})
os.setuid({uid})
try:
    t.write({kind!r}, {name!r})
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
    sys.exit(3)
"""

NOBODY = 65534


def write_as_user(kind, path, groups=(), folder=None):
    """Writes `path` as the unprivileged user, by its name relative to `folder` (its own by default)."""
    folder = path.parent if folder is None else folder
    script = AS_USER_CHILD.format(tests=os.path.dirname(__file__), kind=kind, folder=str(folder),
                                  name=os.path.relpath(path, folder), groups=list(groups), uid=NOBODY)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=120)


def shared_folder(tmp_path):
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o777)
    return folder


# (owner, group, mode) of the target, and whether the unprivileged user may write it through the
# group it is given.
FOREIGN_TARGETS = {
    "own read-only file": ((NOBODY, NOBODY, 0o444), False),
    "another user's file open to the group only": ((0, 0, 0o664), False),
    "another user's file in the writer's group": ((4242, 4243, 0o664), True),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="a second user needs the superuser to switch to it")
@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("case", FOREIGN_TARGETS)
def test_a_writer_replaces_only_what_its_user_may_write(tmp_path, kind, case):
    if kind == "ply":
        pytest.importorskip("simvra")
    (uid, gid, mode), writable = FOREIGN_TARGETS[case]
    path = target_in(shared_folder(tmp_path), kind)
    path.write_bytes(b"previous")
    os.chown(path, uid, gid)
    path.chmod(mode)
    child = write_as_user(kind, path, groups=[4243])
    info = path.stat()
    if writable:
        assert child.returncode == 0, (child.stdout, child.stderr)
        assert path.read_bytes() != b"previous"
        # Only the superuser could have kept the owner; the group and the bits stay.
        assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (NOBODY, 4243, mode)
    else:
        assert child.returncode == 3, (child.stdout, child.stderr)
        message = child.stdout.strip().split(": ", 1)[1]
        pattern = REFUSAL[kind].format(path=re.escape(path.name), reason="Permission denied")
        assert re.fullmatch(pattern, message), message
        assert path.read_bytes() == b"previous"
        assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (uid, gid, mode)
    assert leftovers(path.parent) == []


SPECIAL_CHILD = """
import sys, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
import test_file_replacement as t
try:
    t.write({kind!r}, {path!r})
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
    sys.exit(3)
"""


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    import socket
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return server


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("make", [make_fifo, make_socket], ids=["fifo", "socket"])
def test_a_pipe_or_socket_at_the_target_is_refused_at_once(tmp_path, kind, make):
    """A pipe without a reader used to hold every writer in its open for ever."""
    if kind == "ply":
        pytest.importorskip("simvra")
    path = target_in(tmp_path, kind)
    keep = make(path)
    link = target_in(tmp_path, kind, "link")
    link.symlink_to(path.name)
    try:
        for target in (path, link):
            script = SPECIAL_CHILD.format(tests=os.path.dirname(__file__), kind=kind, path=str(target))
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                                   timeout=60)
            assert child.returncode == 3, (child.stdout, child.stderr)
            message = child.stdout.strip().split(": ", 1)[1]
            pattern = REFUSAL[kind].format(path=re.escape(str(target)), reason="not a regular file")
            assert re.fullmatch(pattern, message), message
    finally:
        if keep is not None:
            keep.close()
    assert stat.S_ISFIFO(path.lstat().st_mode) or stat.S_ISSOCK(path.lstat().st_mode)
    assert leftovers(tmp_path) == []


# Links another user planted. In a folder that is sticky and writable by anyone (as /tmp), a writer
# follows a link only when the caller or the folder's owner owns it, as the system does for the
# links it follows itself; every other link is followed as before. The victim is an unprivileged
# user that writes a name relative to the test's folder; the attacker is a second one.
VICTIM, ATTACKER = NOBODY, 4244


def as_user(uid, folder, action):
    """Runs `action` in a forked child that has entered `folder` and become the user `uid`."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.chdir(folder)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            action()
            code = 0
        except BaseException as error:
            print("child failed:", error, file=sys.stderr)
        finally:
            os._exit(code)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def plant(uid, folder, link, text):
    as_user(uid, folder, lambda: os.symlink(text, link))


# Each case: the links to make (their name in the test's folder, their text, and the user who
# makes them in a child; the superuser, owner of the sticky folder, makes its own), the name the
# victim writes (relative to the test's folder, which it enters first),
# and the link refused (as reached from that name) or None when the write goes through to the
# victim's notes (file "notes" in the victim's own folder).
LINK_CASES = {
    "planted to the caller's file": (
        [("shared/out{ext}", "../victim/notes{ext}", ATTACKER)], "shared/out{ext}", "shared/out{ext}"),
    "planted to the attacker's file": (
        [("shared/out{ext}", "../attacker/own{ext}", ATTACKER)], "shared/out{ext}", "shared/out{ext}"),
    "planted dangling": (
        [("shared/out{ext}", "../attacker/new{ext}", ATTACKER)], "shared/out{ext}", "shared/out{ext}"),
    "planted behind the caller's own link": (
        [("shared/out{ext}", "../victim/notes{ext}", ATTACKER), ("victim/mine{ext}", "../shared/out{ext}", VICTIM)],
        "victim/mine{ext}", "victim/../shared/out{ext}"),
    "planted as a folder on the way": (
        [("shared/folder", "../victim", ATTACKER)], "shared/folder/notes{ext}", "shared/folder"),
    "made by the caller in its plain folder": (
        [("victim/link{ext}", "notes{ext}", VICTIM)], "victim/link{ext}", None),
    "made by the caller in the sticky folder": (
        [("shared/out{ext}", "../victim/notes{ext}", VICTIM)], "shared/out{ext}", None),
    "made by the sticky folder's owner": (
        [("shared/out{ext}", "../victim/notes{ext}", 0)], "shared/out{ext}", None),
    "another user's link in a folder that is not sticky": (
        [("attacker/link{ext}", "../victim/notes{ext}", ATTACKER)], "attacker/link{ext}", None),
}


def link_fixture(tmp_path, ext):
    """The victim's folder with its notes (0600), the attacker's folder open to all with a file
    anyone may write, and a shared sticky folder of the superuser's."""
    tmp_path.chmod(0o755)
    folders = {}
    for name, owner, mode in (("victim", VICTIM, 0o700), ("attacker", ATTACKER, 0o777), ("shared", 0, 0o1777)):
        folders[name] = tmp_path / name
        folders[name].mkdir()
        os.chown(folders[name], owner, owner)
        folders[name].chmod(mode)
    files = {folders["victim"] / ("notes" + ext): (VICTIM, 0o600, b"the victim's notes"),
             folders["attacker"] / ("own" + ext): (ATTACKER, 0o666, b"the attacker's file")}
    for path, (owner, mode, data) in files.items():
        path.write_bytes(data)
        os.chown(path, owner, owner)
        path.chmod(mode)
    return folders, files


def file_state(path):
    info = path.lstat()
    return info.st_uid, stat.S_IMODE(info.st_mode), path.read_bytes()


@pytest.mark.skipif(os.geteuid() != 0, reason="a victim and an attacker need the superuser to switch to them")
@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("case", LINK_CASES)
def test_links_in_sticky_folders_are_followed_only_as_the_system_would(tmp_path, kind, case):
    if kind == "ply":
        pytest.importorskip("simvra")
    ext = WRITERS[kind][1]
    folders, files = link_fixture(tmp_path, ext)
    links, written, refused = LINK_CASES[case]
    made = {}
    for name, text, owner in links:
        name, text = name.format(ext=ext), text.format(ext=ext)
        if owner == 0:
            (tmp_path / name).symlink_to(text)
        else:
            plant(owner, tmp_path, name, text)
        assert (tmp_path / name).lstat().st_uid == owner
        made[tmp_path / name] = text
    before = {path: file_state(path) for path in files}
    child = write_as_user(kind, tmp_path / written.format(ext=ext), folder=tmp_path)

    for link, text in made.items():
        assert os.readlink(link) == text
    notes = folders["victim"] / ("notes" + ext)
    if refused is None:
        assert child.returncode == 0, (child.stdout, child.stderr)
        assert notes.read_bytes() != before[notes][2]
        assert file_state(notes)[:2] == before[notes][:2]
    else:
        assert child.returncode == 3, (child.stdout, child.stderr)
        message = child.stdout.strip().split(": ", 1)[1]
        reason = "not following link '%s': another user owns it in a sticky world-writable folder"
        pattern = REFUSAL[kind].format(path=re.escape(written.format(ext=ext)),
                                       reason=re.escape(reason % refused.format(ext=ext)))
        assert re.fullmatch(pattern, message), message
        assert {path: file_state(path) for path in files} == before
    assert not (folders["attacker"] / ("new" + ext)).exists()
    assert sorted(os.listdir(folders["shared"])) == sorted(p.name for p in made if p.parent == folders["shared"])
    for folder in folders.values():
        assert leftovers(folder) == []
