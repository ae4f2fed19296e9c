"""Threads: imports and loads of the extension from many threads at once.

* 32 threads released together by a barrier import the module: one module, one
  lock, the body ran once (threading.RLock, which only the body's line 184 calls,
  is counted).
* Threads released together load the installed shared object under names of their
  own ("c1.constants", "c2.constants", ...: the interpreter finds the entry point by
  the name's last part) through spec_from_file_location, and some import
  "kelvora.constants": every thread gets the one complete module (or, when its own
  new module lost the race for the build, the re-initialisation guard's
  RuntimeError), the body ran once; with the body's first run made to fail, every thread gets either the
  complete module of a later run or an exception, never part of a module.
* While one thread's body is still running (a stand-in RLock holds it at line 184
  until released), a second thread loads the extension under another name: it gets
  the complete module once the body has finished, or the failure when the body
  fails; the thread that runs the body and loads the extension again from inside it
  gets the module as it stands, like a circular import, without a deadlock.

On a free-threaded build the module runs without the GIL: every child checks that
importing it leaves the GIL disabled. Each round runs in a fresh process;
KELVORA_THREAD_ROUNDS chooses how many. KELVORA_TSAN_PYTHON names an interpreter
built with ThreadSanitizer, against which a TSan build of the module runs the
loads from many threads.
"""
import json
import os
import subprocess
import sys
import sysconfig

import pytest

import support
from definitions import NAMES

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
ALREADY_IMPORTED = "Module 'constants' has already been imported. Re-initialisation is not supported."
ROUNDS = int(os.environ.get("KELVORA_THREAD_ROUNDS", 10))

# Every child starts with this: what a thread got, as one comparable value.
PRELUDE = r"""
import importlib.util, json, sys, threading, types
NAMES = %(names)r
NAME = "kelvora.constants"
ORIGIN = importlib.util.find_spec(NAME).origin  # imports the package, not the module
real_threading, real_rlock = threading, threading.RLock

def load(name):
    # The loader's own steps: create, enter, exec; the entry is taken out again when
    # the exec step fails, as the import system does.
    if name == NAME:
        return importlib.import_module(NAME)
    spec = importlib.util.spec_from_file_location(name, ORIGIN)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    return module

def outcome(attempt):
    # ["module", the module, the names of NAMES it holds] or ["failed", type, text].
    try:
        module = attempt()
    except Exception as exc:
        return ["failed", type(exc).__name__, str(exc)[:200]]
    return ["module", module, [n for n in NAMES if n in vars(module)]]

def gil_enabled():
    return sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else None
"""


def prelude():
    return PRELUDE % {"names": list(NAMES)}


def child_json(code, python=None, env=None, timeout=180):
    if python is None:
        return support.run_json(code, env=env, timeout=timeout)
    proc = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=timeout, cwd="/",
                          env=dict(os.environ, **(env or {})))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


def assert_gil_stays_disabled(out):
    # A free-threaded build keeps the GIL off through the import; a GIL build has
    # it on (3.13+) or cannot tell (before 3.13).
    if FREE_THREADED:
        assert out["gil"] is False, "importing the module enabled the GIL"
    else:
        assert out["gil"] in (True, None)


IMPORTS = r"""
sys.setswitchinterval(1e-6)
calls = []
def counting_rlock(*args):
    calls.append(threading.get_ident())
    return real_rlock(*args)
N = 32
barrier = threading.Barrier(N)
threading.RLock = counting_rlock
seen = [None] * N
def work(i):
    barrier.wait()
    import kelvora.constants as k
    seen[i] = (id(k), id(k.push_pull_semaphore), len([n for n in NAMES if n in vars(k)]))
threads = [threading.Thread(target=work, args=(i,)) for i in range(N)]
for t in threads:
    t.start()
for t in threads:
    t.join()
k = sys.modules["kelvora.constants"]
print(json.dumps({"modules": len({s[0] for s in seen}), "locks": len({s[1] for s in seen}),
                  "names": sorted({s[2] for s in seen}), "body_runs": len(calls),
                  "same": all(s[0] == id(k) and s[1] == id(k.push_pull_semaphore) for s in seen),
                  "gil": gil_enabled()}))
"""


