"""Allocation-failure sweeps over the import of kelvora.constants, and the one rule
by which every robustness test judges a crash, hang, leak, sanitizer report or
SystemError that it sees.

Run as a script in a fresh interpreter (the tests in test_robustness_faults.py do):

    python robustness_sweep.py steps  [--stride S | --cases A:B | --last N] [--jobs J] [--timeout T]
    python robustness_sweep.py nomem  [--stride S | --cases A:B | --last N] [--jobs J] [--timeout T]
    python robustness_sweep.py entry  [--stride S | --cases A:B | --last N] [--jobs J] [--timeout T]
    python robustness_sweep.py MODE --single I       (one case in this process)

``steps`` needs the fault-injection build of the module first on sys.path: case K
makes the Kth allocating call of the create and exec steps fail (KELVORA_FAIL_AT).
``entry`` does the same while an entry "kelvora.constants" exists and the module is
loaded under the name "constants": that entry must survive every case. ``nomem``
uses the interpreter's own hook ``_testcapi.set_nomemory(i, i + 1)``, which fails
exactly allocation i of everything the import does, the finder and loader included.
``--last N`` sweeps only the last N cases that can strike (and on until an import
is left untouched): in the steps and entry sweeps the end of the exec step, where
the module looks its entry up in the module table. The sweeps run under the hash
seed that PYTHONHASHSEED names, and say which.

The process warms up what the import needs (re, threading, the finder of the
package) and forks a server process, which from then on only forks one process per
case on request: every case starts from the same state, and a case run again starts
from the state it first ran in. A case that crashes, ends in a SystemError or goes
wrong is run again at once that way, with gdb attached before it starts
(gdb_evidence.py), when a known fault of the interpreter could give what it saw; gdb
records the failing allocation's C frames, the crash's and what those faults need,
and judge() gives the verdict. A case that outlives the timeout hangs, and a hang is
the module's. The summary is one JSON object on the last line of stdout;
KELVORA_SWEEP_DUMP names a file for every case's result.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import sysconfig
import tempfile
import time

import dump_module

NAME = "kelvora.constants"
HERE = os.path.dirname(os.path.abspath(__file__))
GDB_SCRIPT = os.path.join(HERE, "gdb_evidence.py")
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
RELEASE = tuple(sys.version_info[:3])

# The statements of the body in binding order: the names each binds and the
# source lines a failure inside it may be reported at.
STATEMENTS = [
    (("re",), {1, 9}),  # line 1: the module-table entry made just before it
    (("threading",), {10}),
    (("STD_HTTP_METHODS",), {1, 13}),  # line 1: the tuple constant
    (("EXTENSIONS",), {14}),
    (("MIME_TYPES",), {16}),
    (("querydef_permissions", "userdef_permissions", "dbdef_permissions"), {18}),
    (("RESERVED_URL_PARAMS",), {20}),
    (("PY_ENCODINGS",), set(range(30, 145))),
    (("GUI_ENCODINGS",), {148, 149}),
    (("MYSQL_ENCODINGS",), {150}),
    (("enc", "alias"), set(range(151, 155))),
    (("regex_or_extensions",), {157}),
    (("regex_extension_case_insensitive",), {158, 159}),
    (("regex_extension",), {160}),
    (("regex_version",), {162}),
    (("regex_name_forbidden_chars",), {163}),
    (("good_name_human_readable",), {164}),
    (("regex_good_name_str",), {165}),
    (("regex_good_name",), {166}),
    (("regex_all_params",), {167}),
    (("regex_excluded_params",), {168, 169}),
    (("ID_MAX_LEN",), {170}),
    (("PASSWORD_MAX_LEN",), {171}),
    (("APIKEY_MAX_LEN",), {172}),
    (("DESC_MAX_LEN",), {173}),
    (("EMAIL_MAX_LEN",), {174}),
    (("MAX_HEADER_LEN",), {178}),
    (("DEFAULT_SEPARATOR",), {180}),
    (("ALT_SEPARATOR",), {181}),
    (("DEFAULT_WILDCARD",), {182}),
    (("push_pull_semaphore",), {184}),
    (("ConnectStatus",), set(range(187, 194))),
    (("AttrType",), set(range(196, 209))),
    (("TableReflectStatus",), set(range(211, 217))),
    (("USERFRIENDLY_DBTYPES",), {221, 222}),
    (("DEFAULT_AUTH_CFG",), set(range(234, 266))),
    (("__test__",), {1}),
]
NAMES = [n for names, _ in STATEMENTS for n in names]
assert len(NAMES) == 40


# The names the body looks up by name (in the namespace, then the builtins), and
# the key it looks up in the module table.
LOOKUP_NAMES = ("re", "threading", "EXTENSIONS", "PY_ENCODINGS", "MYSQL_ENCODINGS", "regex_or_extensions",
                "regex_good_name_str", NAME)
# The hash seeds that the checks of the lookup paths run under (PYTHONHASHSEED):
# of the seeds 0 to 119, the first three, in order, under which each of
# LOOKUP_NAMES has a negative hash under one seed and a non-negative one under
# another, and lands on a slot of its own under each in a table of 128 slots (the
# namespace's, which holds some 50 names), for the string hash of 3.7 to 3.10
# (SipHash-2-4) and of 3.11 on (SipHash-1-3) alike. seeds_cover() holds each
# interpreter to it.
HASH_SEEDS = (0, 14, 86)
SLOTS = 128


def seeds_cover(hashes):
    """Why the hashes of LOOKUP_NAMES under each seed ({seed: [hash, ...]}) do not
    cover both signs and distinct slots, or None."""
    for i, name in enumerate(LOOKUP_NAMES):
        values = [hashes[seed][i] for seed in HASH_SEEDS]
        if not (min(values) < 0 <= max(values)):
            return "%r hashes to one sign under every seed: %s" % (name, values)
        if len({v % SLOTS for v in values}) < len(values):
            return "%r lands on one slot under two seeds: %s" % (name, [v % SLOTS for v in values])
    return None


def expected_lines(namespace):
    """The source lines at which a failure may be reported, judged by what the
    abandoned namespace holds: the failing statement is the first one whose names
    are not all bound."""
    if "__builtins__" not in namespace:
        return {1}
    for pos, (names, lines) in enumerate(STATEMENTS):
        if not all(n in namespace for n in names):
            if names == ("regex_or_extensions",):
                return lines | STATEMENTS[pos - 1][1]  # the loop's last pass or line 157
            return lines
    return {1}


def entries(exc):
    """The traceback entries of the module: (line, globals) pairs."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == "init " + NAME and code.co_filename == "kelvora/constants":
            found.append((tb.tb_lineno, tb.tb_frame.f_globals))
        tb = tb.tb_next
    return found


def innermost_file(exc):
    """The file of the innermost traceback frame of `exc`, or None."""
    tb = exc.__traceback__
    if tb is None:
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_filename


def unclean(exc):
    """What makes `exc` other than a clean failure of the import, or None: a
    SystemError (for judge(): it may be the interpreter's own, with evidence), an
    error that lost its exception, or something that is not an Exception."""
    if isinstance(exc, SystemError):
        return {"kind": "SystemError", "message": str(exc)[:300], "where": innermost_file(exc)}
    if "without exception set" in str(exc):
        return {"kind": "lost", "message": "%s: %s" % (type(exc).__name__, str(exc)[:300])}
    if not isinstance(exc, Exception):
        return {"kind": "lost", "message": "not an Exception: %r" % (exc,)}
    return None


