"""Import cost of kelvora.constants, against a floor, a plain Python module and L.

    python benchmarks/import_cost.py [--runs N] [--python EXE ...] [--off] [--check]

For each interpreter (the running one, or every --python given, e.g. the python
of each venv) it times, in fresh processes that have imported `re` and
`threading` already, the import of

  (a) kelvora.constants as installed for that interpreter;
  (b) the floor: benchmarks/floor.c, a trivial extension module built here with
      the interpreter's own compiler settings (sysconfig), i.e. what loading and
      initialising any extension module costs;
  (c) a plain Python module holding the same values, generated from the
      installed module (its namespace walked in binding order and written out as
      source, with re.compile calls, class statements and threading.RLock()),
      imported from its cached bytecode;
  (d) with --off: the module built from this source tree with
      KELVORA_PATTERN_FAST_PATH=OFF (needs cmake).

Runs are interleaved (one run of every variant in turn, the order rotated from
run to run) so that drift of the machine affects all alike. Each child collects
garbage just before the timed import, so that a collection owed to what startup
allocated does not land inside one variant's import and not another's. The table shows
medians in milliseconds, the ratios (a)/(b) and (a)/(c), and the memory that the
import leaves allocated (tracemalloc, after a collection) for (a) and (c); PyPy has
no tracemalloc, so there that memory is not measured ("-").

--check also confirms that the fast path of the seven patterns is in effect and
exits with status 1 when it is not (see check_row).

    python benchmarks/import_cost.py --instructions [--budget B] [--python EXE ...] [--keep DIR]
    python benchmarks/import_cost.py --instructions --python EXE --own EXE [--own-budget B]

counts instead, with callgrind, the instructions of one import of

  - kelvora.constants as installed;
  - L, kelvora_bench.limit: the same object graph built with plain C-API calls
    and no checks, generated from the installed module and checked against it
    in a fresh process before anything is counted (benchmarks/limit.py);
  - the floor, kelvora_bench.floor;

each in a child that has imported re, threading, both packages and the probe
(benchmarks/probe.c, whose toggle() switches collection on and off around the
import and nothing else) and collected garbage, run with -S, a fixed
environment and PYTHONHASHSEED=0, so that the counts repeat. It prints the
counts, module / L and module / floor, and the minor page faults of the import
(ru_minflt around it, median of --fault-runs plain runs with the address layout
fixed by setarch -R where that is allowed). Each child runs the venv's base
interpreter on a copy of the installed package at a fixed place, so that where a
venv lies moves neither count. With --budget it exits
with status 1 when module / L exceeds B on any interpreter. --keep keeps the
callgrind files for callgrind_annotate and benchmarks/boundary.py. With --own it
counts instead the module of each --python against that of --own, the python of a
venv with a build made on the release they run on (the common case a wheel meets:
made on one patch release, installed on another), and with --own-budget fails when
the ratio exceeds B or the page faults the own build's by more than one.
"""
import argparse
import fcntl
import importlib.util
import json
import os
import py_compile
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
ROOT = HERE.parent
MODULE = "kelvora.constants"
# Ratios at or above these mean that the seven patterns were compiled by
# re.compile. Measured on CI-like machines: with the fast path (a)/(d) is 0.35 to
# 0.5 and (a)/(c) 0.3 to 0.55; without it (a) is (d), and (a)/(c) is 1.0 to 1.1,
# since both modules then spend most of their import in the same seven
# re.compile calls. The thresholds sit well above the first figures and well
# below the second, so machine noise does not move a run across them.
MAX_RATIO_TO_OFF = 0.7
MAX_RATIO_TO_PLAIN = 0.75

# Children run without site (-S) and ignore the environment (-E): only the
# folders they are given are on sys.path, and starting them is cheap.
CHILD_FLAGS = ["-S", "-E"]

TIMED = """
import sys
sys.path[:0] = {paths!r}
import re, threading, time, gc
import {package}
gc.collect()
t0 = time.perf_counter()
import {module}
t1 = time.perf_counter()
print(repr(t1 - t0))
"""

