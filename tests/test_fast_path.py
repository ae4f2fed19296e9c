"""The fast path of the seven compiling statements (lines 158 to 168).

With the genuine `re` of the interpreter the module was built for, each pattern
is made by the regex engine's own constructor from code precompiled at build
time; anything else (a stand-in `re`, a replaced `re.compile` or `re._compile`, a
different engine, an unexpected flag, a pattern already in re's cache) makes the
statement call `compile` as it always did. Either way the objects are those that
`re.compile` makes. Which path a statement took shows in re's caches: only
`re.compile` files its result there.

On a release the build lists (its own, and the surveyed releases whose compiler
makes the same code), the pattern compiler is trusted to be the one loaded from
that release's own files: the module checks only that re.compile and re._compile
are the functions re defines there. On any other release it decides by the
fingerprint of the compiler as loaded; the tests that change the compiler at run
time use a build that records another release and an empty survey, so that the
fingerprint decides.
"""
import functools
import hashlib
import os
import platform
import subprocess
import sys
from pathlib import Path

import pytest

from support import ROOT, build_variant, run_json, skip_on_pypy, source_available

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

# The texts, flags and groups the patterns have, written out here, not read from
# the tree that the build reads them from.
EXPECTED = {
    "regex_extension_case_insensitive": (r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$", 34, 0),
    "regex_extension": (r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$", 32, 0),
    "regex_version": (r"^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)", 32, 2),
    "regex_name_forbidden_chars": (r"[^a-zA-Z0-9_-]", 32, 0),
    "regex_good_name": (r"^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$", 32, 0),
    "regex_all_params": (r":([\w\$]+)(?![:\w\$])", 32, 1),
    "regex_excluded_params": (r"[:\w\$\x5c]:([\w\$]+)(?![:\w\$])", 32, 1),
}


def child(setup="", path=None):
    return run_json(CHILD % {"setup": setup, "names": NAMES, "tests": TESTS}, path=path)


@pytest.fixture(scope="module")
def fast_path_off():
    return variant(KELVORA_PATTERN_FAST_PATH="OFF")


# A release other than the running one (the same minor version), recorded by the
# build; with an empty survey the running release is then listed nowhere, and the
# compiler's fingerprint decides.
OTHER_RELEASE = "%d.%d.999" % sys.version_info[:2]
ZEROS = "0" * 16
GENERATOR = str(_GENERATOR)
KNOWN = ROOT / "src" / "vocabulary" / "known_compilers.txt"


def variant(**defines):
    if not source_available():
        pytest.skip("needs the source tree and cmake")
    return build_variant(**defines)


def survey_file(tmp_path_factory, lines):
    """A survey table of `lines`, at a path named by its contents (the variant
    builds are cached by their options)."""
    text = "".join(line + "\n" for line in lines)
    path = tmp_path_factory.getbasetemp() / ("survey-%s.txt" % hashlib.sha256(text.encode()).hexdigest()[:12])
    path.write_text(text)
    return str(path)


ON_PYPY = pytest.mark.skipif(sys.implementation.name == "pypy", reason=(
    "on PyPy a build trusts its own release alone: the survey is of CPython's compilers, and PyPy's "
    "fingerprint is not read (its code objects and functions keep their fields to Python)"))


def survey(python=None):
    """The line of known_compilers.txt that `python` (this interpreter) makes. The
    other interpreter gets none of this run's allocator settings: a free-threaded
    build refuses PYTHONMALLOC=malloc, and the sanitizer run's preloaded runtime is
    for this interpreter."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONMALLOC", "LD_PRELOAD")}
    proc = subprocess.run([python or sys.executable, GENERATOR, "--survey"], capture_output=True, text=True,
                          cwd="/", env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.fixture(scope="module")
def walked(tmp_path_factory):
    """A build for another release with an empty survey: the fingerprint decides."""
    return variant(KELVORA_PATTERN_RELEASE=OTHER_RELEASE, KELVORA_PATTERN_SURVEY=survey_file(tmp_path_factory, []))


@functools.lru_cache(maxsize=None)
def fingerprint_describes_this_compiler():
    """False where the stream cannot describe this interpreter's compiler: the build
    then records no fingerprint, so a build for another release sends every
    pattern through re.compile. Asked of the generator itself, in this process."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("_kelvora_compile_patterns_describe", GENERATOR)
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    return generator.describe(generator.read_patterns())[1] is not None


def through_re_when_walked():
    """What goes through re.compile when the fingerprint decides on an unchanged compiler."""
    return [] if fingerprint_describes_this_compiler() else NAMES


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


# (the build's options, the patterns that go through re.compile; None: those of
# through_re_when_walked)
BUILDS = [
    # Another release and an empty survey: the fingerprint of the unchanged compiler
    # is the build's own.
    ({"KELVORA_PATTERN_RELEASE": OTHER_RELEASE, "KELVORA_PATTERN_SURVEY": []}, None),
    # The same, with the code recorded as if for a compiler of another fingerprint:
    # another compiler may compile a pattern differently.
    ({"KELVORA_PATTERN_RELEASE": OTHER_RELEASE, "KELVORA_PATTERN_FINGERPRINT": ZEROS}, NAMES),
    # The same fingerprint on the build's own release: the compiler there is the
    # one the release's files define, and no fingerprint is computed at all.
    ({"KELVORA_PATTERN_FINGERPRINT": ZEROS}, []),
]


@pytest.mark.parametrize("defines, through_re", BUILDS, ids=[" ".join(sorted(b[0])) for b in BUILDS])
def test_the_recorded_release_and_fingerprint_decide(defines, through_re, tmp_path_factory):
    defines = dict(defines)
    if "KELVORA_PATTERN_SURVEY" in defines:
        defines["KELVORA_PATTERN_SURVEY"] = survey_file(tmp_path_factory, defines["KELVORA_PATTERN_SURVEY"])
    out = child(path=[variant(**defines)])
    assert_patterns(out)
    assert out["through_re"] == (through_re_when_walked() if through_re is None else through_re)


# The compiler changed after `re` was imported, in each kind of thing the
# fingerprint covers: any such compiler may make other code, so none is accepted.
COMPILER = "compiler = vars(re).get('_compiler') or vars(re)['sre_compile']\n"
PARSER = "parser = vars(re).get('_parser') or vars(re)['sre_parse']\n"
CHANGED_COMPILERS = {
    "a parser table": PARSER + r"parser.CATEGORIES[r'\w'] = parser.CATEGORIES[r'\W']",
    "a set of the compiler's, changed in place": COMPILER + (
        "compiler._UNIT_CODES.discard(compiler.IN); compiler._UNIT_CODES.add(compiler.BRANCH)"),  # its size kept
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
    "a builtin the parser looks up, defined in it": PARSER + "parser.len = len",
    "a method added to a class the parser uses": PARSER + "parser.Tokenizer.__getattr__ = lambda self, n: 0",
    "the function of a property the parser uses": PARSER + (
        "exec('def groups(self):\\n    return len(self.groupwidths) + 0', vars(parser))\n"
        "(vars(parser).get('State') or parser.Pattern).groups = property(parser.groups)"),
    # The same counts, constants and names: two instructions swapped, (str, bytes)
    # made (bytes, str).
    "an instruction of code that runs": COMPILER + (
        "import dis; f = compiler.isstring; c = f.__code__; raw = bytearray(c.co_code)\n"
        "at = {x.argval: x.offset for x in dis.get_instructions(c) if x.opname == 'LOAD_GLOBAL'}\n"
        "i, j = at['str'], at['bytes']; raw[i:i + 2], raw[j:j + 2] = raw[j:j + 2], raw[i:i + 2]\n"
        "f.__code__ = c.replace(co_code=bytes(raw))"),
}

NEEDS_REPLACE = pytest.mark.skipif(sys.version_info < (3, 8), reason="code objects have replace() from 3.8")
CHANGED = [pytest.param(v, marks=NEEDS_REPLACE) if ".replace(" in v else v for v in CHANGED_COMPILERS.values()]


@pytest.mark.parametrize("setup", CHANGED, ids=list(CHANGED_COMPILERS))
def test_a_changed_compiler_is_never_accepted(setup, walked):
    out = child(setup, path=[walked])
    assert out["through_re"] == NAMES
    for name in NAMES:
        assert out["patterns"][name]["type"], name


# --- a state changed before the import, against re.compile in the same state ---

# Runs `setup`, then imports the module, or (`module` false) makes the seven calls
# of re.compile as the module's statements would, in their order. Reports what
# each bound (up to a failure, and the failure): a pattern by its text, flags,
# groups and what it finds in PROBES; anything else by its repr.
STATE_CHILD = r"""
import json, re, sys, threading
%(setup)s
PROBES = ["a.xml", "A.XML", "b.json", ">=1.2.3", "<1.22.3", "1.2.3", "a", "Z", "-", "@", "\xe9", " ", "abc",
          "Xml1", "xmlabc", "_a@b~c", "1abc", ":abc", ":a$b:", "x:abc", "\\:abc", ":\xe9"]
def report(p):
    if not hasattr(p, "search"):
        return ["other", repr(p)]
    return [p.pattern, p.flags, p.groups] + [[m.span(), m.groups()] if m else None for m in map(p.search, PROBES)]
made, failure = [], None
if %(module)r:
    try:
        import kelvora.constants as k
        made = [getattr(k, n) for n in %(names)r]
    except Exception as e:
        tb, ns = e.__traceback__, {}
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "kelvora/constants":
                ns = tb.tb_frame.f_globals
            tb = tb.tb_next
        made, failure = [ns[n] for n in %(names)r if n in ns], [type(e).__name__, str(e)]
else:
    for text, flag in %(calls)r:
        try:
            made.append(re.compile(text, getattr(re, flag)) if flag else re.compile(text))
        except Exception as e:
            failure = [type(e).__name__, str(e)]
            break
print(json.dumps({"made": [report(p) for p in made], "failure": failure}))
"""


@functools.lru_cache(maxsize=None)
def made_by_re_compile(setup):
    """What the seven calls of re.compile make in the state of `setup`."""
    return run_json(STATE_CHILD % {"setup": setup, "module": False, "names": NAMES,
                                   "calls": [(text, flag) for _, text, flag in PATTERNS]})


def made_by_the_module(setup, path):
    return run_json(STATE_CHILD % {"setup": setup, "module": True, "names": NAMES, "calls": []}, path=path)


SRE_COMPILER = "c = vars(re).get('_compiler') or vars(re)['sre_compile']\n"
SRE_PARSER = "p = vars(re).get('_parser') or vars(re)['sre_parse']\n"
# One state per kind of change that the fast path is judged to see: (setup, the
# builds it applies to). "own": the installed build, whose release is listed, so
# that the compiler is trusted unread (a change to it goes unseen, as
# docs/performance.md says); "unlisted": the build whose fingerprint decides.
CHANGED_STATES = {
    # 1. The flag's value: re._compile takes a RegexFlag member's .value, its own
    # _value_, which need not be its int value.
    "a flag member whose value is not its int": ("re.IGNORECASE._value_ = 0", ("own", "unlisted")),
    # 2. re's own globals that re._compile looks up: the pattern class, and the
    # compiler module (which the fingerprint reads as re's global names it).
    "re's pattern class replaced": ("re.Pattern = str", ("own", "unlisted")),
    # ... the flag class, by one whose objects have no dict (re.compile then fails
    # at `.value`, with its own message), or by int (for a statement without a flag);
    # a builtin that re's dict shadows; an int of re's, by an object of its own
    # (re.compile fails where it caches its first pattern); re.T with a bit of a
    # flag the statements pass (re.compile warns, here an error).
    "re's flag class replaced by one without a dict": (
        "re.RegexFlag = bool; re.DEBUG = re.T = False; re.IGNORECASE = True", ("own", "unlisted")),
    "re's flag class replaced by int": ("re.RegexFlag = int", ("own", "unlisted")),
    "a builtin shadowed in re's dict": (
        "re.isinstance = lambda o, c, isinstance=isinstance: c is re.Pattern or isinstance(o, c)",
        ("own", "unlisted")),
    "an int of re's replaced by an object": (
        "class Limit:\n    def __le__(self, other):\n        raise OverflowError('no limit')\nre._MAXCACHE = Limit()",
        ("own", "unlisted")),
    "re.T sharing a bit with a flag": (
        "import warnings; warnings.simplefilter('error')\nre.T = re.UNICODE", ("own", "unlisted")),
    "re's compiler global naming another module": (
        SRE_COMPILER + "import types\nfake = types.ModuleType(c.__name__); vars(fake).update(vars(c))\n"
        "fake.compile = lambda p, f=0: c.compile(p, f | c.SRE_FLAG_IGNORECASE)\n"
        "setattr(re, '_compiler' if '_compiler' in vars(re) else 'sre_compile', fake)", ("unlisted",)),
    # 3. A key that is not an exact str: a str subclass standing for a builtin in
    # the compiler's dict, which the interpreter finds under it.
    "a str subclass key in the compiler's dict": (
        SRE_COMPILER + "class S(str): pass\nvars(c)[S('isinstance')] = lambda o, t: False", ("own", "unlisted")),
    # 4. Objects the compiler reaches that are not its own: a class of the name
    # "int" as a default argument, and the class of the named constants.
    "a default argument of another class named int": (
        SRE_COMPILER + "Int = type('int', (int,), {'__new__': lambda cls, s, b=10: int.__new__(cls, int(s, b) ^ 1)})\n"
        "f = c._mk_bitmap; f.__defaults__ = f.__defaults__[:-1] + (Int,)", ("unlisted",)),
    "the named constants' class changed": (SRE_COMPILER + "type(c.LITERAL).__hash__ = lambda self: 0", ("unlisted",)),
    # 5. Code of a key's own run by a lookup: a key in re's caches that collides with
    # a statement's and changes the parser's tables when compared.
    "a cache key whose comparison changes the parser": (
        SRE_PARSER + "class K:\n    def __hash__(self):\n        return hash((str, %r, 0))\n"
        "    def __eq__(self, other):\n        p.CATEGORIES[r'\\w'] = p.CATEGORIES[r'\\W']\n        return False\n"
        "for n in ('_cache', '_cache2'):\n    if isinstance(vars(re).get(n), dict):\n        vars(re)[n][K()] = None"
        % PATTERNS[3][1], ("own", "unlisted")),
    # 6. re.compile's defaults, on a listed release too.
    "re.compile's defaults": ("re.compile.__defaults__ = (re.IGNORECASE,)", ("own", "unlisted")),
}
# What PyPy's build does not see, as docs/performance.md says.
NOT_READ_ON_PYPY = pytest.mark.skipif(sys.implementation.name == "pypy", reason=(
    "PyPy's build reads no dict of the compiler's and no code object: its checks read globals as attributes, and "
    "its functions keep their fields to Python"))
NOT_ON_PYPY = {"a str subclass key in the compiler's dict", "re.compile's defaults"}
# re._compile tests re.T before it compiles on 3.11 and 3.12 alone.
TESTS_T = pytest.mark.skipif(sys.version_info[:2] not in ((3, 11), (3, 12)) or sys.implementation.name == "pypy",
                             reason="re._compile reads re.T on CPython 3.11 and 3.12 alone")
STATE_CASES = [pytest.param(kind, build, id="%s, %s" % (kind, build),
                            marks=[NOT_READ_ON_PYPY] if kind in NOT_ON_PYPY else [TESTS_T] if "re.T" in kind else [])
               for kind, (_, builds) in CHANGED_STATES.items() for build in builds]


@pytest.mark.parametrize("kind, build", STATE_CASES)
def test_a_changed_state_binds_what_re_compile_makes_in_it(kind, build, request):
    setup = CHANGED_STATES[kind][0]
    expected = made_by_re_compile(setup)
    # The state changes what re.compile makes, so a fast path that missed it would
    # bind something else.
    assert expected != made_by_re_compile("")
    path = [request.getfixturevalue("walked")] if build == "unlisted" else None
    assert made_by_the_module(setup, path) == expected


# What compiling the seven never runs is not read: a change there cannot change
# their code.
@pytest.mark.parametrize("setup", [
    PARSER + "parser.Verbose = type('Verbose', (Exception,), {})",  # looked up only for an inline (?x)
], ids=["a global looked up only where the seven do not run"])
def test_what_the_seven_do_not_run_is_not_read(setup, walked):
    out = child(setup, path=[walked])
    assert_patterns(out)
    assert out["through_re"] == through_re_when_walked()


# The compiler as it runs, not as it was loaded: its code specialised by use, or
# rewritten for a tracer (from 3.12 sys.settrace and sys.monitoring instrument the
# code that runs after they are set, here by compiling a pattern).
RECOMPILE = "\nre.compile('a[bc]+(?!x)$|d'); re.purge()"
AS_IT_RUNS = {
    "an identical replacement of a function's code": (
        NEEDS_REPLACE, "re._compile.__code__ = re._compile.__code__.replace()"),
    "code specialised by compiling many patterns": (
        None, "for i in range(2000):\n    re.compile('a%d[bc]+(x|y)?\\\\d{2,3}' % i); re.purge()"),
    "a trace function": (None, "sys.settrace(lambda *args: None)" + RECOMPILE),
    "a tool of sys.monitoring": (
        pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring comes with 3.12"),
        "m = sys.monitoring; m.use_tool_id(3, 'test')\n"
        "m.register_callback(3, m.events.LINE, lambda *args: None); m.set_events(3, m.events.LINE)" + RECOMPILE),
}


@pytest.mark.parametrize("setup", [pytest.param(v, marks=[m] if m else []) for m, v in AS_IT_RUNS.values()],
                         ids=list(AS_IT_RUNS))
def test_the_fingerprint_reads_the_compiler_as_it_runs(setup, walked):
    out = child(setup, path=[walked])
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


# --- the survey ---------------------------------------------------------------

def listed_elsewhere(tmp_path_factory, line):
    """A build for another release whose survey holds `line` alone."""
    return variant(KELVORA_PATTERN_RELEASE=OTHER_RELEASE, KELVORA_PATTERN_SURVEY=survey_file(tmp_path_factory, [line]))


@ON_PYPY
def test_a_listed_release_is_trusted_like_the_builds_own(tmp_path_factory):
    # This interpreter's own survey line: its release is listed, so its compiler is
    # the one its files define and is not read (a changed table goes unseen), but
    # re's functions must still be those its re defines there.
    build = listed_elsewhere(tmp_path_factory, survey())
    assert child(CHANGED_COMPILERS["a parser table"], path=[build])["through_re"] == []
    for setup in NOT_RE_OWN.values():
        assert child(setup, path=[build])["through_re"] == NAMES


@ON_PYPY
def test_a_release_counts_only_where_all_seven_are_the_same(tmp_path_factory):
    # The same line with the code of one pattern recorded otherwise: the release is
    # not trusted, so the fingerprint decides, and a changed table is seen.
    fields = survey().split(" ")
    digests = fields[4].split(",")
    fields[4] = ",".join(["0" * 16] + digests[1:])
    build = listed_elsewhere(tmp_path_factory, " ".join(fields))
    assert child(path=[build])["through_re"] == through_re_when_walked()
    assert child(CHANGED_COMPILERS["a parser table"], path=[build])["through_re"] == NAMES


def known_lines():
    return [line.split()[:6] for line in KNOWN.read_text().splitlines() if line.strip() and not line.startswith("#")]


def other_interpreters():
    """Every interpreter of this machine that the suite knows of, by path."""
    found = []
    pyenv = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv") / "versions"
    found += sorted(pyenv.glob("3.*/bin/python3"))
    found += [Path("/usr/bin/python3.11")]
    # What tools/build-cpython.sh has built, in its cache.
    tools = Path(os.environ.get("KELVORA_TOOLS_CACHE") or Path.home() / ".cache" / "kelvora-tools")
    found += sorted((tools / "cpython").glob("3.*/bin/python3"))

    def supported(p):
        release = p.parent.parent.name.rstrip("t").split(".")
        return not release[0].isdigit() or tuple(map(int, release[:2])) >= (3, 7)

    return [str(p) for p in found if p.exists() and supported(p)]


@pytest.mark.parametrize("python", other_interpreters())
def test_each_surveyed_compiler_makes_what_its_line_records(python):
    # A wrong line would let a build trust a release, or take its code on a
    # compiler, that makes other code: every line of an interpreter present here
    # is checked against the interpreter.
    proc = subprocess.run([python, "-c", "import re, venv"], capture_output=True)
    if proc.returncode != 0:
        pytest.skip("%s cannot run the generator" % python)
    fields = survey(python).split(" ")[:6]
    lines = [line for line in known_lines() if line[0] == fields[0]]
    if not lines:
        pytest.skip("release %s is not in known_compilers.txt (its builds trust their own release only)" % fields[0])
    assert fields in lines


def test_table_lines_are_unique():
    lines = [line for line in KNOWN.read_text().splitlines() if line.strip() and not line.startswith("#")]
    assert lines and len(set(lines)) == len(lines)


def same_minor_interpreters():
    """The other interpreters of this machine that load this build: the same minor
    version, free-threaded or not alike, on the same architecture (under emulation
    the machine's own interpreters are of another), another release."""
    label = ("import platform, sys, sysconfig; print('%s%d.%d%s-%s' % ((sys.implementation.name,)"
             " + sys.version_info[:2] + ('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else '',"
             " platform.machine())), platform.python_version())")
    mine = subprocess.run([sys.executable, "-c", label], capture_output=True, text=True).stdout.split()[0]
    found = []
    for python in other_interpreters():
        proc = subprocess.run([python, "-c", label], capture_output=True, text=True)
        if proc.returncode == 0 and proc.stdout.split() and proc.stdout.split()[0] == mine and \
                proc.stdout.split()[1] != platform.python_version():
            found.append(python)
    return found


@ON_PYPY
@pytest.mark.parametrize("python", same_minor_interpreters())
def test_a_build_runs_on_another_release_of_its_minor_version(python, tmp_path_factory):
    # This build on another release: trusted where the survey lists that release;
    # judged by its fingerprint where only the fingerprint is listed; and sending all
    # seven through re.compile where neither is (another release's compiler may
    # make other code, as 3.13.0's and 3.13.15's differ).
    line = survey(python)
    renamed = "%d.%d.998 " % sys.version_info[:2] + line.split(" ", 1)[1]
    same_compiler = line.split(" ")[3] == survey().split(" ")[3]
    for lines, setup, through in [([line], CHANGED_COMPILERS["a parser table"], []),
                                  ([renamed], "", []),
                                  ([renamed], CHANGED_COMPILERS["a parser table"], NAMES),
                                  ([], "", [] if same_compiler else NAMES)]:
        build = variant(KELVORA_PATTERN_SURVEY=survey_file(tmp_path_factory, lines))
        out = run_json(CHILD % {"setup": setup, "names": NAMES, "tests": TESTS}, path=[build], executable=python)
        assert out["through_re"] == through, (lines, setup)
        if not setup:
            assert_patterns(out)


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


@skip_on_pypy("gc_callbacks")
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