def note_unclean(result, exc):
    found = unclean(exc)
    if found is None:
        return False
    if found["kind"] == "SystemError":
        result["system_error"] = found
    else:
        result["problem"] = "unclean exception %s" % found["message"]
    return True


# The reference description of the module (dump_module.py): a completed import
# must be the module value for value, not only hold its names. Read once, before
# the case server is forked, so that no case parses it again.
with open(os.path.join(HERE, "constants_dump.json")) as _reference:
    EXPECTED = json.load(_reference)


def differs(module, name=NAME, package="kelvora"):
    """Where `module`, loaded as `name` in `package`, differs from the reference
    description (names, order, values, types, shared objects), or None."""
    return description_differs(dump_module.describe(module), name, package)


def description_differs(got, name=NAME, package="kelvora"):
    """Where the description `got` (dump_module.describe, or its JSON) of a module
    loaded as `name` in `package` differs from the reference description, or None."""
    expected = [[key, {"type": "builtins.str", "value": name if key == "__name__" else package}]
                if key in ("__name__", "__package__") else [key, value] for key, value in EXPECTED]
    return None if got == expected else first_difference(got, expected, "the namespace")


def first_difference(got, expected, where):
    """The first place where two descriptions differ, as text."""
    if isinstance(got, (list, tuple)) and isinstance(expected, list):
        for i, (a, b) in enumerate(zip(got, expected)):
            if (list(a) if isinstance(a, tuple) else a) != b:
                name = a[0] if where == "the namespace" and a[0] == b[0] else None
                return first_difference(a[1] if name else a, b[1] if name else b, name or "%s[%d]" % (where, i))
        return "%s: %d items, expected %d" % (where, len(got), len(expected))
    if isinstance(got, dict) and isinstance(expected, dict):
        for key in sorted(set(got) | set(expected), key=lambda key: (key != "type", key)):
            if got.get(key) != expected.get(key):
                return first_difference(got.get(key), expected.get(key), "%s %s" % (where, key))
    return "%s: %s, expected %s" % (where, json.dumps(got)[:200], json.dumps(expected)[:200])


def complete(module, exact=True):
    """Why `module` is not a completely initialised module, or None. With `exact`
    its description must be the reference's, else it need only hold all names."""
    missing = [n for n in NAMES if n not in vars(module)]
    if missing:
        return "missing names after import: %s" % missing
    if sys.modules.get(NAME) is not module:
        return "sys.modules does not hold the imported module"
    if exact:
        why = differs(module)
        if why:
            return "the module differs from its reference description at %s" % why
    return None


def retry(result, abandoned=None):
    """Imports again with no fault: the import must complete."""
    sys.modules.pop(NAME, None)
    try:
        import kelvora.constants as module
    except BaseException as exc:  # noqa: BLE001
        result["problem"] = "retry failed: %s: %s" % (type(exc).__name__, exc)
        return
    why = complete(module)
    if why is None and abandoned is not None and vars(module) is abandoned:
        why = "retry handed back the abandoned namespace"
    if why:
        result["problem"] = "retry: " + why


# ---- the three kinds of case ------------------------------------------------


def read_report(report):
    with open(report) as f:
        count, struck = f.read().split()
    return int(count), struck


def case_steps(k, report):
    """Case K of the fault-injection build."""
    os.environ["KELVORA_FAIL_AT"] = str(k)
    os.environ["KELVORA_FAULT_REPORT"] = report
    result = {"case": k}
    try:
        import kelvora.constants as module
    except BaseException as exc:  # noqa: BLE001
        os.environ.pop("KELVORA_FAIL_AT")
        count, struck = read_report(report)
        result.update(outcome="failed", struck=struck, count=count, exc=type(exc).__name__)
        note_unclean(result, exc)
        why = result.get("problem")
        if why is None and NAME in sys.modules:
            why = "sys.modules keeps an entry after the failed import"
        found = entries(exc)
        abandoned = None
        if len(found) > 1:
            why = why or "more than one traceback entry: %s" % [line for line, _ in found]
        elif found:
            line, abandoned = found[0]
            allowed = expected_lines(abandoned)
            result["line"] = line
            if line not in allowed:
                why = why or "traceback entry at line %d, expected one of %s" % (line, sorted(allowed))
        elif struck == "exec":
            # A fault in the exec step is the only one of this import: making the
            # entry afterwards must succeed.
            why = why or "no traceback entry for a fault in the exec step"
        if why:
            result["problem"] = why
        del exc, found
        if "problem" not in result:
            retry(result, abandoned)
        return result
    os.environ.pop("KELVORA_FAIL_AT")
    count, struck = read_report(report)
    result.update(outcome="untouched" if struck == "none" else "completed", struck=struck, count=count)
    why = complete(module)
    if why:
        result["problem"] = why
    return result


def case_entry(k, report):
    """Case K of the fault-injection build loaded as "constants" while an entry
    "kelvora.constants" exists: the exec step must leave that entry alone, also when
    the allocation made to look it up fails (a failed lookup is a failure, not a
    missing entry)."""
    import importlib.util
    import types

    os.environ["KELVORA_FAIL_AT"] = str(k)
    os.environ["KELVORA_FAULT_REPORT"] = report
    placeholder = types.ModuleType("placeholder")
    sys.modules[NAME] = placeholder

    def load():
        spec = importlib.util.spec_from_file_location("constants", ORIGIN[0])
        module = importlib.util.module_from_spec(spec)
        sys.modules["constants"] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop("constants", None)
            raise
        return module

    result = {"case": k, "outcome": "completed"}
    loaded = None
    try:
        loaded = load()
    except BaseException as exc:  # noqa: BLE001
        result.update(outcome="failed", exc=type(exc).__name__)
        if not note_unclean(result, exc) and not isinstance(exc, MemoryError):
            result["problem"] = "%s: %s" % (type(exc).__name__, str(exc)[:300])
        found = entries(exc)
        if len(found) > 1:
            result.setdefault("problem", "more than one traceback entry: %s" % [line for line, _ in found])
        elif found:
            result["line"] = found[0][0]
        del exc, found
    os.environ.pop("KELVORA_FAIL_AT")
    count, struck = read_report(report)
    result.update(struck=struck, count=count)
    if result["outcome"] == "completed" and struck == "none":
        result["outcome"] = "untouched"
    if sys.modules.get(NAME) is not placeholder:
        result["problem"] = "the entry under the full name was replaced"
    elif loaded is not None:
        why = differs(loaded, "constants", "")
        if why:
            result["problem"] = "the module differs from its reference description at %s" % why
    elif result["outcome"] == "failed" and "problem" not in result:
        # The next load completes, and leaves the entry alone too.
        try:
            module = load()
        except BaseException as exc:  # noqa: BLE001
            result["problem"] = "retry failed: %s: %s" % (type(exc).__name__, exc)
        else:
            why = differs(module, "constants", "")
            if why or sys.modules.get(NAME) is not placeholder:
                result["problem"] = "retry: %s" % (
                    "the module differs from its reference description at %s" % why if why else "entry replaced")
    return result


