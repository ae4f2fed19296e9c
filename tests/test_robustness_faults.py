"""Allocation failures at every step of the import.

Two sweeps, each over one forked child per case (tests/robustness_sweep.py):

* the fault-injection build fails the Kth allocating call of the create and exec
  steps, for every K (or every stride-th) until an import is left untouched: each
  case must end in a clean exception with the traceback entry at the failing
  statement's line (judged by what the abandoned namespace holds), no module left
  in sys.modules, and a complete import on retry;
* the interpreter's own hook _testcapi.set_nomemory(i, i + 1) fails allocation i
  of the whole import (finder and loader included): each case must end in a
  complete import or a clean exception, and the next import must complete.

A crash or hang is classified by its C backtrace under gdb: one with a frame of
the module fails the test; one without is the interpreter's, and is counted.
KELVORA_SWEEP_STRIDE_STEPS and KELVORA_SWEEP_STRIDE_NOMEM choose the strides.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import robustness_sweep
import support

SWEEP = Path(__file__).resolve().parent / "robustness_sweep.py"


def run_sweep(mode, stride, path=None, wrapped=False):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("KELVORA_SWEEP_WRAPPED_COMPILE", None)
    if wrapped:
        env["KELVORA_SWEEP_WRAPPED_COMPILE"] = "1"
    if path:
        env["PYTHONPATH"] = str(path)
    proc = subprocess.run([sys.executable, str(SWEEP), mode, "--stride", str(stride), "--timeout", "30"],
                          capture_output=True, text=True, env=env, timeout=1800, cwd="/")
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def stride(name, default):
    return int(os.environ.get(name, default))


def show(summary, line, wrapped):
    print("\n[%s %s%s] %s (%d allocations, stride %d, %.1f s)" % (
        summary["mode"], summary["python"], " re.compile wrapped" if wrapped else "", line, summary["allocations"],
        summary["stride"], summary["seconds"]))


# The patterns are made either by the module's own fast path or, with re.compile
# replaced by a wrapper, by re.compile and re's compiler in Python code.
compile_paths = pytest.mark.parametrize("wrapped", [False, True], ids=["fast_path", "wrapped_compile"])


def interpreter_crashes(summary):
    return summary["interpreter_faults"]


def assert_no_module_faults(summary):
    problems = summary["problems"]
    assert not problems, json.dumps(problems[:5], indent=1)
    module = summary["module_faults"]
    assert not module, "\n\n".join(r["backtrace"] for r in module[:3])


needs_gdb = pytest.mark.skipif(shutil.which("gdb") is None, reason="gdb classifies crashes")


@needs_gdb
@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
@support.skip_on_pypy("allocation_sweeps")
@compile_paths
def test_every_failing_step_recovers(wrapped):
    site = support.build_variant(KELVORA_FAULT_INJECTION="ON")
    summary = run_sweep("steps", stride("KELVORA_SWEEP_STRIDE_STEPS", 7), site, wrapped)
    outcomes = summary["outcomes"]
    struck = outcomes.get("failed", 0) + outcomes.get("completed", 0)
    crashed = len(interpreter_crashes(summary))
    recovered = struck - len(summary["problems"])
    show(summary, "%d of %d failing steps recovered (%d in the create step without a traceback entry, "
                  "%d completed all the same, %d crashes or hangs attributed to the interpreter, "
                  "%d SystemErrors of the interpreter's own code)" % (
                      recovered, struck + crashed, summary["missing_entries"], outcomes.get("completed", 0),
                      crashed, len(summary["interpreter_errors"])), wrapped)
    assert_no_module_faults(summary)
    assert summary["last"]["outcome"] == "untouched"
    # The import makes thousands of allocating calls, and the sweep went through them.
    assert struck * summary["stride"] > 500


@needs_gdb
@support.skip_on_pypy("allocation_sweeps")
@compile_paths
def test_every_injected_allocation_failure_is_survived(wrapped):
    try:
        import _testcapi
    except ImportError:
        pytest.skip("no _testcapi")
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("no _testcapi.set_nomemory")
    summary = run_sweep("nomem", stride("KELVORA_SWEEP_STRIDE_NOMEM", 11), wrapped=wrapped)
    cases = summary["cases"]
    crashes = interpreter_crashes(summary)
    attributed = len(crashes) + len(summary["interpreter_errors"])
    survived = cases - len(crashes) - len(summary["problems"]) - len(summary["module_faults"])
    corrupted = [r for r in crashes if r.get("heap_corrupted")]
    show(summary, "%d of %d injected allocation failures survived (%d attributed to the interpreter: "
                  "%d crashes or hangs, %d of them in the allocator after an allocation that failed in the "
                  "interpreter's own code; %d SystemErrors of its own code)" % (
                      survived, cases, attributed, len(crashes), len(corrupted), len(summary["interpreter_errors"])),
         wrapped)
    for r in crashes[:3]:
        text = r["backtrace"] if r.get("heap_corrupted") else r["backtrace"][-1500:]
        print("interpreter %s at case %d:\n%s" % (r["outcome"], r["case"], text))
    assert_no_module_faults(summary)
    assert summary["last"]["outcome"] == "completed"


def test_default_build_has_no_fault_injection():
    # The knob exists only in the test build: the installed module never reads it.
    import importlib.util

    origin = importlib.util.find_spec("kelvora.constants").origin
    with open(origin, "rb") as f:
        image = f.read()
    assert b"KELVORA_FAIL_AT" not in image and b"KELVORA_FAULT_REPORT" not in image
    proc = support.run_python("import kelvora.constants as k; print(len(vars(k)) > 40)",
                              env={"KELVORA_FAIL_AT": "0"})
    assert proc.stdout.split() == ["True"]


# Loaded under another name while an entry "kelvora.constants" exists, the exec
# step must leave that entry alone, also when the allocation made to look it up
# fails: a failed lookup is a failure, not a missing entry. The cases run one after
# another in one process, from the case given as the first argument, each printed
# when it starts and when it ends.
EXISTING_ENTRY = r"""
import dis, importlib.util, json, os, sys, types
path = importlib.util.find_spec("kelvora.constants").origin
placeholder = types.ModuleType("placeholder")

