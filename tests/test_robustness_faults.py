"""Allocation failures at every step of the import, and the verdicts on them.

Three sweeps, each over one forked process per case (tests/robustness_sweep.py):

* steps: the fault-injection build fails the Kth allocating call of the create and
  exec steps, for every K (or every stride-th) until an import is left untouched:
  each case must end in a clean exception with the traceback entry at the failing
  statement's line (judged by what the abandoned namespace holds), no module left
  in sys.modules, and a complete import on retry;
* entry: the same with an entry "kelvora.constants" in place while the module is
  loaded as "constants": no case may replace that entry;
* nomem: the interpreter's own hook _testcapi.set_nomemory(i, i + 1) fails
  allocation i of the whole import (finder and loader included): each case must end
  in a complete import or a clean exception, and the next import must complete.

A crash, hang or SystemError is judged by robustness_sweep.judge(): it is the
interpreter's only with positive evidence (the case run again under gdb repeats it,
the failing allocation is at the site of a known upstream fault that applies to
this interpreter, and it matches that fault's signature), and every such verdict is
printed with its evidence. Everything else fails the test.

A case whose import completes (untouched, after an injected failure that was
survived, or on retry) must be the module value for value: its description
(dump_module.py) must be that of tests/constants_dump.json, not only hold the 40
names.

The test build also plants faults of the module's own (KELVORA_PLANT, see
src/core/fault.h); each sweep must fail on each of them that it can see, on a
slice of its cases, while the known upstream faults in the same slice are still
told apart.
KELVORA_SWEEP_STRIDE_STEPS and KELVORA_SWEEP_STRIDE_NOMEM choose the strides of
the full sweeps. Each sweep runs under one of robustness_sweep.HASH_SEEDS, in turn,
and the end of the entry sweep (the module table's lookup) under each of them.
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import robustness_sweep
import support

SWEEP = Path(__file__).resolve().parent / "robustness_sweep.py"
# Each sweep runs under a hash seed of its own, in turn, so that every seed of the
# lookup paths meets the sweeps: steps and nomem under two each (fast path and
# wrapped re.compile), entry under the third; and the end of the entry sweep, where
# the module looks its entry up in the module table, under all three.
SEEDS = robustness_sweep.HASH_SEEDS
SWEEP_SEED = {("steps", False): SEEDS[0], ("steps", True): SEEDS[1], ("entry", False): SEEDS[2],
              ("nomem", False): SEEDS[1], ("nomem", True): SEEDS[2]}
# The planted faults a sweep can see, and the sweeps that can: swallowed_failure
# swallows the failure that KELVORA_FAIL_AT asks for, which the nomem sweep never
# sets.
PLANTED = {"double_free": ("steps", "entry", "nomem"), "over_release": ("steps", "entry", "nomem"),
           "flaky_crash": ("steps", "entry", "nomem"), "exception_before_re": ("steps", "entry", "nomem"),
           "swallowed_failure": ("steps", "entry")}


def run_sweep(mode, stride=1, path=None, wrapped=False, cases=None, env=None, timeout=30, seed=SEEDS[0], last=None):
    child_env = dict(os.environ)
    for knob in ("PYTHONPATH", "KELVORA_SWEEP_WRAPPED_COMPILE", "KELVORA_PLANT", "KELVORA_FAIL_AT"):
        child_env.pop(knob, None)
    if wrapped:
        child_env["KELVORA_SWEEP_WRAPPED_COMPILE"] = "1"
    if path:
        child_env["PYTHONPATH"] = str(path)
    child_env["PYTHONHASHSEED"] = str(seed)
    child_env.update(env or {})
    cmd = [sys.executable, str(SWEEP), mode, "--stride", str(stride), "--timeout", str(timeout)]
    if cases:
        cmd += ["--cases", cases]
    if last:
        cmd += ["--last", str(last)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=child_env, timeout=3600, cwd="/")
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def stride(name, default):
    return int(os.environ.get(name, default))


def show(summary, line, wrapped):
    print("\n[%s %s%s] %s (%d allocations, stride %d, hash seed %s, %d jobs, timeout %.0f s, %.1f s)" % (
        summary["mode"], summary["python"], " re.compile wrapped" if wrapped else "", line, summary["allocations"],
        summary["stride"], summary["hash_seed"], summary["jobs"], summary["timeout"], summary["seconds"]))
    for r in summary["excused"]:
        verdict = r["verdict"]
        print("  excused case %d (%s): %s\n    failing allocation: %s\n    crash: %s" % (
            r["case"], r["outcome"], verdict["why"], " <- ".join(verdict["evidence"]["struck"][:8]),
            " <- ".join(verdict["evidence"]["crash"][:8]) if verdict["evidence"]["crash"] else "none (a SystemError)"))


def excused_by_fault(summary):
    counts = {}
    for r in summary["excused"]:
        counts[r["verdict"]["fault"]] = counts.get(r["verdict"]["fault"], 0) + 1
    return counts


def describe(r):
    text = "case %s (%s): %s" % (r["case"], r["outcome"], r["verdict"]["why"])
    evidence = r["verdict"].get("evidence")
    if evidence:
        text += "\n  failing allocation: %s\n  crash: %s" % (evidence["struck"], evidence["crash"])
    if r.get("backtrace"):
        text += "\n" + r["backtrace"][-2000:]
    return text


def assert_no_module_faults(summary):
    module = summary["module_faults"]
    assert not module, "%d verdicts against the module:\n%s" % (len(module), "\n\n".join(map(describe, module[:5])))


needs_gdb = pytest.mark.skipif(shutil.which("gdb") is None, reason="gdb gathers the evidence of a verdict")
needs_source = pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")


def needs_nomem():
    try:
        import _testcapi
    except ImportError:
        pytest.skip("no _testcapi")
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("no _testcapi.set_nomemory")


def fault_build():
    return support.build_variant(KELVORA_FAULT_INJECTION="ON")


# The patterns are made either by the module's own fast path or, with re.compile
# replaced by a wrapper, by re.compile and re's compiler in Python code.
compile_paths = pytest.mark.parametrize("wrapped", [False, True], ids=["fast_path", "wrapped_compile"])


@needs_gdb
@needs_source
@support.skip_on_pypy("allocation_sweeps")
@compile_paths
def test_every_failing_step_recovers(wrapped):
    summary = run_sweep("steps", stride("KELVORA_SWEEP_STRIDE_STEPS", 7), fault_build(), wrapped,
                        seed=SWEEP_SEED["steps", wrapped])
    outcomes = summary["outcomes"]
    struck = outcomes.get("failed", 0) + outcomes.get("completed", 0)
    crashed = outcomes.get("crash", 0) + outcomes.get("hang", 0)
    show(summary, "%d of %d failing steps recovered (%d in the create step without a traceback entry, "
                  "%d completed all the same; excused with evidence: %s)" % (
                      struck - len(summary["module_faults"]), struck + crashed, summary["missing_entries"],
                      outcomes.get("completed", 0), excused_by_fault(summary) or "none"), wrapped)
    assert_no_module_faults(summary)
    assert summary["last"]["outcome"] == "untouched"
    # The import makes thousands of allocating calls, and the sweep went through them.
    assert struck * summary["stride"] > 500


# The end of the exec step, where the module looks its entry up in the module
# table (and enters the module there only when there is none), runs under every
# seed: the last TABLE_CASES cases.
TABLE_CASES = 16


@needs_gdb
@needs_source
@support.skip_on_pypy("allocation_sweeps")
@pytest.mark.parametrize("last, seed", [pytest.param(None, SWEEP_SEED["entry", False], id="every_stride")] + [
    pytest.param(TABLE_CASES, seed, id="module_table_seed_%d" % seed) for seed in SEEDS])
def test_existing_entry_survives_every_failing_step(last, seed):
    summary = run_sweep("entry", stride("KELVORA_SWEEP_STRIDE_STEPS", 7) if last is None else 1, fault_build(),
                        seed=seed, last=last)
    outcomes = summary["outcomes"]
    show(summary, "%s%d failing steps with an entry under the full name: none replaced it (excused with "
                  "evidence: %s)" % ("the last " if last else "", outcomes.get("failed", 0) +
                                     outcomes.get("completed", 0), excused_by_fault(summary) or "none"), False)
    assert_no_module_faults(summary)
    assert summary["last"]["outcome"] == "untouched"
    if last:
        # The slice holds the end of the body (line 234 on) and the module table's
        # lookup after it (line 1).
        assert 1 in summary["lines"] and 234 in summary["lines"], summary["lines"]


@needs_gdb
@support.skip_on_pypy("allocation_sweeps")
@compile_paths
def test_every_injected_allocation_failure_is_survived(wrapped):
    needs_nomem()
    summary = run_sweep("nomem", stride("KELVORA_SWEEP_STRIDE_NOMEM", 11), wrapped=wrapped,
                        seed=SWEEP_SEED["nomem", wrapped])
    cases = summary["cases"]
    show(summary, "%d of %d injected allocation failures survived (excused with evidence: %s)" % (
        cases - len(summary["module_faults"]) - len(summary["excused"]), cases,
        excused_by_fault(summary) or "none"), wrapped)
    assert_no_module_faults(summary)
    assert summary["last"]["outcome"] == "completed"


def test_default_build_has_no_fault_injection():
    # The knobs exist only in the test build: the installed module never reads them.
    import importlib.util

    origin = importlib.util.find_spec("kelvora.constants").origin
    with open(origin, "rb") as f:
        image = f.read()
    for knob in (b"KELVORA_FAIL_AT", b"KELVORA_FAULT_REPORT", b"KELVORA_PLANT"):
        assert knob not in image
    proc = support.run_python("import kelvora.constants as k; print(len(vars(k)) > 40)",
                              env={"KELVORA_FAIL_AT": "0", "KELVORA_PLANT": "double_free"})
    assert proc.stdout.split() == ["True"]


# ---- the verdicts themselves -----------------------------------------------
#
# A slice of each sweep, with each planted fault: it must end in verdicts against
# the module. The slices hold cases where known upstream faults strike (nomem 10 to
# 16: MAKE_FUNCTION in the import machinery on 3.13; steps 90 to 102 and entry 100
# to 106: PyList_New's failure path on a free-threaded 3.13, where it strikes there)
# and cases that fail in the module's exec step (nomem 300 to 306), so the same slice
# without a planted fault shows which verdicts the evidence excuses there, and none
# of those may be excused once the module's own fault is in. By default each fault
# meets one sweep; the full demonstration, every sweep with every planted fault (on
# the slices, or with KELVORA_VERDICT_SLICE=all over all its cases):
#     KELVORA_VERDICTS=full pytest tests/test_robustness_faults.py -k planted

SLICES = {"steps": "90:102", "entry": "100:106", "nomem": "10:16,300:306"}
# A case that ends in a second in the slices hangs after a few: the timeout is the
# least one (the sweep raises it to fifty times the slowest import it timed).
SLICE_TIMEOUT = 5
FLAKY_SWEEPS = 5


def planted_slice(mode):
    if os.environ.get("KELVORA_VERDICT_SLICE") == "all":
        return None
    return SLICES[mode]


_clean_slices = {}


def clean_slice(mode, site, wrapped):
    """The slice without a planted fault (once per run of the tests)."""
    key = (mode, str(site), wrapped)
    if key not in _clean_slices:
        _clean_slices[key] = run_sweep(mode, path=site, wrapped=wrapped, cases=planted_slice(mode),
                                       timeout=SLICE_TIMEOUT)
    return _clean_slices[key]


FOCUSED = [("double_free", "nomem"), ("over_release", "steps"), ("flaky_crash", "entry"),
           ("exception_before_re", "nomem"), ("swallowed_failure", "steps")]


@needs_gdb
@needs_source
@support.skip_on_pypy("fault_build")
@pytest.mark.parametrize("fault, mode", support.planted_cases(
    FOCUSED, [(f, m) for f in PLANTED for m in PLANTED[f] if (f, m) not in FOCUSED]))
def test_planted_fault_fails_the_sweep(fault, mode):
    if mode == "nomem":
        needs_nomem()
    # re.compile is called, with the exception left set, only where the fast path
    # does not make the pattern.
    wrapped = fault == "exception_before_re"
    site = fault_build()
    cases = planted_slice(mode)
    clean = clean_slice(mode, site, wrapped)
    assert_no_module_faults(clean)
    # The crash that comes now and then strikes each case about one time in two, so
    # one sweep of a slice may see none: it gets a few sweeps to strike in.
    for sweeps in range(1, 1 + (FLAKY_SWEEPS if fault == "flaky_crash" else 1)):
        planted = run_sweep(mode, path=site, wrapped=wrapped, cases=cases, env={"KELVORA_PLANT": fault},
                            timeout=SLICE_TIMEOUT)
        against = planted["module_faults"]
        if against:
            break
    print("\n[verdicts %s %s, %s planted] cases %s, sweep %d: %d against the module (e.g. %s); excused without "
          "it: %s, with it: %s" % (mode, planted["python"], fault, cases or "all", sweeps,
                                   len(against), against[0]["verdict"]["why"][:200] if against else "none",
                                   excused_by_fault(clean) or "none", excused_by_fault(planted) or "none"))
    assert against, "the sweep did not fail with %s planted" % fault
    # With the module's fault in, an upstream fault is still excused only where the
    # module's fault took no part (the import failed before the module's failure
    # path ran): a case excused without it, for the same upstream fault.
    before = {r["case"]: r["verdict"]["fault"] for r in clean["excused"]}
    for r in planted["excused"]:
        assert before.get(r["case"]) == r["verdict"]["fault"], describe(r)