def case_nomem(i, report=None):
    """Case i of the interpreter's hook: allocation i of the import fails."""
    import _testcapi

    result = {"case": i}
    failure = None
    _testcapi.set_nomemory(i, i + 1)
    try:
        import kelvora.constants  # noqa: F401
    except BaseException as exc:  # noqa: BLE001
        failure = exc
    finally:
        _testcapi.remove_mem_hooks()
    if failure is None:
        result["outcome"] = "completed"
        why = complete(sys.modules[NAME])
        if why:
            result["problem"] = why
        return result
    result.update(outcome="failed", exc=type(failure).__name__)
    note_unclean(result, failure)
    if "problem" not in result and NAME in sys.modules and sys.modules[NAME] is not None:
        if complete(sys.modules[NAME]) is not None:
            result["problem"] = "sys.modules keeps a half-built module"
    if "problem" in result:
        result["detail"] = "".join(__import__("traceback").format_exception_only(type(failure), failure))[-500:]
        return result
    del failure
    if "problem" not in result:
        retry(result)
    return result


CASES = {"steps": case_steps, "entry": case_entry, "nomem": case_nomem}
ORIGIN = [None]  # the module's file, found at warm-up


def warm_up():
    import importlib.util
    import re
    import threading  # noqa: F401

    try:
        import _testcapi  # noqa: F401
    except ImportError:
        pass
    if os.environ.get("KELVORA_SWEEP_WRAPPED_COMPILE"):
        # With re.compile replaced, every pattern statement calls it, and with it
        # re's compiler in Python code, instead of the module's own fast path.
        compile_ = re.compile
        re.compile = lambda pattern, flags=0: compile_(pattern, flags)
    ORIGIN[0] = importlib.util.find_spec(NAME).origin  # imports the package, fills the finder's caches
    if NAME in sys.modules:
        raise SystemExit("warm-up imported the module")


# ---- the module's shared object -----------------------------------------------


def elf_build_id(path):
    """The GNU build ID of the ELF file at `path` (hex), or None."""
    import struct

    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if data[:4] != b"\x7fELF" or data[4] != 2:  # 64-bit only
        return None
    end = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(end + "Q", data, 0x28)
    shentsize, shnum = struct.unpack_from(end + "HH", data, 0x3A)
    for i in range(shnum):
        base = shoff + i * shentsize
        sh_type, = struct.unpack_from(end + "I", data, base + 4)
        if sh_type != 7:  # SHT_NOTE
            continue
        offset, size = struct.unpack_from(end + "QQ", data, base + 0x18)
        pos = offset
        while pos + 12 <= offset + size:
            namesz, descsz, note_type = struct.unpack_from(end + "III", data, pos)
            name_at = pos + 12
            desc_at = name_at + ((namesz + 3) & ~3)
            if note_type == 3 and data[name_at:name_at + namesz].rstrip(b"\0") == b"GNU":  # NT_GNU_BUILD_ID
                return data[desc_at:desc_at + descsz].hex()
            pos = desc_at + ((descsz + 3) & ~3)
    return None


class Image:
    """The module's shared object as loaded: its resolved path and build ID. A frame
    is the module's when the object it lies in has that build ID (or, where gdb
    cannot say, that exact path); never by the name of a file or function."""

    def __init__(self, path):
        self.path = os.path.realpath(path)
        self.build_id = elf_build_id(self.path)

    def owns(self, frame):
        solib, build_id = frame[3], frame[4]
        if solib is None:
            return False
        if build_id and self.build_id:
            return build_id == self.build_id
        return os.path.realpath(solib) == self.path

    def as_dict(self):
        return {"path": self.path, "build_id": self.build_id}


def module_image(python=None, path=None):
    """The Image of kelvora.constants as `python` (default: this interpreter) with
    `path` first on sys.path would load it."""
    if python is None and path is None:
        import importlib.util

        return Image(importlib.util.find_spec(NAME).origin)
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if path:
        env["PYTHONPATH"] = str(path)
    out = subprocess.run([python or sys.executable, "-c",
                          "import importlib.util; print(importlib.util.find_spec(%r).origin)" % NAME],
                         capture_output=True, text=True, env=env, check=True, cwd="/").stdout
    return Image(out.strip().splitlines()[-1])


# ---- the known faults of the interpreters --------------------------------------
#
# A frame (from gdb_evidence.py) is [level, pc, function, shared object, build ID,
# inlined, stack pointer, {argument: value}].

# The allocation machinery between a failing allocation and the code that asked
# for it: the interpreter's allocators and hooks, mimalloc, the C library's, and
# the counting allocator of the module's fault-injection build.
ALLOCATION = {
    "fm_nomemory", "hook_fmalloc", "hook_fcalloc", "hook_frealloc", "hook_malloc", "hook_calloc",
    "hook_realloc", "PyMem_Malloc", "PyMem_Calloc", "PyMem_Realloc", "PyMem_RawMalloc", "PyMem_RawCalloc",
    "PyMem_RawRealloc", "PyObject_Malloc", "PyObject_Calloc", "PyObject_Realloc", "_PyObject_Malloc",
    "_PyObject_Calloc", "_PyObject_Realloc", "_PyMem_RawMalloc", "_PyMem_RawCalloc", "_PyMem_RawRealloc",
    "_PyObject_MallocWithType", "_PyObject_GC_New", "_PyObject_GC_NewVar", "_PyObject_GC_Malloc",
    "_PyObject_GC_Calloc", "_PyObject_GC_Alloc", "gc_alloc", "_PyObject_New", "_PyObject_NewVar",
    "PyObject_GC_Malloc", "_PyMem_DebugMalloc", "_PyMem_DebugCalloc", "_PyMem_DebugRealloc",
    "_PyMem_DebugRawAlloc", "_PyMem_DebugRawMalloc", "_PyMem_DebugRawCalloc", "_PyMem_DebugRawRealloc",
    "pymalloc_alloc", "pymalloc_realloc", "_PyMem_MiMalloc", "_PyMem_MiCalloc", "_PyMem_MiRealloc",
    "_PyObject_MiMalloc", "_PyObject_MiCalloc", "_PyObject_MiRealloc",
}


def function(frame):
    return frame[2] or ""


def allocation_frame(frame):
    name = function(frame)
    return (name in ALLOCATION or name.startswith(("mi_", "_mi_"))
            or name in ("malloc", "calloc", "realloc", "__libc_malloc", "__libc_calloc", "__libc_realloc"))


def counting_frame(image, frame):
    """A frame of the counting allocator of the module's fault-injection build."""
    name = function(frame).split("(")[0].split(" ")[-1]
    return image.owns(frame) and (name.startswith("kelvora::fault::detail::") or name == "kelvora_fault_strike")


def requester(frames, image=None):
    """The frames of a failing allocation from the code that asked for it outwards."""
    i = 0
    while i < len(frames) and (allocation_frame(frames[i]) or image is not None and counting_frame(image, frames[i])):
        i += 1
    return frames[i:]


# What the C library runs between a fatal error it finds and the signal.
ABORTING = ("__pthread_kill_implementation", "__pthread_kill_internal", "__GI___pthread_kill", "raise",
            "__GI_raise", "abort", "__GI_abort", "__libc_message", "__libc_message_impl", "malloc_printerr",
            "__malloc_assert", "__assert_fail_base", "__assert_fail", "__fortify_fail")


def past_abort(frames):
    i = 0
    while i < len(frames) and function(frames[i]) in ABORTING:
        i += 1
    return frames[i:]


