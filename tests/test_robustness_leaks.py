"""No leaks: failed imports let go of everything, a completed one keeps only what
the design keeps.

A failed exec step drops the module, the namespace and the builtins reference;
the namespace then lives only as long as the exception whose traceback entry
refers to it. A thousand failed imports in one process leave the memory traced by
tracemalloc and the interpreter's count of allocated blocks flat (one object kept
per failed import, 16 bytes and one block, must show on a release interpreter) and,
on a debug interpreter (KELVORA_DEBUG_PYTHON, or Debian's python3.X-dbg when
present), sys.gettotalrefcount() flat too. A leak is the module's
(robustness_sweep.judge: no known fault of an interpreter is a leak of this kind).
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

import robustness_sweep
import support

ROUNDS = 1000

# How each failure is brought about, in a child that has imported re and threading
# for real first: a stand-in module in sys.modules.
FAILURES = {
    # `re` unimportable: the import stops at line 9.
    "re unimportable": ("import sys\nsys.modules['re'] = None\n", 9),
    # A stand-in `re` whose compile raises for one pattern text: line 162.
    "re.compile raises": (
        "import sys, types\n"
        "fake = types.ModuleType('re')\n"
        "fake.IGNORECASE, fake.UNICODE = real_re.IGNORECASE, real_re.UNICODE\n"
        "def compile(text, flags=0):\n"
        "    if text.startswith('^([>=<]'):\n"
        "        raise ValueError('refused by the stand-in')\n"
        "    return real_re.compile(text, flags)\n"
        "fake.compile = compile\n"
        "sys.modules['re'] = fake\n",
        162,
    ),
    # A stand-in `threading` whose RLock raises: line 184, with nearly all bound.
    "threading.RLock raises": (
        "import sys, types\n"
        "fake = types.ModuleType('threading')\n"
        "def RLock():\n"
        "    raise RuntimeError('refused by the stand-in')\n"
        "fake.RLock = RLock\n"
        "sys.modules['threading'] = fake\n",
        184,
    ),
}

CHILD = r"""
import gc, json, sys, tracemalloc
import re as real_re, threading as real_threading
NAME = "kelvora.constants"
saved = {k: sys.modules[k] for k in ("re", "threading")}
exec(SETUP)
counter = getattr(sys, "gettotalrefcount", None)

def fail_once():
    try:
        import kelvora.constants
    except Exception as exc:
        tb = exc.__traceback__
        lines = []
        while tb is not None:
            if tb.tb_frame.f_code.co_name == "init " + NAME:
                lines.append(tb.tb_lineno)
            tb = tb.tb_next
        assert lines == [LINE], lines
        assert NAME not in sys.modules
        return
    raise AssertionError("the import succeeded")

# The interpreter's caches and free lists take up to some hundred rounds to
# settle (a bounded growth of some 30 kB): the measurement starts after as many
# traced rounds as it then counts, and takes the least of three windows: a leak
# shows in each, while a one-off growth of the interpreter's own (3.14: one table of
# some 400 kB) lands in one, and the memory that a free-threaded build frees late
# swings some hundred blocks either way from one window to the next.
tracemalloc.start()
for _ in range(ROUNDS):
    fail_once()
gc.collect()
windows, blocks = [], []
refs_before = counter() if counter else None
for _ in range(3):
    before, blocks_before = tracemalloc.get_traced_memory()[0], sys.getallocatedblocks()
    for _ in range(ROUNDS):
        fail_once()
    gc.collect()
    windows.append(tracemalloc.get_traced_memory()[0] - before)
    blocks.append(sys.getallocatedblocks() - blocks_before)
