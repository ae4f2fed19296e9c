"""Other interpreters, in loops and with a GIL of their own.

The first interpreter whose create step runs owns the module for the rest of the
process. The single cases (main first, sub first, after a failed import) are in
test_import_frame.py; here: many sub-interpreters created and destroyed in a loop,
each refused, with no leak beyond what a sub-interpreter costs anyway; and, from
3.12, isolated sub-interpreters (own GIL), which the module admits to its create
step (it declares per-interpreter GIL support) so that they are refused with the
module's own ImportError too, including while they race the main interpreter for
the first import.
"""
import json
import sys

import pytest

import support

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."

LEGACY = r"""
import gc, json, os, sys, tempfile
import _testcapi
OUT = tempfile.mktemp()
ROUNDS = %d
MAIN = %r

def in_sub(module):
    code = (
        "import json\n"
        "try:\n"
        "    import %%s\n"
        "    r = 'ok'\n"
        "except ImportError as e:\n"
        "    r = str(e)\n"
        "with open(%%r, 'w') as f:\n"
        "    f.write(r)\n" %% (module, OUT))
    assert _testcapi.run_in_subinterp(code) == 0
    with open(OUT) as f:
        return f.read()

if MAIN == "imported":
    import kelvora.constants
elif MAIN == "failed":
    sys.modules["re"] = None
    try:
        import kelvora.constants
    except ImportError:
        pass
    del sys.modules["re"]
    import re

def loop(module):
    outcomes = set()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(ROUNDS):
        outcomes.add(in_sub(module))
    gc.collect()
    return sorted(outcomes), sys.getallocatedblocks() - before

# Allocated blocks, not tracemalloc: tracing while sub-interpreters are made
# deadlocks 3.7.
def steady(module):
    # The smaller growth of two loops: one-off growth of the interpreter's own
    # caches (free lists, interned strings, type caches) lands in one loop or the
    # other, while a leak of even one block a round shows in both.
    first_outcomes, first = loop(module)
    second_outcomes, second = loop(module)
    return sorted(set(first_outcomes) | set(second_outcomes)), min(first, second)

loop("kelvora.no_such_module")  # settles what sub-interpreters cost the first times
baseline = steady("kelvora.no_such_module")
refused = steady("kelvora.constants")
after = None
if MAIN != "none":
    import kelvora.constants as k
    after = len(vars(k)) > 40
print(json.dumps({"baseline": baseline, "refused": refused, "main_after": after}))
"""


@pytest.mark.parametrize("main", ["imported", "failed"])
@support.skip_on_pypy("subinterpreters")
def test_many_legacy_sub_interpreters_are_refused(main):
    pytest.importorskip("_testcapi")
    rounds = 100
    proc = support.run_python(LEGACY % (rounds, main), timeout=600)
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    outcomes, grew = out["refused"]
    base_outcomes, base_grew = out["baseline"]
    print("\n[interpreters %d.%d] %d sub-interpreters refused after the main interpreter's %s import: "
          "allocated blocks %+d (a sub-interpreter whose import fails anyway: %+d)" % (
              sys.version_info[:2] + (rounds, "completed" if main == "imported" else "failed", grew, base_grew)))
    assert outcomes == [INTERPRETER_CHANGE]
    assert base_outcomes == ["No module named 'kelvora.no_such_module'"]
    assert out["main_after"] is True
    # Whatever the refusal keeps beyond an ordinary failed import in a
    # sub-interpreter stays under one block a round.
    assert grew - base_grew < rounds


needs_isolated = pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated sub-interpreters from 3.12")