def pymalloc_class(n, alignment=16 if RELEASE >= (3, 8) else 8):
    return ("pymalloc", (n - 1) // alignment) if 0 < n <= 512 else ("malloc", max(32, (n + 8 + 15) & ~15))


# The allocation functions in which a corrupted free list is read, with the
# argument that holds the requested size.
REQUEST_SIZE = {"pymalloc_alloc": "nbytes", "_PyObject_Malloc": "nbytes", "PyObject_Malloc": "size",
                "_int_malloc": "bytes", "__libc_malloc": "bytes", "tcache_get": None, "malloc": "bytes",
                "_PyMem_RawMalloc": "size", "PyMem_RawMalloc": "size"}


def requested_size(frames):
    for frame in frames[:8]:
        arg = REQUEST_SIZE.get(function(frame), "")
        if arg and frame[7].get(arg):
            return frame[7][arg]
    return None


class KnownFault:
    """A fault of the interpreter's own, known upstream: the releases it applies to,
    where the allocation that sets it off fails (site) and what it does then
    (signature). Both are functions of the evidence that give (True, why) or
    (False, why not)."""

    def __init__(self, key, title, references, releases, free_threaded, kind, site, signature,
                 capture=(), watch=(), inspect=()):
        self.key, self.title, self.references = key, title, references
        # kind: what it gives ("crash", "SystemError", "sanitizer", "problem": a wrong
        # result of the case), or a tuple of these.
        self.kinds = set(kind) if isinstance(kind, tuple) else {kind}
        self.releases, self.free_threaded = releases, free_threaded
        self.site, self.signature = site, signature
        # What gdb_evidence.py is to record for the signature.
        self.capture, self.watch, self.inspect = list(capture), list(watch), list(inspect)

    def applies(self, release=RELEASE, free_threaded=FREE_THREADED):
        low, high = self.releases
        return self.free_threaded in (None, free_threaded) and low <= tuple(release) <= high

    def describe(self):
        return "%s (%s; %s)" % (self.title, ", ".join(self.references), self.applies_to())

    def applies_to(self):
        low, high = self.releases
        builds = {None: "", True: ", free-threaded builds", False: ", default builds"}[self.free_threaded]
        return "%s to %s%s" % (".".join(map(str, low)), ".".join(map(str, high)), builds)


def make_function_site(image, struck):
    frames = requester(struck["frames"], image)
    names = [function(f) for f in frames[:4]]
    constructors = {"PyFunction_NewWithQualName", "PyFunction_New", "_PyFunction_FromConstructor"}
    i = 0
    while i < len(frames) and function(frames[i]) in constructors and not image.owns(frames[i]):
        i += 1
    if i == 0 or i >= len(frames) or function(frames[i]) != "_PyEval_EvalFrameDefault":
        return False, "the failing allocation was asked for by %s, not by MAKE_FUNCTION's PyFunction_New" % names
    return True, "the allocation of a function object in MAKE_FUNCTION (%s)" % " <- ".join(names[:i + 1])


def make_function_signature(image, struck, watched, crash):
    code = struck["captured"].get("code")
    if code is None:
        return False, "the code object handed to PyFunction_New could not be read"
    freed = [w for w in watched if w["value"] == code["value"]]
    if not freed:
        return False, "the code object at %#x was never deallocated after the failure" % code["value"]
    frames = past_abort(crash["frames"])
    while frames and function(frames[0]).startswith(("__memset", "memset")):
        frames = frames[1:]  # an allocation zeroing the block it was handed
    if not frames or image.owns(frames[0]):
        return False, "the crash is in the module's code"
    gone = "the code object at %#x (%s bytes) was deallocated while its constants still held it" % (
        code["value"], code["size"])
    # Either the free list that the freed code object's block corrupted is read...
    if allocation_frame(frames[0]):
        size, want = requested_size(frames), code["size"]
        if size is None or want is None or pymalloc_class(size) != pymalloc_class(want):
            return False, "the crashing allocation asks for %s bytes, the freed code object had %s" % (size, want)
        return True, "%s, and the crash is an allocation of its size class reading the corrupted free list (%s)" % (
            gone, " <- ".join(function(f) for f in frames[:3]))
    # ... or a function made from the freed code object later runs.
    running = [i for i in crash.get("inspected", []) if i["deref"] == code["value"]]
    if running and not any(image.owns(f) for f in crash["frames"][:running[0]["level"] + 1]):
        return True, "%s, and the crash is a call of a function made from it (%s)" % (
            gone, " <- ".join(function(f) for f in crash["frames"][:running[0]["level"] + 1]))
    return False, "the crash (%s) neither allocates from the freed code object's size class nor runs it" % (
        [function(f) for f in frames[:4]])


def list_new_site(image, struck):
    frames = requester(struck["frames"], image)
    if frames and function(frames[0]) == "list_allocate_array":
        frames = frames[1:]
    if not frames or function(frames[0]) != "PyList_New" or image.owns(frames[0]):
        return False, "the failing allocation was asked for by %s, not by PyList_New's item array" % (
            [function(f) for f in frames[:3]])
    return True, "the item array of PyList_New (frame at sp %#x)" % (frames[0][6] or 0)


def list_new_signature(image, struck, watched, crash):
    if "frames" not in (crash or {}):
        return list_new_corrupted(image, struck, watched, crash)
    site = requester(struck["frames"], image)
    if site and function(site[0]) == "list_allocate_array":
        site = site[1:]
    frames = crash["frames"]
    names = [function(f) for f in frames]
    if "list_dealloc" not in names:
        return list_new_later(image, struck, watched, crash)
    i = names.index("list_dealloc")
    j = i + 1
    while j < len(frames) and names[j] in ("Py_DECREF", "_Py_DECREF", "Py_XDECREF", "_Py_Dealloc"):
        j += 1
    if j >= len(frames) or names[j] != "PyList_New" or frames[j][6] != site[0][6]:
        return False, "the list_dealloc is not called by the PyList_New whose allocation failed"
    if any(image.owns(f) for f in frames[:j + 1]):
        return False, "a frame of the module lies between the crash and PyList_New"
    freed = frames[i][7].get("self")
    released = [f[7].get("op") for f in frames[i + 1:j] if "op" in f[7]]
    if freed is not None and released and released[0] is not None and released[0] != freed:
        return False, "list_dealloc frees %#x, not the list that PyList_New releases" % freed
    return True, ("PyList_New released the list it had just taken, whose item pointer it had not set, and "
                  "list_dealloc crashed reading it (%s)" % " <- ".join(names[:j + 1]))


def list_new_later(image, struck, watched, crash):
    """The later form: PyList_New's failure path released the item array of the
    list's earlier life a second time, and the crash reads a list that now has that
    array as its items."""
    taken = struck["captured"].get("list")
    if taken is None or not taken.get("deref"):
        return False, "the crash is not in list_dealloc, and the list PyList_New took had no earlier item array"
    stale = taken["deref"]
    released = [w for w in watched if w["function"] == "list_dealloc" and w["deref"] == stale]
    if not released:
        return False, "PyList_New's failure path did not release the earlier item array %#x" % stale
    names = [function(f) for f in crash["frames"]]
    page = (struck["captured"].get("list_page") or {}).get("deref")
    reading = [i for i in crash.get("inspected", [])
               if i["deref"] == stale or i["function"] in PAGE_READERS and page and i["value"] == page]
    if not reading or any(image.owns(f) for f in crash["frames"][:reading[0]["level"] + 1]):
        return False, ("the crash (%s) reads neither a list whose items are the released array %#x nor the free "
                       "list of its page" % (names[:4], stale))
    what = ("%s of the page that holds that array" % PAGE_READERS[reading[0]["function"]]
            if reading[0]["function"] in PAGE_READERS else "a list whose items are that array")
    return True, ("PyList_New released the list it had taken, with the item array of its earlier life (%#x), "
                  "which list_dealloc released a second time; the crash reads %s (%s)" % (
                      stale, what, " <- ".join(names[:reading[0]["level"] + 1])))


FRAME_OBJECT = ("_PyFrame_New_NoTrack", "_PyFrame_MakeAndSetFrameObject", "_PyFrame_GetFrameObject")


def take_ownership_site(image, struck):
    frames = requester(struck["frames"], image)
    i = 0
    while i < len(frames) and function(frames[i]) in FRAME_OBJECT and not image.owns(frames[i]):
        i += 1
    if i == 0 or i >= len(frames) or function(frames[i]) != "take_ownership":
        return False, "the failing allocation was asked for by %s, not by take_ownership's frame object" % (
            [function(f) for f in frames[:4]])
    return True, "the frame object of the previous frame, made by take_ownership (%s)" % (
        " <- ".join(function(f) for f in frames[:i + 1]))


def take_ownership_signature(image, struck, watched, result):
    message = ((result or {}).get("system_error") or {}).get("message", "")
    if not re.search(r"returned NULL without setting an (exception|error)$", message):
        return False, "the SystemError says %r, not that a function returned NULL without an exception" % message
    return True, "the function whose frame was being cleared lost its exception: %r" % message


def init_opcache_site(image, struck):
    frames = requester(struck["frames"], image)
    names = [function(f) for f in frames[:2]]
    if names != ["_PyCode_InitOpcache", "_PyEval_EvalFrameDefault"] or any(image.owns(f) for f in frames[:2]):
        return False, "the failing allocation was asked for by %s, not by _PyCode_InitOpcache" % names
    return True, "the opcache of a code object that became hot (_PyCode_InitOpcache <- _PyEval_EvalFrameDefault)"


def init_opcache_signature(image, struck, watched, result):
    message = ((result or {}).get("system_error") or {}).get("message", "")
    if not re.search(r"^(PyEval_EvalFrameEx|_PyEval_EvalFrameDefault) returned NULL without setting an "
                     r"(error|exception)$", message):
        return False, "the SystemError says %r, not that the evaluation loop returned NULL without an error" % message
    return True, "the evaluation loop of that code returned NULL with no exception: %r" % message


def long_digit_site(image, report):
    origin = requester(report.get("origin") or [])
    names = [function(f) for f in origin[:3]]
    if len(names) < 2 or names[0] != "_PyLong_New" or names[1] != "_PyLong_FromByteArray":
        return False, "the uninitialised value was not made by _PyLong_FromByteArray's _PyLong_New (%s)" % names
    return True, "the digit of an int that _PyLong_FromByteArray made with _PyLong_New and did not set"


def long_digit_signature(image, report, watched, result):
    if report["kind"] not in ("UninitCondition", "UninitValue"):
        return False, "the report is %s, not a use of an uninitialised value" % report["kind"]
    if any(image.owns(f) for f in report["frames"]):
        return False, "a frame of the module is on the stack of the use"
    return True, "%s in %s" % (report["kind"], " <- ".join(function(f) for f in report["frames"][:4]))


def list_new_corrupted(image, struck, watched, result):
    """A wrong result after PyList_New's failure path released the item array of
    the list's earlier life a second time: from then on two owners share that
    memory, and what the case computes next is the interpreter's to answer for."""
    taken = struck["captured"].get("list")
    stale = (taken or {}).get("deref")
    if not stale or not [w for w in watched if w["function"] == "list_dealloc" and w["deref"] == stale]:
        return False, "PyList_New's failure path released no earlier item array a second time"
    return True, ("PyList_New released the list it had taken, with the item array of its earlier life (%#x), "
                  "which list_dealloc released a second time, before the case went wrong: %s" % (
                      stale, (result or {}).get("problem")))


LIST_ITEMS = "((PyListObject *){})->ob_item"
# Where mimalloc reads a page's blocks: an allocation from its free list, and the
# collector's walk over every block of the heap.
PAGE_READERS = {"_mi_page_malloc": "an allocation from the free list",
                "_mi_heap_area_visit_blocks": "the collector's walk over the blocks"}
# mimalloc's page of a block of the free-threaded 3.13 (_mi_ptr_page: 32 MiB segments
# of 64 KiB slices, a page's slices pointing back to its first by their offset).
_SLICE = "((mi_segment_t *)((unsigned long)(%s) & ~0x1ffffffUL))->slices[((unsigned long)(%s) & 0x1ffffffUL) >> 16]"
PAGE_OF_ITEMS = "(unsigned long)((char *)&%s - %s.slice_offset)" % (
    _SLICE % (LIST_ITEMS, LIST_ITEMS), _SLICE % (LIST_ITEMS, LIST_ITEMS))

KNOWN_FAULTS = [
    KnownFault(
        "make_function",
        "MAKE_FUNCTION releases the code object a second time when the function object cannot be allocated",
        ["python/cpython#122752"], ((3, 13, 0), (3, 13, 15)), False, "crash",
        make_function_site, make_function_signature,
        capture=[{"frame": "PyFunction_NewWithQualName", "var": "code"}, {"frame": "PyFunction_New", "var": "code"}],
        watch=[{"function": "code_dealloc", "arg": "co", "captured": "code"}],
        inspect=[{"function": name, "arg": "func", "deref": "(unsigned long)((PyFunctionObject *){})->func_code"}
                 for name in ("initialize_locals", "_PyEvalFramePushAndInit", "_PyEval_Vector",
                              "_PyFunction_Vectorcall")]),
    KnownFault(
        "list_new",
        "PyList_New of a free-threaded build releases the new list when its item array cannot be allocated, "
        "before it has set the list's item pointer and size",
        ["python/cpython#118331 (fixed for 3.14 by python/cpython#130811)", "python/cpython#152125"],
        ((3, 13, 0), (3, 13, 15)), True, ("crash", "problem"), list_new_site, list_new_signature,
        capture=[{"frame": "PyList_New", "var": "op", "as": "list", "deref": LIST_ITEMS},
                 {"frame": "PyList_New", "var": "op", "as": "list_page", "deref": PAGE_OF_ITEMS}],
        watch=[{"function": "list_dealloc", "arg": "self", "captured": "list", "deref": LIST_ITEMS}],
        inspect=[{"function": name, "arg": arg, "deref": LIST_ITEMS} for name, arg in (
            ("list_item_impl", "self"), ("list_get_item_ref", "op"), ("list_dealloc", "self"),
            ("list_ass_slice_lock_held", "a"), ("list_resize", "self"), ("list_extend", "self"))] + [
            {"function": "_mi_page_malloc", "arg": "page"}, {"function": "_mi_heap_area_visit_blocks", "arg": "page"}]),
    KnownFault(
        "long_digit",
        "_PyLong_FromByteArray leaves the digit of a zero it makes uninitialised, and reading the small int of "
        "that value uses it",
        ["python/cpython#119022", "python/cpython#102509 (fixed for 3.12 by python/cpython#102510)"],
        ((3, 11, 0), (3, 11, 7)), None, "sanitizer", long_digit_site, long_digit_signature),
    KnownFault(
        "init_opcache",
        "When the opcache of a code object that became hot cannot be allocated, the evaluation loop leaves the "
        "frame with NULL and no exception (_PyCode_InitOpcache sets none)",
        ["python/cpython#19691 (bpo-40048: the error path of _PyCode_InitOpcache; 3.8: python/cpython#19698)"],
        ((3, 8, 0), (3, 10, 13)), None, "SystemError", init_opcache_site, init_opcache_signature),
    KnownFault(
        "take_ownership",
        "Clearing a frame whose previous frame needs a frame object that cannot be allocated clears the pending "
        "exception too (take_ownership), so that the function returns NULL without one",
        ["python/cpython#131173 (fixed for 3.14 by python/cpython#132620)"], ((3, 11, 0), (3, 13, 15)), None,
        "SystemError", take_ownership_site, take_ownership_signature),
]


def applicable(kind, release=RELEASE, free_threaded=FREE_THREADED):
    return [f for f in KNOWN_FAULTS if kind in f.kinds and f.applies(release, free_threaded)]


def judge(kind, image, rerun=None, observed=None, release=RELEASE, free_threaded=FREE_THREADED):
    """The one rule for every verdict of the robustness tests. `kind` is what was
    seen: "crash", "hang", "leak", "sanitizer", "SystemError" or "problem" (a
    wrong result of a case). It is the interpreter's only with positive evidence,
    all three of:

    - it repeats in a fresh process (`rerun`: the evidence of the case run again, with
      "events" from gdb_evidence.py and the case's "result");
    - the failure that set it off is at the site of a fault on KNOWN_FAULTS that
      applies to this interpreter (the breakpoint on the failing allocation was hit,
      and its frames are that fault's site);
    - it matches that fault's signature.

    A frame list without the module's frames is no such evidence. Everything else
    is the module's: no rerun, a rerun that did not repeat it, a breakpoint not hit,
    a timeout. Returns {"verdict": "interpreter" or "module", "why": text, and for
    the interpreter "fault", "references", "evidence"}."""
    def module(why):
        return {"verdict": "module", "why": why}

    candidates = applicable(kind, release, free_threaded)
    if kind == "sanitizer":
        return judge_report(candidates, image, rerun, observed, release, free_threaded)
    if kind == "hang":
        return module("a hang: the case outlived its timeout%s" % (
            " of %.0f s" % observed["timeout"] if observed and "timeout" in observed else ""))
    if not candidates:
        return module("no known fault of the interpreter (%s%s) is of this kind (%s)" % (
            ".".join(map(str, release)), "t" if free_threaded else "", kind))
    if rerun is None:
        return module("no rerun")
    events = rerun.get("events", [])
    errors = [e for e in events if e["event"] == "error"]
    if not any(e["event"] == "attached" for e in events):
        return module("gdb did not attach to the rerun%s" % (": %s" % errors[0]["text"] if errors else ""))
    signals = [e for e in events if e["event"] == "signal"]
    if kind == "crash":
        if not signals:
            exited = [e for e in events if e["event"] == "exited"]
            return module("the rerun did not crash (%s)" % (
                "exited with %s" % exited[0]["status"] if exited else rerun.get("note", "no end seen")))
    elif kind == "SystemError":
        again = (rerun.get("result") or {}).get("system_error")
        if not again or again["message"] != observed["message"]:
            return module("the rerun did not end in the same SystemError (%s)" % (
                again["message"] if again else "none"))
    elif kind == "problem":
        again = (rerun.get("result") or {}).get("problem")
        if again is None or without_addresses(again) != without_addresses(observed["problem"]):
            return module("the rerun did not end in the same wrong result (%s)" % (again or "none"))
    struck = [e for e in events if e["event"] == "struck"]
    if not struck:
        return module("the breakpoint on the failing allocation was not hit in the rerun")
    watched = [e for e in events if e["event"] == "watched"]
    evidence = {"struck": compact(struck[0]["frames"]), "crash": compact(signals[0]["frames"]) if signals else None}
    reasons = []
    for fault in candidates:
        ok, where = fault.site(image, struck[0])
        if not ok:
            reasons.append("%s: %s" % (fault.key, where))
            continue
        ok, how = fault.signature(image, struck[0], watched, signals[0] if signals else rerun.get("result"))
        if not ok:
            reasons.append("%s: %s" % (fault.key, how))
            continue
        return {"verdict": "interpreter", "fault": fault.key, "references": fault.references,
                "why": "%s; set off by %s; %s" % (fault.describe(), where, how), "evidence": evidence}
    verdict = module("matches no known fault: " + "; ".join(reasons))
    verdict["evidence"] = evidence
    return verdict


def report_key(report):
    """What makes two sanitizer reports the same report: the tool, the kind and the
    functions of the innermost frames."""
    return (report.get("tool"), report["kind"], tuple(f[2] for f in report["frames"][:8]))


def judge_report(candidates, image, rerun, observed, release, free_threaded):
    """judge() for a report of a sanitizer or of valgrind (`observed`); `rerun`
    holds the "reports" of the same run made again."""
    def module(why):
        return {"verdict": "module", "why": why}

    if not candidates:
        return module("no known fault of the interpreter (%s%s) is a report of this kind" % (
            ".".join(map(str, release)), "t" if free_threaded else ""))
    if rerun is None:
        return module("no rerun")
    again = [r for r in rerun["reports"] if report_key(r) == report_key(observed)]
    if not again:
        return module("the rerun did not report it again")
    reasons = []
    for fault in candidates:
        ok, where = fault.site(image, again[0])
        if not ok:
            reasons.append("%s: %s" % (fault.key, where))
            continue
        ok, how = fault.signature(image, again[0], None, None)
        if not ok:
            reasons.append("%s: %s" % (fault.key, how))
            continue
        return {"verdict": "interpreter", "fault": fault.key, "references": fault.references,
                "why": "%s; %s; %s" % (fault.describe(), where, how),
                "evidence": {"struck": compact(again[0].get("origin") or []), "crash": compact(again[0]["frames"])}}
    return module("matches no known fault: " + "; ".join(reasons))


def without_addresses(text):
    return re.sub(r"0x[0-9a-f]+", "0x?", text)


def compact(frames, n=10):
    return ["#%d %s%s" % (f[0], function(f) or "??", "" if f[3] is None else " (%s)" % os.path.basename(f[3]))
            for f in frames[:n]]


# ---- gdb --------------------------------------------------------------------


def gdb_env(**extra):
    """gdb's environment: this one, without the sanitizer runtime a test run may
    preload into the interpreter (gdb attaches; it passes nothing on)."""
    env = dict(os.environ, **extra)
    env.pop("LD_PRELOAD", None)
    return env


def gdb_attach(pid):
    """The backtraces of every thread of a running process (for the log)."""
    cmd = ["gdb", "-q", "-batch", "-nx", "-p", str(pid), "-ex", "set pagination off", "-ex", "thread apply all bt"]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                              env=gdb_env())
    except subprocess.TimeoutExpired:
        return "gdb attach timed out"
    except OSError as exc:
        return "no gdb to attach: %s" % exc
    return proc.stdout + proc.stderr


