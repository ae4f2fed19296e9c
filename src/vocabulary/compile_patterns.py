"""Writes the header of precompiled pattern code for the fast path of patterns.cpp.

Run by the build with the interpreter the module is built for:

    python compile_patterns.py OUTPUT.h [--release RELEASE] [--fingerprint HEX] [--survey-table FILE]
    python compile_patterns.py --survey

The seven pattern texts, their flags and their order are read from
pattern_texts.h (the table `kCompiled`), so they are written once.

Build: compiles the seven texts through this interpreter's own `re.compile` and
records exactly what `re` hands to its engine's constructor `_sre.compile` (the
flags after parsing, the code list, the group count), together with what the
module checks at import before it uses the record:

- the releases whose compiler is trusted to make that code: this interpreter's
  (the full version number at the front of Py_GetVersion(), up to the first
  space) and every release of the survey table whose compiler makes the same code
  for all seven patterns, each with the first lines of its re.compile and
  re._compile and the digest of the two whole (compiler_fingerprint.re_digest). On
  such a release the module takes the code with no look at the compiler: it is
  the one of that release's own files;
- the fingerprints of the compilers that make the same code (compiler_fingerprint.py):
  this one for all seven patterns, and each compiler of the survey table for the
  patterns whose code it makes the same. On any other release the module computes
  the fingerprint of the compiler as loaded and takes the code where it is one of
  those;
- the engine's constants (MAGIC, CODESIZE, MAXREPEAT, MAXGROUPS) and the answers
  of the engine's helper functions that the compiler called (case tests);
- the globals of re that re.compile and re._compile look up, each with what it
  must be at import (re_globals), and the names the judgement finds in the dicts
  of re, the engine and the compiler's modules and classes (recipe_tables);
- from 3.11, how to read the instructions of a code object as co_code gives them
  from the interpreter's specialised ones (the base of each opcode and its caches).

Test builds only: --release RELEASE records RELEASE in place of this interpreter's
release; --fingerprint HEX (16 digits) records HEX in place of this compiler's
fingerprint and ignores the table; --survey-table FILE reads FILE in place of
known_compilers.txt.

Survey: prints this interpreter's line for known_compilers.txt. A line is only
ever added by running this with the interpreter it describes.
"""
import hashlib
import os
import re
import sys
import types
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compiler_fingerprint  # noqa: E402  (beside this file)

TEXTS_HEADER = os.path.join(HERE, "pattern_texts.h")
KNOWN_COMPILERS = os.path.join(HERE, "known_compilers.txt")
RECIPE = os.path.join(HERE, "recipe.txt")
UNDESCRIBED = "-"  # the survey's fingerprint of a compiler the stream does not describe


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
    order = re.findall(r"(\w+),", re.search(r"enum class Id \{(.*?)\};", source, re.S).group(1))
    assert [r[0] for r in rows] == order, (rows, order)
    return [(name, texts[constant], flag or None) for _, name, constant, flag in rows]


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
    """The engine, [(name, text, flag value, flags, groups, code)] and the helper
    calls [((name, argument), answer)] of compiling the seven."""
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
                assert tuple(indexgroup) == (None,) * (groups + 1), (name, indexgroup)
                again = _sre.compile(pattern, flags, code, groups, {}, (None,) * (groups + 1))
                assert again == compiled and again.flags == compiled.flags and again.groups == compiled.groups
                records.append((name, text, int(getattr(re, flag)) if flag else 0, flags, groups, code))
    finally:
        compiler._sre = original
        re.purge()
    return _sre, records, sorted(recorder.helpers.items())


def code_digests(engine, records):
    """Names for the code one compiler makes for each pattern, for its engine."""
    return [hashlib.sha256(repr((engine.MAGIC, engine.CODESIZE, text, flag, flags, groups, code)).encode())
            .hexdigest()[:16] for _, text, flag, flags, groups, code in records]


PYPY = sys.implementation.name == "pypy"


def this_release():
    """The full version number at the front of Py_GetVersion() ("3.13.0"), which
    sys.version holds as well."""
    return sys.version.split(" ")[0]


