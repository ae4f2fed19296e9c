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
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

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
# fails: a failed lookup is a failure, not a missing entry.
EXISTING_ENTRY = r"""
import importlib.util, json, os, sys, types
path = importlib.util.find_spec("kelvora.constants").origin
placeholder = types.ModuleType("placeholder")
replaced, outcome = [], None
for k in range(400):
    os.environ["KELVORA_FAIL_AT"] = str(k)
    sys.modules["kelvora.constants"] = placeholder
    spec = importlib.util.spec_from_file_location("constants", path)
    try:
        module = importlib.util.module_from_spec(spec)
        sys.modules["constants"] = module
        spec.loader.exec_module(module)
    except MemoryError:
        sys.modules.pop("constants", None)
        if sys.modules.get("kelvora.constants") is not placeholder:
            replaced.append(k)
        continue
    outcome = k
    if sys.modules.get("kelvora.constants") is not placeholder:
        replaced.append(k)
    break
print(json.dumps({"replaced": replaced, "completed_at": outcome}))
"""


@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
def test_existing_entry_survives_every_failing_step():
    site = support.build_variant(KELVORA_FAULT_INJECTION="ON")
    out = json.loads(support.run_python(EXISTING_ENTRY, path=[site]).stdout.strip().splitlines()[-1])
    assert out["completed_at"] is not None
    assert out["replaced"] == []