def gdb_plan(mode, case, kind):
    """What gdb_evidence.py is to record for a rerun of `case`."""
    plan = {"struck": ({"function": "fm_nomemory", "counter": "FmData.count", "equals": case} if mode == "nomem"
                       else {"function": "kelvora_fault_strike"}),
            "capture": [], "watch": [], "inspect": []}
    for fault in applicable(kind):
        plan["capture"] += fault.capture
        plan["watch"] += fault.watch
        plan["inspect"] += fault.inspect
    return plan


def run_gdb(pid, plan, scratch, tag, timeout):
    """Attaches gdb_evidence.py to the waiting process `pid`; the events."""
    out = os.path.join(scratch, "gdb-%s.jsonl" % tag)
    plan = dict(plan, pid=pid, out=out)
    env = gdb_env(KELVORA_GDB_PLAN=json.dumps(plan))
    note = None
    try:
        proc = subprocess.run(["gdb", "-q", "-batch", "-nx", "-x", GDB_SCRIPT], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env=env, timeout=timeout)
        if proc.returncode != 0:
            note = "gdb exited with %d: %s" % (proc.returncode, (proc.stdout + proc.stderr)[-500:])
    except subprocess.TimeoutExpired:
        note = "gdb timed out after %.0f s" % timeout
    except OSError as exc:
        note = "no gdb: %s" % exc
    events = []
    if os.path.exists(out):
        with open(out) as f:
            events = [json.loads(line) for line in f if line.strip()]
        os.unlink(out)
    return events, note


