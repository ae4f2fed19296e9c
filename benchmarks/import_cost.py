"""Import cost of kelvora.constants, against a floor and a plain Python module.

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
import leaves allocated (tracemalloc, after a collection) for (a) and (c).

--check also confirms that the fast path of the seven patterns is in effect and
exits with status 1 when it is not (see check_row).
"""
import argparse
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
ROOT = HERE.parent
MODULE = "kelvora.constants"
PATTERN_NAMES = (
    "regex_extension_case_insensitive", "regex_extension", "regex_version", "regex_name_forbidden_chars",
    "regex_good_name", "regex_all_params", "regex_excluded_params",
)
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

# Which of the seven patterns went through re.compile: re.compile files every
# pattern it makes in re's caches (_cache; from 3.12 also _cache2).
PROBE = """
import sys
sys.path[:0] = {paths!r}
import re, threading, json
import {module} as m
texts = {{(getattr(m, n).pattern, getattr(m, n).flags) for n in {names!r}}}
seen = set()
for name, cache in vars(re).items():
    if name.startswith("_cache") and isinstance(cache, dict):
        for key in cache:
            if isinstance(key, tuple) and len(key) == 3 and isinstance(key[1], str):
                for text, flags in texts:
                    if key[1] == text and (key[2] | re.UNICODE) == flags:
                        seen.add((text, flags))
print(json.dumps(sorted(seen)))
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


def build_floor(scratch):
    """benchmarks/floor.c as the extension kbench.floor, compiled and linked the
    way this interpreter builds its own extension modules."""
    get = sysconfig.get_config_var
    package = scratch / "kbench"
    package.mkdir(exist_ok=True)
    obj = scratch / "floor.o"
    cc = shlex.split(get("CC")) + shlex.split(get("CFLAGS") or "") + shlex.split(get("CCSHARED") or "")
    run(cc + ["-I", sysconfig.get_paths()["include"], "-c", str(HERE / "floor.c"), "-o", str(obj)])
    target = package / ("floor" + get("EXT_SUFFIX"))
    run(shlex.split(get("LDSHARED")) + [str(obj), "-o", str(target)])
    return target


def write_plain(scratch):
    """The plain module kbench.plain, generated from the installed module and
    compiled to its cached bytecode; checked against the installed module."""
    installed = importlib.import_module(MODULE)
    source = Writer().module(installed)
    path = scratch / "kbench" / "plain.py"
    path.write_text(source)
    py_compile.compile(str(path), cfile=importlib.util.cache_from_source(str(path)), doraise=True)
    sys.path.insert(0, str(scratch))
    try:
        plain = importlib.import_module("kbench.plain")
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
            "floor": ([str(scratch)], "kbench", "kbench.floor"),
            "plain": ([str(scratch)], "kbench", "kbench.plain"),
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
        for name in ("module", "plain"):
            paths, package, module = variants[name]
            code = RETAINED.format(paths=paths, package=package, module=module)
            retained[name] = statistics.median(int(run([sys.executable] + CHILD_FLAGS + ["-c", code]))
                                               for _ in range(3))
        probe = PROBE.format(paths=[site], module=MODULE, names=PATTERN_NAMES)
        compiled_by_re = json.loads(run([sys.executable] + CHILD_FLAGS + ["-c", probe]))
        row = {
            "python": sys.version.split()[0],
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
        cells += ["%.1f" % (r["retained_bytes"]["module"] / 1024), "%.1f" % (r["retained_bytes"]["plain"] / 1024)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=51, help="timed runs of each variant (default 51)")
    parser.add_argument("--warmup", type=int, default=2, help="untimed rounds first (default 2)")
    parser.add_argument("--python", action="append", default=[], help="interpreter to measure (repeatable)")
    parser.add_argument("--off", action="store_true", help="also time the fast-path-off build (d)")
    parser.add_argument("--check", action="store_true", help="exit 1 unless the fast path is in effect")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # one row, for the parent
    args = parser.parse_args(argv)

    if args.json:
        print(json.dumps(measure(args.runs, args.warmup, args.off)))
        return 0
    rows = []
    for exe in args.python or [sys.executable]:
        command = [exe, str(Path(__file__).resolve()), "--json", "--runs", str(args.runs),
                   "--warmup", str(args.warmup)] + (["--off"] if args.off else [])
        proc = subprocess.run(command, capture_output=True, text=True)
        if proc.returncode != 0:
            sys.stderr.write(proc.stdout + proc.stderr)
            print("%s: the measurement failed" % exe, file=sys.stderr)
            return 1
        rows.append(json.loads(proc.stdout.strip().splitlines()[-1]))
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
