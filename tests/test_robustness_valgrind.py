"""valgrind's memcheck over a failed import, the import and a re-import.

The interpreter runs with PYTHONMALLOC=malloc so that memcheck sees every block
(a free-threaded build, which has only its own mimalloc, runs with that).
An error counts against the module when a frame of its stack lies in the module's
shared object with no frame of the interpreter's evaluation loop in between (the
module's own calls into the C API); one found while Python code that the module
called was running (re.compile, importlib) is the interpreter's, and is counted
apart with the other reports. Leaks are not looked for: the module keeps its
objects for the rest of the process by design, and the interpreter does not free
everything at exit.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import xml.etree.ElementTree as ET

import pytest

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


EVAL = ("_PyEval_EvalFrameDefault", "PyEval_EvalFrameEx", "_PyEval_EvalFrame", "_PyEval_Vector")


def module_frame(frame):
    obj = frame.findtext("obj") or ""
    fn = frame.findtext("fn") or ""
    return "/constants." in obj or "kelvora" in fn


def classify(error):
    """"module", "under-module" (Python code that the module called) or "elsewhere"."""
    frames = list(error.find("stack").iter("frame"))
    for i, frame in enumerate(frames):
        if module_frame(frame):
            between = [f.findtext("fn") or "" for f in frames[:i]]
            return "under-module" if any(fn in EVAL for fn in between) else "module"
    return "elsewhere"


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="no valgrind")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="valgrind and AddressSanitizer do not mix")
def test_memcheck_finds_no_error_in_the_module(tmp_path):
    xml = tmp_path / "memcheck.xml"
    env = dict(os.environ)
    # memcheck sees every block when the interpreter allocates through malloc. A
    # free-threaded build has no such allocator (it always uses its own mimalloc):
    # there memcheck still sees the module's own reads and writes, which is what
    # the test judges.
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        env["PYTHONMALLOC"] = "malloc"
    env.pop("PYTHONPATH", None)
    proc = subprocess.run(
        ["valgrind", "--tool=memcheck", "--leak-check=no", "--xml=yes", "--xml-file=%s" % xml, "--num-callers=40",
         sys.executable, "-c", CHILD],
        capture_output=True, text=True, env=env, timeout=900, cwd="/")
    assert proc.returncode == 0 and "done" in proc.stdout, proc.stderr[-3000:]
    # Even with --leak-check=no the XML lists leak records; they are left aside.
    everything = ET.parse(str(xml)).getroot().findall("error")
    errors = [e for e in everything if not (e.findtext("kind") or "").startswith("Leak_")]
    ours = [e for e in errors if classify(e) == "module"]
    under = [e for e in errors if classify(e) == "under-module"]
    kinds = sorted({e.findtext("kind") for e in errors})
    print("\n[valgrind %d.%d] failed import, import, re-import: %d errors in the module's code; %d in the "
          "interpreter (%d of them in Python code that the module called) %s; %d leak records left aside" % (
              sys.version_info[:2] + (len(ours), len(errors) - len(ours), len(under), kinds,
                                      len(everything) - len(errors))))
    assert not ours, "\n\n".join(ET.tostring(e, encoding="unicode")[:3000] for e in ours[:3])
