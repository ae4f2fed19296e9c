"""The module as a whole, by structure (dump_module.py): every name it binds, in
order, with values, types and shared objects, is the same on every interpreter.

constants_dump.json is CPython's dump; each interpreter's installed module is held
to it, and on PyPy the module is also compared with the one a CPython of the same
language version builds from this source tree, when such a CPython is at hand."""
import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import support

TESTS = Path(__file__).resolve().parent
EXPECTED = TESTS / "constants_dump.json"
DUMP = TESTS / "dump_module.py"


def dump(python=sys.executable, path=None):
    """The dump of the module that a fresh `python` imports (with `path` first on
    its sys.path)."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if path is not None:
        env["PYTHONPATH"] = str(path)
    proc = subprocess.run([python, str(DUMP)], capture_output=True, text=True, env=env, cwd="/", timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def first_difference(got, expected):
    for n, (a, b) in enumerate(zip(got.splitlines(), expected.splitlines()), 1):
        if a != b:
            return "line %d:\n  got      %s\n  expected %s" % (n, a[:400], b[:400])
    return "lengths differ: %d and %d lines" % (len(got.splitlines()), len(expected.splitlines()))


def test_installed_module_gives_the_cpython_dump():
    got = dump()
    expected = EXPECTED.read_text()
    assert got == expected, first_difference(got, expected)


def test_dump_tells_shared_objects_from_equal_ones():
    lines = dump().splitlines()
    shared = [line for line in lines if '"shared"' in line]
    # The permission list under three names, and `enc`, the last encoding record.
    assert shared == [
        '["userdef_permissions", {"shared": "querydef_permissions"}],',
        '["dbdef_permissions", {"shared": "querydef_permissions"}],',
        '["enc", {"shared": "PY_ENCODINGS[84]"}],',
    ]


def reference_cpython():
    """A CPython of this interpreter's language version: KELVORA_REFERENCE_PYTHON, a
    pythonX.Y on PATH, or pyenv's newest X.Y release; None when there is none."""
    version = "%d.%d" % sys.version_info[:2]
    candidates = [os.environ.get("KELVORA_REFERENCE_PYTHON"), shutil.which("python" + version)]
    pyenv = shutil.which("pyenv")
    if pyenv:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
        found = glob.glob(os.path.join(root, "versions", version + ".*", "bin", "python" + version))
        candidates += sorted(found, key=lambda p: [int(x) for x in p.split("/")[-3].split(".") if x.isdigit()])[::-1]
    for python in candidates:
        if not python or not os.access(python, os.X_OK):
            continue
        probe = subprocess.run(
            [python, "-c", "import sys; print(sys.implementation.name, '%d.%d' % sys.version_info[:2])"],
            capture_output=True, text=True)
        if probe.stdout.split() == ["cpython", version]:
            return python
    return None


@pytest.mark.skipif(not support.PYPY, reason="compares PyPy's module with CPython's")
def test_pypy_module_dumps_as_the_module_of_cpython_of_the_same_version():
    if not support.source_available():
        pytest.skip("needs the source tree and cmake to build the module for CPython")
    python = reference_cpython()
    if python is None:
        pytest.skip("no CPython %d.%d at hand (KELVORA_REFERENCE_PYTHON, PATH, pyenv)" % sys.version_info[:2])
    expected = dump(python, support.build_variant_for(python))
    got = dump()
    assert got == expected, first_difference(got, expected)
