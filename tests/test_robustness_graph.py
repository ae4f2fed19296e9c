"""A completed import against what its object graph accounts for: the reference
count of every node, compared with L.

L (benchmarks/limit.py) is an extension module generated from the installed
module that builds the very same graph with plain C-API calls: the same names in
the same order, objects of the same types, values and sizes, shared and interned
where the module's are (its check says so before it is used). Two fresh
interpreters, one importing the module and one importing L, walk their graphs in
the same order and count the references of every node met for the first time:
a reference the module drops that other owners hide (a value it releases once
too often while another container still holds it), or one it takes and never
releases, shows as a node whose count differs. Each child first empties the
interpreter's caches that hold nodes of one graph and not of the other: re's
caches of compiled patterns (re.compile fills them when the module calls it; the
fast path and L call the engine themselves: with re.compile wrapped and the
caches left alone, the seven patterns, their texts and the small ints of their
flags count one to four references more on 3.11) and the attribute cache of
types. The only difference left is the design's: the module's state keeps the
builtins module it binds as __builtins__ (one reference).

The lookups of the body read the namespace by name (re, threading, EXTENSIONS,
PY_ENCODINGS, MYSQL_ENCODINGS, regex_or_extensions, regex_good_name_str) and the
module table under "kelvora.constants": the comparison runs under each of
robustness_sweep.HASH_SEEDS, chosen so that each of those names has a negative
hash under one and a non-negative one under another, and lands on another slot of
a table of 128 under each, on every interpreter (the children report the hashes;
the test holds the seeds to that).
"""
import json
import sys
import sysconfig
from pathlib import Path

import pytest

import robustness_sweep
import support

BENCHMARKS = support.ROOT / "benchmarks"
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
LABEL = "%d.%d%s" % (sys.version_info[:2] + ("t" if FREE_THREADED else "",))

COUNTS = r"""
import gc, importlib, json, re, sys, threading
sys.path.append(BENCHMARKS)
import limit
if WRAPPED:
    compile_ = re.compile
    re.compile = lambda pattern, flags=0: compile_(pattern, flags)
module = importlib.import_module(NAME)
re.purge()
(getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
gc.collect()
nodes = [(path, value) for path, value, first in limit.walk(module)
         if first is None and id(value) not in limit.SINGLETONS]
print(json.dumps({"paths": [path for path, _ in nodes], "counts": [sys.getrefcount(value) for _, value in nodes],
                  "hashes": [hash(name) for name in LOOKUPS]}))
"""

# What the module's graph holds beyond L's: the module's state keeps the builtins
# module it binds as __builtins__.
DESIGN = {"__builtins__": 1}


@pytest.fixture(scope="module")
def limit_site(tmp_path_factory):
    """A folder holding L, generated from the installed module and checked against
    it, built for this interpreter (in a child: the probe it needs is an extension
    of its own)."""
    if not support.source_available():
        pytest.skip("needs the source tree")
    if not Path("/usr/include/valgrind/callgrind.h").is_file():
        pytest.skip("L's probe needs valgrind's callgrind.h (Debian's valgrind package)")
    support.require_installed_build()
    scratch = tmp_path_factory.mktemp("limit")
    # Compiled without optimisation: the graph L builds does not depend on it, and
    # its 3000 lines take some 8 s at -O3 on one core. Its check runs in this
    # environment with the benchmark's settings added: under the sanitizers the
    # module needs their runtime preloaded.
    code = ("import os, sys, sysconfig; from pathlib import Path; sys.path.insert(0, %r)\n"
            "def config_var(name, get=sysconfig.get_config_var):\n"
            "    return (get(name) or '') + ' -O0 -g0' if name == 'CFLAGS' else get(name)\n"
            "sysconfig.get_config_var = config_var\n"
            "import import_cost\n"
            "settings = import_cost.counting_env\n"
            "import_cost.counting_env = lambda: dict(os.environ, **settings())\n"
            "scratch = Path(%r)\n"
            "import_cost.build_probe(scratch)\n"
            "print(import_cost.build_limit(scratch, import_cost.installed_site()))\n" % (str(BENCHMARKS), str(scratch)))
    proc = support.run_python(code, timeout=300)
    assert "nodes alike" in proc.stdout, proc.stdout + proc.stderr
    return scratch


def counts(name, seed, path, wrapped=False, env=None):
    child_env = dict(env or {}, PYTHONHASHSEED=str(seed))
    if FREE_THREADED:
        # L declares nothing about the GIL: loading it would enable the GIL, and the
        # warning that says so would import what the other child does not.
        child_env["PYTHON_GIL"] = "0"
    code = "NAME = %r\nBENCHMARKS = %r\nWRAPPED = %r\nLOOKUPS = %r\n" % (
        name, str(BENCHMARKS), wrapped, robustness_sweep.LOOKUP_NAMES) + COUNTS
    # A child that counted and then crashed on its way out (a planted fault's
    # reference dropped too often is released for good when 3.14 clears the modules
    # at exit) still reports its counts, with its exit status.
    proc = support.run_python(code, path=path, env=child_env, check=False)
    lines = proc.stdout.strip().splitlines()
    if not lines or not lines[-1].startswith("{"):
        raise AssertionError("child exited with %d before it counted\n%s" % (proc.returncode, proc.stderr[-3000:]))
    return dict(json.loads(lines[-1]), exit=proc.returncode)


