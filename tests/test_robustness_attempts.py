"""State across attempts: after a failed import the world changes, and the next
import must judge it afresh and bind what a first import in that state would.

Each case runs twice, in fresh interpreters: once as a failed attempt (what
`before` sets up makes it fail), then the change (`then`), then the next attempt;
and once as the change alone, then the first attempt. The two modules must be
described alike: the dump of tests/dump_module.py, and what a dump cannot show
(whether the module binds the `re` and `threading` that the module table holds
then, whether its lock is the one the `threading` of then made, which of its
patterns are the very objects in re's caches, which object the module table holds
under "kelvora.constants"). What the next import depends on and the cases change:
the modules `re` and `threading` in the module table, the pattern compiler (the
engine's case helpers, on which the module's judgement of the compiler depends,
kept within one import), re's cache (a pattern compiled after the failure is the
one re.compile hands back, and must be bound), and the module table's entry under
"kelvora.constants" when the module is loaded under another name.
"""
import sys
import sysconfig

import pytest

import support

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
LABEL = "%d.%d%s" % (sys.version_info[:2] + ("t" if FREE_THREADED else "",))

PRELUDE = support.CHILD_PRELUDE + r"""
import importlib, importlib.util, json, re, threading, types
import dump_module
NAME = "kelvora.constants"
ORIGIN = importlib.util.find_spec(NAME).origin  # imports the package, not the module
real_re, real_threading = re, threading

""" + support.LOAD_IN_CHILD + r"""
def stand_in_threading(fails):
    # A module named threading whose RLock raises, or returns a lock it keeps.
    fake = types.ModuleType("threading")
    fake.made = []
    def RLock():
        if fails:
            raise RuntimeError("refused by the stand-in")
        fake.made.append(real_threading.RLock())
        return fake.made[-1]
    fake.RLock = RLock
    return fake

def stand_in_re():
    # A module named re whose compile raises for the pattern of line 162.
    fake = types.ModuleType("re")
    fake.IGNORECASE, fake.UNICODE = real_re.IGNORECASE, real_re.UNICODE
    def compile(text, flags=0):
        if text.startswith("^([>=<]"):
            raise ValueError("refused by the stand-in")
        return real_re.compile(text, flags)
    fake.compile = compile
    return fake

def fresh_re():
    # Another module object of the real re, with its compiler's modules shared.
    del sys.modules["re"]
    fresh = importlib.import_module("re")
    assert fresh is not real_re
    return fresh

def wrap_case_helpers():
    # The engine's case helpers that re's compiler calls, replaced by functions that
    # answer as they do: a compiler that is not the one the fast path was made for.
    import _sre
    for name in ("unicode_iscased", "unicode_tolower", "ascii_iscased", "ascii_tolower"):
        helper = getattr(_sre, name, None)
        if helper is not None:
            setattr(_sre, name, (lambda helper: lambda ch: helper(ch))(helper))

def attempt(name):
    try:
        return load(name), None
    except Exception as exc:
        return None, "%s: %s" % (type(exc).__name__, exc)

def describe(module, name):
    ns = vars(module)
    current_re = sys.modules.get("re")
    cached = set()
    for key, value in list(vars(current_re).items()):
        if key.startswith("_cache") and isinstance(value, dict):
            cached.update(id(v) for v in value.values())
    threading_module = ns.get("threading")
    entry = sys.modules.get(NAME)
    return {
        "dump": dump_module.dumps(module),
        "re": ns.get("re") is current_re,
        "threading": threading_module is sys.modules.get("threading"),
        "lock": any(ns.get("push_pull_semaphore") is lock for lock in getattr(threading_module, "made", ())),
        "cached": sorted(key for key, value in ns.items() if id(value) in cached),
        "table": "the module" if entry is module else None if entry is None else "another object",
    }

def run(before, then, name):
    failed = None
    if before is not None:
        exec(before)
        module, failed = attempt(name)
        assert module is None, "the first attempt did not fail"
    exec(then)
    module, why = attempt(name)
    assert module is not None, "the next attempt failed: %s" % why
    print(json.dumps(dict(describe(module, name), failed=failed)))
"""