def test_threads_released_together_share_one_module():
    for _ in range(ROUNDS):
        out = support.run_json(prelude() + IMPORTS, timeout=120)
        assert_gil_stays_disabled(out)
        del out["gil"]
        assert out == {"modules": 1, "locks": 1, "names": [len(NAMES)], "body_runs": 1, "same": True}, out
    print("\n[threads %d.%d%s] %d rounds of 32 threads released together: one module, one lock, "
          "the body ran once each round" % (sys.version_info[:2] + ("t" if FREE_THREADED else "", ROUNDS)))


# Threads released together, each loading the extension under its own name (every
# fourth imports "kelvora.constants"). With FAIL the body's first run fails at line
# 184 (its RLock raises); the threads are then allowed the failure, and every
# module handed out must still be complete.
LOADS = r"""
sys.setswitchinterval(1e-6)
N, FAIL = %(threads)d, %(fail)r
calls, returned = [], []
def counting_rlock(*args):
    calls.append(threading.get_ident())
    if FAIL and len(calls) == 1:
        raise RuntimeError("refused by the stand-in")
    lock = real_rlock(*args)
    returned.append(lock)
    return lock
names = [NAME if i %% 4 == 0 else "c%%d.constants" %% i for i in range(N)]
barrier = threading.Barrier(N)
threading.RLock = counting_rlock
got = [None] * N
def work(i):
    barrier.wait()
    got[i] = outcome(lambda: load(names[i]))
threads = [threading.Thread(target=work, args=(i,)) for i in range(N)]
for t in threads:
    t.start()
for t in threads:
    t.join()
after = outcome(lambda: load(NAME))
final = after[1] if after[0] == "module" else None
def describe(o):
    if o[0] == "failed":
        return "failed %%s: %%s" %% (o[1], o[2])
    if len(o[2]) < len(NAMES):
        return "part of a module (%%d of %%d names)" %% (len(o[2]), len(NAMES))
    return "complete" if o[1] is final else "another complete module"
modules = {id(o[1]) for o in got if o[0] == "module"} | {id(sys.modules[n]) for n in names if n in sys.modules}
print(json.dumps({"outcomes": [describe(o) for o in got], "after": describe(after) if final else after,
                  "modules": len(modules | {id(final)}), "body_runs": len(calls), "locks": len(returned),
                  "final_lock_is_the_body_s": final is not None and final.push_pull_semaphore is returned[-1],
                  "gil": gil_enabled()}))
"""


def loads(threads, fail, python=None, env=None):
    code = prelude() + LOADS % {"threads": threads, "fail": fail}
    return child_json(code, python=python, env=env)


def check_loads(out, fail):
    assert out["after"] == "complete", out
    assert out["modules"] == 1, out
    assert out["final_lock_is_the_body_s"] and out["locks"] == 1, out
    # A thread whose create step made a module of its own before another thread's
    # exec step claimed the build finds that build's module adopted when its own
    # exec step runs: it gets the re-initialisation guard's RuntimeError, never a
    # module, let alone part of one.
    refused = "failed RuntimeError: " + ALREADY_IMPORTED
    if not fail:
        assert set(out["outcomes"]) <= {"complete", refused} and "complete" in out["outcomes"], out
        assert out["body_runs"] == 1, out
        return
    # The failing run's own thread fails with the stand-in's exception; a thread
    # that came while it ran may get the failure too, and the next run completes.
    assert "failed RuntimeError: refused by the stand-in" in out["outcomes"], out
    wrong = [o for o in out["outcomes"] if o != "complete" and not o.startswith("failed ")]
    assert not wrong, out
    assert not [o for o in out["outcomes"] if o.startswith("failed SystemError")], out
    assert out["body_runs"] == 2, out