def differences(module, limit):
    """{path: module's count - L's} of the nodes whose counts differ."""
    assert module["paths"] == limit["paths"]
    return {path: a - b for path, a, b in zip(module["paths"], module["counts"], limit["counts"]) if a != b}


_limit_counts = {}


def limit_counts(limit_site, seed, wrapped):
    """L's counts (once per seed and run of the tests)."""
    key = (str(limit_site), seed, wrapped)
    if key not in _limit_counts:
        _limit_counts[key] = counts("kelvora_bench.limit", seed, [limit_site], wrapped)
        assert _limit_counts[key]["exit"] == 0, "L's child exited with %d" % _limit_counts[key]["exit"]
    return _limit_counts[key]


def compare(limit_site, site=None, wrapped=False, env=None, seeds=robustness_sweep.HASH_SEEDS):
    """The differences under each seed, and the hashes of the lookup names."""
    found, hashes, exits = {}, {}, set()
    for seed in seeds:
        module = counts("kelvora.constants", seed, [site] if site else None, wrapped, env)
        found[seed] = differences(module, limit_counts(limit_site, seed, wrapped))
        hashes[seed] = module["hashes"]
        exits.add(module["exit"])
        nodes = len(module["paths"])
    return found, hashes, nodes, exits


@support.skip_on_pypy("refcounts")
@pytest.mark.parametrize("wrapped", [False, True], ids=["fast_path", "wrapped_compile"])
def test_every_node_holds_as_many_references_as_in_l(limit_site, wrapped):
    # The lookups are the same whichever way the patterns are made: the wrapped
    # re.compile runs under the first seed only.
    seeds = robustness_sweep.HASH_SEEDS[:1] if wrapped else robustness_sweep.HASH_SEEDS
    found, hashes, nodes, exits = compare(limit_site, wrapped=wrapped, seeds=seeds)
    assert exits == {0}, "the module's child exited with %s" % sorted(exits)
    print("\n[graph %s%s] %d nodes under hash seeds %s: every count as in L but %s" % (
        LABEL, " re.compile wrapped" if wrapped else "", nodes, list(seeds), DESIGN))
    for seed, differ in found.items():
        assert differ == DESIGN, "seed %d: %s" % (seed, differ)
    if not wrapped:
        # The seeds do what they were chosen for, on this interpreter too.
        assert robustness_sweep.seeds_cover(hashes) is None, robustness_sweep.seeds_cover(hashes)


# The module's own faults, planted in the test build: a reference dropped that
# PY_ENCODINGS hides (the record bound as `enc`, first met as PY_ENCODINGS[84]),
# and one too many taken only when the hash of "threading" is negative, which only
# some seeds show.
@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
@support.skip_on_pypy("fault_build")
@pytest.mark.parametrize("fault, node, change", support.planted_cases(
    [("dropped_reference", "PY_ENCODINGS[84]", -1), ("seeded_reference", "threading", 1)], []))
def test_planted_fault_fails_the_graph_check(limit_site, fault, node, change):
    site = support.build_variant(KELVORA_FAULT_INJECTION="ON")
    # A reference dropped whatever the seed needs one seed; the seeded one, all.
    seeds = robustness_sweep.HASH_SEEDS if fault == "seeded_reference" else robustness_sweep.HASH_SEEDS[:1]
    found, hashes, _, exits = compare(limit_site, site=site, env={"KELVORA_PLANT": fault}, seeds=seeds)
    seen = [seed for seed, differ in found.items() if differ != DESIGN]
    print("\n[graph %s, %s planted] seen under hash seeds %s of %s: %s%s" % (
        LABEL, fault, seen, list(seeds), {seed: found[seed] for seed in seen},
        "" if exits == {0} else " (the child then exited with %s)" % sorted(exits)))
    assert seen, "no seed saw %s" % fault
    for seed in seen:
        assert found[seed] == dict(DESIGN, **{node: DESIGN.get(node, 0) + change}), found[seed]
    if fault == "seeded_reference":
        # Exactly the seeds under which "threading" hashes below zero: a single seed
        # of the other sign would have missed it.
        index = robustness_sweep.LOOKUP_NAMES.index("threading")
        assert seen == [seed for seed in robustness_sweep.HASH_SEEDS if hashes[seed][index] < 0]
        assert len(seen) < len(robustness_sweep.HASH_SEEDS)