ISOLATED = r"""
import json, os, sys, tempfile, threading, time
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters

def in_isolated(out, iid=None):
    iid = interpreters.create() if iid is None else iid
    try:
        interpreters.run_string(iid, (
            "try:\n"
            "    import kelvora.constants as k\n"
            "    r = 'ok' if len(vars(k)) > 40 else 'incomplete'\n"
            "except ImportError as e:\n"
            "    r = str(e)\n"
            "with open(%r, 'w') as f:\n"
            "    f.write(r)\n" % out))
    finally:
        interpreters.destroy(iid)
    with open(out) as f:
        return f.read()

def in_main():
    try:
        import kelvora.constants as k
        return "ok" if len(vars(k)) > 40 else "incomplete"
    except ImportError as e:
        return str(e)

scratch = tempfile.mkdtemp()
"""


@needs_isolated
@pytest.mark.parametrize("steps, expected", [
    pytest.param("[in_main(), in_isolated(OUT), in_isolated(OUT)]", ["ok", "change", "change"], id="main_first"),
    pytest.param("[failed_main(), in_isolated(OUT), in_main()]", ["failed", "change", "ok"], id="main_failed_first"),
    pytest.param("[in_isolated(OUT), in_main(), in_isolated(OUT)]", ["ok", "change", "change"], id="isolated_first"),
])
def test_isolated_sub_interpreter_is_refused_by_the_create_step(steps, expected):
    code = ISOLATED + r"""
OUT = os.path.join(scratch, "out")
def failed_main():
    sys.modules["re"] = None
    try:
        import kelvora.constants
        return "ok"
    except ImportError as e:
        r = "failed" if "re" in str(e) else str(e)
    finally:
        del sys.modules["re"]
    return r
print(json.dumps(%s))
""" % steps
    out = json.loads(support.run_python(code).stdout.strip().splitlines()[-1])
    assert out == [INTERPRETER_CHANGE if e == "change" else e for e in expected]


@needs_isolated
def test_isolated_sub_interpreters_race_the_main_interpreter():
    # Sub-interpreters with their own GIL import at the same moment as the main
    # interpreter, many rounds in fresh processes: exactly one interpreter wins the
    # process, every other is refused with the module's own ImportError.
    code = ISOLATED + r"""
N = 8
import random
random.seed(RACE)
# Each side starts after a delay of its own, so that the first import is won now
# by the main interpreter, now by a sub-interpreter.
JITTER = [random.random() * 0.004 for _ in range(N)] + [random.random() * 0.001]
barrier = threading.Barrier(N + 1)
results = [None] * (N + 1)
# The sub-interpreters are made before the race, one after the other: the race is
# the import's, and a free-threaded 3.13 can fail to start sub-interpreters made
# from several threads at once (its own start-up fails, with no import in sight).
iids = [interpreters.create() for _ in range(N)]
def sub(i):
    barrier.wait()
    time.sleep(JITTER[i])
    results[i] = in_isolated(os.path.join(scratch, "out-%d" % i), iids[i])
threads = [threading.Thread(target=sub, args=(i,)) for i in range(N)]
for t in threads:
    t.start()
barrier.wait()
time.sleep(JITTER[N])
results[N] = in_main()
for t in threads:
    t.join()
print(json.dumps(results))
"""
    winners = {"main": 0, "sub": 0}
    rounds = 20
    for race in range(rounds):
        out = json.loads(support.run_python("RACE = %d\n" % race + code, timeout=120).stdout.strip().splitlines()[-1])
        assert out.count("ok") == 1, out
        assert all(r in ("ok", INTERPRETER_CHANGE) for r in out), out
        winners["main" if out[-1] == "ok" else "sub"] += 1
    print("\n[interpreters %d.%d] %d races of 8 isolated sub-interpreters and the main one: "
          "won by the main interpreter %d times, by a sub-interpreter %d times, one winner each time" % (
              sys.version_info[:2] + (rounds, winners["main"], winners["sub"])))


@needs_isolated
def test_many_isolated_sub_interpreters_are_refused():
    code = ISOLATED + r"""
import kelvora.constants
OUT = os.path.join(scratch, "out")
print(json.dumps(sorted({in_isolated(OUT) for _ in range(50)})))
"""
    out = json.loads(support.run_python(code, timeout=300).stdout.strip().splitlines()[-1])
    assert out == [INTERPRETER_CHANGE]