@pytest.mark.parametrize("fail", [False, True], ids=["complete", "first_body_fails"])
def test_threads_loading_under_many_names_get_one_complete_module(fail):
    failures = {}
    for _ in range(ROUNDS):
        out = loads(24, fail)
        assert_gil_stays_disabled(out)
        check_loads(out, fail)
        for o in out["outcomes"]:
            if o != "complete":
                failures[o] = failures.get(o, 0) + 1
    print("\n[threads %d.%d%s] %d rounds of 24 threads loading the extension under 19 names at once%s: one "
          "complete module each round%s" % (sys.version_info[:2] + ("t" if FREE_THREADED else "", ROUNDS,
                                            ", the first body run failing" if fail else "",
                                            "; %s" % failures if failures else "")))


# Thread A imports the module; its body stops at line 184, in the stand-in RLock,
# until released. Meanwhile thread B loads the extension as "c1.constants". B is
# given up to WAIT seconds to come back while A's body still runs; then A is let
# go. With FAIL, A's body then fails at line 184.
HALF_BUILT = r"""
FAIL, WAIT = %(fail)r, %(wait)r
entered, release = threading.Event(), threading.Event()
def held_rlock():
    entered.set()
    if not release.wait(60):
        raise AssertionError("never released")
    if FAIL:
        raise RuntimeError("refused by the stand-in")
    return real_rlock()
stand_in = types.ModuleType("threading")
stand_in.RLock = held_rlock
got = {}
def a():
    got["a"] = outcome(lambda: load(NAME))
def b():
    got["b"] = outcome(lambda: load("c1.constants"))
    got["b_back_while_body_ran"] = not release.is_set()
sys.modules["threading"] = stand_in
ta = real_threading.Thread(target=a)
ta.start()
assert entered.wait(60)
tb = real_threading.Thread(target=b)
tb.start()
tb.join(WAIT)
release.set()
ta.join(60)
tb.join(60)
sys.modules["threading"] = real_threading
after = outcome(lambda: load(NAME))
def view(o):
    if o[0] == "failed":
        return o
    return ["module", o[1] is after[1], o[2]]
print(json.dumps({"a": view(got["a"]), "b": view(got["b"]), "after": view(after),
                  "b_back_while_body_ran": got["b_back_while_body_ran"],
                  "b_entry": "c1.constants" in sys.modules and sys.modules["c1.constants"] is after[1],
                  "gil": gil_enabled()}))
"""

# How long the second thread may take to come back while the body is held: far
# longer than a load takes, and each passing case waits it out once.
WAIT = float(os.environ.get("KELVORA_HALF_BUILT_WAIT", 3))


def test_second_thread_waits_for_the_running_body():
    out = support.run_json(prelude() + HALF_BUILT % {"fail": False, "wait": WAIT}, timeout=180)
    assert_gil_stays_disabled(out)
    complete = ["module", True, list(NAMES)]
    assert out["a"] == complete
    # Not part of a module, as if the import had succeeded: the whole module, the
    # one that the running body filled.
    assert out["b"] == complete, "the second thread got %d of %d names (back while the body ran: %s)" % (
        len(out["b"][2]) if out["b"][0] == "module" else -1, len(NAMES), out["b_back_while_body_ran"])
    assert out["b_entry"] is True
    assert out["after"] == complete


def test_second_thread_gets_the_failure_of_the_running_body():
    out = support.run_json(prelude() + HALF_BUILT % {"fail": True, "wait": WAIT}, timeout=180)
    assert_gil_stays_disabled(out)
    assert out["a"] == ["failed", "RuntimeError", "refused by the stand-in"]
    # The failure, not the module as it stood when the body failed; no entry is
    # left under the second name.
    assert out["b"][0] == "failed", "the second thread got a module with %d of %d names" % (
        len(out["b"][2]), len(NAMES))
    assert out["b"][1] != "SystemError", out["b"]
    assert out["b_entry"] is False
    # The next import starts over and completes.
    assert out["after"] == ["module", True, list(NAMES)]