# name: (what makes the first attempt fail, the change, the name loaded under).
CASES = {
    "threading replaced": (
        "sys.modules['threading'] = stand_in_threading(fails=True)",
        "sys.modules['threading'] = stand_in_threading(fails=False)",
        "kelvora.constants"),
    "re replaced": (
        "sys.modules['re'] = stand_in_re()",
        "sys.modules['re'] = real_re\nsys.modules['re'] = fresh_re()",
        "kelvora.constants"),
    "pattern compiler changed": (
        "sys.modules['threading'] = stand_in_threading(fails=True)",
        "sys.modules['threading'] = real_threading\nwrap_case_helpers()",
        "kelvora.constants"),
    "pattern in re's cache": (
        "sys.modules['threading'] = stand_in_threading(fails=True)",
        "sys.modules['threading'] = real_threading\n"
        "version = re.compile(r'^([>=<][>=<]?)\\s*(\\d\\d?.\\d\\d?.\\d\\d?$)')",
        "kelvora.constants"),
    "entry made in the module table": (
        "sys.modules['threading'] = stand_in_threading(fails=True)",
        "sys.modules['threading'] = real_threading\nsys.modules[NAME] = types.ModuleType('placeholder')",
        "constants"),
    "entry taken from the module table": (
        "sys.modules['threading'] = stand_in_threading(fails=True)\n"
        "sys.modules[NAME] = types.ModuleType('placeholder')",
        "sys.modules['threading'] = real_threading\nsys.modules.pop(NAME, None)",
        "constants"),
}


def outcome(case, first_attempt, env=None, path=None):
    before, then, name = CASES[case]
    code = PRELUDE + "run(%r, %r, %r)\n" % (before if first_attempt else None, then, name)
    return support.run_json(code, env=env, path=path)


def assert_judged_afresh(case, env=None, path=None):
    after_failure = outcome(case, True, env, path)
    first = outcome(case, False, env, path)
    failed = after_failure.pop("failed")
    first.pop("failed")
    assert failed, "the first attempt did not fail"
    differ = sorted(key for key in first if after_failure[key] != first[key])
    assert not differ, "after a failed attempt (%s) the import binds another module than a first import in that " \
                       "state: %s" % (failed, {key: (after_failure[key], first[key]) for key in differ
                                               if key != "dump"} or "the dumps differ")
    return failed, first


@pytest.mark.parametrize("case", sorted(CASES))
def test_next_import_binds_what_a_first_import_would(case):
    failed, first = assert_judged_afresh(case)
    print("\n[attempts %s] %s, after a failed attempt (%s): bound as a first import (re %s, threading %s, "
          "patterns from re's cache %s, module table %s)" % (
              LABEL, case, failed.split(":")[0], "current" if first["re"] else "another",
              "current" if first["threading"] else "another", first["cached"] or "none", first["table"]))


# The module's own fault, planted in the test build: a failed build keeps what it
# bound as `threading`, and the next completed build binds that again.
@pytest.mark.skipif(not support.source_available(), reason="needs the source tree and cmake")
@support.skip_on_pypy("fault_build")
@pytest.mark.parametrize("fault, case", support.planted_cases(
    [("stale_state", "threading replaced")],
    [("stale_state", "pattern in re's cache"), ("stale_state", "entry made in the module table")]))
def test_planted_fault_fails_the_attempts_test(fault, case):
    site = support.build_variant(KELVORA_FAULT_INJECTION="ON")
    assert_judged_afresh(case, path=[site])  # the clean module of the test build passes
    with pytest.raises(AssertionError) as caught:
        assert_judged_afresh(case, env={"KELVORA_PLANT": fault}, path=[site])
    print("\n[attempts %s, %s planted] %s: %s" % (LABEL, fault, case, str(caught.value).splitlines()[0][:300]))
