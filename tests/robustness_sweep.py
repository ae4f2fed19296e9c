"""Allocation-failure sweeps over the import of kelvora.constants.

Run as a script in a fresh interpreter (the tests in test_robustness_faults.py do):

    python robustness_sweep.py steps  [--stride S] [--jobs J]
    python robustness_sweep.py nomem  [--stride S] [--jobs J] [--timeout T]
    python robustness_sweep.py nomem  --single I       (one case in this process)

``steps`` needs the fault-injection build of the module first on sys.path: case K
makes the Kth allocating call of the create and exec steps fail (KELVORA_FAIL_AT).
``nomem`` uses the interpreter's own hook ``_testcapi.set_nomemory(i, i + 1)``,
which fails exactly allocation i of everything the import does, the finder and
loader included.

The process warms up what the import needs (re, threading, the finder of the
package) and then forks one child per case, so that every case starts from the
same state. A child that crashes or hangs is looked at under gdb (a crash by
running the same case again in a fresh process, a hang by attaching to it); its
C backtrace says whether any frame of the module's shared object was on the
stack. The summary is one JSON object on the last line of stdout.
"""
import argparse
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

NAME = "kelvora.constants"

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


def raised_by_interpreter_code(exc):
    """The file of the innermost traceback frame when it is Python code of the
    interpreter's own library other than the import machinery (e.g. re's
    compiler): an exception raised there, SystemError included, comes from the
    interpreter's handling of its own code, not from the module."""
    tb = exc.__traceback__
    if tb is None:
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    filename = tb.tb_frame.f_code.co_filename
    if filename.startswith("<") or filename == "kelvora/constants" or "importlib" in filename:
        return None
    return filename


def unclean(exc):
    """Why `exc` is not a clean failure of the import, or None."""
    if isinstance(exc, SystemError) or "without exception set" in str(exc):
        where = raised_by_interpreter_code(exc)
        if where and isinstance(exc, SystemError):
            return None
        return "unclean exception %s: %s" % (type(exc).__name__, exc)
    if not isinstance(exc, Exception):
        return "not an Exception: %r" % (exc,)
    return None


def note_interpreter_error(result, exc):
    if isinstance(exc, SystemError) and raised_by_interpreter_code(exc):
        result["interpreter_error"] = "%s in %s: %s" % (type(exc).__name__, raised_by_interpreter_code(exc), exc)


def complete(module):
    """Why `module` is not a completely initialised module, or None."""
    missing = [n for n in NAMES if n not in vars(module)]
    if missing:
        return "missing names after import: %s" % missing
    if sys.modules.get(NAME) is not module:
        return "sys.modules does not hold the imported module"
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


# ---- the two kinds of case --------------------------------------------------


def case_steps(k, report):
    """Case K of the fault-injection build."""
    os.environ["KELVORA_FAIL_AT"] = str(k)
    os.environ["KELVORA_FAULT_REPORT"] = report
    result = {"case": k}
    try:
        import kelvora.constants as module
    except BaseException as exc:  # noqa: BLE001
        os.environ.pop("KELVORA_FAIL_AT")
        with open(report) as f:
            count, struck = f.read().split()
        result.update(outcome="failed", struck=struck, count=int(count), exc=type(exc).__name__)
        note_interpreter_error(result, exc)
        why = unclean(exc)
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
    with open(report) as f:
        count, struck = f.read().split()
    result.update(outcome="untouched" if struck == "none" else "completed", struck=struck, count=int(count))
    why = complete(module)
    if why:
        result["problem"] = why
    return result


def case_nomem(i):
    """Case i of the interpreter's hook: allocation i of the import fails."""
    import _testcapi

    result = {"case": i}
    kelvora = None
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
    note_interpreter_error(result, failure)
    why = unclean(failure)
    if why is None and NAME in sys.modules and sys.modules[NAME] is not None:
        module = sys.modules[NAME]
        if complete(module) is not None:
            why = "sys.modules keeps a half-built module"
    if why:
        result["problem"] = why
        result["detail"] = "".join(__import__("traceback").format_exception_only(type(failure), failure))[-500:]
        return result
    del failure
    retry(result)
    return result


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
        import re

        compile_ = re.compile
        re.compile = lambda pattern, flags=0: compile_(pattern, flags)
    importlib.util.find_spec(NAME)  # imports the package, fills the finder's caches
    if "kelvora.constants" in sys.modules:
        raise SystemExit("warm-up imported the module")


# ---- the forking driver -----------------------------------------------------


def backtrace_frames_in_module(text):
    return "kelvora" in text or "constants.cpython" in text or "/constants." in text