# ---- the case server and the driver --------------------------------------------


def prctl_subreaper():
    """Makes this process the reaper of its orphaned descendants (Linux), so that it
    can wait for the processes that the case server forks."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def allow_debugger():
    """Lets gdb, which is no ancestor of this process, attach to it where the
    kernel allows a process to be traced by its ancestors only (Yama's
    ptrace_scope 1); elsewhere it changes nothing."""
    import ctypes

    ctypes.CDLL(None).prctl(0x59616D61, ctypes.c_ulong(-1), 0, 0, 0)  # PR_SET_PTRACER, PR_SET_PTRACER_ANY


def read_line(fd):
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data


def run_worker(mode, case, tag, wait, scratch, ready):
    """The process of one case. Every such process makes a pipe and says on `ready`
    which descriptor writes to it; one that is to wait for gdb reads from it first
    (gdb_evidence.py writes to it once its breakpoints are in). Then it runs the
    case and leaves the result in a file."""
    code = 0
    try:
        fd = os.open(os.path.join(scratch, "err-%s" % tag), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(fd, 2)
        os.close(fd)
        allow_debugger()
        release_r, release_w = os.pipe()
        os.write(ready, b"%d %d\n" % (os.getpid(), release_w))
        if wait and os.read(release_r, 1) != b"r":
            os._exit(4)
        result = CASES[mode](case, os.path.join(scratch, "report-%s" % tag))
        text = json.dumps(result)
    except BaseException as exc:  # noqa: BLE001
        text = json.dumps({"case": case, "outcome": "harness", "problem": "harness error %r" % (exc,)})
    try:
        path = os.path.join(scratch, "result-%s" % tag)
        with open(path + ".part", "w") as f:
            f.write(text)
        os.rename(path + ".part", path)
    except BaseException:  # noqa: BLE001
        code = 3
    os._exit(code)


def serve(mode, requests, responses, ready, scratch):
    """The case server: forks a process for each request and says which."""
    while True:
        line = read_line(requests)
        if line is None:
            os._exit(0)
        case, tag, wait = line.split()
        middle = os.fork()
        if middle == 0:
            pid = os.fork()
            if pid == 0:
                run_worker(mode, int(case), tag.decode(), wait == b"1", scratch, ready)
            os.write(responses, b"%d\n" % pid)
            os._exit(0)
        os.waitpid(middle, 0)


class Driver:
    """Runs cases in processes forked by the case server, and runs a case again at
    once when it crashes or ends in a SystemError: the server has changed least in
    between (a case run again right away ends as it did, while the server's state
    drifts over hundreds of cases)."""

    def __init__(self, mode, jobs, timeout, scratch):
        self.mode, self.jobs, self.timeout, self.scratch = mode, jobs, timeout, scratch
        self.release_of, self.seen, self.evidence, self.hangs = {}, b"", {}, 0
        prctl_subreaper()
        req_r, self.requests = os.pipe()
        self.responses, resp_w = os.pipe()
        self.ready, ready_w = os.pipe()
        os.set_blocking(self.ready, False)
        self.server = os.fork()
        if self.server == 0:
            os.close(self.requests)
            os.close(self.responses)
            os.close(self.ready)
            serve(mode, req_r, resp_w, ready_w, scratch)
        os.close(req_r)
        os.close(resp_w)
        os.close(ready_w)

    def spawn(self, case, tag, wait=False):
        os.write(self.requests, b"%d %s %d\n" % (case, tag.encode(), 1 if wait else 0))
        return int(read_line(self.responses))

    def release(self, pid):
        """The descriptor of process `pid` that lets it go (its line may be on its way)."""
        deadline = time.monotonic() + 60
        while pid not in self.release_of and time.monotonic() < deadline:
            try:
                chunk = os.read(self.ready, 65536)
            except BlockingIOError:
                chunk = b""
                time.sleep(0.001)
            self.seen += chunk
            *lines, self.seen = self.seen.split(b"\n")
            for line in lines:
                worker, fd = map(int, line.split())
                self.release_of[worker] = fd
        return self.release_of.pop(pid, None)

    def drain(self):
        while True:
            try:
                if not os.read(self.ready, 65536):
                    return
            except BlockingIOError:
                return

    def close(self):
        os.close(self.requests)
        os.waitpid(self.server, 0)

    def collect(self, case, tag, status):
        path = os.path.join(self.scratch, "result-%s" % tag)
        result = None
        if os.path.exists(path):
            with open(path) as f:
                result = json.load(f)
        if result is None or os.WIFSIGNALED(status):
            err = ""
            err_path = os.path.join(self.scratch, "err-%s" % tag)
            if os.path.exists(err_path):
                with open(err_path, errors="replace") as f:
                    err = f.read()[-3000:]
            result = {"case": case, "outcome": "crash", "stderr": err,
                      "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
                      "exit": os.WEXITSTATUS(status) if os.WIFEXITED(status) else None}
        for name in ("result", "err", "report"):
            leftover = os.path.join(self.scratch, "%s-%s" % (name, tag))
            if os.path.exists(leftover):
                os.unlink(leftover)
        return result

    def sweep(self, cases):
        results = []
        running = {}  # pid -> (case, tag, start)
        pending = list(cases)
        while pending or running:
            while pending and len(running) < self.jobs:
                case = pending.pop(0)
                tag = "%d" % case
                running[self.spawn(case, tag)] = (case, tag, time.monotonic())
            self.drain()
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                now = time.monotonic()
                for pid, (case, tag, start) in list(running.items()):
                    if now - start > self.timeout:
                        # The first hangs' backtraces go to the log; a hang is the
                        # module's with or without one.
                        self.hangs += 1
                        bt = gdb_attach(pid) if self.hangs <= 3 else "(not looked at: hang %d)" % self.hangs
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                        del running[pid]
                        self.collect(case, tag, 0)
                        results.append({"case": case, "outcome": "hang", "timeout": self.timeout,
                                        "backtrace": bt[-6000:]})
                time.sleep(0.002)
                continue
            if pid not in running:
                continue
            case, tag, start = running.pop(pid)
            result = self.collect(case, tag, status)
            kind = ("crash" if result["outcome"] == "crash" else "SystemError" if result.get("system_error")
                    else "problem" if result.get("problem") else None)
            if kind and applicable(kind):
                self.evidence[case] = self.rerun(case, kind)
            results.append(result)
        results.sort(key=lambda r: r["case"])
        return results

    def rerun(self, case, kind):
        """The case run again in a fresh process, with gdb attached before it
        starts; the evidence for judge()."""
        tag = "%d-again" % case
        pid = self.spawn(case, tag, wait=True)
        fd = self.release(pid)
        if fd is None:
            return {"events": [], "result": None, "note": "the rerun's process did not say how to release it"}
        plan = dict(gdb_plan(self.mode, case, kind), release="/proc/%d/fd/%d" % (pid, fd))
        events, note = run_gdb(pid, plan, self.scratch, tag, self.timeout * 10 + 120)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        while True:
            try:
                _, status = os.waitpid(pid, 0)
                break
            except ChildProcessError:  # not yet handed over by the server's middle process
                time.sleep(0.001)
        result = self.collect(case, tag, status)
        evidence = {"events": events, "result": result if result.get("outcome") != "crash" else None}
        if note:
            evidence["note"] = note
        return evidence


def verdicts(driver, image, results):
    """Judges every case that needs it (in place): crashes, hangs, SystemErrors and
    the module's own problems."""
    for r in results:
        if r["outcome"] == "crash":
            r["verdict"] = judge("crash", image, driver.evidence.get(r["case"]), {"signal": r.get("signal")})
        elif r["outcome"] == "hang":
            r["verdict"] = judge("hang", image, observed=r)
        elif r.get("system_error"):
            r["verdict"] = judge("SystemError", image, driver.evidence.get(r["case"]), r["system_error"])
        if r.get("problem") and "verdict" not in r:
            r["verdict"] = (judge("problem", image, driver.evidence.get(r["case"]), r) if applicable("problem")
                            else {"verdict": "module", "why": r["problem"]})


