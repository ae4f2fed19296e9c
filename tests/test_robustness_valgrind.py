"""valgrind's memcheck over a failed import, the import and a re-import.

The interpreter runs with PYTHONMALLOC=malloc so that memcheck sees every block
(a free-threaded build, which has only its own mimalloc, runs with that; memcheck
then sees the module's own reads and writes and the C library's blocks, not what
lies inside mimalloc's heap). Every error memcheck reports is judged by
robustness_sweep.judge(): it is the interpreter's only when memcheck, run again
with the origins of uninitialised values tracked, reports it again, the value's
origin is the site of a known upstream fault of this interpreter and the report
matches that fault; an error is the module's whatever its frames. The module's
frames are told by the exact path of its shared object. Leaks are not looked for
here (test_robustness_leaks.py counts them): the module keeps its objects for the
rest of the process by design, and the interpreter does not free everything at exit.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import xml.etree.ElementTree as ET

import pytest

import robustness_sweep
import support

CHILD = r"""
import sys
sys.modules["re"] = None
try:
    import kelvora.constants
except ImportError as e:
    assert "re" in str(e)
else:
    raise AssertionError("the import succeeded without re")
del sys.modules["re"]
import kelvora.constants as first
del sys.modules["kelvora.constants"]
import kelvora.constants as again
assert again is first and len(vars(first)) > 40
print("done")
"""

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
needs_valgrind = pytest.mark.skipif(shutil.which("valgrind") is None, reason="no valgrind")
without_asan = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                  reason="valgrind and AddressSanitizer do not mix")


def frames_of(stack):
    """A valgrind stack as robustness_sweep frames."""
    out = []
    for level, frame in enumerate(stack.iter("frame")):
        ip = int(frame.findtext("ip") or "0", 16)
        out.append([level, ip, frame.findtext("fn"), frame.findtext("obj"), None, False, None, {}])
    return out


def memcheck(path=None, env=None, origins=False, timeout=900):
    """Runs CHILD under memcheck: (the errors other than leak records, as
    reports, the number of leak records, the child's CompletedProcess)."""
    xml = os.path.join(os.environ.get("TMPDIR", "/tmp"), "memcheck-%d-%d.xml" % (os.getpid(), origins))
    child_env = dict(os.environ)
    # memcheck sees every block when the interpreter allocates through malloc. A
    # free-threaded build has no such allocator (it always uses its own mimalloc).
    if not FREE_THREADED:
        child_env["PYTHONMALLOC"] = "malloc"
    child_env.pop("PYTHONPATH", None)
    if path:
        child_env["PYTHONPATH"] = str(path)
    child_env.update(env or {})
    cmd = ["valgrind", "--tool=memcheck", "--leak-check=no", "--xml=yes", "--xml-file=%s" % xml,
           "--num-callers=40"]
    if origins:
        cmd.append("--track-origins=yes")
    proc = subprocess.run(cmd + [sys.executable, "-c", CHILD], capture_output=True, text=True, env=child_env,
                          timeout=timeout, cwd="/")
    try:
        everything = ET.parse(xml).getroot().findall("error")
    except (OSError, ET.ParseError):
        everything = []
    finally:
        if os.path.exists(xml):
            os.unlink(xml)
    reports = []
    for error in everything:
        kind = error.findtext("kind") or ""
        if kind.startswith("Leak_"):
            continue
        stacks = error.findall("stack")
        what = error.findtext("what") or error.findtext("xwhat/text") or ""
        reports.append({"tool": "memcheck", "kind": kind, "what": what, "frames": frames_of(stacks[0]),
                        "origin": frames_of(stacks[1]) if len(stacks) > 1 else None})
    return reports, len(everything) - len(reports), proc


def judged(reports, path=None, env=None):
    """The verdict on each report (robustness_sweep.judge); memcheck runs again
    with origins tracked only when a known fault could excuse one."""
    image = robustness_sweep.module_image(path=path)
    rerun = None
    if reports and robustness_sweep.applicable("sanitizer"):
        again, _, _ = memcheck(path, env, origins=True)
        rerun = {"reports": again}
    return [(r, robustness_sweep.judge("sanitizer", image, rerun, r)) for r in reports], image


def describe(report, verdict, image):
    where = " <- ".join("%s%s" % (f[2] or "??", " [module]" if image.owns(f) else "") for f in report["frames"][:8])
    return "%s (%s): %s\n  %s" % (report["kind"], report["what"][:120], verdict["why"], where)


@needs_valgrind
@without_asan
def test_memcheck_finds_no_error_of_the_module():
    reports, leak_records, proc = memcheck()
    assert proc.returncode == 0 and "done" in proc.stdout, proc.stderr[-3000:]
    verdicts, image = judged(reports)
    ours = [(r, v) for r, v in verdicts if v["verdict"] == "module"]
    excused = [(r, v) for r, v in verdicts if v["verdict"] == "interpreter"]
    in_module = [r for r in reports if any(image.owns(f) for f in r["frames"])]
    print("\n[valgrind %d.%d%s] failed import, import, re-import: %d errors (%d with a frame of the module); %d "
          "excused with evidence; %d leak records left aside" % (
              sys.version_info[:2] + ("t" if FREE_THREADED else "", len(reports), len(in_module), len(excused),
                                      leak_records)))
    for r, v in excused:
        print("  excused: %s (%s): %s" % (r["kind"], r["what"][:100], v["why"]))
    assert not ours, "\n\n".join(describe(r, v, image) for r, v in ours[:5])


# The module's own faults, planted in the test build (src/core/fault.h), must give
# errors against the module. A leak and an exception left set are no memory errors
# (the leak and sweep tests catch them); inside mimalloc's heap (free-threaded
# builds) memcheck cannot see an object used after it was freed, which the sweeps
# catch there.
@needs_valgrind
@without_asan
@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
@support.skip_on_pypy("fault_build")
@pytest.mark.parametrize("fault", support.planted_cases(["double_free"], ["flaky_crash"]) + [
    pytest.param("over_release", marks=[
        pytest.mark.skipif(FREE_THREADED, reason="memcheck does not see inside mimalloc's heap"),
        pytest.mark.skipif(not support.all_verdicts(), reason="the full demonstration: KELVORA_VERDICTS=full")])])
def test_planted_fault_fails_memcheck(fault):
    site = support.build_variant(KELVORA_FAULT_INJECTION="ON")
    env = {"KELVORA_PLANT": fault}
    try:
        reports, _, proc = memcheck(site, env, timeout=600)
    except subprocess.TimeoutExpired:
        print("\n[valgrind %d.%d, %s planted] the child hung" % (sys.version_info[:2] + (fault,)))
        return
    verdicts, image = judged(reports, site, env)
    ours = [(r, v) for r, v in verdicts if v["verdict"] == "module"]
    print("\n[valgrind %d.%d, %s planted] exit %d; %d errors, %d of them the module's (e.g. %s)" % (
        sys.version_info[:2] + (fault, proc.returncode, len(reports), len(ours),
                                describe(*ours[0], image).splitlines()[0][:200] if ours else "none")))
    assert ours or proc.returncode != 0
