"""Writes the header of precompiled pattern code for the fast path of patterns.cpp.

Run by the build with the interpreter the module is built for:

    python compile_patterns.py OUTPUT.h [--release RELEASE] [--fingerprint HEX]
    python compile_patterns.py --survey

The seven pattern texts, their flags and their order are read from
pattern_texts.h (the table `kCompiled`), so they are written once.

Build: compiles the seven texts through this interpreter's own `re.compile` and
records exactly what `re` hands to its engine's constructor `_sre.compile` (the
flags after parsing, the code list, the group count), together with what the
module checks at import before it uses the record:

- the build interpreter's release (the full version number at the front of
  Py_GetVersion(), up to the first space). On that release the module takes the
  code with no fingerprint: the compiler it loads is the one of that release's
  own files, which made the code;
- the engine's constants (MAGIC, CODESIZE, MAXREPEAT, MAXGROUPS) and the answers
  of the engine's helper functions that the compiler called (case tests);
- the fingerprint of the pattern compiler: a digest of `re.compile`, `re._compile`
  and everything in the compiler's modules (their code objects field by field,
  defaults, tables, classes, constants), without file names or line numbers.
  precompiled.cpp computes the same digest of what is loaded at import;
- the compilers that make the same code: this one for all seven patterns, and
  each compiler of known_compilers.txt for the patterns whose code it makes the
  same. The same code from a different compiler is common (patch releases fix
  paths that these patterns never take), so a wheel keeps its fast path there.

--release RELEASE records RELEASE in place of this interpreter's release, so that the
module decides by the fingerprint alone (test builds only). --fingerprint HEX (64
digits) records HEX in place of this compiler's fingerprint and ignores the table
(test builds only: on another release than the recorded one the module must then
refuse the code at import).

Survey: prints this interpreter's line for known_compilers.txt: its fingerprint
and a digest of the code it makes for each of the seven patterns. A line is only
ever added by running this with the interpreter it describes.
"""
import hashlib
import os
import re
import struct
import sys
import types
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TEXTS_HEADER = os.path.join(HERE, "pattern_texts.h")
KNOWN_COMPILERS = os.path.join(HERE, "known_compilers.txt")


# --- the seven patterns, from pattern_texts.h --------------------------------

def read_patterns(path=TEXTS_HEADER):
    """[(name, text, flag name or None)] in binding order, from the constants
    `kNAME = R"re(...)re"sv` and the rows of `kCompiled`."""
    with open(path) as f:
        source = f.read()
    texts = dict(re.findall(r'constexpr auto (k\w+) = R"re\((.*?)\)re"sv;', source))
    table = re.search(r"constexpr Compiled kCompiled\[\] = \{\n(.*?)\n\};", source, re.S)
    assert table, "no kCompiled table in %s" % path
    rows = re.findall(r'^\s*\{Id::(\w+), "(\w+)", (k\w+), "(\w*)"\},$', table.group(1), re.M)
    assert len(rows) == table.group(1).count("{Id::"), "unreadable row in kCompiled"
    enum = re.search(r"enum class Id \{(.*?)\};", source, re.S).group(1)
    order = re.findall(r"(\w+),", enum)
    assert [r[0] for r in rows] == order, (rows, order)
    return [(name, texts[constant], flag or None) for _, name, constant, flag in rows]


# --- the fingerprint of the pattern compiler ----------------------------------
# A 128-bit digest of a stream of 64-bit words. precompiled.cpp (class Digest and
# class Walk) computes the same stream and digest; any change here is made there.

M64 = (1 << 64) - 1
K1, K2 = 0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def fmix(k):
    k ^= k >> 33
    k = (k * 0xFF51AFD7ED558CCD) & M64
    k ^= k >> 33
    k = (k * 0xC4CEB9FE1A85EC53) & M64
    return k ^ (k >> 33)


class Digest:
    """Two 64-bit lanes, each a bijection of its state for a given word, mixed
    together at the end."""

    def __init__(self):
        self.a, self.b, self.n = 0x6B656C766F726121, 0x7061747465726E73, 0

    def word(self, w):
        w &= M64
        self.a = ((rotl(self.a, 23) ^ w) * K1) & M64
        self.b = (((rotl(self.b, 41) + w) & M64) * K2) & M64
        self.n += 1

    def data(self, raw):
        self.word(len(raw))
        raw = raw + b"\0" * (-len(raw) % 8)
        for i in range(0, len(raw), 8):
            self.word(int.from_bytes(raw[i:i + 8], "little"))

    def final(self):
        a, b = self.a ^ self.n, self.b ^ self.n
        a = (a + b) & M64
        b = (b + a) & M64
        a, b = fmix(a), fmix(b)
        a = (a + b) & M64
        b = (b + a) & M64
        return a, b