def gdb_rerun(mode, case, timeout):
    """Runs one case in a fresh process under gdb; the backtrace text."""
    cmd = ["gdb", "-q", "-batch", "-ex", "set pagination off", "-ex", "run", "-ex", "thread apply all bt",
           "--args", sys.executable, os.path.abspath(__file__), mode, "--single", str(case)]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout * 3 + 30)
    except subprocess.TimeoutExpired as exc:
        return "gdb rerun timed out\n" + (exc.stdout or b"").decode(errors="replace")[-4000:]
    return proc.stdout + proc.stderr


def gdb_struck(case, timeout):
    """The backtrace of the allocation that the interpreter's hook fails in a
    case (a breakpoint on the hook's counter), then of the crash."""
    cmd = ["gdb", "-q", "-batch", "-ex", "set pagination off", "-ex", "set breakpoint pending on",
           "-ex", "break fm_nomemory if FmData.count == %d" % case, "-ex", "run", "-ex", "bt",
           "-ex", "delete", "-ex", "continue", "-ex", "bt",
           "--args", sys.executable, os.path.abspath(__file__), "nomem", "--single", str(case)]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout * 3 + 30)
    except subprocess.TimeoutExpired:
        return None, None
    text = proc.stdout
    if "fm_nomemory" not in text or "SIGSEGV" not in text and "SIGABRT" not in text:
        return None, None
    marker = text.index("Program received signal")
    return text[:marker], text[marker:]


ALLOCATOR = ("pymalloc_", "_PyObject_Malloc", "_PyObject_Free", "_int_malloc", "malloc_consolidate",
             "_int_free", "__libc_malloc", "obmalloc",
             # mimalloc, the allocator of free-threaded builds
             "_mi_", " mi_heap", " mi_page", " mi_free", " mi_malloc")


def heap_corrupted_by_interpreter(case, timeout):
    """A crash with a frame of the module can still be the interpreter's: when the
    allocation that failed was made outside the module (the interpreter lost that
    error and went on) and the crash is in the allocator itself, a later, unrelated
    allocation on a corrupted heap. Returns the evidence, or None."""
    struck, crash = gdb_struck(case, timeout)
    if struck is None or backtrace_frames_in_module(struck):
        return None
    top = [line for line in crash.splitlines() if line.startswith("#")][:3]
    if not any(name in line for line in top for name in ALLOCATOR):
        return None
    def frames(text):
        return "\n".join([line for line in text.splitlines() if line.startswith("#")][:14])

    return "the failed allocation:\n%s\nthe crash:\n%s" % (frames(struck), frames(crash))


def gdb_attach(pid):
    cmd = ["gdb", "-q", "-batch", "-p", str(pid), "-ex", "set pagination off", "-ex", "thread apply all bt"]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return "gdb attach timed out"
    return proc.stdout + proc.stderr


def run_case(mode, case, report):
    if mode == "steps":
        return case_steps(case, report)
    return case_nomem(case)


def sweep(mode, cases, jobs, timeout, scratch):
    results = []
    running = {}  # pid -> (case, read fd, start, stderr file)
    pending = list(cases)
    while pending or running:
        while pending and len(running) < jobs:
            case = pending.pop(0)
            r, w = os.pipe()
            err_path = os.path.join(scratch, "err-%d" % case)
            pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    os.close(r)
                    fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    os.dup2(fd, 2)
                    result = run_case(mode, case, os.path.join(scratch, "report-%d" % case))
                    os.write(w, json.dumps(result).encode())
                except BaseException as exc:  # noqa: BLE001
                    try:
                        os.write(w, json.dumps({"case": case, "outcome": "harness",
                                                "problem": "harness error %r" % (exc,)}).encode())
                    except BaseException:  # noqa: BLE001
                        code = 3
                finally:
                    os._exit(code)
            os.close(w)
            running[pid] = (case, r, time.monotonic(), err_path)
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid == 0:
            now = time.monotonic()
            for pid, (case, r, start, err_path) in list(running.items()):
                if now - start > timeout:
                    bt = gdb_attach(pid)
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    os.close(r)
                    del running[pid]
                    results.append({"case": case, "outcome": "hang", "module_frames": backtrace_frames_in_module(bt),
                                    "backtrace": bt[-6000:]})
            select.select([], [], [], 0.002)
            continue
        case, r, start, err_path = running.pop(pid)
        data = b""
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            data += chunk
        os.close(r)
        if os.WIFSIGNALED(status) or not data:
            bt = gdb_rerun(mode, case, timeout)
            with open(err_path, errors="replace") as f:
                err = f.read()[-3000:]
            sig = os.WTERMSIG(status) if os.WIFSIGNALED(status) else None
            result = {"case": case, "outcome": "crash", "signal": sig, "stderr": err,
                      "module_frames": backtrace_frames_in_module(bt), "backtrace": bt[-6000:]}
            if result["module_frames"] and mode == "nomem":
                evidence = heap_corrupted_by_interpreter(case, timeout)
                if evidence:
                    result.update(module_frames=False, heap_corrupted=True, backtrace=evidence)
            results.append(result)
        else:
            results.append(json.loads(data.decode()))
        for leftover in (err_path, os.path.join(scratch, "report-%d" % case)):
            if os.path.exists(leftover):
                os.unlink(leftover)
    results.sort(key=lambda r: r["case"])
    return results


