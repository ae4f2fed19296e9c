"""No leaks: failed imports let go of everything, a completed one keeps only what
the design keeps, and neither a refusal nor a re-import keeps anything.

A failed exec step drops the module, the namespace and the builtins reference;
the namespace then lives only as long as the exception whose traceback entry
refers to it. A thousand rounds of each path in one process (a failed import, the
exec step's refusal of another module object, a re-import after del
sys.modules[...]) leave the memory traced by tracemalloc and the interpreter's
count of allocated blocks flat (one object kept per round, 16 bytes and one block,
must show on a release interpreter), the reference counts of the adopted module
and its namespace unchanged and, on a debug interpreter (KELVORA_DEBUG_PYTHON, or
Debian's python3.X-dbg when present), sys.gettotalrefcount() flat too. What the
interpreter itself keeps on a path (the state block of every module an exec step
runs for) is counted by address, apart from the module's. A leak is the module's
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

# The other paths, each as the code that defines its round once(); watched()
# gives the objects whose reference counts no round may change, and
# interpreter_blocks() the blocks the interpreter has kept so far by the rounds,
# apart from the module (both counted by the path's code).
PATHS = {
    # The exec step of module objects made before the first build (afterwards the
    # create step hands back the adopted module): each is refused. Before it runs
    # the exec step, the interpreter gives each module a state block
    # (PyModule_ExecDef, m_size 0), which the refused module keeps and frees with
    # itself: the path counts the modules whose state pointer that set. The refused
    # modules are kept, so that what they hold stays counted.
    "refusal": (
        "import _imp, ctypes, importlib.util\n"
        "spec = importlib.util.find_spec(NAME)\n"
        "others = [_imp.create_dynamic(spec) for _ in range(4 * ROUNDS)]\n"
        "import kelvora.constants as adopted\n"
        "state_of = ctypes.pythonapi.PyModule_GetState\n"
        "state_of.restype, state_of.argtypes = ctypes.c_void_p, [ctypes.py_object]\n"
        "done = [0, 0]  # refusals, state blocks the interpreter gave the refused modules\n"
        # Each count is taken of others[i] alike: a local name of its own could be
        # a borrowed reference at one place and a strong one at another (3.14).
        "count = sys.getrefcount\n"
        "def once():\n"
        "    i = done[0]\n"
        "    held = count(others[i])\n"
        "    given = state_of(others[i]) is None\n"
        "    try:\n"
        "        _imp.exec_dynamic(others[i])\n"
        "    except RuntimeError as exc:\n"
        "        assert str(exc) == REFUSAL, exc\n"
        "    else:\n"
        "        raise AssertionError('not refused')\n"
        "    after = count(others[i])\n"
        "    assert after == held, 'the refusal changed the refused module\\'s count by %d' % (after - held)\n"
        "    assert others[i] is not adopted and sys.modules[NAME] is adopted\n"
        "    done[0] += 1\n"
        "    done[1] += given and state_of(others[i]) is not None\n"
        "watched = lambda: [adopted, vars(adopted)]\n"
        "interpreter_blocks = lambda: done[1]\n"
    ),
    # del sys.modules[...] and import again: the create step hands back the adopted
    # module, and the interpreter then sets that module's state pointer to NULL (it
    # expects a new module from a create step) and allocates a state block anew for
    # the exec step; the block of before is nobody's. The path frees each such block
    # by its address (the state pointer before and after the re-import), so that
    # what the blocks show is the module's.
    "re-import": (
        "import ctypes\n"
        "import kelvora.constants as adopted\n"
        "state_of = ctypes.pythonapi.PyModule_GetState\n"
        "state_of.restype, state_of.argtypes = ctypes.c_void_p, [ctypes.py_object]\n"
        "free = ctypes.pythonapi.PyMem_Free\n"
        "free.restype, free.argtypes = None, [ctypes.c_void_p]\n"
        "renewed = [0, 0]  # re-imports, state blocks the interpreter let go of\n"
        "def once():\n"
        "    before = state_of(adopted)\n"
        "    del sys.modules[NAME]\n"
        "    import kelvora.constants as again\n"
        "    assert again is adopted and sys.modules[NAME] is adopted\n"
        "    renewed[0] += 1\n"
        "    if state_of(adopted) != before:\n"
        "        free(before)\n"
        "        renewed[1] += 1\n"
        "watched = lambda: [adopted, vars(adopted)]\n"
        "report = lambda: {'renewed': renewed}\n"
    ),
}

REFUSAL = "Module 'constants' has already been imported. Re-initialisation is not supported."

CHILD = r"""
import gc, json, sys, tracemalloc
import re as real_re, threading as real_threading
NAME = "kelvora.constants"
saved = {k: sys.modules[k] for k in ("re", "threading")}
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

