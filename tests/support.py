"""Helpers shared by the tests: fresh interpreters and purpose-built variants.

Everything about the import itself runs in a fresh child interpreter, because the
module is built once per process. Variants of the module (built with test-only
options) are compiled from this source tree into a scratch folder and put in
front of the installed module on the child's ``sys.path``.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TESTS = Path(__file__).resolve().parent

# The file and the code name of the traceback entry that a failed import adds.
ENTRY_FILE = "kelvora/constants"
ENTRY_NAME = "init kelvora.constants"

# The first lines of a child's code (passed as text) that uses the helpers of this
# folder: it puts the folder last on the child's sys.path, so the module under test
# still comes from wherever the child finds it first.
CHILD_PRELUDE = "import sys\nsys.path.append(%r)\n" % str(TESTS)


def tracebacks(exc):
    """The traceback objects of ``exc``, outermost first.

    Reads no source line, so it works in a child where `re` or `linecache` cannot
    be imported."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        found.append(tb)
        tb = tb.tb_next
    return found


def entries(exc):
    """Every traceback entry of ``exc``, outermost first, as [file, line, code name]."""
    return [[tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_code.co_name] for tb in tracebacks(exc)]


def module_entries(exc):
    """The entries of ``exc`` in the module's file: the import's own entry, and those
    of code the module runs under that file name."""
    return [entry for entry in entries(exc) if entry[0] == ENTRY_FILE]


def import_entries(exc):
    """The traceback objects of the entries that the failed import added (file
    ``ENTRY_FILE``, code ``ENTRY_NAME``), outermost first; ``tb_frame.f_globals``
    of one is the namespace the import abandoned."""
    return [
        tb for tb in tracebacks(exc)
        if tb.tb_frame.f_code.co_name == ENTRY_NAME and tb.tb_frame.f_code.co_filename == ENTRY_FILE
    ]