def this_pypy():
    """On PyPy its own version, which its version text holds after "[PyPy "."""
    return ".".join(map(str, sys.pypy_version_info[:3])) if PYPY else ""


def first_lines():
    return re.compile.__code__.co_firstlineno, re._compile.__code__.co_firstlineno


# --- the survey table ------------------------------------------------------------

def hex_or_undescribed(digest):
    return UNDESCRIBED if digest is None else "%016x" % digest


def survey_line(engine, records, fp, re_fp):
    compile_line, inner_line = first_lines()
    build = " ".join(sys.version.split()[1:])
    return "%s %d %d %s %s %s  %s" % (this_release(), compile_line, inner_line, hex_or_undescribed(fp),
                                       ",".join(code_digests(engine, records)), hex_or_undescribed(re_fp), build)


def known_compilers(path):
    """[(release, compile line, inner line, fingerprint or None, [digest per pattern],
    digest of re's two functions or None)]."""
    found = []
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                release, compile_line, inner_line, fp, digests, re_fp = line.split()[:6]
                found.append((release, int(compile_line), int(inner_line),
                              None if fp == UNDESCRIBED else int(fp, 16), digests.split(","),
                              None if re_fp == UNDESCRIBED else int(re_fp, 16)))
    return found


def trusted(records, engine, table, own_release, own_fp, own_re_fp, forced, shared):
    """The releases trusted to make this code, each with its two first lines and the
    digest of re's two functions (the build's own first), and [(fingerprint, mask)]
    of the compilers that make it, bit i set when pattern i is the same (the build's
    own first; the surveyed ones only where the build reads by the survey's recipe,
    `shared`)."""
    everything = (1 << len(records)) - 1
    releases = [(own_release,) + first_lines() + (own_re_fp, this_pypy())]
    if forced is not None:
        return releases, [(forced, everything)]
    if PYPY:
        # The survey is of CPython's compilers; PyPy's files are copies of its own.
        return releases, [] if own_fp is None else [(own_fp, everything)]
    mine = code_digests(engine, records)
    compilers = [] if own_fp is None else [(own_fp, everything)]
    # A build runs on releases of its own minor version only.
    minor = own_release.split(".")[:2]
    table = [line for line in table if line[0].split(".")[:2] == minor]
    same = {}  # release -> whether every line of it makes the same code
    for release, compile_line, inner_line, fp, digests, _ in table:
        mask = sum(1 << i for i, (theirs, ours) in enumerate(zip(digests, mine)) if theirs == ours)
        same[release] = same.get(release, True) and mask == everything and len(digests) == len(mine)
        if mask and shared and fp is not None and fp not in [c[0] for c in compilers]:
            compilers.append((fp, mask))
    for release, compile_line, inner_line, _, _, re_fp in table:
        listed = (release, compile_line, inner_line, re_fp, "")
        if same[release] and release != own_release and re_fp is not None and listed not in releases:
            releases.append(listed)
    return releases, compilers


# --- the instructions as co_code gives them (3.11 and later) ---------------------

def deopt_tables():
    """For each opcode byte, the byte xor its base opcode (so that the unit xor it
    is the base and the argument; 0x10000 for what only the interpreter can undo,
    code being monitored or an executor), and the bytes from it to the next
    instruction (the caches after it and itself): co_code is the code object's
    instructions with every opcode replaced by its base and the caches after it
    zeroed. None before 3.11, where co_code is what is stored."""
    if compiler_fingerprint.CACHES is None or PYPY:
        return None
    import dis

    xors, steps = [0x10000] * 256, [2] * 256
    for name, op in dis._all_opmap.items():
        if op < 256 and not name.startswith("INSTRUMENTED_") and name != "ENTER_EXECUTOR":
            base = dis._deoptop(op)
            assert base < 256 and compiler_fingerprint.CACHES[base] < 127, (name, base)
            xors[op], steps[op] = op ^ base, 2 * (1 + compiler_fingerprint.CACHES[base])
    return xors, steps