# Word tags of the stream.
(NONE, TRUE, FALSE, ELLIPSIS, INT, BIGINT, FLOAT, STR, BYTES, TUPLE, LIST, FROZENSET, SET, DICT, CODE,
 FUNCTION, EMPTY_CELL, MODULE, TYPE, INTSUB, PROPERTY, STATICMETHOD, CLASSMETHOD, DESCRIPTOR, BUILTIN,
 SAME, MODULE_BODY, END, SEEN) = range(1, 30)

# Entries of a module's or a class's dict that say where it was loaded from or
# on which line it stands, not what it does.
SKIPPED_ENTRIES = ("__builtins__", "__file__", "__cached__", "__spec__", "__loader__", "__warningregistry__",
                   "__firstlineno__")
# The fields of a code object that decide what it does (not its file, lines or
# local names), those of them that this interpreter has.
CODE_FIELDS = [f for f in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_stacksize",
                           "co_flags", "co_code", "co_consts", "co_names", "co_exceptiontable")
               if hasattr(compile("0", "", "eval"), f)]
DESCRIPTORS = (types.MemberDescriptorType, types.GetSetDescriptorType, types.WrapperDescriptorType,
               types.MethodDescriptorType)
HEAPTYPE = 1 << 9
MAX_DEPTH = 48


class Unfit(Exception):
    """The value is of a kind the fingerprint does not describe."""