def probe_steps(scratch):
    """The number of allocating calls of an untouched import (a case that never strikes)."""
    report = os.path.join(scratch, "probe")
    pid = os.fork()
    if pid == 0:
        try:
            os.environ["KELVORA_FAIL_AT"] = "-1"
            os.environ["KELVORA_FAULT_REPORT"] = report
            import kelvora.constants  # noqa: F401
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    with open(report) as f:
        return int(f.read().split()[0])


def probe_nomem(timeout=1.0):
    """The number of allocations of an untouched import: the least i for which
    failing every allocation from i on leaves the import whole (binary search; a
    child that hangs counts as failed)."""
    import _testcapi

    def whole(i):
        pid = os.fork()
        if pid == 0:
            ok = False
            try:
                _testcapi.set_nomemory(i, 0)
                try:
                    import kelvora.constants  # noqa: F401
                finally:
                    _testcapi.remove_mem_hooks()
                ok = complete(sys.modules[NAME]) is None
            except BaseException:  # noqa: BLE001
                ok = False
            finally:
                os._exit(0 if ok else 1)
        deadline = time.monotonic() + timeout
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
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
    return lo


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["steps", "nomem"])
    parser.add_argument("--stride", type=int, default=1)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    parser.add_argument("--jobs", type=int, default=max(cores or 2, 2))
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--single", type=int)
    args = parser.parse_args()
    warm_up()
    if args.single is not None:
        with tempfile.TemporaryDirectory(prefix="kelvora-sweep-") as scratch:
            print(json.dumps(run_case(args.mode, args.single, os.path.join(scratch, "report"))))
        return
    started = time.monotonic()
    probe_seconds = None
    with tempfile.TemporaryDirectory(prefix="kelvora-sweep-") as scratch:
        if args.mode == "steps":
            total = probe_steps(scratch)
        else:
            total = probe_nomem()
        probe_seconds = round(time.monotonic() - started, 1)
        # Every stride-th case, the last one that can strike, and the first that
        # cannot (the import must then be untouched).
        cases = sorted(set(range(0, total, args.stride)) | {max(total - 1, 0), total})
        results = sweep(args.mode, cases, args.jobs, args.timeout, scratch)
        # The number of allocations varies by a few with the state each child
        # is forked in (free lists): go on until an import is left untouched.
        end = total
        while not any(r["outcome"] == "untouched" or (args.mode == "nomem" and r["case"] >= total and
                                                      r["outcome"] == "completed") for r in results[-8:]):
            if end > total + 4096:
                break
            batch = list(range(end + 1, end + 9))
            end = batch[-1]
            results += sweep(args.mode, batch, args.jobs, args.timeout, scratch)
    summary = {
        "mode": args.mode,
        "python": "%d.%d.%d" % sys.version_info[:3],
        "allocations": total,
        "stride": args.stride,
        "cases": len(results),
        "seconds": round(time.monotonic() - started, 1),
        "probe_seconds": probe_seconds,
        "outcomes": {},
        "problems": [r for r in results if r.get("problem")],
        "interpreter_faults": [r for r in results if r["outcome"] in ("crash", "hang") and not r["module_frames"]],
        "module_faults": [r for r in results if r["outcome"] in ("crash", "hang") and r["module_frames"]],
        "last": results[-1] if results else None,
        "missing_entries": sum(1 for r in results if r.get("outcome") == "failed" and "line" not in r)
        if args.mode == "steps" else None,
    }
    for r in results:
        summary["outcomes"][r["outcome"]] = summary["outcomes"].get(r["outcome"], 0) + 1
    summary["interpreter_errors"] = [r for r in results if r.get("interpreter_error")]
    dump = os.environ.get("KELVORA_SWEEP_DUMP")
    if dump:
        with open(dump, "w") as f:
            json.dump(results, f, indent=1)
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