once = fail_once
watched = lambda: []
interpreter_blocks = lambda: 0
report = lambda: {}
exec(SETUP)

# The interpreter's caches and free lists take up to some hundred rounds to
# settle (a bounded growth of some 30 kB): the measurement starts after as many
# traced rounds as it then counts, and takes the least of three windows: a leak
# shows in each, while a one-off growth of the interpreter's own (3.14: one table of
# some 400 kB) lands in one, and the memory that a free-threaded build frees late
# swings some hundred blocks either way from one window to the next.
tracemalloc.start()
for _ in range(ROUNDS):
    once()
gc.collect()
windows, blocks = [], []
refs_before = counter() if counter else None
held_before = [sys.getrefcount(o) for o in watched()]
for _ in range(3):
    before, blocks_before = tracemalloc.get_traced_memory()[0], sys.getallocatedblocks()
    kept_before = interpreter_blocks()
    for _ in range(ROUNDS):
        once()
    gc.collect()
    windows.append(tracemalloc.get_traced_memory()[0] - before)
    blocks.append(sys.getallocatedblocks() - blocks_before - (interpreter_blocks() - kept_before))
refs_after = counter() if counter else None
held = [n - b for n, b in zip([sys.getrefcount(o) for o in watched()], held_before)]
tracemalloc.stop()
sys.modules.update(saved)
import kelvora.constants as m
assert len([k for k in vars(m) if not k.startswith("__") or k == "__test__"]) >= 40
print(json.dumps(dict(report(), grew=min(windows), blocks=min(blocks), windows=windows, block_windows=blocks,
                      refs=None if counter is None else (refs_after - refs_before) // 3, held=held,
                      interpreter_blocks=interpreter_blocks())))
"""

# What a leak of one object per round shows over ROUNDS rounds: ROUNDS blocks and
# ROUNDS times 16 bytes or more. Half of either is a leak; the interpreter's
# settled caches stay far below (some hundred bytes, a few blocks). A free-threaded
# build frees some memory only once every thread has moved on (its delayed frees),
# and its traced bytes then swing by tens of kilobytes between windows: there the
# count of blocks decides.
LEAK_BYTES = ROUNDS * 8
LEAK_BLOCKS = ROUNDS // 2
FREE_THREADED = bool(__import__("sysconfig").get_config_var("Py_GIL_DISABLED"))
LABEL = "%d.%d%s" % (sys.version_info[:2] + ("t" if FREE_THREADED else "",))
# The rounds of every path: the failures first, then the refusal and the re-import.
ALL_PATHS = sorted(FAILURES) + sorted(PATHS)


def what(path):
    return ("failed imports (%s, line %d)" % (path, FAILURES[path][1]) if path in FAILURES
            else {"refusal": "refusals of another module object", "re-import": "re-imports"}[path])


def leak_seen(result, path):
    """What shows a leak in a result of `rounds`, or None."""
    seen = []
    if result["grew"] >= LEAK_BYTES and not FREE_THREADED:
        seen.append("traced memory grew by %d bytes over %d %s" % (result["grew"], ROUNDS, what(path)))
    if result["blocks"] >= LEAK_BLOCKS:
        seen.append("allocated blocks grew by %d over %d %s" % (result["blocks"], ROUNDS, what(path)))
    if result.get("refs") is not None and abs(result["refs"]) >= 100:
        seen.append("the total reference count changed by %d over %d %s" % (result["refs"], ROUNDS, what(path)))
    for held, whose in zip(result["held"], ("the adopted module", "its namespace")):
        if held:
            seen.append("the reference count of %s changed by %d over %d %s" % (whose, held, 3 * ROUNDS, what(path)))
    return "; ".join(seen) or None


def assert_no_leak(result, path):
    seen = leak_seen(result, path)
    if seen:
        verdict = robustness_sweep.judge("leak", robustness_sweep.module_image())
        assert verdict["verdict"] == "interpreter", "%s: %s" % (seen, verdict["why"])


def rounds(path, python=None, site=None, env=None, timeout=600):
    """Runs ROUNDS rounds of `path` (a failure of FAILURES or one of PATHS) after as
    many to settle, three times, in a fresh `python` (default: this one) with the
    folder `site` first on its sys.path; the figures."""
    setup, line = FAILURES[path] if path in FAILURES else (PATHS[path], 0)
    code = "SETUP = %r\nLINE = %d\nROUNDS = %d\nREFUSAL = %r\n" % (setup, line, ROUNDS, REFUSAL) + CHILD
    if python is None:
        proc = support.run_python(code, path=[site] if site else None, env=env, timeout=timeout)
    else:
        child_env = dict(os.environ, PYTHONPATH=str(site), **(env or {}))
        proc = subprocess.run([python, "-c", code], capture_output=True, text=True, env=child_env, timeout=timeout,
                              cwd="/")
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def interpreters_share(result):
    """What the interpreter kept on the path, told apart from the module's."""
    if "renewed" in result:
        reimports, renewed = result["renewed"]
        # The interpreter renews the adopted module's state block on every
        # re-import (the documented finding) or on none.
        assert renewed in (0, reimports), result["renewed"]
        return "; the interpreter renewed the module's state block %d times in %d re-imports (freed by address)" % (
            renewed, reimports)
    if result["interpreter_blocks"]:
        return "; besides the state blocks the interpreter gave the %d refused modules" % result["interpreter_blocks"]
    return ""