class Walk:
    """The fingerprint of `modules` (a list of modules, the constants first) and
    of `functions` (functions of `home`, a module dict outside the list)."""

    def __init__(self, modules, home):
        self.modules = modules
        self.names = [m.__name__ for m in modules]
        self.dicts = [vars(m) for m in modules] + [home]
        self.home_name = home.get("__name__")
        self.open_types = []
        self.seen = {}  # id of a named constant met -> its number, per fingerprint

    def modules_fingerprint(self):
        d = Digest()
        self.seen = {}
        for i, module in enumerate(self.modules):
            d.word(MODULE_BODY)
            self.text(d, module.__name__)
            first = self.dicts[0]
            for key, value in list(vars(module).items()):
                if key in SKIPPED_ENTRIES:
                    continue
                self.value(d, key, 0)
                if i > 0 and key in first and first[key] is value:
                    d.word(SAME)
                else:
                    self.value(d, value, 0)
            d.word(END)
        return d.final()

    def functions_fingerprint(self, functions):
        d = Digest()
        self.seen = {}
        for f in functions:
            self.value(d, f, 0)
        return d.final()

    def text(self, d, s):
        top = max(map(ord, s), default=0)
        if top < 0x100:
            d.word(1)
            d.data(s.encode("latin-1"))
        elif top < 0x10000:
            d.word(2)
            d.data(s.encode("utf-16-le", "surrogatepass"))
        else:
            d.word(4)
            d.data(s.encode("utf-32-le", "surrogatepass"))

    def integer(self, d, v):
        if -(1 << 63) <= v < (1 << 63):
            d.word(INT)
            d.word(v)
        else:
            d.word(BIGINT)
            self.text(d, hex(v))

    def type_name(self, t):
        return t.__name__

    def value(self, d, o, depth):
        if depth > MAX_DEPTH:
            raise Unfit("too deep")
        depth += 1
        t = type(o)
        if o is None:
            d.word(NONE)
        elif o is True or o is False:
            d.word(TRUE if o else FALSE)
        elif o is Ellipsis:
            d.word(ELLIPSIS)
        elif t is int:
            self.integer(d, o)
        elif t is float:
            d.word(FLOAT)
            d.word(struct.unpack("<Q", struct.pack("<d", o))[0])
        elif t is str:
            d.word(STR)
            self.text(d, o)
        elif t is bytes:
            d.word(BYTES)
            d.data(o)
        elif t is tuple or t is list:
            d.word(TUPLE if t is tuple else LIST)
            d.word(len(o))
            for x in tuple(o):
                self.value(d, x, depth)
        elif t is frozenset or t is set:
            items = tuple(o)
            d.word(FROZENSET if t is frozenset else SET)
            d.word(len(items))
            sa = sb = 0
            for x in items:
                sub = Digest()
                self.value(sub, x, depth)
                xa, xb = sub.final()
                sa, sb = (sa + xa) & M64, (sb + xb) & M64
            d.word(sa)
            d.word(sb)
        elif t is dict:
            self.mapping(d, o, depth, ())
        elif t is types.CodeType:
            d.word(CODE)
            for field in CODE_FIELDS:
                self.value(d, getattr(o, field), depth)
        elif t is types.FunctionType:
            d.word(FUNCTION)
            d.word(self.home_of(o.__globals__))
            self.value(d, o.__code__, depth)
            self.value(d, o.__defaults__, depth)
            self.value(d, o.__kwdefaults__, depth)
            if o.__closure__ is None:
                d.word(NONE)
            else:
                d.word(len(o.__closure__))
                for cell in o.__closure__:
                    try:
                        contents = cell.cell_contents
                    except ValueError:
                        d.word(EMPTY_CELL)
                    else:
                        self.value(d, contents, depth)
        elif t is types.ModuleType:
            name = vars(o).get("__name__")
            if type(name) is not str:
                raise Unfit("module without a name")
            if name in self.names and o is not self.modules[self.names.index(name)]:
                raise Unfit("a second module %s" % name)
            d.word(MODULE)
            self.text(d, name)
        elif isinstance(o, type):
            d.word(TYPE)
            self.text(d, self.type_name(o))
            home = vars(o).get("__module__")
            if o in self.open_types:
                d.word(2)  # a class inside its own body: the `__class__` cell of its methods
            elif o.__flags__ & HEAPTYPE and type(home) is str and (home in self.names or home == self.home_name):
                d.word(1)
                self.text(d, self.type_name(type(o)))
                d.word(len(o.__bases__))
                for base in o.__bases__:
                    self.text(d, self.type_name(base))
                self.open_types.append(o)
                self.mapping(d, vars(o), depth, SKIPPED_ENTRIES)
                self.open_types.pop()
            else:
                d.word(0)
        elif t is property:
            d.word(PROPERTY)
            for part in (o.fget, o.fset, o.fdel):
                self.value(d, part, depth)
        elif t is staticmethod or t is classmethod:
            d.word(STATICMETHOD if t is staticmethod else CLASSMETHOD)
            self.value(d, o.__func__, depth)
        elif t in DESCRIPTORS:
            d.word(DESCRIPTOR)
            self.text(d, self.type_name(t))
            self.text(d, o.__name__)
        elif t is types.BuiltinFunctionType:
            owner = o.__self__
            if type(owner) is not types.ModuleType or type(vars(owner).get("__name__")) is not str:
                raise Unfit("a method of an object")
            d.word(BUILTIN)
            self.text(d, vars(owner)["__name__"])
            self.text(d, o.__name__)
        elif isinstance(o, int) and not isinstance(o, bool):
            if t.__dictoffset__ == 0:
                raise Unfit("an int without a dict")
            if id(o) in self.seen:
                # Met before in this fingerprint: its number (the modules hold it).
                d.word(SEEN)
                d.word(self.seen[id(o)])
                return
            self.seen[id(o)] = len(self.seen)
            try:
                attributes = vars(o)
            except TypeError:
                raise Unfit("an int without a dict")
            d.word(INTSUB)
            self.text(d, self.type_name(t))
            self.integer(d, int.__int__(o))
            self.mapping(d, attributes, depth, ())
        else:
            raise Unfit("a %s" % t.__name__)

    def mapping(self, d, o, depth, skipped):
        items = [(k, v) for k, v in list(o.items()) if k not in skipped]
        d.word(DICT)
        d.word(len(items))
        for k, v in items:
            self.value(d, k, depth)
            self.value(d, v, depth)

    def home_of(self, globals_):
        for i, g in enumerate(self.dicts):
            if g is globals_:
                return i
        raise Unfit("a function of another module")


def compiler_module_name():
    """The global of `re` through which `re._compile` reaches the compiler
    ("sre_compile" up to 3.10, "_compiler" from 3.11)."""
    names = [n for n in re._compile.__code__.co_names
             if n in vars(re) and hasattr(getattr(re, n), "_sre") and hasattr(getattr(re, n), "compile")]
    assert len(names) == 1, names
    return names[0]


