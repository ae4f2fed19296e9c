"""Writes the header of precompiled pattern code for the fast path of patterns.cpp.

Run by the build with the interpreter the module is built for:

    python compile_patterns.py OUTPUT.h [--release X.Y.Z]

(--release records another release than the running one: test builds only, to
see the module refuse the code at import.)

It compiles the seven pattern texts with their flags through that interpreter's
own `re.compile` and records exactly what `re` hands to its engine's constructor
`_sre.compile` (the flags after parsing, the code list, the group count, the
group index and its inverse), together with what the module checks at import
before it uses the record: the exact interpreter release, the engine's MAGIC and
CODESIZE, and where the genuine `re.compile` and `re._compile` are defined.
Nothing is re-implemented here: the record is taken from the call itself.
"""
import os
import re
import sys
import warnings

# (binding, text, flag read from `re`, or None). The fixed texts must equal the
# constants of patterns.cpp (it checks them at compile time); the text of the two
# extension patterns is the one line 157 builds from EXTENSIONS.
PATTERNS = [
    ("regex_extension_case_insensitive", r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$", "IGNORECASE"),
    ("regex_extension", r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$", None),
    ("regex_version", r"^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)", None),
    ("regex_name_forbidden_chars", r"[^a-zA-Z0-9_-]", None),
    ("regex_good_name", r"^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$", None),
    ("regex_all_params", r":([\w\$]+)(?![:\w\$])", "UNICODE"),
    ("regex_excluded_params", r"[:\w\$\x5c]:([\w\$]+)(?![:\w\$])", "UNICODE"),
]


class Recorder:
    """Stands in for `_sre` inside re's compiler module and keeps the arguments
    of every `compile` call before passing it on."""

    def __init__(self, engine):
        self._engine = engine
        self.calls = []

    def __getattr__(self, name):
        return getattr(self._engine, name)

    def compile(self, *args, **kwargs):
        assert not kwargs, kwargs
        self.calls.append(args)
        return self._engine.compile(*args)


def compiler_module_name():
    """The global of `re` through which `re._compile` reaches the compiler
    ("sre_compile" up to 3.10, "_compiler" from 3.11)."""
    names = [n for n in re._compile.__code__.co_names
             if n in vars(re) and hasattr(getattr(re, n), "_sre") and hasattr(getattr(re, n), "compile")]
    assert len(names) == 1, names
    return names[0]


def cache_names():
    """The dicts of `re` that `re._compile` looks a pattern up in, in that order."""
    names = [n for n in re._compile.__code__.co_names
             if n.startswith("_cache") and isinstance(vars(re).get(n), dict)]
    assert names, re._compile.__code__.co_names
    return names


def record(compiler):
    import _sre

    recorder = Recorder(_sre)
    records = []
    original = compiler._sre
    compiler._sre = recorder
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for name, text, flag in PATTERNS:
                re.purge()
                flag_value = int(getattr(re, flag)) if flag else 0
                del recorder.calls[:]
                compiled = re.compile(text, getattr(re, flag)) if flag else re.compile(text)
                assert len(recorder.calls) == 1, (name, recorder.calls)
                pattern, flags, code, groups, groupindex, indexgroup = recorder.calls[0]
                assert pattern is text
                # The list holds ints and named int constants of the compiler; the
                # engine keeps only their values.
                assert type(code) is list and all(isinstance(c, int) for c in code)
                code = [int(c) for c in code]
                assert all(0 <= c < 2 ** (8 * _sre.CODESIZE) for c in code)
                # None of the seven has a named group: the index is empty and its
                # inverse is all None, one slot per group and one for group 0.
                assert type(groupindex) is dict and not groupindex, (name, groupindex)
                assert indexgroup == (None,) * (groups + 1), (name, indexgroup)
                again = _sre.compile(pattern, flags, code, groups, {}, (None,) * (groups + 1))
                assert again == compiled and again.flags == compiled.flags and again.groups == compiled.groups
                records.append((name, text, flag_value, flags, groups, code))
    finally:
        compiler._sre = original
        re.purge()
    return _sre, records


def c_string(text):
    """A C string literal of the UTF-8 bytes of `text`."""
    out = []
    for byte in text.encode("utf-8", "surrogateescape"):
        ch = chr(byte)
        if ch in '\\"':
            out.append("\\" + ch)
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def header(engine, records, compiler, release=None):
    version = release or sys.version.split(" ")[0]
    lines = [
        "// Generated by src/vocabulary/compile_patterns.py for Python %s; do not edit." % version,
        "// The code that this interpreter's re.compile hands to _sre.compile for each",
        "// of the seven patterns, and what must hold at import for it to be used.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace kelvora::vocabulary::precompiled {",
        "",
        "using namespace std::string_view_literals;",
        "",
        "// The full version number at the front of Py_GetVersion(), up to the first space.",
        "constexpr auto kRelease = %ssv;" % c_string(version),
        "constexpr long kMagic = %d;" % engine.MAGIC,
        "constexpr long kCodeSize = %d;" % engine.CODESIZE,
        "// Where the genuine re.compile and re._compile are defined.",
        "constexpr auto kReFile = %ssv;" % c_string(re.compile.__code__.co_filename),
        "constexpr int kCompileLine = %d;" % re.compile.__code__.co_firstlineno,
        "constexpr int kInnerCompileLine = %d;" % re._compile.__code__.co_firstlineno,
        "// The global of re through which re._compile reaches _sre, and the caches it reads.",
        'constexpr const char kCompilerModule[] = "%s";' % compiler,
        "constexpr const char* kCaches[] = {%s};" % ", ".join('"%s"' % n for n in cache_names()),
        "",
        "struct Pattern {",
        "    std::string_view text;",
        "    long flag;        // the flag argument of re.compile (0: none)",
        "    long flags;       // the pattern's flags after parsing",
        "    long groups;",
        "    const std::uint32_t* code;",
        "    std::size_t size;",
        "};",
        "",
    ]
    assert engine.CODESIZE == 4
    for name, text, flag, flags, groups, code in records:
        lines.append("constexpr std::uint32_t k_%s_code[] = {" % name)
        for i in range(0, len(code), 12):
            lines.append("    " + " ".join("%du," % c for c in code[i:i + 12]))
        lines.append("};")
    lines.append("")
    for name, text, flag, flags, groups, code in records:
        lines.append("constexpr Pattern %s{%ssv, %d, %d, %d, k_%s_code, %d};"
                     % (name, c_string(text), flag, flags, groups, name, len(code)))
    lines += ["", "// In binding order.", "constexpr Pattern kPatterns[] = {"]
    lines += ["    %s," % name for name, *_ in records]
    lines += ["};", "", "}  // namespace kelvora::vocabulary::precompiled", ""]
    return "\n".join(lines)


def main(argv):
    release = None
    if len(argv) == 3 and argv[1] == "--release":
        release = argv[2]
        argv = argv[:1]
    (output,) = argv
    compiler = compiler_module_name()
    engine, records = record(getattr(re, compiler))
    text = header(engine, records, compiler, release)
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    try:
        with open(output) as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