def raised_at(exc):
    # The innermost Python frame of the traceback and the instruction it was at:
    # a failed allocation in the interpreter's own Python code shows there.
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    if tb is None:
        return None
    code = tb.tb_frame.f_code
    op = code.co_code[tb.tb_lasti] if 0 <= tb.tb_lasti < len(code.co_code) else None
    return [code.co_filename, code.co_name, dis.opname[op] if op is not None else None]

for k in range(int(sys.argv[1]), 400):
    print("CASE " + json.dumps({"case": k, "outcome": "started"}), flush=True)
    os.environ["KELVORA_FAIL_AT"] = str(k)
    sys.modules["kelvora.constants"] = placeholder
    spec = importlib.util.spec_from_file_location("constants", path)
    result = {"case": k, "outcome": "completed"}
    try:
        module = importlib.util.module_from_spec(spec)
        sys.modules["constants"] = module
        spec.loader.exec_module(module)
    except MemoryError as exc:
        sys.modules.pop("constants", None)
        result.update(outcome="failed", raised_at=raised_at(exc))
        del exc
    result["replaced"] = sys.modules.get("kelvora.constants") is not placeholder
    print("CASE " + json.dumps(result), flush=True)
    if result["outcome"] == "completed":
        break
"""


def existing_entry_cases(site, start, under_gdb=False, quiet=60):
    """Runs the cases from `start` in one child: (the cases' results, a crash or
    hang with its C backtrace, or None). A crash is run again under gdb for its
    backtrace, and the run under gdb then stands for the whole stretch; a child
    that prints nothing for `quiet` seconds hangs, and gdb attaches to it."""
    env = dict(os.environ, PYTHONPATH=str(site))
    cmd = [sys.executable, "-c", EXISTING_ENTRY, str(start)]
    if under_gdb:
        cmd = ["gdb", "-q", "-batch", "-ex", "set pagination off", "-ex", "run", "-ex", "bt 40", "--args"] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=env, cwd="/")
    out, hung = b"", None
    while True:
        ready, _, _ = select.select([proc.stdout], [], [], quiet)
        if not ready:
            hung = robustness_sweep.gdb_attach(proc.pid) if shutil.which("gdb") else "no gdb to attach"
            proc.kill()
            proc.wait()
            break
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            proc.wait()
            break
        out += chunk
    proc.stdout.close()
    text = out.decode(errors="replace")
    cases = [json.loads(line[5:]) for line in text.splitlines() if line.startswith("CASE ")]
    ended = [c for c in cases if c["outcome"] != "started"]
    unfinished = cases[-1]["case"] if cases and cases[-1]["outcome"] == "started" else None
    if hung is not None:
        return ended, {"case": unfinished, "outcome": "hang", "backtrace": hung}
    crashed = "Program received signal" in text if under_gdb else proc.returncode < 0
    if not crashed:
        exited = "exited normally" in text if under_gdb else proc.returncode == 0
        assert exited and ended and ended[-1]["outcome"] == "completed", text[-6000:]
        return ended, None
    if not under_gdb:
        if shutil.which("gdb") is None:
            pytest.fail("case %s crashed (signal %d) and gdb is not there to classify it" % (
                unfinished, -proc.returncode))
        return existing_entry_cases(site, start, True, quiet)
    return ended, {"case": unfinished, "outcome": "crash",
                   "backtrace": text[text.index("Program received signal"):]}


def heap_corrupting_failures(cases):
    """The earlier cases whose allocation failed in the interpreter's own Python
    code (the import machinery importing threading.py for the body) at a place
    known to corrupt the heap when it fails: MAKE_FUNCTION, which on 3.13.15
    releases the code object once too often; and, on a free-threaded build, any
    place that makes a list, since PyList_New's failure path there releases a list
    whose item pointer was never set (robustness_sweep.INTERPRETER_FAULTS)."""
    own = [c for c in cases if c.get("raised_at") and c["raised_at"][0] != "kelvora/constants"]
    if robustness_sweep.FREE_THREADED:
        return own
    return [c for c in own if c["raised_at"][2] == "MAKE_FUNCTION"]


def crash_is_the_interpreter_s(ended, backtrace):
    """A crash is the interpreter's when an earlier case of the same process failed
    where the interpreter corrupts its heap (heap_corrupting_failures) and the C
    backtrace of the crash has no frame of the module or is in the allocator
    itself. Anything else is counted against the module."""
    if not heap_corrupting_failures(ended):
        return False
    frames = [line for line in backtrace.splitlines() if line.startswith("#")]
    if not robustness_sweep.backtrace_frames_in_module("\n".join(frames)):
        return True
    return any(name in line for line in frames[:3] for name in robustness_sweep.ALLOCATOR)


@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
@support.skip_on_pypy("allocation_sweeps")
def test_existing_entry_survives_every_failing_step():
    site = support.build_variant(KELVORA_FAULT_INJECTION="ON")
    results, start, crashes = [], 0, []
    while not results or results[-1]["outcome"] != "completed":
        assert start < 400 and len(crashes) < 20, (results[-3:], crashes[-1:])
        ended, fault = existing_entry_cases(site, start)
        results += ended
        if fault is not None:
            # The cases go on in a fresh process after a fault of the interpreter's.
            assert crash_is_the_interpreter_s(ended, fault["backtrace"]), fault
            crashes.append((fault, heap_corrupting_failures(ended)))
            start = fault["case"] + 1 if fault["case"] is not None else results[-1]["case"] + 1
        else:
            start = results[-1]["case"] + 1
    assert [r["case"] for r in results if r.get("replaced")] == []
    print("\n[existing entry %d.%d.%d%s] %d failing steps with an entry under the full name: none replaced it; "
          "%d crashes or hangs attributed to the interpreter, each after a failed allocation in its own Python "
          "code that corrupts its heap" % (sys.version_info[:3] + (
              "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "", len(results) - 1, len(crashes))))
    for fault, culprits in crashes[:3]:
        print("%s at case %s after allocations failed at cases %s (%s); C backtrace:\n%s" % (
            fault["outcome"], "(exit)" if fault["case"] is None else fault["case"], [c["case"] for c in culprits][-10:],
            sorted({"%s:%s" % tuple(c["raised_at"][:2]) for c in culprits}),
            "\n".join(line for line in fault["backtrace"].splitlines() if line.startswith("#"))[:3000]))