# The thread that runs the body loads the extension again from inside it (at line
# 184, from the stand-in RLock): it gets the module as it stands, as a circular
# import does, and the outer import goes on to complete.
REENTRANT = r"""
inner = {}
def reentrant_rlock():
    o = outcome(lambda: load("c1.constants"))
    inner["got"] = o if o[0] == "failed" else ["module", o[1], list(o[2])]
    return real_rlock()
stand_in = types.ModuleType("threading")
stand_in.RLock = reentrant_rlock
sys.modules["threading"] = stand_in
done = {}
def run():
    done["outer"] = outcome(lambda: load(NAME))
t = real_threading.Thread(target=run)
t.start()
t.join(60)
sys.modules["threading"] = real_threading
outer = done.get("outer", ["failed", "deadlock", "the import did not come back within 60 s"])
o = inner["got"]
print(json.dumps({"outer": outer if outer[0] == "failed" else ["module", outer[2]],
                  "inner": o if o[0] == "failed" else ["module", outer[0] == "module" and o[1] is outer[1], o[2]],
                  "gil": gil_enabled()}))
"""


def test_reentrant_load_from_inside_the_body_gets_the_module_as_it_stands():
    out = support.run_json(prelude() + REENTRANT, timeout=180)
    assert_gil_stays_disabled(out)
    assert out["outer"] == ["module", list(NAMES)]
    assert out["inner"] == ["module", True, list(NAMES[:NAMES.index("push_pull_semaphore")])]


# ---- ThreadSanitizer ----------------------------------------------------------

def tsan_python():
    return os.environ.get("KELVORA_TSAN_PYTHON")


def racing_access_in_module(report):
    """Whether one of the racing accesses of a ThreadSanitizer report was made by
    the module's own code: the innermost frame of an access's stack lies in the
    module's shared object. (Both the interpreter and the module are instrumented;
    a race between two accesses of the interpreter's code, e.g. on the module
    definition in PyModuleDef_Init, is the interpreter's.)"""
    lines = report.splitlines()
    for i, line in enumerate(lines):
        access = line.strip().split(" of size")[0]
        if access.endswith(("Read", "Write", "read", "write")) and i + 1 < len(lines):
            top = lines[i + 1].strip()
            if top.startswith("#0") and ("(constants." in top or "kelvora::" in top or "src/module/" in top):
                return True
    return False


@pytest.mark.skipif(not tsan_python(), reason="KELVORA_TSAN_PYTHON names no interpreter built with ThreadSanitizer")
@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
def test_loads_from_many_threads_under_thread_sanitizer(tmp_path):
    python = tsan_python()
    config = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_config_var('CONFIG_ARGS'))"],
                            capture_output=True, text=True, check=True).stdout
    assert "--with-thread-sanitizer" in config, "%s is not built with ThreadSanitizer" % python
    site = support.build_variant_for(python, CMAKE_BUILD_TYPE="RelWithDebInfo",
                                     CMAKE_CXX_FLAGS="-fsanitize=thread",
                                     CMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread")
    log = tmp_path / "tsan"
    env = {"PYTHONPATH": str(site), "TSAN_OPTIONS": "halt_on_error=0 exitcode=0 log_path=%s" % log}
    outs, reports = [], []
    rounds = max(ROUNDS // 2, 1)
    for fail in (False, True):
        for _ in range(rounds):
            out, _ = loads(16, fail, python=python, env=env)
            outs.append((out, fail))
    for path in sorted(tmp_path.glob("tsan*")):
        reports += path.read_text(errors="replace").split("==================")
    warnings = [r for r in reports if "WARNING: ThreadSanitizer" in r]
    ours = [r for r in warnings if racing_access_in_module(r)]
    theirs = sorted({line.strip() for r in warnings if r not in ours for line in r.splitlines()
                     if line.startswith("SUMMARY:")})
    print("\n[tsan %s] %d rounds of 16 threads loading the extension: %d ThreadSanitizer reports, %d of them "
          "with an access made by the module's code; the interpreter's own: %s" % (
              os.path.basename(python), 2 * rounds, len(warnings), len(ours), theirs or "none"))
    assert not ours, "\n".join(ours[:3])
    for out, fail in outs:
        assert out["gil"] is False, "importing the module enabled the GIL"
        check_loads(out, fail)