RETAINED = """
import sys
sys.path[:0] = {paths!r}
import re, threading, gc, tracemalloc
import {package}
gc.collect()
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
import {module}
gc.collect()
print(tracemalloc.get_traced_memory()[0] - before)
"""

# PyPy has no tracemalloc (its module is there, the C part it needs is not).
TRACES_MEMORY = importlib.util.find_spec("_tracemalloc") is not None

# Which of the seven patterns went through re.compile, by the suite's own check
# (tests/fast_path_check.py).
PROBE = """
import sys
sys.path[:0] = {paths!r}
import json, fast_path_check
import {module} as m
print(json.dumps(fast_path_check.through_re(m)))
"""


# ---- the plain Python module ------------------------------------------------

SKIPPED = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
           "__builtins__", "__path__"}
FLAG_NAMES = ("IGNORECASE", "LOCALE", "MULTILINE", "DOTALL", "VERBOSE", "ASCII")
LOCK_TYPE = type(threading.RLock())


class Writer:
    """Writes the source of a module that binds the values of `module`, in its
    binding order. Values that are shared (the same object under two names, or an
    element of an earlier value) are written as a reference to the first place."""

    def __init__(self):
        self.places = {}  # id(object) -> expression of its first place
        self.keep = []    # keeps the objects of `places` alive

    def note(self, value, place):
        if isinstance(value, (list, dict, tuple, type, re.Pattern, LOCK_TYPE)) and id(value) not in self.places:
            self.places[id(value)] = place
            self.keep.append(value)

    def literal(self, value, place):
        if id(value) in self.places:
            return self.places[id(value)]
        self.note(value, place)
        if value is None or isinstance(value, (bool, int, str)):
            return repr(value)
        if isinstance(value, list):
            return "[%s]" % ", ".join(self.literal(v, "%s[%d]" % (place, i)) for i, v in enumerate(value))
        if isinstance(value, tuple):
            items = [self.literal(v, "%s[%d]" % (place, i)) for i, v in enumerate(value)]
            return "(%s)" % ", ".join(items) if len(items) != 1 else "(%s,)" % items[0]
        if isinstance(value, dict):
            return "{%s}" % ", ".join(
                "%s: %s" % (self.literal(k, place), self.literal(v, "%s[%r]" % (place, k))) for k, v in value.items())
        raise TypeError("no literal for %r at %s" % (value, place))

    def pattern(self, value):
        text = self.places.get(id(value.pattern)) or repr(value.pattern)
        flags = value.flags & ~(re.UNICODE if isinstance(value.pattern, str) else 0)
        names = [n for n in FLAG_NAMES if flags & getattr(re, n)]
        assert sum(getattr(re, n) for n in names) == flags, value
        return "re.compile(%s)" % ", ".join([text] + (["re." + " | re.".join(names)] if names else []))

    def module(self, module):
        lines = ["%r" % module.__doc__] if module.__doc__ else []
        for name, value in vars(module).items():
            if name in SKIPPED:
                continue
            if id(value) in self.places:
                lines.append("%s = %s" % (name, self.places[id(value)]))
            elif isinstance(value, types.ModuleType):
                lines.append("import %s" % value.__name__ if value.__name__ == name
                             else "import %s as %s" % (value.__name__, name))
            elif isinstance(value, re.Pattern):
                lines.append("%s = %s" % (name, self.pattern(value)))
                self.note(value, name)
            elif isinstance(value, LOCK_TYPE):
                lines.append("%s = threading.RLock()" % name)
                self.note(value, name)
            elif isinstance(value, type):
                lines += self.class_statement(name, value)
                self.note(value, name)
            else:
                # Strings are written out, not referred to: a plain module would
                # hold its own constant.
                lines.append("%s = %s" % (name, self.literal(value, name)))
                if isinstance(value, str):
                    self.places[id(value)] = name
                    self.keep.append(value)
        return "\n".join(lines) + "\n"

    def class_statement(self, name, cls):
        assert cls.__bases__ == (object,) and cls.__name__ == name, cls
        lines = ["class %s:" % name]
        if cls.__doc__ is not None:
            # Assigned rather than a docstring, which 3.13 would dedent.
            lines.append("    __doc__ = %r" % cls.__doc__)
        for key, value in vars(cls).items():
            if key in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"):
                continue
            lines.append("    %s = %s" % (key, self.literal(value, "%s.%s" % (name, key))))
        if len(lines) == 1:
            lines.append("    pass")
        return lines