def name_words(name):
    """The first and the last eight (or fewer) bytes of an ASCII name as
    little-endian words, as compiler.cpp loads them."""
    raw = name.encode("ascii")
    return int.from_bytes(raw[:8], "little"), int.from_bytes(raw[-8:], "little")


def lookup_hash(salt, name):
    """How compiler.cpp finds a wanted name among the keys of a dict hashed with
    `salt` (two multiplications of its length and its first and last words)."""
    first, last = name_words(name)
    k = 0x9E3779B97F4A7C15
    return ((first * k & compiler_fingerprint.M64) ^ last ^ (salt << 8 | len(name))) * k & compiler_fingerprint.M64


# What each global of re that re.compile and re._compile look up must be at import
# (compiler.cpp's ReGlobal): missing (a builtin), the compiler module, the flag
# class (RegexFlag), the pattern class, a cache, an exact int, a member of the flag
# class (whose value has no bit of the seven's flags).
RE_GLOBAL_KINDS = ("kMissing", "kCompilerModule", "kFlagClass", "kPatternClass", "kCache", "kInt", "kFlagMember")


def re_globals():
    """[(name, kind)] of the globals that re.compile and re._compile look up, but
    for the two functions themselves, each with what it must be (RE_GLOBAL_KINDS)."""
    import dis

    names = sorted({x.argval for f in (re.compile, re._compile) for x in dis.get_instructions(f)
                    if x.opname in ("LOAD_GLOBAL", "LOAD_NAME")} - {"compile", "_compile"})
    found = []
    for name in names:
        value = vars(re).get(name, names)  # `names`: missing
        if value is names:
            kind = "kMissing"
        elif name == compiler_fingerprint.compiler_module_name():
            kind = "kCompilerModule"
        elif value is getattr(re, "RegexFlag", None):
            kind = "kFlagClass"
        elif value is getattr(re, "Pattern", None):
            kind = "kPatternClass"
        elif name in cache_names():
            kind = "kCache"
        elif type(value) is int:
            kind = "kInt"
        elif type(value) is getattr(re, "RegexFlag", None):
            kind = "kFlagMember"
        else:
            raise AssertionError("a global of re._compile that the module does not judge: %s" % name)
        found.append((name, kind))
    return found


ENGINE_NAMES = ("MAGIC", "CODESIZE", "MAXREPEAT", "MAXGROUPS", "compile")


