"""The viewer's cache folder reached as the writers reach a target's folder: a link that another
user planted in a sticky folder anyone may write (as the temporary folder) is not followed on
the way, neither is a folder of theirs taken where the viewer names its own; the open then runs
without the cache and says why. A user's own links, and those of the sticky folder's owner,
are followed as the system follows them."""
import json
import os
import stat
import subprocess
import sys
import tempfile

import pytest

from gds_bytes import boundary, cell, library
from test_file_replacement import as_user

VICTIM, ATTACKER = 65534, 4244
LAYOUT = library(cell("TOP", boundary(1, 0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0)))
REFUSED_LINK = "not following link '%s': another user owns it in a sticky world-writable folder"
FOREIGN = "folder '%s' belongs to another user"
WARNING = "viewport cache directory '%s' not used (%s): the scene is kept in memory"

# The victim's open in a child: the module is loaded while it can still be read, then the child
# becomes the victim, takes the environment it is given (no HOME, no XDG_CACHE_HOME unless given)
# and opens its layout.
CHILD = r"""
import json, os, sys, warnings
import quarvane as qv
warnings.simplefilter("ignore")
qv.config.default_technology = qv.basic_technology()
folder, uid, environment, cache = {folder!r}, {uid!r}, {environment!r}, {cache!r}
os.chdir(folder)
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
for name in ("HOME", "XDG_CACHE_HOME", "TMPDIR"):
    os.environ.pop(name, None)
os.environ.update(environment)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    scene = qv.extension._ViewportScene.open(os.path.join(folder, "victim", "chip.gds"), cache_dir=cache)
meta = scene.metadata()
print(json.dumps({{"file_backed": meta["file_backed"], "sidecar_path": meta["sidecar_path"],
                  "cells": [c["name"] for c in scene.cells()], "warnings": [str(w.message) for w in caught]}}))
"""


@pytest.fixture
def folders():
    """In a folder everyone may enter: the victim's folder with its layout and a folder "own" of
    its own, the attacker's folder open to all, and a sticky folder of the superuser's that
    anyone may write. (The folders pytest makes are closed to other users.)"""
    with tempfile.TemporaryDirectory(prefix="quarvane_viewer_links_") as root:
        os.chmod(root, 0o755)
        made = {"root": root}
        for name, owner, mode in (("victim", VICTIM, 0o700), ("attacker", ATTACKER, 0o777), ("shared", 0, 0o1777)):
            made[name] = os.path.join(root, name)
            os.mkdir(made[name])
            os.chown(made[name], owner, owner)
            os.chmod(made[name], mode)
        with open(os.path.join(made["victim"], "chip.gds"), "wb") as f:
            f.write(LAYOUT)
        os.chown(os.path.join(made["victim"], "chip.gds"), VICTIM, VICTIM)
        os.mkdir(os.path.join(made["victim"], "own"), 0o700)
        os.chown(os.path.join(made["victim"], "own"), VICTIM, VICTIM)
        yield made


def open_as_victim(folders, environment, cache):
    script = CHILD.format(folder=folders["root"], uid=VICTIM, environment=environment, cache=cache)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


TEMPORARY = "shared/quarvane-%d" % VICTIM