def same_values(a, b):
    """The plain module `b` binds the same names, in the same order, to equal values."""
    names_a = [n for n in vars(a) if n not in SKIPPED]
    names_b = [n for n in vars(b) if n not in SKIPPED]
    if names_a != names_b:
        return "names differ: %s" % sorted(set(names_a) ^ set(names_b))
    for name in names_a:
        x, y = getattr(a, name), getattr(b, name)
        if isinstance(x, type):
            # From 3.13 a class statement also records these two.
            strip = ("__module__", "__dict__", "__weakref__", "__firstlineno__", "__static_attributes__")
            same = {k: v for k, v in vars(x).items() if k not in strip} == \
                   {k: v for k, v in vars(y).items() if k not in strip}
        elif isinstance(x, LOCK_TYPE):
            same = type(x) is type(y)
        elif isinstance(x, re.Pattern):
            same = x == y and x.groups == y.groups
        else:
            same = x == y and type(x) is type(y)
        if not same:
            return "%s differs" % name
    return None


# ---- the variants -------------------------------------------------------------

def run(args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, cwd="/", **kwargs)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s%s" % (shlex.join(args) if hasattr(shlex, "join") else args,
                                                      proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def build_extension(source, target, include=()):
    """Compiles the C file `source` into the extension `target`, the way this
    interpreter builds its own extension modules (sysconfig)."""
    get = sysconfig.get_config_var
    target.parent.mkdir(parents=True, exist_ok=True)
    obj = target.with_suffix(".o")
    cc = shlex.split(get("CC")) + shlex.split(get("CFLAGS") or "") + shlex.split(get("CCSHARED") or "")
    includes = [a for d in [sysconfig.get_paths()["include"], *include] for a in ("-I", str(d))]
    run(cc + includes + ["-c", str(source), "-o", str(obj)])
    run(shlex.split(get("LDSHARED")) + [str(obj), "-o", str(target)])
    obj.unlink()
    return target


def build_floor(scratch):
    """benchmarks/floor.c as the extension kelvora_bench.floor."""
    return build_extension(HERE / "floor.c", scratch / "kelvora_bench" / ("floor" + EXT_SUFFIX))


def write_plain(scratch):
    """The plain module kelvora_bench.plain, generated from the installed module and
    compiled to its cached bytecode; checked against the installed module."""
    installed = importlib.import_module(MODULE)
    source = Writer().module(installed)
    path = scratch / "kelvora_bench" / "plain.py"
    path.write_text(source)
    py_compile.compile(str(path), cfile=importlib.util.cache_from_source(str(path)), doraise=True)
    sys.path.insert(0, str(scratch))
    try:
        plain = importlib.import_module("kelvora_bench.plain")
    finally:
        sys.path.remove(str(scratch))
    problem = same_values(installed, plain)
    if problem:
        raise RuntimeError("the generated plain module does not match: %s" % problem)
    return path


def installed_site():
    spec = importlib.util.find_spec(MODULE)
    if spec is None or spec.origin is None:
        raise RuntimeError("%s is not installed for %s" % (MODULE, sys.executable))
    origin = Path(spec.origin).resolve()
    if ROOT in origin.parents and "site-packages" not in origin.parts:
        raise RuntimeError("%s comes from the source tree (%s), not an installation" % (MODULE, origin))
    return str(origin.parent.parent)


def fast_path_off():
    sys.path.insert(0, str(ROOT / "tests"))
    try:
        import support
    finally:
        sys.path.pop(0)
    return str(support.build_variant(KELVORA_PATTERN_FAST_PATH="OFF"))


