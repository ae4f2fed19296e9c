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
  In both, the module a round ends with is the module value for value: its
  description (dump_module.py) is tests/constants_dump.json's, under the name and
  package it was loaded under.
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
import re
import subprocess
import sys
import sysconfig

import pytest

import robustness_sweep
import support
from definitions import NAMES

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
ALREADY_IMPORTED = "Module 'constants' has already been imported. Re-initialisation is not supported."
HANDED_OUT = "a failed import's module, handed out by the import system"
NAME = "kelvora.constants"
SPURIOUS_OVERFLOW = re.compile(r"failed SystemError: <StackOverflow object at 0x[0-9a-f]+>")
ROUNDS = int(os.environ.get("KELVORA_THREAD_ROUNDS", 10))

# Every child starts with this: what a thread got, as one comparable value.
PRELUDE = r"""
import importlib.machinery, importlib.util, json, sys, threading, types
NAMES = %(names)r
NAME = %(name)r
ORIGIN = importlib.util.find_spec(NAME).origin  # imports the package, not the module
real_threading, real_rlock = threading, threading.RLock

%(load)s
def described(module):
    # The module's description (tests/dump_module.py), taken once the threads are done.
    sys.path.append(%(tests)r)
    import dump_module
    return {"description": dump_module.describe(module), "name": module.__name__, "package": module.__package__}

def outcome(attempt):
    # ["module", the module, the names of NAMES it holds] or ["failed", type, text].
    try:
        module = attempt()
    except Exception as exc:
        return ["failed", type(exc).__name__, str(exc)[:200]]
    return ["module", module, [n for n in NAMES if n in vars(module)]]

def gil_enabled():
    return sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else None

# The import system of 3.11 and 3.12 (and of 3.13 before its fix) may hand a thread
# the module of another thread's failed import of the same name: its fast path takes
# the entry from sys.modules without the module lock and reads the spec's
# _initializing only afterwards, by when the failing import may have taken the entry
# out and cleared the flag (CPython gh-143650; the fixed _find_and_load looks in
# sys.modules again and retries, so its code calls itself).
FIND = importlib._bootstrap._find_and_load.__code__
FAST_PATH = "_initializing" in FIND.co_consts or "_is_initializing" in FIND.co_names
STALE_HANDOUT = FAST_PATH and "_find_and_load" not in FIND.co_names
HANDED_OUT = %(handed_out)r
failed_execs = []  # each module whose exec step raised, kept so that identities hold
real_exec = importlib.machinery.ExtensionFileLoader.exec_module
def recording_exec(self, module):
    try:
        real_exec(self, module)
    except BaseException:
        failed_execs.append(module)
        raise
importlib.machinery.ExtensionFileLoader.exec_module = recording_exec

def handed_out_after_failing(module):
    # The evidence, all of it: the running import system has the gap, the module's
    # own exec step raised, and no entry of sys.modules holds it.
    return (STALE_HANDOUT and any(module is m for m in failed_execs)
            and not any(module is m for m in list(sys.modules.values())))
"""


def prelude():
    return PRELUDE % {"names": list(NAMES), "name": NAME, "handed_out": HANDED_OUT, "load": support.LOAD_IN_CHILD,
                      "tests": str(support.TESTS)}


def assert_is_the_module(described):
    """The module a round ended with (described by the child) is the module value
    for value."""
    why = robustness_sweep.description_differs(described["description"], described["name"], described["package"])
    assert why is None, "the module differs from its reference description at %s" % why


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
                  "gil": gil_enabled(), "described": described(k)}))
"""


def test_threads_released_together_share_one_module():
    for _ in range(ROUNDS):
        out = support.run_json(prelude() + IMPORTS, timeout=120)
        assert_gil_stays_disabled(out)
        assert_is_the_module(out.pop("described"))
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
    if handed_out_after_failing(o[1]):
        return HANDED_OUT
    if len(o[2]) < len(NAMES):
        return "part of a module (%%d of %%d names)" %% (len(o[2]), len(NAMES))
    return "complete" if o[1] is final else "another complete module"
modules = {id(o[1]) for o in got if o[0] == "module" and not handed_out_after_failing(o[1])}
modules |= {id(sys.modules[n]) for n in names if n in sys.modules}
print(json.dumps({"names": names, "outcomes": [describe(o) for o in got], "after": describe(after) if final else after,
                  "modules": len(modules | {id(final)}), "body_runs": len(calls), "locks": len(returned),
                  "final_lock_is_the_body_s": final is not None and final.push_pull_semaphore is returned[-1],
                  "gil": gil_enabled(), "described": described(final) if final is not None else None}))
"""