def recipe_tables(recipe, helpers):
    """The C++ tables of what the judgement reads (compiler.cpp): the names to find
    in the dicts of re, the engine, the compiler's modules and classes, each with the
    slot its value is kept in; the entries and the globals of the fingerprint; the
    owner classes of the methods; what re's globals must be; how the modules are
    reached."""
    slots, wanted, owners = {}, [], []
    re_index = len(recipe.modules)
    engine_index = re_index + 1
    wanted_at = {}  # (module, owner, name) -> its index in kWanted

    def slot(module, owner, name):
        key = (module, owner, name)
        if key not in slots:
            slots[key] = len(slots)
            salt = 64 + owners.index((module, owner)) if owner else module + 1
            wanted_at[key] = len(wanted)
            wanted.append((lookup_hash(salt, name), salt, name, slots[key]))
        return slots[key]

    # re's two functions first.
    assert slot(re_index, "", "compile") == 0 and slot(re_index, "", "_compile") == 1
    checked = []
    for name, kind in re_globals():
        slot(re_index, "", name)
        checked.append((wanted_at[(re_index, "", name)], kind))
    for name in ENGINE_NAMES:
        slot(engine_index, "", name)
    helper_names = sorted({name for (name, _), _ in helpers})
    for name in helper_names:
        slot(engine_index, "", name)
    slot(recipe.compiler, "", "_sre")
    for module, owner, _ in recipe.entries:
        if owner and (module, owner) not in owners:
            owners.append((module, owner))
            slot(module, "", owner)
    entries = [(m, o, n, slot(m, o, n)) for m, o, n in recipe.entries]
    names = [(m, "", n, slot(m, "", n)) for m, n in recipe.names]
    bits = max(6, (2 * len(wanted) - 1).bit_length())
    table = [-1] * (1 << bits)
    for i, (h, _, _, _) in enumerate(wanted):
        at = h >> (64 - bits)
        while table[at] >= 0:
            at = (at + 1) % len(table)
        table[at] = i

    def rows(name, items):
        """An array that C++ allows (never empty) and its count."""
        hashed = [(m, compiler_fingerprint.key_hash(m + 1, o + "." + n if o else n), s) for m, o, n, s in items]
        return (["constexpr Entry k%s[] = {" % name] +
                ["    {%d, 0x%016xu, %d}," % item for item in hashed or [(0, 0, -1)]] +
                ["};", "constexpr std::size_t k%sCount = %d;" % (name, len(items))])

    lines = ["// What the fingerprint reads (compiler_fingerprint.Recipe): the dict entries",
             "// whose code runs, then the globals it looks up or reads. `module` indexes",
             "// kModules (its size: re), `name` is the key_hash of the name (Class.name for a",
             "// method) with the module's index + 1, `slot` where the value found is kept.",
             "struct Entry {",
             "    unsigned char module;",
             "    std::uint64_t name;",
             "    short slot;",
             "};"]
    lines += rows("Entries", entries) + rows("Names", names)
    # re.compile and re._compile as a listed release's are known: whole, in the
    # fingerprint's order of entries.
    lines += rows("ReEntries", [(re_index, "", n, slots[(re_index, "", n)]) for n in ("_compile", "compile")])
    holders = [-1 if h is None else wanted_at[(h[0], "", h[1])] for h in recipe.holders]
    lines += ["constexpr std::size_t kSlotCount = %d;" % len(slots),
              "constexpr short kCompileSlot = 0, kInnerSlot = 1;",
              "// The salts of re's dict and the engine's (the modules' are their index + 1).",
              "constexpr unsigned short kReSalt = %d, kEngineSalt = %d;" % (re_index + 1, engine_index + 1),
              "// How each module of kModules is reached: the entry of kWanted of the global",
              "// that holds it (of re, or of a module before it), -1 for none (not read).",
              "constexpr short kHolders[] = {%s};" % ", ".join(map(str, holders)),
              "// The globals of re that re.compile and re._compile look up, and what each",
              "// must be (see ReGlobal); the entries of kWanted of the engine's constants",
              "// and `compile`, and of the compiler's global `_sre`.",
              "enum class ReGlobal : unsigned char { %s };" % ", ".join(RE_GLOBAL_KINDS),
              "struct Checked {",
              "    short wanted;",
              "    ReGlobal kind;",
              "};",
              "constexpr Checked kReGlobals[] = {"]
    lines += ["    {%d, ReGlobal::%s}," % c for c in checked] or ["    {-1, ReGlobal::kMissing},"]
    lines += ["};",
              "constexpr std::size_t kReGlobalCount = %d;" % len(checked),
              "constexpr short kEngineWanted[] = {%s};  // %s" % (
                  ", ".join(str(wanted_at[(engine_index, "", n)]) for n in ENGINE_NAMES), ", ".join(ENGINE_NAMES)),
              "constexpr short kEngineModule = %d;" % wanted_at[(recipe.compiler, "", "_sre")],
              "// The entry of kWanted of each helper of kHelperCalls, in its order.",
              "constexpr short kHelperWanted[] = {%s};" % (
                  ", ".join(str(wanted_at[(engine_index, "", n)]) for (n, _), _ in helpers) or "-1"),
              "constexpr std::size_t kModuleCompiler = %d;  // in kModules" % recipe.compiler,
              "// The slots of the classes whose dicts hold methods of kEntries.",
              "constexpr short kOwners[] = {%s};" % ", ".join([str(slots[(m, "", o)]) for m, o in owners] or ["-1"]),
              "constexpr std::size_t kOwnerCount = %d;" % len(owners),
              "// The names to find, by lookup_hash: of a module's keys with its index + 1 (re",
              "// and the engine after them), of a class's keys with 64 + its index in kOwners;",
              "// with their first and last",
              "// eight (or fewer) bytes as words, which hold the whole of a name of up to 16.",
              "// The names stand one after another in kWantedNames (no pointers, so that",
              "// loading the module relocates none).",
              "struct Wanted {",
              "    std::uint64_t first, last;",
              "    unsigned short salt, offset, size;",
              "    short slot;",
              "};",
              "constexpr Wanted kWanted[] = {"]
    offsets = [sum(len(n) for _, _, n, _ in wanted[:i]) for i in range(len(wanted))]
    lines += ["    {0x%016xu, 0x%016xu, %d, %d, %d, %d}," % (name_words(n) + (salt, at, len(n), s))
              for (_, salt, n, s), at in zip(wanted, offsets)] or ["    {0, 0, 0, 0, 0, -1},"]
    lines += ["};",
              "constexpr char kWantedNames[] = %s;" % c_string("".join(n for _, _, n, _ in wanted)),
              "constexpr int kWantedBits = %d;" % bits,
              "constexpr short kWantedTable[%d] = {" % len(table)]
    lines += ["    " + " ".join("%d," % t for t in table[i:i + 16]) for i in range(0, len(table), 16)]
    lines += ["};", ""]
    # What is read of the code of each function that runs.
    reads, indices, by_entry = [], [], []
    for module, owner, name in recipe.entries:
        parts = []
        for part in range(3):
            read = recipe.reads.get((module, owner, name, part))
            if read is None:
                parts.append(-1)
                continue
            at = len(indices)
            indices += [u for r in read.ranges for u in r]
            row = [at, len(read.ranges), len(indices)]
            indices += read.consts
            row += [len(read.consts), len(indices)]
            indices += read.names
            row.append(len(read.names))
            parts.append(len(reads))
            reads.append(row)
        by_entry.append(parts)
    assert all(i < 1 << 16 for i in indices) and len(indices) < 1 << 16
    lines += ["// What is read of the code of the functions of kEntries on this minor version",
              "// (compiler_fingerprint.CodeRead): the instructions of `range_count` ranges",
              "// of code units (start and end pairs at `ranges` in kReadIndices), and the",
              "// indices in co_consts and co_names they take. kEntryReads gives the read of",
              "// an entry's functions (the property's parts in turn), -1 where all is read.",
              "struct CodeRead {",
              "    unsigned short ranges, range_count, consts, const_count, names, name_count;",
              "};",
              "constexpr CodeRead kCodeReads[] = {"]
    lines += ["    {%d, %d, %d, %d, %d, %d}," % tuple(r) for r in reads] or ["    {0, 0, 0, 0, 0, 0},"]
    lines += ["};", "constexpr unsigned short kReadIndices[] = {"]
    lines += ["    " + " ".join("%d," % i for i in indices[k:k + 16]) for k in range(0, len(indices), 16)] or ["    0,"]
    lines += ["};", "constexpr short kEntryReads[][3] = {"]
    lines += ["    {%d, %d, %d}," % tuple(p) for p in by_entry] or ["    {-1, -1, -1},"]
    lines += ["};", ""]
    return lines