def compiler_modules(compiler):
    """The modules whose code and tables the compiler runs on: the compiler and,
    transitively, the modules of its package that define what their globals hold
    (modules, functions, classes, the types of named constants). The constants
    come first: the walk records the others' copies of its names as SAME."""
    root = "re." if compiler.__name__.startswith("re.") else "sre_"

    def owners(value):
        if type(value) is types.ModuleType:
            return [value.__name__]
        if type(value) is types.FunctionType:
            return [value.__globals__.get("__name__")]
        if isinstance(value, type):
            return [vars(value).get("__module__")]
        if isinstance(value, int) and not isinstance(value, bool) and type(value) is not int:
            return [vars(type(value)).get("__module__")]
        return []

    found = [compiler]
    for module in found:
        for value in list(vars(module).values()):
            for name in owners(value):
                owner = sys.modules.get(name) if type(name) is str and name.startswith(root) else None
                if owner is not None and owner not in found:
                    found.append(owner)
    constants = [m for m in found if m.__name__.endswith("constants")]
    assert len(constants) == 1, [m.__name__ for m in found]
    return constants + [m for m in found if m is not constants[0]]


def fingerprint():
    """(modules, fingerprint): the compiler modules, and the fingerprint of this
    interpreter's pattern compiler as it is loaded now: the digest of those
    modules and that of `re.compile` and `re._compile`, each a pair of words (the
    module checks the first once per import, the second at each statement)."""
    modules = compiler_modules(getattr(re, compiler_module_name()))
    walk = Walk(modules, vars(re))
    try:
        return modules, walk.modules_fingerprint() + walk.functions_fingerprint([re.compile, re._compile])
    except Unfit:
        # The compiler holds a value the digest does not describe (a slice among
        # a code object's constants, from 3.14): no compiler can be told to be this
        # one, so its code is recorded under a fingerprint the digest never gives
        # (NO_FINGERPRINT), and only the build's own release takes the fast path.
        return modules, None


def hex_fingerprint(fp):
    return "".join("%016x" % w for w in fp)


def cache_names():
    """The dicts of `re` that `re._compile` looks a pattern up in, in that order."""
    names = [n for n in re._compile.__code__.co_names
             if n.startswith("_cache") and isinstance(vars(re).get(n), dict)]
    assert names, re._compile.__code__.co_names
    return names


# --- the code of the seven patterns -------------------------------------------

class Recorder:
    """Stands in for `_sre` inside re's compiler module: keeps the arguments of
    every `compile` call, and the arguments and answers of the engine's other
    functions that the compiler calls, before passing each on."""

    def __init__(self, engine):
        self._engine = engine
        self.calls = []
        self.helpers = {}

    def __getattr__(self, name):
        found = getattr(self._engine, name)
        if not isinstance(found, types.BuiltinFunctionType):
            return found

        def helper(*args):
            answer = found(*args)
            assert all(type(a) is int for a in args) and type(answer) in (int, bool), (name, args, answer)
            self.helpers[(name,) + args] = int(answer)
            return answer

        return helper

    def compile(self, *args, **kwargs):
        assert not kwargs, kwargs
        self.calls.append(args)
        return self._engine.compile(*args)


def record(compiler, patterns):
    import _sre

    recorder = Recorder(_sre)
    records = []
    original = compiler._sre
    compiler._sre = recorder
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for name, text, flag in patterns:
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
    return _sre, records, sorted(recorder.helpers.items())


def code_digests(engine, records):
    """Name the code one compiler makes for each pattern, for the engine it is
    made for (a line of the table)."""
    return [hashlib.sha256(repr((engine.MAGIC, engine.CODESIZE, text, flag, flags, groups, code)).encode())
            .hexdigest()[:16] for _, text, flag, flags, groups, code in records]


def survey_line(engine, records, fp):
    digests = ",".join(code_digests(engine, records))
    label = "%s %s" % (sys.version.split(" ")[0], " ".join(sys.version.split(" ")[1:]).replace("\n", " "))
    return "%s %s  %s" % (hex_fingerprint(fp), digests, label)


def parse_fingerprint(digits):
    assert len(digits) == 64, "a fingerprint is 64 hex digits: %r" % digits
    return tuple(int(digits[i:i + 16], 16) for i in range(0, 64, 16))


NO_FINGERPRINT = parse_fingerprint("0" * 64)


def known_compilers(path=KNOWN_COMPILERS):
    """[(fingerprint (a, b), [digest per pattern])] of the table."""
    found = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fp, digests = line.split()[:2]
            found.append((parse_fingerprint(fp), digests.split(",")))
    return found


# --- the header -----------------------------------------------------------------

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