def measure(runs, warmup, off):
    scratch = Path(tempfile.mkdtemp(prefix="kelvora-bench-"))
    try:
        site = installed_site()
        build_floor(scratch)
        write_plain(scratch)
        variants = {
            "module": ([site], "kelvora", MODULE),
            "floor": ([str(scratch)], "kelvora_bench", "kelvora_bench.floor"),
            "plain": ([str(scratch)], "kelvora_bench", "kelvora_bench.plain"),
        }
        if off:
            variants["off"] = ([fast_path_off(), site], "kelvora", MODULE)
        times = {name: [] for name in variants}
        order = list(variants)
        for r in range(warmup + runs):
            shift = r % len(order)
            for name in order[shift:] + order[:shift]:
                paths, package, module = variants[name]
                code = TIMED.format(paths=paths, package=package, module=module)
                elapsed = float(run([sys.executable] + CHILD_FLAGS + ["-c", code]))
                if r >= warmup:
                    times[name].append(elapsed * 1e3)
        retained = {}
        for name in ("module", "plain") if TRACES_MEMORY else ():
            paths, package, module = variants[name]
            code = RETAINED.format(paths=paths, package=package, module=module)
            retained[name] = statistics.median(int(run([sys.executable] + CHILD_FLAGS + ["-c", code]))
                                               for _ in range(3))
        probe = PROBE.format(paths=[site, str(ROOT / "tests")], module=MODULE)
        compiled_by_re = json.loads(run([sys.executable] + CHILD_FLAGS + ["-c", probe]))
        row = {
            "python": python_label(),
            "runs": runs,
            "median_ms": {name: statistics.median(t) for name, t in times.items()},
            "retained_bytes": retained,
            "compiled_by_re": compiled_by_re,
        }
        m = row["median_ms"]
        row["ratio_floor"] = m["module"] / m["floor"]
        row["ratio_plain"] = m["module"] / m["plain"]
        return row
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---- instruction counts ----------------------------------------------------------

# Every child of the instruction mode starts from the same state: both packages
# and the probe imported, garbage collected. Only the import differs.
PREPARED = """
import sys
sys.path[:0] = {paths!r}
import re, threading, gc, resource
import kelvora, kelvora_bench
from kelvora_bench_probe import toggle
gc.collect()
"""

# Counted under callgrind, which starts with collection off: the two toggles
# enclose the import and nothing else.
COUNTED = PREPARED + """
toggle()
import {module}
toggle()
"""

# Minor page faults of the import, in a plain run.
FAULTED = PREPARED + """
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
import {module}
after = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
print(after - before)
"""

COUNTED_VARIANTS = ("module", "limit", "floor")


def python_label():
    """The interpreter as a row names it: its version, with a "t" for a
    free-threaded build (whose rows stand beside its GIL build's), or PyPy's."""
    version = sys.version.split()[0]
    if hasattr(sys, "pypy_version_info"):
        return "PyPy %d.%d.%d (%s)" % (sys.pypy_version_info[:3] + (version,))
    return version + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")

CALLGRIND_H = Path("/usr/include/valgrind/callgrind.h")