def run_python(code, *, path=None, env=None, timeout=120, check=True, args=(), executable=None):
    """Runs ``code`` in a fresh interpreter (``executable``, else this one); returns
    the CompletedProcess.

    ``path``: folders put first on the child's ``sys.path`` (e.g. a variant build
    or a folder of stand-in modules). With ``check`` a non-zero exit fails with the
    child's output.
    """
    child_env = dict(os.environ)
    child_env.pop("PYTHONPATH", None)
    if path:
        child_env["PYTHONPATH"] = os.pathsep.join(str(p) for p in path)
    if env:
        child_env.update(env)
    proc = subprocess.run(
        [executable or sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=child_env,
        timeout=timeout,
        cwd="/",
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            "child exited with %d\n--- stdout\n%s\n--- stderr\n%s" % (proc.returncode, proc.stdout, proc.stderr)
        )
    return proc


def variant_cache():
    base = os.environ.get("KELVORA_VARIANT_CACHE")
    if base:
        return Path(base)
    return Path(os.environ.get("TMPDIR", "/tmp")) / ("kelvora-variants-%s" % os.getuid())


def source_available():
    return (ROOT / "CMakeLists.txt").is_file() and shutil.which("cmake") is not None


def build_variant(**defines):
    """Builds the module with the CMake cache entries ``defines`` for this
    interpreter and returns a folder to put on ``sys.path``.

    Builds are cached by interpreter, options and source contents, so each
    variant compiles once per run of the suite.
    """
    require_installed_build()
    # The venv's python keeps its path when the venv is made anew for another
    # interpreter (venv --clear), so the interpreter it leads to and its build
    # are part of the key too.
    return _build(sys.executable, [sys.executable, os.path.realpath(sys.executable), sys.version, sys.abiflags],
                  "", defines)


def _build(python, key_parts, prefix, defines):
    """The cached build of the module for ``python`` with ``defines``: the folder
    to put on its ``sys.path`` (keyed by ``key_parts``, the options and the sources)."""
    digest = hashlib.sha256()
    for part in key_parts:
        digest.update(str(part).encode() + b"\0")
    digest.update(repr(sorted(defines.items())).encode())
    for p in sorted(ROOT.glob("src/**/*")) + [ROOT / "CMakeLists.txt"]:
        if p.is_file():
            digest.update(p.read_bytes())
    out = variant_cache() / (prefix + digest.hexdigest()[:16])
    stamp = out / "site" / ".built"
    if stamp.exists():
        return out / "site"
    # Test runs side by side may want the same variant: one builds, the others wait.
    import fcntl

    out.parent.mkdir(parents=True, exist_ok=True)
    with open(str(out) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if stamp.exists():
            return out / "site"
        return _build_into(out, python, defines)


def _build_into(out, python, defines):
    stamp = out / "site" / ".built"
    build = out / "build"
    site = out / "site" / "kelvora"
    shutil.rmtree(out, ignore_errors=True)
    site.mkdir(parents=True)
    settings = dict({"CMAKE_BUILD_TYPE": "Release"}, **defines)
    cmd = ["cmake", "-S", str(ROOT), "-B", str(build), "-DPython_EXECUTABLE=%s" % python]
    if shutil.which("ninja"):
        cmd += ["-G", "Ninja"]
    cmd += ["-D%s=%s" % (k, v) for k, v in sorted(settings.items())]
    subprocess.run(cmd, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    (built,) = build.glob("constants*.so")
    shutil.copy2(built, site / built.name)
    stamp.touch()
    return out / "site"


def run_json(code, **kwargs):
    """Runs ``code`` like ``run_python`` and returns the JSON value of the last line
    that the child wrote to stdout (the child reports with ``print(json.dumps(...))``)."""
    import json

    proc = run_python(code, **kwargs)
    lines = proc.stdout.strip().splitlines()
    if not lines:
        raise AssertionError("child printed nothing\n--- stderr\n%s" % proc.stderr)
    return json.loads(lines[-1])


def build_variant_for(python, **defines):
    """Like ``build_variant``, for the interpreter ``python`` (its own headers and
    ABI tag) instead of the one running the tests; the folder to put on its
    ``sys.path``. Cached the same way, by interpreter, options and sources."""
    return _build(python, [python], "for-", defines)


# The load(name) of a child's code (passed as text) that loads the module under
# test as the import system does: under its own name an import, under another name
# through spec_from_file_location (the interpreter finds the entry point by the
# name's last part): the loader's own steps, create, enter, exec, and the entry
# taken out again when the exec step fails. The child defines NAME and ORIGIN (the
# module's file) first.
LOAD_IN_CHILD = r"""
def load(name):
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
"""


# ---- what PyPy cannot run ---------------------------------------------------------

PYPY = sys.implementation.name == "pypy"

# One reason per kind of test that cannot apply on PyPy.
PYPY_SKIPS = {
    "refcounts": "PyPy has no reference counts to compare: no sys.getrefcount, and its collector moves and frees "
                 "objects on its own schedule",
    "gc_callbacks": "PyPy's collector has no gc.callbacks, the hook that acts in the middle of the body's loops",
    "subinterpreters": "PyPy runs one interpreter per process: there is no sub-interpreter to import the module in",
    "ctypes_capi": "PyPy's ctypes has no pythonapi or PyDLL, through which the test reaches the module's "
                   "definition and the interpreter's C API",
    "allocation_sweeps": "PyPy's C-API layer has no PyMem_SetAllocator and no _testcapi.set_nomemory: no "
                         "allocation failure can be injected into the import",
    "tracemalloc": "PyPy has no tracemalloc to trace the memory of repeated failed imports",
    "debug_build": "PyPy has no debug build that counts references (sys.gettotalrefcount)",
    "fault_build": "the fault-injection test build, which plants the module's own faults, hooks the interpreter's "
                   "allocator (PyMem_SetAllocator), which PyPy's C-API layer lacks",
}


# What _imp.exec_dynamic returns when the exec step succeeded (or had nothing to do).
EXEC_DYNAMIC_DONE = None if PYPY else 0


def skip_on_pypy(kind):
    """A pytest mark that skips the test on PyPy with the reason of ``kind``."""
    import pytest

    return pytest.mark.skipif(PYPY, reason=PYPY_SKIPS[kind])


# ---- the planted faults --------------------------------------------------------

def all_verdicts():
    """Whether to show every planted fault to every check (KELVORA_VERDICTS=full,
    the full demonstration), not one focused case each (the default, as CI runs)."""
    return os.environ.get("KELVORA_VERDICTS") == "full"


def planted_cases(focused, others):
    """The parameters of a test of the planted faults: `focused` always, `others`
    with KELVORA_VERDICTS=full."""
    import pytest

    skip = pytest.mark.skipif(not all_verdicts(), reason="the full demonstration: KELVORA_VERDICTS=full")
    return list(focused) + [pytest.param(*case if isinstance(case, tuple) else (case,), marks=skip)
                            for case in others]


# ---- installs the suite cannot test -------------------------------------------

DISTRIBUTION_DIST_INFO = "kelvora_constants-*.dist-info"
EDITABLE_SKIP = ("needs an installed (non-editable) build of kelvora-constants: an editable install "
                 "(pip install -e) serves kelvora.constants through an import hook that variant builds "
                 "cannot stand in front of and that mypy does not follow; install with pip install '.[test]'")


def installed_dist_info():
    """The distribution's .dist-info folder on sys.path, or None."""
    for entry in sys.path:
        found = sorted(Path(entry or ".").glob(DISTRIBUTION_DIST_INFO))
        if found:
            return found[0]
    return None


def editable_install():
    """Whether kelvora-constants is installed in editable mode: its
    direct_url.json (PEP 610) says so."""
    import json

    dist_info = installed_dist_info()
    try:
        direct = json.loads((dist_info / "direct_url.json").read_text())
    except (TypeError, OSError, ValueError):
        return False
    return bool(direct.get("dir_info", {}).get("editable"))


def require_installed_build():
    """Skips the calling test under an editable install, with the reason."""
    import pytest

    if editable_install():
        pytest.skip(EDITABLE_SKIP)


def _scripts_on_path():
    # The test extra installs cmake and ninja as console scripts beside this
    # interpreter; the venv's pytest runs without the venv on PATH, so put its
    # scripts folder first for the variant builds (which look cmake and ninja up
    # on PATH), as an activated venv would.
    scripts = str(Path(sys.executable).parent)
    entries = os.environ.get("PATH", "").split(os.pathsep)
    if scripts not in entries:
        os.environ["PATH"] = os.pathsep.join([scripts] + [e for e in entries if e])


_scripts_on_path()