# --- the header -----------------------------------------------------------------

def c_string(text):
    """A C string literal of the UTF-8 bytes of `text`."""
    out = []
    for byte in text.encode("utf-8", "surrogateescape"):
        ch = chr(byte)
        out.append("\\" + ch if ch in '\\"' else ch if " " <= ch <= "~" else "\\%03o" % byte)
    return '"' + "".join(out) + '"'


HEADER = """\
// Generated by src/vocabulary/compile_patterns.py with Python %(python)s; do not edit.
// The code that this interpreter's re.compile hands to _sre.compile for each
// of the seven patterns, and what must hold at import for it to be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvora::vocabulary::precompiled {

using namespace std::string_view_literals;

// Whether the engine makes re.compile's patterns from the code recorded below (on
// PyPy, whose engine is its own, it may not: the module then calls re.compile).
constexpr bool kEnabled = %(enabled)s;

// The releases whose own compiler makes this code (the build's first): the full
// version number at the front of Py_GetVersion(), the first lines of re.compile
// and re._compile in that release's re and the digest of the two (compiler.cpp's
// re_digest; none on PyPy, whose code objects the module cannot read), and on
// PyPy PyPy's own version.
struct Release {
    std::string_view release;
    int compile_line, inner_line;
    bool re_described;
    std::uint64_t re_digest;
    std::string_view pypy;
};
constexpr Release kReleases[] = {
%(releases)s
};

// The engine the code is for, and what its helper functions answered when the
// compiler asked.
constexpr long kMagic = %(magic)d;
constexpr long kCodeSize = %(codesize)d;
constexpr long long kMaxRepeat = %(maxrepeat)d;
constexpr long long kMaxGroups = %(maxgroups)d;
struct HelperCall {
    const char* name;
    long argument, answer;
};
constexpr HelperCall kHelperCalls[] = {
%(helpers)s
};
constexpr std::size_t kHelperCallCount = %(helper_count)d;

// The fingerprint: the compiler's modules (the constants first), and the
// compilers that make the same code, with bit i set when pattern i is the same.
constexpr const char* kModules[] = {%(modules)s};
constexpr std::size_t kCodeWords = %(code_words)s
struct Compiler {
    std::uint64_t fingerprint;
    unsigned patterns;
};
constexpr Compiler kCompilers[] = {
%(compilers)s
};
constexpr bool kDescribed = %(described)s;
%(deopt)s
%(recipe)s
struct Pattern {
    std::string_view text;
    long flag;   // the flag argument of re.compile (0: none)
    long flags;  // the pattern's flags after parsing
    long groups;
    const std::uint32_t* code;
    std::size_t size;
};

%(code)s

// In binding order.
constexpr Pattern kPatterns[] = {
%(patterns)s
};

}  // namespace kelvora::vocabulary::precompiled
"""