def no_aslr():
    """The prefix that runs a command with its address space laid out as in every
    other run (setarch -R), or none where that is not allowed. With the layout
    drawn anew each run, the faults of one build split between two counts
    (30 and 31), so the median of a few runs fell on either."""
    try:
        ok = subprocess.run(["setarch", "-R", "true"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        ok = False
    return ["setarch", "-R"] if ok else []


def counting_env():
    """The environment of the counted children: fixed, with a fixed hash seed, so
    that every count repeats. (Even the size of the environment moves the counts
    a little: it shifts the stack, and string functions take other paths.)"""
    return {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "PYTHONHASHSEED": "0"}


def build_probe(scratch):
    """benchmarks/probe.c as the top-level extension kelvora_bench_probe."""
    if not CALLGRIND_H.is_file():
        raise RuntimeError("%s is missing: install valgrind (Debian's valgrind package ships it)" % CALLGRIND_H)
    return build_extension(HERE / "probe.c", scratch / ("kelvora_bench_probe" + EXT_SUFFIX))


def build_limit(scratch, site):
    """L as the extension kelvora_bench.limit: its source generated from the
    installed module (benchmarks/limit.py), then checked in a fresh process
    against the module; a difference is an error."""
    sys.path[:0] = [str(scratch), str(HERE)]
    try:
        import limit
        from kelvora_bench_probe import interned
    finally:
        del sys.path[:2]
    source = scratch / "limit.c"
    source.write_text(limit.generate(importlib.import_module(MODULE), interned))
    build_extension(source, scratch / "kelvora_bench" / ("limit" + EXT_SUFFIX))
    proc = subprocess.run([sys.executable, "-S", str(HERE / "limit.py"), "check", str(scratch), site],
                          capture_output=True, text=True, cwd="/", env=counting_env())
    if proc.returncode != 0:
        raise RuntimeError("L is not the module's graph:\n%s%s" % (proc.stdout, proc.stderr))
    return proc.stdout.strip()


def base_executable():
    """The interpreter itself when this one runs in a venv: the counted children
    run it, so that where a venv lies does not move their counts."""
    if sys.prefix == sys.base_prefix:
        return sys.executable
    real = os.path.realpath(sys.executable)
    if not real.startswith(sys.prefix + os.sep):
        return real
    return os.path.join(sys.base_prefix, "bin", "python%d.%d%s" % (sys.version_info[:2] + (sys.abiflags,)))


def callgrind_count(paths, module, out_file):
    """Instructions (Ir) of one import of `module` under callgrind."""
    code = COUNTED.format(paths=paths, module=module)
    run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=%s" % out_file,
         base_executable(), "-S", "-c", code], env=counting_env())
    for line in Path(out_file).read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError("no total in %s" % out_file)


