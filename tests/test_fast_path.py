"""The fast path of the seven compiling statements (lines 158 to 168).

With the genuine `re` of the interpreter the module was built for, each pattern
is made by the regex engine's own constructor from code precompiled at build
time; anything else (a stand-in `re`, a replaced `re.compile` or `re._compile`, a
different engine, an unexpected flag, a pattern already in re's cache) makes the
statement call `compile` as it always did. Either way the objects are those that
`re.compile` makes. Which path a statement took shows in re's caches: only
`re.compile` files its result there.

On the release the module was built on, the pattern compiler is trusted to be the
one loaded from that release's own files (which made the code): the module checks
only that re.compile and re._compile are the functions re defined where that
release defines them. On any other release it decides by the fingerprint of the
compiler as loaded; the tests that change the compiler at run time use a build
that records another release, so that the fingerprint decides.
"""
import functools
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import ROOT, build_variant, run_json, source_available

_GENERATOR = ROOT / "src" / "vocabulary" / "compile_patterns.py"
if not _GENERATOR.is_file():
    pytest.skip("the fast-path tests read the pattern table of the source tree", allow_module_level=True)


def read_patterns():
    """(name, text, flag name or None) of the seven, in binding order, as
    src/vocabulary/pattern_texts.h gives them (read by the build's generator)."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("_kelvora_compile_patterns", str(_GENERATOR))
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    return tuple(generator.read_patterns())


PATTERNS = read_patterns()
NAMES = [name for name, _, _ in PATTERNS]
OR_EXTENSIONS = PATTERNS[0][1]
# The seven calls of re.compile, in binding order: text, then the flag's name.
CALLS = [[text] + ([flag] if flag else []) for _, text, flag in PATTERNS]
TESTS = str(Path(__file__).resolve().parent)

# Runs `setup` (which may leave `calls`, a list of recorded calls, and `made`, a
# list of the objects the recorder returned), imports the module, and reports
# every pattern, whether it equals re.compile's own, which went through re.compile
# (are in re's caches), and what was recorded.
CHILD = r'''
import json, sys
sys.path.insert(0, %(tests)r)
import fast_path_check  # before the setup, which may stand in for re: it imports the real one
import re, threading
real_re, real_compile, UNICODE = re, re.compile, int(re.UNICODE)
calls, made = [], []
def flag_name(value):
    for name in ("IGNORECASE", "UNICODE"):
        if value is getattr(real_re, name):
            return name
    return repr(value)
def record(args, kwargs):
    calls.append([args[0]] + [flag_name(a) for a in args[1:]] + (["kwargs"] if kwargs else []))
%(setup)s
import kelvora.constants as k
recorded = list(calls)
through_re = fast_path_check.through_re(k, real_re)
real_re.purge()
patterns = {}
for n in %(names)r:
    p = getattr(k, n)
    again = real_compile(p.pattern, p.flags)
    patterns[n] = {
        "type": type(p) is type(again),
        "equal": p == again and hash(p) == hash(again),
        "pattern": p.pattern, "pattern_is_text": p.pattern is (k.regex_or_extensions if "extension" in n else
                                                                  k.regex_good_name_str if n == "regex_good_name"
                                                                  else p.pattern),
        "flags": p.flags, "groups": p.groups, "groupindex": dict(p.groupindex),
        "from_recorder": any(p is m for m in made),
    }
print(json.dumps({"patterns": patterns, "through_re": through_re,
                  "calls": recorded}))
'''

EXPECTED = {
    "regex_extension_case_insensitive": (OR_EXTENSIONS, 34, 0),
    "regex_extension": (OR_EXTENSIONS, 32, 0),
    "regex_version": (CALLS[2][0], 32, 2),
    "regex_name_forbidden_chars": (CALLS[3][0], 32, 0),
    "regex_good_name": (CALLS[4][0], 32, 0),
    "regex_all_params": (CALLS[5][0], 32, 1),
    "regex_excluded_params": (CALLS[6][0], 32, 1),
}


def child(setup="", path=None):
    return run_json(CHILD % {"setup": setup, "names": NAMES, "tests": TESTS}, path=path)


@pytest.fixture(scope="module")
def fast_path_off():
    if not source_available():
        pytest.skip("needs the source tree and cmake")
    return build_variant(KELVORA_PATTERN_FAST_PATH="OFF")


# A release other than the running one (the same minor version), recorded by the
# build so that the module decides by the compiler's fingerprint.
OTHER_RELEASE = "%d.%d.999" % sys.version_info[:2]
ZEROS = "0" * 64


def variant(**defines):
    if not source_available():
        pytest.skip("needs the source tree and cmake")
    return build_variant(**defines)


@pytest.fixture(scope="module")
def other_release():
    return variant(KELVORA_PATTERN_RELEASE=OTHER_RELEASE)


def assert_patterns(out):
    for name, (text, flags, groups) in EXPECTED.items():
        p = out["patterns"][name]
        assert p["type"] and p["equal"], name
        assert (p["pattern"], p["flags"], p["groups"], p["groupindex"]) == (text, flags, groups, {}), name
        assert p["pattern_is_text"], name


def test_installed_module_takes_the_fast_path_for_all_seven():
    out = child()
    assert_patterns(out)
    assert out["through_re"] == []


def test_fast_path_off_compiles_all_seven_through_re(fast_path_off):
    out = child(path=[fast_path_off])
    assert_patterns(out)
    assert out["through_re"] == NAMES


GENERATOR = str(_GENERATOR)


@functools.lru_cache(maxsize=None)
def digest_describes_this_compiler():
    """False when this interpreter's pattern compiler holds a value the digest does
    not describe (a slice among a code object's constants, from 3.14): the build
    then records its code under a fingerprint the digest never gives, so a build
    recorded for another release sends every pattern through re.compile."""
    proc = subprocess.run([sys.executable, GENERATOR, "--survey"], capture_output=True, text=True, cwd="/")
    return proc.returncode == 0


def through_re_when_walked():
    """What goes through re.compile when the digest decides on an unchanged compiler."""
    return [] if digest_describes_this_compiler() else NAMES


# (the build's options, the patterns that go through re.compile)
BUILDS = [
    # Another release recorded: the fingerprint of the unchanged compiler matches
    # (where the digest describes it, see through_re_when_walked).
    ({"KELVORA_PATTERN_RELEASE": OTHER_RELEASE}, None),
    # Another release, and the code recorded as if for a compiler of another
    # fingerprint: another compiler may compile a pattern differently.
    ({"KELVORA_PATTERN_RELEASE": OTHER_RELEASE, "KELVORA_PATTERN_FINGERPRINT": ZEROS}, NAMES),
    # The same fingerprint on the build's own release: the compiler there is the
    # one the release's files define, and no fingerprint is computed at all.
    ({"KELVORA_PATTERN_FINGERPRINT": ZEROS}, []),
]


@pytest.mark.parametrize("defines, through_re", BUILDS, ids=[" ".join(sorted(b[0])) for b in BUILDS])
def test_the_recorded_release_and_fingerprint_decide(defines, through_re):
    out = child(path=[variant(**defines)])
    assert_patterns(out)
    assert out["through_re"] == (through_re_when_walked() if through_re is None else through_re)


# The compiler changed after `re` was imported, in each kind of thing the
# fingerprint covers: any such compiler may make other code, so none is accepted.
# The build records another release, so that the fingerprint decides (on its own
# release the module trusts the compiler its files define).
COMPILER = "compiler = vars(re).get('_compiler') or vars(re)['sre_compile']\n"
PARSER = "parser = vars(re).get('_parser') or vars(re)['sre_parse']\n"
CHANGED_COMPILERS = {
    "a parser table": PARSER + r"parser.CATEGORIES[r'\w'] = parser.CATEGORIES[r'\W']",
    "a constant of the compiler's code": COMPILER + (
        "f = compiler._optimize_charset; c = f.__code__\n"
        "f.__code__ = c.replace(co_consts=c.co_consts + (None,))"),
    "the code of a compiler function": COMPILER + (
        "exec('def isstring(obj):\\n    return isinstance(obj, (str, bytes)) and True', vars(compiler))"),
    "an engine limit copied into the parser": PARSER + "parser.MAXREPEAT = parser.MAXREPEAT - 1",
    "a default argument": COMPILER + "compiler.compile.__defaults__ = (1,)",
    "a method defined elsewhere": PARSER + "parser.SubPattern.getwidth = lambda self: (0, 0)",
    "re._compile's code": "c = re._compile.__code__; re._compile.__code__ = c.replace(co_consts=c.co_consts + (0,))",
    "a second parser module": PARSER + COMPILER + (
        "import types; copy = types.ModuleType(parser.__name__); vars(copy).update(vars(parser))\n"
        "setattr(compiler, parser.__name__.rpartition('.')[2], copy)"),
}


NEEDS_REPLACE = pytest.mark.skipif(sys.version_info < (3, 8), reason="code objects have replace() from 3.8")


@pytest.mark.parametrize("setup", [pytest.param(v, marks=NEEDS_REPLACE) if ".replace(" in v else v
                                   for v in CHANGED_COMPILERS.values()], ids=list(CHANGED_COMPILERS))
def test_a_changed_compiler_is_never_accepted(setup, other_release):
    out = child(setup, path=[other_release])
    assert out["through_re"] == NAMES
    for name in NAMES:
        assert out["patterns"][name]["type"], name


@NEEDS_REPLACE
def test_an_identical_replacement_of_the_code_keeps_the_fast_path(other_release):
    # The fingerprint is of what the code is, not of which object holds it.
    out = child("re._compile.__code__ = re._compile.__code__.replace()", path=[other_release])
    assert_patterns(out)
    assert out["through_re"] == through_re_when_walked()


# On the build's own release: re.compile or re._compile that re did not define
# where the release's re defines them, though held by re itself.
NOT_RE_OWN = {
    "re._compile defined anew in re": (
        "exec('genuine = _compile\\ndef _compile(*args):\\n    return genuine(*args)', vars(re))"),
    "re.compile with another function's code": (
        "def other(pattern, flags=0):\n    return _compile(pattern, flags)\n"
        "re.compile.__code__ = other.__code__"),
}


@pytest.mark.parametrize("setup", list(NOT_RE_OWN.values()), ids=list(NOT_RE_OWN))
def test_functions_re_did_not_define_there_are_not_trusted(setup):
    out = child(setup)
    assert_patterns(out)
    assert out["through_re"] == NAMES


def test_fast_path_check_reports_one_line_and_its_verdict():
    script = os.path.join(TESTS, "fast_path_check.py")
    for expect, status in (("fast", 0), ("slow", 1)):
        proc = subprocess.run([sys.executable, script, "--expect", expect], capture_output=True, text=True, cwd="/")
        assert proc.returncode == status, proc.stderr
        assert proc.stdout == "fast path: all %d patterns made without re.compile\n" % len(NAMES)


# --- the pattern compilers of other interpreters --------------------------------

def other_interpreters():
    """Every interpreter of this machine that the suite knows of, by path."""
    found = []
    pyenv = Path(os.environ.get("PYENV_ROOT", "/root/.pyenv")) / "versions"
    found += sorted(pyenv.glob("3.*/bin/python3"))
    found += [Path("/usr/bin/python3.11")]
    found += sorted(Path("/root/.cache/kelvora-tools/cpython").glob("3.*/bin/python3"))
    def supported(p):
        release = p.parent.parent.name.rstrip("t").split(".")
        return not release[0].isdigit() or tuple(map(int, release[:2])) >= (3, 7)

    return [str(p) for p in found if p.exists() and supported(p)]


KNOWN = ROOT / "src" / "vocabulary" / "known_compilers.txt"


def known_lines():
    lines = [line.split() for line in KNOWN.read_text().splitlines() if line.strip() and not line.startswith("#")]
    return {fields[0]: fields[1] for fields in lines}


@pytest.mark.parametrize("python", other_interpreters())
def test_each_surveyed_compiler_makes_the_code_its_line_records(python):
    # A wrong line would let a build take its code on a compiler that makes other
    # code: every line of a compiler present here is checked against the compiler.
    if not os.path.exists(GENERATOR):
        pytest.skip("needs the source tree")
    # The other interpreter gets none of this run's allocator settings: a
    # free-threaded build refuses PYTHONMALLOC=malloc, and the sanitizer run's
    # preloaded runtime is for this interpreter.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONMALLOC", "LD_PRELOAD")}
    proc = subprocess.run([python, GENERATOR, "--survey"], capture_output=True, text=True, cwd="/", env=env)
    if proc.returncode != 0 and "No module named" in proc.stderr:
        pytest.skip("%s cannot run the generator" % python)
    assert proc.returncode == 0, proc.stderr
    fingerprint, digests = proc.stdout.split()[:2]
    table = known_lines()
    if fingerprint not in table:
        pytest.skip("%s is not in known_compilers.txt (its builds use their own code only)" % python)
    assert table[fingerprint] == digests


def test_table_lines_are_unique():
    lines = KNOWN.read_text().splitlines()
    fingerprints = [line.split()[0] for line in lines if line.strip() and not line.startswith("#")]
    assert len(fingerprints) == len(set(fingerprints))


# A recorder that returns what the genuine function returns, so that the objects
# bound are the recorder's results.
RECORDING_COMPILE = r'''
genuine = re.compile
def compile_(*args, **kwargs):
    record(args, kwargs)
    made.append(genuine(*args, **kwargs))
    return made[-1]
'''

FALLBACKS = {
    # re.compile replaced before the first import.
    "replaced re.compile": RECORDING_COMPILE + "re.compile = compile_\n",
    # A stand-in module in the module table in place of re.
    "stand-in re": RECORDING_COMPILE + r'''
import types
stand_in = types.ModuleType("re")
stand_in.compile, stand_in.IGNORECASE, stand_in.UNICODE = compile_, re.IGNORECASE, re.UNICODE
sys.modules["re"] = stand_in
''',
    # re.compile itself untouched, but what it calls replaced.
    "replaced re._compile": r'''
genuine = re._compile
def _compile(*args, **kwargs):
    record(args, kwargs)
    made.append(genuine(*args, **kwargs))
    return made[-1]
re._compile = _compile
''',
    # The engine re's compiler calls, replaced by a recording stand-in.
    "stand-in engine": r'''
import _sre
compiler = vars(re).get("_compiler") or vars(re)["sre_compile"]
class Engine:
    def __getattr__(self, name):
        return getattr(_sre, name)
    def compile(self, *args):
        calls.append([args[0]])
        return _sre.compile(*args)
compiler._sre = Engine()
''',
}


@pytest.mark.parametrize("setup", list(FALLBACKS), ids=list(FALLBACKS))
def test_fallback_sees_every_call_in_order(setup):
    out = child(FALLBACKS[setup])
    assert_patterns(out)
    if setup == "stand-in engine":
        assert out["calls"] == [[c[0]] for c in CALLS]
        assert out["through_re"] == NAMES
    elif setup == "replaced re._compile":
        # re.compile passes its default flag 0 on.
        assert out["calls"] == [c if len(c) == 2 else c + ["0"] for c in CALLS]
        assert all(p["from_recorder"] for p in out["patterns"].values())
    else:
        # Positional arguments only, the flags being re's own objects.
        assert out["calls"] == CALLS
        assert all(p["from_recorder"] for p in out["patterns"].values())


# Conditions under which some statements must call re.compile; the others may
# still take the fast path.
PARTIAL = [
    # The engine reports another code version: nothing may be precompiled.
    ("import _sre; _sre.MAGIC = _sre.MAGIC + 1", NAMES),
    # A flag of another value: only the statements that read it.
    ("re.UNICODE = 0", ["regex_all_params", "regex_excluded_params"]),
    ("re.IGNORECASE = re.IGNORECASE | re.MULTILINE", ["regex_extension_case_insensitive"]),
    # The same value as a plain int is what re._compile would see anyway.
    ("re.IGNORECASE = 2; re.UNICODE = 32", []),
    # A flag of an int subclass that is not re's own RegexFlag.
    ("re.UNICODE = type('Flag', (int,), {})(32)", ["regex_all_params", "regex_excluded_params"]),
]


@pytest.mark.parametrize("setup, expected", PARTIAL, ids=[p[0] for p in PARTIAL])
def test_statements_that_cannot_use_the_precompiled_code_call_re_compile(setup, expected):
    out = child(setup)
    assert out["through_re"] == expected
    for name in NAMES:
        p = out["patterns"][name]
        assert p["type"] and p["equal"], name
        assert (p["pattern"], p["groups"]) == (EXPECTED[name][0], EXPECTED[name][2])


def test_pattern_already_in_re_cache_is_the_one_bound():
    out = run_json(r'''
import json, re, threading
before = re.compile(r"[^a-zA-Z0-9_-]")
ignoring = re.compile(r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$", re.IGNORECASE)
import kelvora.constants as k
print(json.dumps([k.regex_name_forbidden_chars is before, k.regex_extension_case_insensitive is ignoring,
                  k.regex_extension is not ignoring]))
''')
    assert out == [True, True, True]


def test_alternation_other_than_the_precompiled_one_is_compiled_by_re():
    # The precompiled code is for the text that EXTENSIONS as defined gives. A
    # collection while the catalogue is built (lines 30 to 154) lets a gc callback
    # change EXTENSIONS before line 157 reads it (up to 3.11, where a collection
    # runs at the allocation that triggers it).
    out = run_json(r"""
import gc, json, sys, re, threading
state = {}
def change(phase, info):
    m = sys.modules.get("kelvora.constants")
    if (phase == "start" and m is not None and "PY_ENCODINGS" in vars(m)
            and "regex_or_extensions" not in vars(m) and not state):
        vars(m)["EXTENSIONS"].append("yaml")
        state["changed"] = True
gc.callbacks.append(change)
gc.set_threshold(10)
import kelvora.constants as k
gc.set_threshold(700)
gc.callbacks.remove(change)
through = [key[1] for name, c in vars(re).items() if name.startswith("_cache") and isinstance(c, dict)
           for key in c if isinstance(key, tuple)]
print(json.dumps([state.get("changed", False), k.regex_or_extensions, k.regex_or_extensions in through,
                  k.regex_extension == re.compile(k.regex_or_extensions), k.regex_version.pattern in through]))
""")
    changed, text, through_re, equal, version_through_re = out
    if not changed:
        # From 3.12 a collection waits until Python code runs, and with the fast
        # path none runs between lines 14 and 157.
        pytest.skip("no collection ran between lines 30 and 157")
    assert text.endswith(r"|\.yaml$")
    assert through_re and equal
    assert not version_through_re


# Failures at the statements' own lines are the same with and without the fast
# path (what a stand-in re reports is pinned in test_failure_path.py): here the
# genuine re, with an attribute the statement reads removed.
FAILURES = [
    ("del re.IGNORECASE", 159, "regex_extension_case_insensitive"),
    ("del re.UNICODE", 167, "regex_all_params"),
    ("del re.compile", 158, "regex_extension_case_insensitive"),
]

FAILING_CHILD = r'''
import json, sys, traceback
import re, threading
%s
try:
    import kelvora.constants
except AttributeError as e:
    entries, ns = [], {}
    tb = e.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "kelvora/constants":
            entries.append((tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_code.co_name))
            ns = tb.tb_frame.f_globals
        tb = tb.tb_next
    print(json.dumps({"entries": entries, "bound": [n for n in %r if n in ns]}))
'''


@pytest.mark.parametrize("build", ["installed", "fast path off"])
@pytest.mark.parametrize("setup, line, target", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_lines_are_the_same_on_both_paths(build, setup, line, target, request):
    path = [request.getfixturevalue("fast_path_off")] if build == "fast path off" else None
    out = run_json(FAILING_CHILD % (setup, NAMES), path=path)
    assert out["entries"] == [["kelvora/constants", line, "init kelvora.constants"]]
    assert out["bound"] == NAMES[: NAMES.index(target)]