def loads(threads, fail, python=None, env=None):
    code = prelude() + LOADS % {"threads": threads, "fail": fail}
    return child_json(code, python=python, env=env)


def check_loads(out, fail):
    described = out.pop("described")
    assert out["after"] == "complete", out
    assert_is_the_module(described)
    assert out["modules"] == 1, out
    assert out["final_lock_is_the_body_s"] and out["locks"] == 1, out
    # A thread whose create step made a module of its own before another thread's
    # exec step claimed the build finds that build's module adopted when its own
    # exec step runs: it gets the re-initialisation guard's RuntimeError, never a
    # module, let alone part of one.
    refused = "failed RuntimeError: " + ALREADY_IMPORTED
    allowed = {"complete", refused}
    # The import system of 3.7 enters a module under the name of the spec the module
    # itself carries, then reads it back (its _load_unlocked, last line) under the
    # name of the spec it loaded from; and its finder returns the module's own spec
    # when the module turned up under the name asked for while the finder ran. The
    # one module that the create step hands to every load carries the spec of
    # whichever load wrote it last, so a thread importing "kelvora.constants" can read
    # back, under its own name or another load's, an entry that is not there:
    # KeyError under one of the round's names, only ever at such a thread, and again
    # no module.
    if sys.version_info < (3, 8):
        misread = {"failed KeyError: %r" % n for n in out["names"]}
        assert not [o for n, o in zip(out["names"], out["outcomes"]) if n != NAME and o in misread], out
        allowed |= misread
    # A thread importing "kelvora.constants" while another thread's import of it
    # fails may be handed that import's module by the import system itself, where
    # it has the gap (PRELUDE: only with the evidence). It is counted apart from the
    # modules that loads returned.
    allowed.add(HANDED_OUT)
    # PyPy's C-API layer can report, to a thread whose create step it runs while many
    # threads load the shared object for the first time, a stack overflow of its own
    # that did not happen: the create step's frames take about a hundred bytes, a few
    # Python frames deep, and a C extension of a few lines that makes the same calls
    # gets it too. The thread gets a SystemError whose text is the repr of the
    # interpreter's internal StackOverflow object, which nothing of the module can
    # make: an exception, never a module.
    overflow = set()
    if support.PYPY:
        overflow = {o for o in out["outcomes"] if SPURIOUS_OVERFLOW.fullmatch(o)}
        allowed |= overflow
    if not fail:
        assert set(out["outcomes"]) <= allowed and "complete" in out["outcomes"], out
        assert out["body_runs"] == 1, out
        return
    # The failing run's own thread fails with the stand-in's exception; a thread
    # that came while it ran may get the failure too, and the next run completes.
    assert "failed RuntimeError: refused by the stand-in" in out["outcomes"], out
    wrong = [o for o in out["outcomes"] if o not in ("complete", HANDED_OUT) and not o.startswith("failed ")]
    assert not wrong, out
    assert not [o for o in out["outcomes"] if o.startswith("failed SystemError") and o not in overflow], out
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


# The gap of the import system that check_loads allows for, made to happen: thread A
# imports the module and its body stops at line 184; thread B, traced, imports it
# too and is held right after it has found A's module in sys.modules, until A's body
# has failed there. Where the import system has the gap, B is handed A's module, and
# the evidence of PRELUDE holds for it; where it was mended, B gets the failure.
HANDED_OUT_RACE = r"""
if not FAST_PATH:
    print(json.dumps({"fast_path": False}))
    sys.exit(0)
entered, found, failed = threading.Event(), threading.Event(), threading.Event()
def refusing_rlock(*args):
    entered.set()
    found.wait(60)
    raise RuntimeError("refused by the stand-in")
threading.RLock = refusing_rlock
got = {}
def a():
    got["a"] = outcome(lambda: load(NAME))
    failed.set()
def held(frame, event, arg):
    if event == "line" and isinstance(frame.f_locals.get("module"), types.ModuleType) and not found.is_set():
        found.set()
        failed.wait(60)
    return held
def tracer(frame, event, arg):
    return held if frame.f_code is FIND else None
def b():
    entered.wait(60)
    sys.settrace(tracer)
    try:
        got["b"] = outcome(lambda: load(NAME))
    finally:
        sys.settrace(None)
ta, tb = threading.Thread(target=a), threading.Thread(target=b)
ta.start(); tb.start(); ta.join(120); tb.join(120)
o = got["b"]
print(json.dumps({"a": got["a"], "found": found.is_set(), "stale_handout": STALE_HANDOUT,
                  "b": o if o[0] == "failed" else ["module", handed_out_after_failing(o[1]), len(o[2])],
                  "gil": gil_enabled()}))
"""