def header(engine, records, helpers, recipe, fp, releases, compilers, enabled=True):
    assert engine.CODESIZE == 4
    tables = deopt_tables()
    deopt = "" if tables is None else "\n".join(
        ["// Per opcode byte: itself xor its base opcode (0x10000 where only the interpreter",
         "// can undo it); the bytes from it to the next instruction.",
         "constexpr std::uint32_t kDeoptXor[256] = {"] +
        ["    " + " ".join("0x%02x," % t for t in tables[0][i:i + 16]) for i in range(0, 256, 16)] +
        ["};", "constexpr unsigned char kStep[256] = {"] +
        ["    " + " ".join("%d," % t for t in tables[1][i:i + 16]) for i in range(0, 256, 16)] +
        ["};", "constexpr std::size_t kLongestStep = %d;  // in bytes" % max(tables[1]), ""])
    code = "\n".join("constexpr std::uint32_t k_%s_code[] = {\n%s\n};" % (name, "\n".join(
        "    " + " ".join("%du," % c for c in code[i:i + 12]) for i in range(0, len(code), 12)))
        for name, _, _, _, _, code in records)
    return HEADER % {
        "python": this_release(),
        "releases": "\n".join("    {%ssv, %d, %d, %s, 0x%016xu, %ssv}," % (
            c_string(r), c, i, "false" if d is None else "true", d or 0, c_string(p)) for r, c, i, d, p in releases),
        "magic": engine.MAGIC, "codesize": engine.CODESIZE, "maxrepeat": engine.MAXREPEAT,
        "maxgroups": engine.MAXGROUPS,
        "helpers": "\n".join('    {"%s", %d, %d},' % (n, a, answer) for (n, a), answer in helpers)
                   or "    {nullptr, 0, 0},",
        "helper_count": len(helpers),
        "modules": ", ".join('"%s"' % m.__name__ for m in recipe.modules),
        "code_words": "%d;  // %s" % (len(compiler_fingerprint.CODE_WORDS), ", ".join(compiler_fingerprint.CODE_WORDS)),
        "compilers": "\n".join("    {0x%016xu, 0x%02xu}," % c for c in compilers) or "    {0, 0},  // none matches",
        "described": "false" if fp is None else "true",
        "enabled": "true" if enabled else "false",
        "deopt": deopt,
        "recipe": "\n".join(recipe_tables(recipe, helpers)),
        "code": code,
        "patterns": "\n".join("    {%ssv, %d, %d, %d, k_%s_code, %d}," % (c_string(text), flag, flags, groups, name,
                                                                         len(code))
                              for name, text, flag, flags, groups, code in records),
    }