def count(fault_runs, keep):
    """Instruction counts and page faults of one import of the module, L and
    the floor, for this interpreter."""
    if shutil.which("valgrind") is None:
        raise RuntimeError("valgrind is not installed")
    # A fixed folder: its name is in every path the import handles, so a random
    # one would move the counts a little from run to run. Two counts side by side
    # would empty each other's folder, so the second waits on a lock beside it.
    scratch = Path(tempfile.gettempdir()) / ("kelvora-bench-counts-%d-%d.%d" % ((os.getuid(),) + sys.version_info[:2]))
    with open(str(scratch) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _count_in(scratch, fault_runs, keep)


def _count_in(scratch, fault_runs, keep):
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir()
    try:
        site = installed_site()
        build_probe(scratch)
        build_floor(scratch)
        limit_check = build_limit(scratch, site)
        # The package is counted from a copy at a fixed place: the paths of the
        # import are in the strings and dicts it makes, and where the venv lies
        # moved the page faults by up to two (the same wheel: 27 in one venv,
        # 29 in another).
        copy = scratch / "site"
        shutil.copytree(str(Path(site) / MODULE.split(".")[0]), str(copy / MODULE.split(".")[0]))
        paths = [str(scratch), str(copy)]
        modules = {"module": MODULE, "limit": "kelvora_bench.limit", "floor": "kelvora_bench.floor"}
        out_dir = Path(keep) if keep else scratch
        out_dir.mkdir(parents=True, exist_ok=True)
        tag = "%d.%d" % sys.version_info[:2]
        counts = {}
        for name in COUNTED_VARIANTS:
            counts[name] = callgrind_count(paths, modules[name], out_dir / ("callgrind.%s.%s" % (tag, name)))
        faults = {name: [] for name in COUNTED_VARIANTS}
        prefix = no_aslr()
        for r in range(fault_runs):
            order = COUNTED_VARIANTS[r % 3:] + COUNTED_VARIANTS[:r % 3]
            for name in order:
                code = FAULTED.format(paths=paths, module=modules[name])
                faults[name].append(int(run(prefix + [base_executable(), "-S", "-c", code], env=counting_env())))
        return {
            "python": python_label(),
            "instructions": counts,
            "ratio_limit": counts["module"] / counts["limit"],
            "ratio_floor": counts["module"] / counts["floor"],
            "faults": {name: statistics.median(f) for name, f in faults.items()},
            "fault_runs": fault_runs,
            "layout_fixed": bool(prefix),
            "limit_check": limit_check,
        }
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def count_table(rows):
    head = ["Python", "module Ir", "L Ir", "floor Ir", "module / L", "module / floor",
            "faults module", "faults L", "faults floor"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---:" if i else "---" for i in range(len(head))) + "|"]
    for r in rows:
        c, f = r["instructions"], r["faults"]
        cells = [r["python"]] + ["{:,}".format(c[n]) for n in COUNTED_VARIANTS] + [
            "%.3f" % r["ratio_limit"], "%.2f" % r["ratio_floor"]] + ["%g" % f[n] for n in COUNTED_VARIANTS]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def check_row(row):
    """Problems that show the fast path is not in effect. Times are not judged
    against a fixed budget (machines are noisy); the deterministic probe (no
    pattern in re's caches) and ratios with a wide margin are."""
    problems = []
    if row["compiled_by_re"]:
        problems.append("%d of the seven patterns went through re.compile" % len(row["compiled_by_re"]))
    m = row["median_ms"]
    if "off" in m and m["module"] / m["off"] >= MAX_RATIO_TO_OFF:
        problems.append("(a)/(d) = %.2f, not below %.2f" % (m["module"] / m["off"], MAX_RATIO_TO_OFF))
    if row["ratio_plain"] >= MAX_RATIO_TO_PLAIN:
        problems.append("(a)/(c) = %.2f, not below %.2f" % (row["ratio_plain"], MAX_RATIO_TO_PLAIN))
    return problems


def table(rows):
    off = any("off" in r["median_ms"] for r in rows)
    head = ["Python", "(a) module ms", "(b) floor ms", "(c) plain ms", "(a)/(b)", "(a)/(c)"]
    if off:
        head.append("(d) fast path off ms")
    head += ["retained (a) KiB", "retained (c) KiB"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---:" if i else "---" for i in range(len(head))) + "|"]
    for r in rows:
        m = r["median_ms"]
        cells = [r["python"], "%.3f" % m["module"], "%.3f" % m["floor"], "%.3f" % m["plain"],
                 "%.2f" % r["ratio_floor"], "%.2f" % r["ratio_plain"]]
        if off:
            cells.append("%.3f" % m["off"] if "off" in m else "-")
        kept = r["retained_bytes"]
        cells += ["%.1f" % (kept[n] / 1024) if n in kept else "-" for n in ("module", "plain")]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def child_row(exe, options):
    """One interpreter's row: this script run by `exe` with --json."""
    command = [exe, str(Path(__file__).resolve()), "--json"] + options
    proc = subprocess.run(command, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout + proc.stderr)
        print("%s: the measurement failed" % exe, file=sys.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def child_rows(pythons, options):
    """The row of each interpreter (this one when none is named), or None when a
    child failed."""
    rows = []
    for exe in pythons or [sys.executable]:
        row = child_row(exe, options)
        if row is None:
            return None
        rows.append(row)
    return rows


def main_instructions(args):
    options = ["--instructions", "--fault-runs", str(args.fault_runs)] + (["--keep", args.keep] if args.keep else [])
    rows = child_rows(args.python, options)
    if rows is None:
        return 1
    if args.own:
        return compare_own(rows, child_rows([args.own], options), args.own_budget)
    print(count_table(rows))
    print()
    print("Instructions (callgrind Ir) of one import in a child with re, threading and both packages imported and "
          "garbage collected, -S, PYTHONHASHSEED=0; minor page faults: median of %d plain runs%s."
          % (args.fault_runs, " with the address layout fixed" if all(r["layout_fixed"] for r in rows)
             else " (address layout not fixed: setarch -R is not allowed here)"))
    for r in rows:
        print("%s: %s" % (r["python"], r["limit_check"]))
    if args.budget is not None:
        failed = [r for r in rows if r["ratio_limit"] > args.budget]
        for r in failed:
            print("FAIL %s: module / L = %.3f, over the budget %.3f" % (r["python"], r["ratio_limit"], args.budget))
        if failed:
            return 1
        print("module / L within the budget %.3f on every interpreter" % args.budget)
    return 0


def compare_own(rows, own, budget):
    """Each --python (a build from elsewhere, such as a wheel made on another patch
    release) against --own, a build made on the interpreter they run on: the
    module's instructions and page faults. Fails when the ratio exceeds `budget`
    or the faults the own build's by more than one."""
    if own is None:
        return 1
    own = own[0]
    failed = False
    print("| Python | module Ir | own build Ir | ratio | faults | own build faults |")
    print("|---|---:|---:|---:|---:|---:|")
    for r in rows:
        ratio = r["instructions"]["module"] / own["instructions"]["module"]
        print("| %s | {:,} | {:,} | %.3f | %g | %g |".format(r["instructions"]["module"], own["instructions"]["module"])
              % (r["python"], ratio, r["faults"]["module"], own["faults"]["module"]))
        if budget is not None and ratio > budget:
            print("FAIL %s: %.3f times the own build's instructions, over the budget %.3f"
                  % (r["python"], ratio, budget))
            failed = True
        if r["faults"]["module"] > own["faults"]["module"] + 1:
            print("FAIL %s: %g page faults, more than the own build's %g and one" % (
                r["python"], r["faults"]["module"], own["faults"]["module"]))
            failed = True
    if not all(r["layout_fixed"] for r in rows + [own]):
        print("note: address layout not fixed (setarch -R is not allowed here): faults may differ by one run to run")
    return 1 if failed else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=51, help="timed runs of each variant (default 51)")
    parser.add_argument("--warmup", type=int, default=2, help="untimed rounds first (default 2)")
    parser.add_argument("--python", action="append", default=[], help="interpreter to measure (repeatable)")
    parser.add_argument("--off", action="store_true", help="also time the fast-path-off build (d)")
    parser.add_argument("--check", action="store_true", help="exit 1 unless the fast path is in effect")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions under callgrind instead of timing (module, L, floor)")
    parser.add_argument("--budget", type=float, help="with --instructions: exit 1 when module / L exceeds it")
    parser.add_argument("--fault-runs", type=int, default=11,
                        help="with --instructions: plain runs for the page faults (default 11)")
    parser.add_argument("--keep", help="with --instructions: folder to keep the callgrind output files in")
    parser.add_argument("--own", help="with --instructions: count each --python against this interpreter's module, "
                                      "a build made on the release they run on")
    parser.add_argument("--own-budget", type=float, help="with --own: exit 1 when the ratio exceeds it")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # one row, for the parent
    args = parser.parse_args(argv)

    if args.json:
        if args.instructions:
            print(json.dumps(count(args.fault_runs, args.keep)))
        else:
            print(json.dumps(measure(args.runs, args.warmup, args.off)))
        return 0
    if args.instructions:
        return main_instructions(args)
    rows = child_rows(args.python, ["--runs", str(args.runs), "--warmup", str(args.warmup)]
                      + (["--off"] if args.off else []))
    if rows is None:
        return 1
    print(table(rows))
    print()
    print("%d interleaved runs per variant, medians; fresh processes with re and threading imported first."
          % args.runs)
    if args.check:
        failed = False
        for r in rows:
            for problem in check_row(r):
                print("FAIL %s: %s" % (r["python"], problem))
                failed = True
        if failed:
            return 1
        print("fast path in effect on every interpreter: no pattern went through re.compile, "
              "(a)/(c) below %.2f%s" % (MAX_RATIO_TO_PLAIN, ", (a)/(d) below %.2f" % MAX_RATIO_TO_OFF
                                        if args.off else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