def accepted(engine, records, own, forced=None):
    """[(fingerprint, mask)]: the compilers whose code is the same as this one's,
    with bit i set when pattern i is the same."""
    if forced is not None:
        return [(forced, (1 << len(records)) - 1)]
    mine = code_digests(engine, records)
    table = [(own, (1 << len(records)) - 1)]
    for fp, digests in known_compilers():
        if fp == own or len(digests) != len(mine):
            continue
        mask = sum(1 << i for i, (theirs, ours) in enumerate(zip(digests, mine)) if theirs == ours)
        if mask:
            table.append((fp, mask))
    return table


def this_release():
    """The full version number at the front of Py_GetVersion() ("3.13.0"), which
    sys.version holds as well."""
    return sys.version.split(" ")[0]


def header(engine, records, helpers, compiler, modules, compilers, release):
    lines = [
        "// Generated by src/vocabulary/compile_patterns.py with Python %s; do not edit." % this_release(),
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
        "// The release whose own compiler made the code: the full version number at the",
        "// front of Py_GetVersion(), up to the first space.",
        "constexpr auto kRelease = %ssv;" % c_string(release),
        "// The first lines of re.compile and re._compile in that release's re.",
        "constexpr int kCompileLine = %d;" % re.compile.__code__.co_firstlineno,
        "constexpr int kInnerCompileLine = %d;" % re._compile.__code__.co_firstlineno,
        "",
        "// The engine the code is for.",
        "constexpr long kMagic = %d;" % engine.MAGIC,
        "constexpr long kCodeSize = %d;" % engine.CODESIZE,
        "constexpr long long kMaxRepeat = %d;" % engine.MAXREPEAT,
        "constexpr long long kMaxGroups = %d;" % engine.MAXGROUPS,
        "// What the engine's helper functions answered when the compiler asked.",
        "struct HelperCall {",
        "    const char* name;",
        "    long argument;",
        "    long answer;",
        "};",
        "constexpr HelperCall kHelperCalls[] = {",
    ]
    lines += ['    {"%s", %d, %d},' % (name, arg, answer) for (name, arg), answer in helpers]
    if not helpers:
        lines.append('    {nullptr, 0, 0},')
    lines += [
        "};",
        "constexpr std::size_t kHelperCallCount = %d;" % len(helpers),
        "",
        "// The global of re through which re._compile reaches _sre, and the caches it reads.",
        'constexpr const char kCompilerModule[] = "%s";' % compiler,
        "constexpr const char* kCaches[] = {%s};" % ", ".join('"%s"' % n for n in cache_names()),
        "",
        "// The fingerprint of the pattern compiler: the modules it runs on (the",
        "// constants first) and the fields of a code object that the digest covers.",
        "constexpr const char* kModules[] = {%s};" % ", ".join('"%s"' % m.__name__ for m in modules),
        "constexpr const char* kCodeFields[] = {%s};" % ", ".join('"%s"' % f for f in CODE_FIELDS),
        "",
        "// The compilers that make the same code: the fingerprint, and bit i set when",
        "// pattern i is the same. The first is the compiler of the build.",
        "struct Compiler {",
        "    std::uint64_t modules[2];    // the digest of the compiler's modules",
        "    std::uint64_t functions[2];  // the digest of re.compile and re._compile",
        "    unsigned patterns;",
        "};",
        "constexpr Compiler kCompilers[] = {",
    ]
    lines += ["    {{0x%016xu, 0x%016xu}, {0x%016xu, 0x%016xu}, 0x%02xu}," % (fp + (mask,)) for fp, mask in compilers]
    lines += [
        "};",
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
    args = list(argv)
    options = {"--release": None, "--fingerprint": None}
    while len(args) >= 2 and args[-2] in options:
        options[args[-2]] = args[-1]
        del args[-2:]
    if args != ["--survey"] and (len(args) != 1 or args[0].startswith("-")):
        print("usage: compile_patterns.py OUTPUT.h [--release RELEASE] [--fingerprint HEX] | --survey",
              file=sys.stderr)
        return 2
    release = options["--release"] or this_release()
    assert re.match(r"^[0-9][0-9A-Za-z.+]*$", release), "not a release: %r" % release
    forced = parse_fingerprint(options["--fingerprint"]) if options["--fingerprint"] else None
    compiler = compiler_module_name()
    modules, fp = fingerprint()
    engine, records, helpers = record(getattr(re, compiler), read_patterns())
    if args == ["--survey"]:
        if fp is None:
            print("this interpreter's pattern compiler holds a value its digest does not describe", file=sys.stderr)
            return 1
        print(survey_line(engine, records, fp))
        return 0
    if fp is None:
        fp = NO_FINGERPRINT
    (output,) = args
    text = header(engine, records, helpers, compiler, modules, accepted(engine, records, fp, forced), release)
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