@pytest.mark.parametrize("path", ALL_PATHS)
@support.skip_on_pypy("tracemalloc")
def test_rounds_leave_memory_and_references_flat(path):
    result = rounds(path)
    held = result["held"]
    print("\n[leaks %s] %d %s: traced memory grew by %d bytes, allocated blocks by %d%s%s (a leak: %s%d blocks)" % (
        LABEL, ROUNDS, what(path), result["grew"], result["blocks"], interpreters_share(result),
        "; the counts of the adopted module and its namespace changed by %+d and %+d" % tuple(held) if held else "",
        "" if FREE_THREADED else "%d bytes or " % LEAK_BYTES, LEAK_BLOCKS))
    assert_no_leak(result, path)


# The module's own faults, planted in the test build (src/core/fault.h), must fail
# these tests on a release interpreter: the leaks and references show in the
# figures, the others crash the child or break its failed import
# (exception_before_re only where the module calls re.compile: with the stand-in
# re). reimport_block keeps a block of the very size of the state block the
# interpreter renews: only its address tells it from the interpreter's.
@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
@support.skip_on_pypy("fault_build")
@pytest.mark.parametrize("fault, path", support.planted_cases(
    [("leak", "re unimportable"), ("refusal_leak", "refusal"), ("reimport_block", "re-import"),
     ("reimport_ref", "re-import")],
    [("leak", "threading.RLock raises"), ("double_free", "re unimportable"), ("over_release", "re unimportable"),
     ("flaky_crash", "re unimportable"), ("exception_before_re", "re.compile raises")]))
def test_planted_fault_fails_the_leak_test(fault, path):
    site = support.build_variant(KELVORA_FAULT_INJECTION="ON")
    try:
        # A clean run takes seconds: a child still running after two minutes hangs.
        result = rounds(path, site=site, env={"KELVORA_PLANT": fault}, timeout=120)
    except (AssertionError, subprocess.TimeoutExpired) as exc:
        assert fault in ("double_free", "over_release", "flaky_crash", "exception_before_re"), exc
        failed = "it hung" if isinstance(exc, subprocess.TimeoutExpired) else (str(exc).strip() or "?")[-200:]
        print("\n[leaks %s, %s planted] %s: the child failed: %s" % (LABEL, fault, path, failed))
        return
    print("\n[leaks %s, %s planted] %s: %s" % (LABEL, fault, path, leak_seen(result, path)))
    with pytest.raises(AssertionError):
        assert_no_leak(result, path)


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


@pytest.mark.parametrize("path", ALL_PATHS)
@support.skip_on_pypy("debug_build")
def test_rounds_leave_refcount_flat_on_debug_interpreter(debug_build, path):
    python, site = debug_build
    result = rounds(path, python=python, site=site)
    print("\n[refs %s] %d %s: total reference count changed by %d, traced memory by %d bytes, allocated blocks by "
          "%d%s" % (os.path.basename(python), ROUNDS, what(path), result["refs"], result["grew"], result["blocks"],
                    interpreters_share(result)))
    assert_no_leak(result, path)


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