# Each case: what is planted before (a link: its name, its text and its owner; a folder: its
# name, None and its owner), the environment or the cache_dir given (names below the fixture's
# root), and what the open says: the refusal's reason (with the link or folder it names) and
# the cache folder named in the warning, or None when the cache is used, then the folder that
# holds the cache files.
CASES = {
    "another user's link as quarvane-<uid> in the temporary folder": (
        [(TEMPORARY, "../attacker", ATTACKER)], {"TMPDIR": "shared"}, None,
        (REFUSED_LINK, TEMPORARY, TEMPORARY + "/live-viewer"), None),
    "another user's link on the way to XDG_CACHE_HOME": (
        [("shared/link", "../attacker", ATTACKER)], {"XDG_CACHE_HOME": "shared/link/x"}, None,
        (REFUSED_LINK, "shared/link", "shared/link/x/quarvane/live-viewer"), None),
    "another user's link on the way to HOME": (
        [("shared/link", "../attacker", ATTACKER)], {"HOME": "shared/link"}, None,
        (REFUSED_LINK, "shared/link", "shared/link/.cache/quarvane/live-viewer"), None),
    "another user's link on the way to cache_dir": (
        [("shared/link", "../attacker", ATTACKER)], {}, "shared/link/x",
        (REFUSED_LINK, "shared/link", "shared/link/x"), None),
    "another user's link as cache_dir": (
        [("shared/link", "../attacker", ATTACKER)], {}, "shared/link",
        (REFUSED_LINK, "shared/link", "shared/link"), None),
    "another user's folder as quarvane-<uid> in the temporary folder": (
        [(TEMPORARY, None, ATTACKER)], {"TMPDIR": "shared"}, None,
        (FOREIGN, TEMPORARY, TEMPORARY + "/live-viewer"), None),
    "nothing planted": ([], {"TMPDIR": "shared"}, None, None, TEMPORARY + "/live-viewer"),
    "the caller's own link in the sticky folder": (
        [("shared/link", "../victim/own", VICTIM)], {}, "shared/link/x", None, "victim/own/x"),
    "the sticky folder's owner's link": (
        [("shared/link", "../victim/own", 0)], {"XDG_CACHE_HOME": "shared/link"}, None, None,
        "victim/own/quarvane/live-viewer"),
    "another user's link in a folder that is not sticky": (
        [("attacker/link", "../victim/own", ATTACKER)], {}, "attacker/link/x", None, "victim/own/x"),
}


def tree(folder):
    """Every name below `folder` with its owner, without following links."""
    names = {}
    for parent, subfolders, files in os.walk(folder):
        for name in subfolders + files:
            path = os.path.join(parent, name)
            names[os.path.relpath(path, folder)] = os.lstat(path).st_uid
    return names


@pytest.mark.skipif(os.geteuid() != 0, reason="a victim and an attacker need the superuser to switch to them")
@pytest.mark.parametrize("case", CASES)
def test_cache_folder_follows_links_only_as_the_system_would(folders, case):
    planted, environment, cache, refusal, used = CASES[case]
    root = folders["root"]
    for name, text, owner in planted:
        path = os.path.join(root, name)
        make = (lambda: os.symlink(text, path)) if text is not None else (lambda: os.mkdir(path, 0o777))
        if owner == 0:
            make()
        else:
            as_user(owner, root, make)
        assert os.lstat(path).st_uid == owner
    # Names are given absolute where the environment holds them, as the system's variables are.
    environment = {k: os.path.join(root, v) for k, v in environment.items()}
    before = tree(folders["attacker"])
    result = open_as_victim(folders, environment, None if cache is None else os.path.join(root, cache))

    assert result["cells"] == ["TOP"]
    for name, text, owner in planted:
        if text is not None:
            assert os.readlink(os.path.join(root, name)) == text
    if refusal is not None:
        reason, named, directory = refusal
        assert not result["file_backed"] and result["sidecar_path"] == ""
        assert result["warnings"] == [WARNING % (os.path.join(root, directory), reason % os.path.join(root, named))]
        planted_there = {os.path.relpath(os.path.join(root, name), folders["shared"]) for name, _, _ in planted}
        assert set(tree(folders["shared"])) == planted_there
    else:
        assert result["file_backed"] and result["warnings"] == []
        made = os.path.join(root, used)
        assert os.path.realpath(os.path.dirname(result["sidecar_path"])) == os.path.realpath(made)
        info = os.stat(made)
        assert info.st_uid == VICTIM and stat.S_IMODE(info.st_mode) == 0o700
    assert tree(folders["attacker"]) == before