def cache_names():
    """The dicts of `re` that `re._compile` looks a pattern up in, in that order."""
    names = [n for n in re._compile.__code__.co_names
             if n.startswith("_cache") and isinstance(vars(re).get(n), dict)]
    assert names, re._compile.__code__.co_names
    return names


def describe(patterns, recipe_path=RECIPE):
    """The recipe the build reads by, its fingerprint of this compiler (None where
    the stream does not describe it), whether it is the survey's recipe, which
    covers what the seven run on every surveyed interpreter, this interpreter's
    own recipe (None as well), and the digest of re.compile and re._compile (None
    where the stream does not describe them)."""
    modules = compiler_fingerprint.compiler_modules(getattr(re, compiler_fingerprint.compiler_module_name()))
    re_fp = None
    try:
        if PYPY:
            raise compiler_fingerprint.Unfit("PyPy's code objects and functions keep their fields to Python")
        re_fp = compiler_fingerprint.re_digest(modules)
        own = compiler_fingerprint.Recipe.traced(modules, patterns)
        with open(recipe_path) as f:
            shared = compiler_fingerprint.Recipe.parse(modules, f)
        recipe = shared if shared.covers(own) else own
        return recipe, compiler_fingerprint.fingerprint(recipe), recipe is shared, own, re_fp
    except compiler_fingerprint.Unfit:
        bare = compiler_fingerprint.Recipe(modules, [(len(modules), "", "_compile"), (len(modules), "", "compile")], [])
        return bare, None, False, None, re_fp


def main(argv):
    args = list(argv)
    options = {"--release": None, "--fingerprint": None, "--survey-table": KNOWN_COMPILERS}
    while len(args) >= 2 and args[-2] in options:
        options[args[-2]] = args[-1]
        del args[-2:]
    if args not in (["--survey"], ["--recipe"]) and (len(args) != 1 or args[0].startswith("-")):
        print("usage: compile_patterns.py OUTPUT.h [--release RELEASE] [--fingerprint HEX] [--survey-table FILE]"
              " | --recipe | --survey", file=sys.stderr)
        return 2
    release = options["--release"] or this_release()
    assert re.match(r"^[0-9][0-9A-Za-z.+]*$", release), "not a release: %r" % release
    forced = options["--fingerprint"]
    assert forced is None or re.match(r"^[0-9a-f]{16}$", forced), "a fingerprint is 16 hex digits: %r" % forced
    compiler = compiler_fingerprint.compiler_module_name()
    recipe, fp, shared, own, re_fp = describe(read_patterns())
    enabled = True
    try:
        engine, records, helpers = record(getattr(re, compiler), read_patterns())
    except AssertionError:
        if not PYPY:
            raise
        # PyPy's engine is its own: where it does not make re.compile's patterns from
        # what re hands it, the module calls re.compile.
        import _sre as engine
        enabled, helpers = False, []
        records = [(n, t, int(getattr(re, f)) if f else 0, 0, 0, [0]) for n, t, f in read_patterns()]
    if args == ["--recipe"]:
        print("\n".join(own.lines() if own is not None else []))
        return 0 if own is not None else 1
    if args == ["--survey"]:
        if not shared:
            print("recipe.txt does not cover what the seven run here: add this interpreter's --recipe lines",
                  file=sys.stderr)
            return 1
        print(survey_line(engine, records, fp, re_fp))
        return 0
    releases, compilers = trusted(records, engine, known_compilers(options["--survey-table"]), release, fp, re_fp,
                                  None if forced is None else int(forced, 16), shared)
    text = header(engine, records, helpers, recipe, fp, releases, compilers, enabled)
    (output,) = args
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