refs_after = counter() if counter else None
tracemalloc.stop()
sys.modules.update(saved)
import kelvora.constants as m
assert len([k for k in vars(m) if not k.startswith("__") or k == "__test__"]) >= 40
print(json.dumps({"grew": min(windows), "blocks": min(blocks), "windows": windows, "block_windows": blocks,
                  "refs": None if counter is None else (refs_after - refs_before) // 3}))
"""

# What a leak of one object per failed import shows over ROUNDS failed imports:
# ROUNDS blocks and ROUNDS times 16 bytes or more. Half of either is a leak; the
# interpreter's settled caches stay far below (some hundred bytes, a few blocks). A
# free-threaded build frees some memory only once every thread has moved on (its
# delayed frees), and its traced bytes then swing by tens of kilobytes between
# windows: there the count of blocks decides.
LEAK_BYTES = ROUNDS * 8
LEAK_BLOCKS = ROUNDS // 2
FREE_THREADED = bool(__import__("sysconfig").get_config_var("Py_GIL_DISABLED"))
LABEL = "%d.%d%s" % (sys.version_info[:2] + ("t" if FREE_THREADED else "",))


def leak_seen(result):
    """What shows a leak in a failing_imports result, or None."""
    seen = []
    if result["grew"] >= LEAK_BYTES and not FREE_THREADED:
        seen.append("traced memory grew by %d bytes over %d failed imports" % (result["grew"], ROUNDS))
    if result["blocks"] >= LEAK_BLOCKS:
        seen.append("allocated blocks grew by %d over %d failed imports" % (result["blocks"], ROUNDS))
    if result.get("refs") is not None and abs(result["refs"]) >= 100:
        seen.append("the total reference count changed by %d over %d failed imports" % (result["refs"], ROUNDS))
    return "; ".join(seen) or None


def assert_no_leak(result):
    seen = leak_seen(result)
    if seen:
        verdict = robustness_sweep.judge("leak", robustness_sweep.module_image())
        assert verdict["verdict"] == "interpreter", "%s: %s" % (seen, verdict["why"])


def failing_imports(setup, line, python=None, path=None, env=None, timeout=600):
    code = "SETUP = %r\nLINE = %d\nROUNDS = %d\n" % (setup, line, ROUNDS) + CHILD
    if python is None:
        proc = support.run_python(code, path=[path] if path else None, env=env, timeout=timeout)
    else:
        child_env = dict(os.environ, PYTHONPATH=str(path), **(env or {}))
        proc = subprocess.run([python, "-c", code], capture_output=True, text=True, env=child_env, timeout=timeout,
                              cwd="/")
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("failure", sorted(FAILURES))
@support.skip_on_pypy("tracemalloc")
def test_failed_imports_leave_traced_memory_flat(failure):
    setup, line = FAILURES[failure]
    result = failing_imports(setup, line)
    print("\n[leaks %s] %d failed imports (%s, line %d): traced memory grew by %d bytes, allocated blocks by %d "
          "(a leak: %s%d blocks)" % (LABEL, ROUNDS, failure, line, result["grew"], result["blocks"],
                                      "" if FREE_THREADED else "%d bytes or " % LEAK_BYTES, LEAK_BLOCKS))
    assert_no_leak(result)


# The module's own faults, planted in the test build (src/core/fault.h), must fail
# these tests on a release interpreter: the leak shows in the figures, the others
# crash the child or break its failed import (exception_before_re only where the
# module calls re.compile: with the stand-in re).
@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
@support.skip_on_pypy("fault_build")
@pytest.mark.parametrize("fault, failure", support.planted_cases(
    [("leak", "re unimportable")],
    [("leak", "threading.RLock raises"), ("double_free", "re unimportable"), ("over_release", "re unimportable"),
     ("flaky_crash", "re unimportable"), ("exception_before_re", "re.compile raises")]))
def test_planted_fault_fails_the_leak_test(fault, failure):
    setup, line = FAILURES[failure]
    site = support.build_variant(KELVORA_FAULT_INJECTION="ON")
    try:
        # A clean run takes seconds: a child still running after two minutes hangs.
        result = failing_imports(setup, line, path=site, env={"KELVORA_PLANT": fault}, timeout=120)
    except (AssertionError, subprocess.TimeoutExpired) as exc:
        assert fault != "leak", exc
        failed = "it hung" if isinstance(exc, subprocess.TimeoutExpired) else (str(exc).strip() or "?")[-200:]
        print("\n[leaks %s, %s planted] %s: the child failed: %s" % (LABEL, fault, failure, failed))
        return
    print("\n[leaks %s, %s planted] %s: %s" % (LABEL, fault, failure, leak_seen(result)))
    with pytest.raises(AssertionError):
        assert_no_leak(result)


def debug_python():
    named = os.environ.get("KELVORA_DEBUG_PYTHON")
    if named:
        return named
    # Debian's python3-dbg is the debug build of the system's default version,
    # which need not be the version under test: it counts only when it is.
    for candidate in ("python%d.%d-dbg" % sys.version_info[:2], "python3-dbg"):
        found = shutil.which(candidate)
        if found:
            version = subprocess.run([found, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                     capture_output=True, text=True).stdout.strip()
            if version == "%d.%d" % sys.version_info[:2]:
                return found
    return None


def build_for(python, out):
    """Builds the module with cmake against `python`'s own headers. Debian's debug
    interpreter shares its headers with the release one except pyconfig.h, which
    is included first so that the build counts references as that interpreter
    does."""
    include = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    build = out / "build"
    site = out / "site"
    (site / "kelvora").mkdir(parents=True, exist_ok=True)
    cmd = ["cmake", "-S", str(support.ROOT), "-B", str(build), "-DPython_EXECUTABLE=%s" % python,
           "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS=-include %s/pyconfig.h" % include]
    if shutil.which("ninja"):
        cmd += ["-G", "Ninja"]
    subprocess.run(cmd, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    (built,) = build.glob("constants*.so")
    shutil.copy2(built, site / "kelvora" / built.name)
    return site


@pytest.fixture(scope="module")
def debug_build(tmp_path_factory):
    python = debug_python()
    if python is None or not support.source_available():
        if os.environ.get("KELVORA_REQUIRE_DEBUG_PYTHON"):
            pytest.fail("no debug interpreter or no source tree")
        pytest.skip("no debug interpreter (python3.X-dbg)")
    probe = subprocess.run([python, "-c", "import sys; print(hasattr(sys, 'gettotalrefcount'))"],
                           capture_output=True, text=True, check=True)
    assert probe.stdout.strip() == "True", "%s is not a debug build" % python
    return python, build_for(python, tmp_path_factory.mktemp("debug-build"))


@pytest.mark.parametrize("failure", sorted(FAILURES))
@support.skip_on_pypy("debug_build")
def test_failed_imports_leave_refcount_flat_on_debug_interpreter(debug_build, failure):
    python, site = debug_build
    setup, line = FAILURES[failure]
    result = failing_imports(setup, line, python=python, path=site)
    print("\n[refs %s] %d failed imports (%s): total reference count changed by %d, traced memory by %d bytes, "
          "allocated blocks by %d" % (os.path.basename(python), ROUNDS, failure, result["refs"], result["grew"],
                                      result["blocks"]))
    assert_no_leak(result)


# A completed import holds: the module in sys.modules, as the package's attribute
# and in the process state; the namespace in the module and the process state.
# Counted against a control, a plain module held by sys.modules alone (whose
# module and dict count 1 each, and 2 each on a free-threaded build, where module
# objects and their dicts carry a deferred reference of the interpreter's).
HOLDS = r"""
import sys, gc, types
import kelvora.constants
m = sys.modules["kelvora.constants"]
d = vars(m)
control = sys.modules["control"] = types.ModuleType("control")
control_dict = vars(control)
gc.collect()
# getrefcount's own argument and the local name count once each.
print(sys.getrefcount(m) - sys.getrefcount(control), sys.getrefcount(d) - sys.getrefcount(control_dict))
"""


@support.skip_on_pypy("refcounts")
def test_completed_import_holds_what_the_design_keeps():
    out = support.run_python(HOLDS).stdout.split()
    # Beyond what sys.modules alone holds: two more for the module, one for the dict.
    assert out == ["2", "1"], out


# While the exception lives, its traceback entry's frame keeps the abandoned
# namespace; once it is gone, so are the namespace and the module.
ABANDONED = r"""
import gc, sys, threading, types, weakref
import re as real_re
class Sentinel: pass
refs = {}
fake = types.ModuleType("re")
fake.IGNORECASE, fake.UNICODE = real_re.IGNORECASE, real_re.UNICODE
def compile(text, flags=0):
    module = sys.modules["kelvora.constants"]
    sentinel = Sentinel()
    vars(module)["_sentinel"] = sentinel
    refs["module"], refs["namespace"] = weakref.ref(module), weakref.ref(sentinel)
    raise ValueError("refused by the stand-in")
fake.compile = compile
sys.modules["re"] = fake
try:
    import kelvora.constants
except ValueError as e:
    exc = e
gc.collect()
tb, globals_of_entry = exc.__traceback__, None
while tb is not None:
    if tb.tb_frame.f_code.co_name == "init kelvora.constants":
        globals_of_entry = tb.tb_frame.f_globals
    tb = tb.tb_next
print(refs["namespace"]() is not None, globals_of_entry is not None and "_sentinel" in globals_of_entry)
del exc, tb, globals_of_entry
# PyPy lets go of what its C-API layer held one link per collection.
for _ in range(30):
    gc.collect()
    if refs["namespace"]() is None and refs["module"]() is None:
        break
print(refs["namespace"]() is not None, refs["module"]() is not None)
sys.modules["re"] = real_re
import kelvora.constants as m
print(len(vars(m)) > 40)
"""


def test_abandoned_namespace_lives_as_long_as_the_exception():
    lines = support.run_python(ABANDONED).stdout.split("\n")
    # With the exception alive the namespace is kept, by the entry's frame. (The
    # module object may be kept too, by the import machinery's own frames in the
    # same traceback.) Once the exception is gone, both are.
    assert lines[0] == "True True"
    assert lines[1] == "False False"
    assert lines[2] == "True"