# ---- probes -------------------------------------------------------------------


def probe_steps(scratch, mode):
    """The number of allocating calls of an untouched import (a case that never
    strikes), and how long it took."""
    report = os.path.join(scratch, "probe")
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            CASES[mode](-1, report)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    return read_report(report)[0], time.monotonic() - started


def probe_time():
    """How long an import with no fault takes in a forked process (whatever its end)."""
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            import kelvora.constants  # noqa: F401
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    return time.monotonic() - started


def probe_nomem(timeout=2.0):
    """The number of allocations of an untouched import: the least i for which
    failing every allocation from i on leaves the import whole (binary search; a
    child that hangs counts as failed: with every allocation failing, some
    interpreters spin in their error handling); and the longest a probe took."""
    import _testcapi

    slowest = [0.0]

    def whole(i):
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            ok = False
            try:
                _testcapi.set_nomemory(i, 0)
                try:
                    import kelvora.constants  # noqa: F401
                finally:
                    _testcapi.remove_mem_hooks()
                ok = complete(sys.modules[NAME], exact=False) is None
            except BaseException:  # noqa: BLE001
                ok = False
            finally:
                os._exit(0 if ok else 1)
        deadline = time.monotonic() + timeout
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                slowest[0] = max(slowest[0], time.monotonic() - started)
                return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return False
            time.sleep(0.002)

    hi = 1024
    while not whole(hi):
        hi *= 2
        if hi > 1 << 24:
            raise SystemExit("no bound on the import's allocations")
    lo = 0
    while lo < hi:
        mid = (lo + hi) // 2
        if whole(mid):
            hi = mid
        else:
            lo = mid + 1
    return lo, slowest[0]