def test_failed_import_handed_out_by_the_import_system_is_told_by_its_evidence():
    out = support.run_json(prelude() + HANDED_OUT_RACE, timeout=180)
    if out == {"fast_path": False}:
        pytest.skip("the import system takes every entry of sys.modules under the module lock")
    assert_gil_stays_disabled(out)
    refused = ["failed", "RuntimeError", "refused by the stand-in"]
    assert out["a"] == refused and out["found"], out
    if out["stale_handout"]:
        assert out["b"] == ["module", True, NAMES.index("push_pull_semaphore")], out
    else:
        assert out["b"] == refused, out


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
got["b_waiting_at_release"] = tb.is_alive()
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
                  "b_waiting_at_release": got["b_waiting_at_release"],
                  "b_entry": "c1.constants" in sys.modules and sys.modules["c1.constants"] is after[1],
                  "gil": gil_enabled()}))
"""

# How long the second thread may take to come back while the body is held: far
# longer than a load takes, and each passing case waits it out once.
WAIT = float(os.environ.get("KELVORA_HALF_BUILT_WAIT", 3))


def assert_second_thread_waited(out):
    # The race the test is about: the second thread was inside its load while the
    # body ran (still there when the body was let go, WAIT seconds later), and came
    # back only after that.
    assert out["b_waiting_at_release"] is True, out
    assert out["b_back_while_body_ran"] is False, out


def test_second_thread_waits_for_the_running_body():
    out = support.run_json(prelude() + HALF_BUILT % {"fail": False, "wait": WAIT}, timeout=180)
    assert_gil_stays_disabled(out)
    assert_second_thread_waited(out)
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
    assert_second_thread_waited(out)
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


# Every frame with the full path of the object it lies in, so that the module's
# frames are told by the exact path of its shared object.
TSAN_FRAME = re.compile(r"^\s*#(\d+) (.*?) \{(.*)\+0x([0-9a-f]+)\}$")
TSAN_FORMAT = 'stack_trace_format="    #%n %f %S {%m+%o}"'


def tsan_reports(text):
    """The reports of a ThreadSanitizer log, each with its kind, its summary and
    the frames of every stack in it (innermost first), as robustness_sweep frames."""
    reports = []
    for block in text.split("=================="):
        if "WARNING: ThreadSanitizer" not in block:
            continue
        kind = block.split("WARNING: ThreadSanitizer: ", 1)[1].split("(")[0].strip()
        stacks, current = [], None
        for line in block.splitlines():
            found = TSAN_FRAME.match(line)
            if found:
                if current is None:
                    current = []
                    stacks.append(current)
                level, fn, obj, offset = found.groups()
                current.append([int(level), int(offset, 16), fn.split(" ")[0], obj, None, False, None, {}])
            else:
                current = None
        summary = [line for line in block.splitlines() if line.startswith("SUMMARY:")]
        reports.append({"tool": "tsan", "kind": kind, "summary": summary[0] if summary else kind,
                        "frames": [f for stack in stacks[:2] for f in stack], "stacks": stacks})
    return reports


def tsan_run(python, site, rounds, env=None):
    """The loads from many threads under ThreadSanitizer: (the children's outputs,
    the reports, a failure of a child or None)."""
    import tempfile

    with tempfile.TemporaryDirectory() as logs:
        child_env = {"PYTHONPATH": str(site), "TSAN_OPTIONS": "halt_on_error=0 exitcode=0 log_path=%s/tsan %s" % (
            logs, TSAN_FORMAT)}
        child_env.update(env or {})
        outs, failure = [], None
        for fail in (False, True):
            for _ in range(rounds):
                try:
                    out, _ = loads(16, fail, python=python, env=child_env)
                    outs.append((out, fail))
                except (AssertionError, subprocess.TimeoutExpired) as exc:
                    failure = failure or (str(exc).strip() or type(exc).__name__)[-300:]
        text = "".join(open(os.path.join(logs, name), errors="replace").read() for name in sorted(os.listdir(logs)))
    return outs, tsan_reports(text), failure


def tsan_site(python, **extra):
    config = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_config_var('CONFIG_ARGS'))"],
                            capture_output=True, text=True, check=True).stdout
    assert "--with-thread-sanitizer" in config, "%s is not built with ThreadSanitizer" % python
    return support.build_variant_for(python, CMAKE_BUILD_TYPE="RelWithDebInfo", CMAKE_CXX_FLAGS="-fsanitize=thread",
                                     CMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread", **extra)


def tsan_verdicts(python, site, reports):
    """Each distinct report with its verdict (robustness_sweep.judge); the runs are
    made again only when a known fault could excuse one."""
    image = robustness_sweep.module_image(python, site)
    distinct = {}
    for r in reports:
        distinct.setdefault(robustness_sweep.report_key(r), r)
    return image, [(r, robustness_sweep.judge("sanitizer", image, None, r)) for r in distinct.values()]


def describe_tsan(image, report, verdict):
    stacks = []
    for stack in report["stacks"][:2]:
        stacks.append(" <- ".join("%s%s" % (f[2], " [module]" if image.owns(f) else "") for f in stack[:6]))
    return "%s: %s\n  %s" % (report["summary"], verdict["why"], "\n  ".join(stacks))


needs_tsan = pytest.mark.skipif(not tsan_python(),
                                reason="KELVORA_TSAN_PYTHON names no interpreter built with ThreadSanitizer")
needs_source = pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")


@needs_tsan
@needs_source
def test_loads_from_many_threads_under_thread_sanitizer():
    python = tsan_python()
    site = tsan_site(python)
    outs, reports, failure = tsan_run(python, site, max(ROUNDS // 2, 1))
    image, verdicts = tsan_verdicts(python, site, reports)
    ours = [(r, v) for r, v in verdicts if v["verdict"] == "module"]
    with_module = [r for r, _ in verdicts if any(image.owns(f) for f in r["frames"])]
    print("\n[tsan %s] %d rounds of 16 threads loading the extension: %d ThreadSanitizer reports, %d distinct, %d of "
          "them with a frame of the module in an access's stack; against the module: %s" % (
              os.path.basename(python), len(outs), len(reports), len(verdicts), len(with_module),
              sorted({r["summary"] for r, _ in ours}) or "none"))
    assert failure is None, failure
    assert not ours, "\n\n".join(describe_tsan(image, r, v) for r, v in ours[:3])
    for out, fail in outs:
        assert out["gil"] is False, "importing the module enabled the GIL"
        check_loads(out, fail)


# A race of the module's own, planted in the test build (src/core/fault.h): every
# exec step sets the context of one shared capsule through the C API, so that the
# racing accesses are the interpreter's PyCapsule_SetContext with the module's frame
# only below it. It must fail the run: a report that the run without the fault does
# not give, against the module. (The other planted faults are no races: the sweeps,
# the leak tests and valgrind catch them.)
@needs_tsan
@needs_source
@support.skip_on_pypy("fault_build")
@pytest.mark.parametrize("fault", ["race"])
def test_planted_fault_fails_under_thread_sanitizer(fault):
    python = tsan_python()
    site = tsan_site(python, KELVORA_FAULT_INJECTION="ON")
    rounds = max(ROUNDS // 2, 3)
    _, clean, _ = tsan_run(python, site, rounds)
    outs, reports, failure = tsan_run(python, site, rounds, env={"KELVORA_PLANT": fault})
    known = {robustness_sweep.report_key(r) for r in clean}
    image, verdicts = tsan_verdicts(python, site, [r for r in reports if robustness_sweep.report_key(r) not in known])
    new = [(r, v) for r, v in verdicts if v["verdict"] == "module"]
    broken = []
    for out, fail in outs:
        try:
            check_loads(out, fail)
        except AssertionError:
            broken.append(out)
    print("\n[tsan %s, %s planted] %s; %d reports against the module that the run without it did not give%s; "
          "%d rounds with wrong loads" % (
              os.path.basename(python), fault, "a child failed: %s" % failure if failure else "no child failed",
              len(new), "".join("\n  " + describe_tsan(image, r, v) for r, v in new[:1]), len(broken)))
    assert failure or new or broken