def machine_jobs(requested=None):
    """Processes to run at once: what was asked for, else the cores that the
    machine's load leaves free (at least one)."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    if requested:
        return requested
    return max(1, min(cores, int(cores - os.getloadavg()[0] + 0.5)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=sorted(CASES))
    parser.add_argument("--stride", type=int, default=1)
    parser.add_argument("--cases", help="A:B[,C:D...]: only these cases (no search for the end)")
    parser.add_argument("--last", type=int, help="only the last N cases that can strike, and on to the end")
    parser.add_argument("--jobs", type=int)
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="the least time a case may take before it hangs (raised to 50 times the slowest probe)")
    parser.add_argument("--single", type=int)
    args = parser.parse_args()
    warm_up()
    if args.single is not None:
        with tempfile.TemporaryDirectory(prefix="kelvora-sweep-") as scratch:
            print(json.dumps(CASES[args.mode](args.single, os.path.join(scratch, "report"))))
        return
    image = module_image()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="kelvora-sweep-") as scratch:
        if args.cases:
            total, slowest = None, probe_time()
        elif args.mode == "nomem":
            total, slowest = probe_nomem()
        else:
            total, slowest = probe_steps(scratch, args.mode)
        probe_seconds = round(time.monotonic() - started, 1)
        jobs = machine_jobs(args.jobs)
        # A case does one import and one retry; under load the probe is slow too.
        timeout = max(args.timeout, 50 * slowest)
        driver = Driver(args.mode, jobs, timeout, scratch)
        try:
            if args.cases:
                cases = set()
                for part in args.cases.split(","):
                    first, last = map(int, part.split(":"))
                    cases.update(range(first, last))
                results = driver.sweep(sorted(cases))
            else:
                first = 0
                if args.last:
                    # The last N cases of an import forked from the server: a case
                    # that never strikes counts its allocations there (the probe,
                    # forked before the server, may count more).
                    total = driver.sweep([-1])[0].get("count", total)
                    first = max(total - args.last, 0)
                # Every stride-th case (or the last N), the last one that can strike,
                # and the first that cannot (the import must then be untouched).
                cases = sorted(set(range(first, total, args.stride)) | {max(total - 1, 0), total})
                results = driver.sweep(cases)
                # The number of allocations varies by a few with the state each
                # child is forked in: go on until an import is left untouched.
                end = total
                while not any(r["outcome"] == "untouched" or (args.mode == "nomem" and r["case"] >= total and
                                                              r["outcome"] == "completed") for r in results[-8:]):
                    if end > total + 4096:
                        break
                    batch = list(range(end + 1, end + 9))
                    end = batch[-1]
                    results += driver.sweep(batch)
            verdicts(driver, image, results)
        finally:
            driver.close()
    judged = [r for r in results if "verdict" in r]
    summary = {
        "mode": args.mode,
        "python": "%d.%d.%d%s" % (RELEASE + ("t" if FREE_THREADED else "",)),
        "hash_seed": os.environ.get("PYTHONHASHSEED"),
        "module": image.as_dict(),
        "allocations": total,
        "stride": args.stride,
        "cases": len(results),
        "jobs": jobs,
        "timeout": round(timeout, 1),
        "seconds": round(time.monotonic() - started, 1),
        "probe_seconds": probe_seconds,
        "outcomes": {},
        "module_faults": [r for r in judged if r["verdict"]["verdict"] == "module"],
        "excused": [r for r in judged if r["verdict"]["verdict"] == "interpreter"],
        "system_errors": sum(1 for r in results if r.get("system_error")),
        "lines": sorted({r["line"] for r in results if "line" in r}),
        "last": results[-1] if results else None,
        "missing_entries": sum(1 for r in results if r.get("outcome") == "failed" and "line" not in r)
        if args.mode == "steps" else None,
    }
    for r in results:
        summary["outcomes"][r["outcome"]] = summary["outcomes"].get(r["outcome"], 0) + 1
    dump = os.environ.get("KELVORA_SWEEP_DUMP")
    if dump:
        with open(dump, "w") as f:
            json.dump(results, f, indent=1)
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
