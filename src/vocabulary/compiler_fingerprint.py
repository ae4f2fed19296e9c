"""The fingerprint of the pattern compiler: a 64-bit digest of what decides the
code that `re.compile` makes for the seven patterns, as the interpreter has it
loaded.

What it reads is found by compiling the seven once and seeing what runs (the
recipe): the functions and methods of re's compiler modules that run, each with
its code object field by field (but for file names, line numbers and local
names; of the instructions, the basic blocks that run, with the constants and
names they take), defaults and closure; then the module globals named where
their code runs, with the tables, classes and named constants they hold. A class
is read whole (its metaclass, bases and dict; a named constant with its class),
a type of C, a module and the engine by identity, never by name. A global that
the code looks up and that the module lacks (a builtin) must still be missing.
The modules are those the code reaches: the compiler through re's global, the
parser through the compiler's. What the seven never run cannot change their
code, as long as what runs stays the same, which is what the digest says.
compiler.cpp computes the same stream of words and the same digest from what is
loaded at import; a change here is made there.

    Recipe.traced(modules, patterns) -> what compiling the seven runs here, or Unfit
    Recipe.parse(modules, lines) -> the recipe of recipe.txt
    fingerprint(recipe) -> digest, or Unfit
    re_digest(modules) -> the digest of re.compile and re._compile whole, or Unfit
"""
import collections
import dis
import re
import struct
import sys
import types

M64 = (1 << 64) - 1

# The tags of the stream, in the low 5 bits of a value's first word (a text's
# kind in the next 3).
(NONE, TRUE, FALSE, INT, BIGINT, STR, BYTES, TUPLE, LIST, FROZENSET, SET, DICT, CODE, INSTRUCTIONS, FUNCTION,
 OTHER_FUNCTION, CLOSURE, EMPTY_CELL, MODULE, TYPE, OUR_TYPE, BASES, INTSUB, PROPERTY, DESCRIPTOR, SLICE, ENTRY,
 SEEN, MISSING_TAG, STATICMETHOD, SKIPPED) = range(1, 32)

# Entries of a class's dict that say on which line it stands, not what it does:
# their keys are read, their values not.
SKIPPED_ENTRIES = ("__firstlineno__",)
# The types of C that the stream knows, each by its place here: any other type is a
# class whose dict is read (a heap type), or one that the stream does not describe.
KNOWN_TYPES = (object, type, int, bool, str, bytes, tuple, list, dict, set, frozenset)
# The fields of a code object read as plain words, in this order, those of them
# that this interpreter has; then its instructions, co_consts, co_names and, from
# 3.11, co_exceptiontable.
CODE_WORDS = [f for f in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_stacksize",
                          "co_flags") if hasattr(compile("0", "", "eval"), f)]
HAS_EXCEPTION_TABLE = hasattr(compile("0", "", "eval"), "co_exceptiontable")
DESCRIPTORS = (types.MemberDescriptorType, types.GetSetDescriptorType, types.WrapperDescriptorType,
               types.MethodDescriptorType)
HEAPTYPE = 1 << 9
MAX_DEPTH = 48
MINOR = "%d.%d" % sys.version_info[:2]
SMALL = 1 << 55  # an int below this in size is one word
# From 3.11, the cache entries that follow each opcode in co_code (CPython's).
CACHES = None if sys.version_info < (3, 11) or sys.implementation.name != "cpython" else [
    dis._inline_cache_entries[op] if isinstance(dis._inline_cache_entries, list)
    else dis._inline_cache_entries.get(dis._all_opname[op], 0) for op in range(256)]


def fmix(k):
    k = ((k ^ (k >> 33)) * 0xFF51AFD7ED558CCD) & M64
    k = ((k ^ (k >> 33)) * 0xC4CEB9FE1A85EC53) & M64
    return k ^ (k >> 33)


class Digest:
    """One 64-bit lane: for a given word each step is a bijection of the state,
    so two streams that differ in a single word never meet. Every value says its
    kind and size first, so no stream is the start of another."""

    def __init__(self):
        self.h = 0x6B656C766F726121

    def word(self, w):
        h = self.h
        self.h = ((((h << 23) | (h >> 41)) & M64 ^ (w & M64)) * 0x9E3779B97F4A7C15) & M64

    def head(self, tag, n):
        """A tag and a count (or small value) in one word."""
        self.word(tag | (n << 8))

    def data(self, tag, raw):
        """The tag and the length, then the bytes in little-endian words, the last
        padded with zeros."""
        self.head(tag, len(raw))
        for (w,) in struct.iter_unpack("<Q", raw + b"\0" * (-len(raw) % 8)):
            self.word(w)

    def text(self, s, tag=STR):
        """Its tag, kind (bytes per character) and length, then the characters as
        the str stores them."""
        top = max(map(ord, s), default=0)
        kind, codec = (1, "latin-1") if top < 0x100 else (2, "utf-16-le") if top < 0x10000 else (4, "utf-32-le")
        self.data(tag | kind << 5, s.encode(codec, "surrogatepass"))

    def final(self):
        return fmix(self.h)


def key_hash(salt, name):
    """A word for an ASCII name, made of its length and its first and last eight
    (or fewer) characters: how compiler.cpp finds a wanted entry among a dict's
    keys, and what stands for a name of the recipe in the stream."""
    raw = name.encode("ascii")
    first, last = int.from_bytes(raw[:8], "little"), int.from_bytes(raw[-8:], "little")
    return fmix((salt * 0x9E3779B97F4A7C15 ^ len(raw) << 56 ^ first ^ (last << 31 | last >> 33)) & M64)


class Unfit(Exception):
    """The compiler holds what the stream does not describe."""


def functions_of(value):
    """The functions a dict entry runs: itself, or those of a property."""
    if type(value) is types.FunctionType:
        return [value]
    if type(value) is property:
        return [f for f in (value.fget, value.fset, value.fdel) if type(f) is types.FunctionType]
    return []


def codes_of(code):
    yield code
    for c in code.co_consts:
        if type(c) is types.CodeType:
            yield from codes_of(c)


class CodeRead(collections.namedtuple("CodeRead", "ranges consts names")):
    """What is read of the code of a function that runs: its instructions in
    `ranges` ((start, end) in code units, each start an instruction's), and the
    indices in co_consts and co_names that they take."""

    __slots__ = ()

    def __new__(cls, ranges, consts, names):
        return super().__new__(cls, tuple(ranges), tuple(sorted(consts)), tuple(sorted(names)))

    def merged(self, other):
        units = set(covered(self.ranges)) | set(covered(other.ranges))
        return CodeRead(runs(units), set(self.consts) | set(other.consts), set(self.names) | set(other.names))

    def covers(self, other):
        return (set(covered(other.ranges)) <= set(covered(self.ranges)) and set(other.consts) <= set(self.consts)
                and set(other.names) <= set(self.names))

    def text(self):
        return "%s %s %s" % (",".join("%d-%d" % r for r in self.ranges) or "-",
                             ",".join(map(str, self.consts)) or "-", ",".join(map(str, self.names)) or "-")

    @classmethod
    def from_text(cls, ranges, consts, names):
        def numbers(field):
            return [] if field == "-" else [int(x) for x in field.split(",")]
        return cls([tuple(int(x) for x in r.split("-")) for r in ranges.split(",")] if ranges != "-" else [],
                   numbers(consts), numbers(names))


def covered(ranges):
    return (u for start, end in ranges for u in range(start, end))


def runs(units):
    """The (start, end) runs of consecutive numbers in `units`."""
    out = []
    for u in sorted(units):
        if out and out[-1][1] == u:
            out[-1][1] = u + 1
        else:
            out.append([u, u + 1])
    return [tuple(r) for r in out]


JUMPS = set(dis.hasjrel) | set(dis.hasjabs)
ENDS = {"RETURN_VALUE", "RETURN_CONST", "RAISE_VARARGS", "RERAISE"}


def blocks_run(code, offsets):
    """The offsets of the instructions of `code` in its basic blocks where one of
    `offsets` lies, and in its first: a block that starts to run runs whole unless
    it raises, so reading all of it reads at least what ran."""
    instructions = list(dis.get_instructions(code))
    leaders = {0} | set(dis.findlabels(code.co_code))
    if HAS_EXCEPTION_TABLE:
        leaders |= {e.target for e in dis.Bytecode(code).exception_entries}
    for x, after in zip(instructions, instructions[1:]):
        if x.opcode in JUMPS or x.opname in ENDS:
            leaders.add(after.offset)
    blocks, current = [], None
    for x in instructions:
        if current is None or x.offset in leaders:
            current = []
            blocks.append(current)
        current.append(x.offset)
    known = {x.offset for x in instructions}
    if not set(offsets) <= known:
        raise Unfit("a traced offset that is no instruction's")
    return {o for block in blocks if block[0] == 0 or not offsets.isdisjoint(block) for o in block}


def ranges(units, code):
    """The runs of the instructions of `code` that start at `units`, each
    instruction with the caches after it."""
    starts = [x.offset // 2 for x in dis.get_instructions(code)] + [len(code.co_code) // 2]
    wanted = set(units)
    return runs(u for start, end in zip(starts, starts[1:]) if start in wanted for u in range(start, end))


MISSING = object()  # what the recipe reads of an entry or a global the compiler lacks


class Recipe:
    """What the fingerprint reads: `entries`, the dict entries whose code runs, as
    (module index, class name or "", name), the modules in order and re last; and
    `names`, the module globals that their code looks up (builtins among them) or
    reads as attributes of a module it holds, as (module index, name). Each is read
    as loaded, or as missing.

    The modules are read where the code reaches them: the compiler as the global of
    re through which re._compile calls it, each other module as a global of the
    compiler's that its code reads (`holders`). A module that no such global holds
    (the constants, whose values the others hold) is not read: its dict is None."""

    def __init__(self, modules, entries, names, reads=None):
        self.modules = modules
        self.entries, self.names = sorted(set(entries)), sorted(set(names))
        # (module, class, name, part) -> the CodeRead of this minor version's code
        # of the part-th function of that entry (functions_of)
        self.reads = dict(reads or {})
        self.compiler = [i for i, m in enumerate(modules) if m is getattr(re, compiler_module_name())][0]
        self.holders = holders(modules, self.compiler, self.names)
        self.dicts = [vars(m) if h is not None else None for m, h in zip(modules, self.holders)] + [vars(re)]
        # The engine the compiler calls, a module the stream knows by identity.
        self.engine = vars(modules[self.compiler]).get("_sre")
        unheld = {e[0] for e in self.entries} | {n[0] for n in self.names}
        if any(i < len(modules) and self.dicts[i] is None for i in unheld):
            raise Unfit("code or globals of a module that nothing the compiler runs holds")

    @classmethod
    def traced(cls, modules, patterns):
        """What compiling `patterns` (name, text, flag name) once runs here."""
        dicts = [vars(m) for m in modules] + [vars(re)]
        where = {}  # code object -> the entry that holds it
        roots = {}  # the code object of an entry's function -> [(entry, its place among them)]
        for i, d in enumerate(dicts):
            for key, value in list(d.items()):
                owners = [("", key, value)]
                if isinstance(value, type) and vars(value).get("__module__") == d.get("__name__"):
                    owners += [(key, k, v) for k, v in vars(value).items()]
                for owner, name, entry in owners:
                    for part, f in enumerate(functions_of(entry)):
                        if f.__globals__ is d:
                            roots.setdefault(f.__code__, []).append(((i, owner, name), part))
                            for c in codes_of(f.__code__):
                                where.setdefault(c, (i, owner, name))
        ran = {}  # code object -> the offsets of the instructions that ran
        called = set()

        # Opcode events from the first: from 3.12 asking for them at the call takes
        # effect at the next event, the first line's, before its first instruction
        # (only the RESUME before it goes unseen, in the first block, always read).
        def trace(frame, event, arg):
            if event == "call":
                called.add(frame.f_code)
                if frame.f_code not in where:
                    return None
                ran.setdefault(frame.f_code, set())
            elif event == "opcode":
                ran[frame.f_code].add(frame.f_lasti)
            frame.f_trace_opcodes = True
            return trace

        for _, text, flag in patterns:
            re.purge()
            args = (text, getattr(re, flag)) if flag else (text,)
            sys.settrace(trace)
            try:
                re.compile(*args)
            finally:
                sys.settrace(None)
        re.purge()
        files = {vars(m).get("__file__") for m in modules + [re]}
        if any(c not in where and c.co_filename in files for c in called):
            raise Unfit("code of the compiler that no dict entry holds")
        entries = {where[c] for c in ran}
        if {e for e in entries if e[0] == len(modules)} != {(len(modules), "", n) for n in ("_compile", "compile")}:
            raise Unfit("functions of re other than compile and _compile")
        # What each function's code reads where it runs: its basic blocks that ran,
        # and the constants and names their instructions take. The globals each
        # module's code looks up there, and the attributes any code reads there:
        # those of a module the code holds.
        loads, attributes, reads = {i: set() for i in range(len(dicts))}, set(), {}
        for c, offsets in ran.items():
            kept = blocks_run(c, offsets)
            instructions = [x for x in dis.get_instructions(c) if x.offset in kept]
            for x in instructions:
                if x.opname in ("LOAD_GLOBAL", "LOAD_NAME"):
                    loads[where[c][0]].add(x.argval)
                elif "ATTR" in x.opname or x.opname in ("LOAD_METHOD", "IMPORT_FROM"):
                    attributes.add(x.argval)
            for entry, part in roots.get(c, ()):
                reads[entry + (part,)] = CodeRead(
                    ranges([x.offset // 2 for x in instructions], c),
                    {x.arg for x in instructions if x.opcode in dis.hasconst},
                    {c.co_names.index(x.argval) for x in instructions if x.opcode in dis.hasname})
        held = {id(d.get(n)) for i, d in enumerate(dicts) for n in loads[i]}
        names = {(i, n) for i in range(len(modules)) for n in loads[i]}
        names |= {(i, n) for i in range(len(modules)) if id(modules[i]) in held for n in attributes if n in dicts[i]}
        return cls(modules, entries, names, reads)

    @classmethod
    def parse(cls, modules, lines):
        """From the lines of recipe.txt: "entry MODULE CLASS NAME" (CLASS "-" for
        none), "name MODULE NAME" and "code X.Y MODULE CLASS NAME PART RANGES CONSTS
        NAMES" (this minor version's lines, those of one entry merged)."""
        entries, names, reads = [], [], {}
        for line in lines:
            fields = line.split()
            if fields and fields[0] == "entry":
                entries.append((int(fields[1]), "" if fields[2] == "-" else fields[2], fields[3]))
            elif fields and fields[0] == "name":
                names.append((int(fields[1]), fields[2]))
            elif fields and fields[0] == "code" and fields[1] == MINOR:
                key = (int(fields[2]), "" if fields[3] == "-" else fields[3], fields[4], int(fields[5]))
                read = CodeRead.from_text(*fields[6:9])
                reads[key] = reads[key].merged(read) if key in reads else read
        return cls(modules, entries, names, reads)

    def lines(self):
        return (["entry %d %s %s" % (i, owner or "-", name) for i, owner, name in self.entries] +
                ["name %d %s" % name for name in self.names] +
                ["code %s %d %s %s %d %s" % (MINOR, i, owner or "-", name, part, read.text())
                 for (i, owner, name, part), read in sorted(self.reads.items())])

    def covers(self, other):
        return (set(other.entries) <= set(self.entries) and set(other.names) <= set(self.names) and
                all(key in self.reads and self.reads[key].covers(read) for key, read in other.reads.items()))

    def resolve(self, module, owner, name):
        d = self.dicts[module]
        if owner:
            d = vars(d[owner]) if isinstance(d.get(owner), type) else {}
        return d.get(name, MISSING)


def holders(modules, compiler, names):
    """How each of `modules` is reached, as (index of the module that holds it, the
    global's name; re's index is len(modules)), None for one that nothing reaches:
    the compiler (index `compiler`) by re's global, the others by the globals among
    `names` of a module reached before (the first in order)."""
    found = [None] * len(modules)
    found[compiler] = (len(modules), compiler_module_name())
    grown = True
    while grown:
        grown = False
        for i, name in names:
            value = vars(modules[i]).get(name) if found[i] is not None else None
            held = [k for k, m in enumerate(modules) if m is value and found[k] is None]
            if held:
                found[held[0]] = (i, name)
                grown = True
    return found


class Walk:
    def __init__(self, recipe):
        self.recipe = recipe
        # The functions that run, each with what is read of its code (None: all of
        # it), by the first of the entries that holds it.
        self.running = {}
        for e in recipe.entries:
            for part, f in enumerate(functions_of(recipe.resolve(*e))):
                self.running.setdefault(id(f), recipe.reads.get(e + (part,)))
        # Functions that run, classes, mutable containers and named constants by
        # identity, numbered in the order they are first met: what is shared stays
        # shared. Within the elements of a set nothing is numbered (`frozen`).
        self.seen = {}
        self.frozen = False

    def first_time(self, d, o):
        """False, having written its number, when `o` was met before."""
        if id(o) in self.seen:
            d.head(SEEN, self.seen[id(o)][0])
            return False
        if not self.frozen:
            self.seen[id(o)] = (len(self.seen), o)
        return True

    def value(self, d, o, depth=0):
        if depth > MAX_DEPTH:
            raise Unfit("too deep")
        depth += 1
        t = type(o)
        if o is MISSING:
            d.word(MISSING_TAG)
        elif t is str:
            d.text(o)
        elif t is int:
            self.integer(d, o)
        elif o is None:
            d.word(NONE)
        elif t is bool:
            d.word(TRUE if o else FALSE)
        elif t is tuple:
            self.items(d, TUPLE, o, depth)
        elif t is bytes:
            d.data(BYTES, o)
        elif t is types.CodeType:
            self.code(d, o, depth)
        elif isinstance(o, int):
            # A named constant of the compiler: its type (a class, read whole the
            # first time) and its value.
            if self.first_time(d, o):
                d.head(INTSUB, 0)
                self.value(d, t, depth)
                self.integer(d, int.__int__(o))
        elif t is list:
            if self.first_time(d, o):
                self.items(d, LIST, tuple(o), depth)
        elif t is dict:
            if self.first_time(d, o):
                self.mapping(d, o, depth, ())
        elif t is frozenset or t is set:
            if t is frozenset or self.first_time(d, o):
                self.elements(d, o, FROZENSET if t is frozenset else SET, depth)
        elif t is types.FunctionType:
            self.function(d, o, depth)
        elif t is types.ModuleType:
            self.module(d, o)
        elif isinstance(o, type):
            self.class_(d, o, depth)
        elif t is property:
            d.word(PROPERTY)
            for part in (o.fget, o.fset, o.fdel):
                self.value(d, part, depth)
        elif t is staticmethod:
            d.word(STATICMETHOD)
            self.value(d, o.__func__, depth)
        elif t in DESCRIPTORS:
            d.text(t.__name__, DESCRIPTOR)
            d.text(o.__name__)
        elif t is slice:
            d.word(SLICE)
            for part in (o.start, o.stop, o.step):
                self.value(d, part, depth)
        else:
            raise Unfit("a %s" % t.__name__)

    def integer(self, d, v):
        if -SMALL <= v < SMALL:
            d.head(INT, v & ((1 << 56) - 1))
        else:
            d.text(hex(v), BIGINT)

    def items(self, d, tag, o, depth):
        d.head(tag, len(o))
        for x in o:
            self.value(d, x, depth)

    def code(self, d, o, depth, read=None):
        """The fields that decide what the code does (not its file, lines or local
        names): the counts and flags, the instructions (from 3.11 four to a word,
        the caches that follow each left out), constants, names and exception table.
        With a CodeRead, the instructions of its ranges alone and the constants and
        names they take (where they are, and how many there are); else all."""
        d.word(CODE)
        for field in CODE_WORDS:
            d.word(getattr(o, field))
        raw = o.co_code
        units = len(raw) // 2
        if read is None:
            read = CodeRead([(0, units)], range(len(o.co_consts)), range(len(o.co_names)))
        d.head(INSTRUCTIONS, units)
        for start, end in read.ranges:
            end = min(end, units)
            if start >= end:
                continue
            if CACHES is None:
                d.data(INSTRUCTIONS, raw[2 * start:2 * end])
                continue
            d.head(INSTRUCTIONS, start)
            four, count, i = 0, 0, 2 * start
            while i < 2 * end:
                four = (four << 16 | raw[i + 1] << 8 | raw[i]) & M64
                count += 1
                if count % 4 == 0:
                    d.word(four)
                    four = 0
                i += 2 + 2 * CACHES[raw[i]]
            if count % 4:
                d.word(four)
        for table, taken in ((o.co_consts, read.consts), (o.co_names, read.names)):
            d.head(TUPLE, len(table))
            for k in taken:
                if k < len(table):
                    self.value(d, table[k], depth)
                else:
                    d.word(MISSING_TAG)
        if HAS_EXCEPTION_TABLE:
            d.data(BYTES, o.co_exceptiontable)

    def elements(self, d, o, tag, depth):
        """In no particular order: the sum of the elements' own digests, each made
        without numbering what was met, which would depend on the order (what was
        numbered before is written by its number)."""
        sums, frozen, self.frozen = 0, self.frozen, True
        for x in tuple(o):
            sub = Digest()
            self.value(sub, x, depth)
            sums = (sums + sub.final()) & M64
        self.frozen = frozen
        d.head(tag, len(o))
        d.word(sums)

    def mapping(self, d, o, depth, skipped):
        """The entries in their order; of a key in `skipped`, the key alone."""
        items = list(o.items())
        d.head(DICT, len(items))
        for k, v in items:
            self.value(d, k, depth)
            if type(k) is str and k in skipped:
                d.word(SKIPPED)
            else:
                self.value(d, v, depth)

    def function(self, d, f, depth):
        """A function that runs: which of the compiler's dicts are its globals, its
        code, defaults and the contents of its cells; any other by its home alone
        (one past the dicts for a home that is none of them: it does not run, so what
        it does cannot change the code)."""
        homes = [i for i, g in enumerate(self.recipe.dicts) if g is not None and g is f.__globals__]
        if id(f) not in self.running:
            d.head(OTHER_FUNCTION, homes[0] if homes else len(self.recipe.dicts))
            return
        if not homes:
            raise Unfit("a function that runs, of another module")
        if not self.first_time(d, f):
            return
        d.head(FUNCTION, homes[0])
        read = self.running[id(f)]
        if read is None:
            self.value(d, f.__code__, depth)
        elif depth > MAX_DEPTH:
            raise Unfit("too deep")
        else:
            self.code(d, f.__code__, depth + 1, read)
        self.value(d, f.__defaults__, depth)
        self.value(d, f.__kwdefaults__, depth)
        cells = f.__closure__ or ()
        d.head(CLOSURE, len(cells))
        for cell in cells:
            try:
                contents = cell.cell_contents
            except ValueError:
                d.word(EMPTY_CELL)
            else:
                self.value(d, contents, depth)

    def module(self, d, m):
        """A module by identity: one of the compiler's that is read (by its index),
        re, or the engine (one past them); any other is not described."""
        homes = [i for i, g in enumerate(self.recipe.dicts) if g is not None and vars(m) is g]
        if homes:
            d.head(MODULE, homes[0])
        elif m is self.recipe.engine:
            d.head(MODULE, len(self.recipe.dicts))
        else:
            raise Unfit("a module other than the compiler's and its engine")

    def class_(self, d, t, depth):
        """A type of C by its place in KNOWN_TYPES; a class (a heap type) whole, the
        first time: its name, metaclass, bases and dict."""
        known = [i for i, k in enumerate(KNOWN_TYPES) if t is k]
        if known:
            d.head(TYPE, known[0])
        elif not t.__flags__ & HEAPTYPE:
            raise Unfit("a type of C that the stream does not know: %s" % t.__name__)
        elif self.first_time(d, t):
            d.text(t.__name__, OUR_TYPE)
            self.value(d, type(t), depth)
            d.head(BASES, len(t.__bases__))
            for base in t.__bases__:
                self.value(d, base, depth)
            self.mapping(d, vars(t), depth, SKIPPED_ENTRIES)


def fingerprint(recipe):
    """The digest of what `recipe` reads, as loaded now: each entry, then each
    global, by its name and its value or as missing."""
    walk, d = Walk(recipe), Digest()
    for i, owner, name in recipe.entries:
        d.head(ENTRY, i)
        d.word(key_hash(i + 1, owner + "." + name if owner else name))
        walk.value(d, recipe.resolve(i, owner, name))
    for i, name in recipe.names:
        d.head(ENTRY, i)
        d.word(key_hash(i + 1, name))
        walk.value(d, recipe.resolve(i, "", name))
    return d.final()


def re_digest(modules):
    """The digest of re.compile and re._compile whole (their code, defaults, keyword
    defaults and the contents of their cells) as the fingerprint reads them: by it a
    listed release's functions are known."""
    re_index = len(modules)
    return fingerprint(Recipe(modules, [(re_index, "", "_compile"), (re_index, "", "compile")], []))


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
    (modules, functions, classes, the types of named constants); the constants
    first."""
    root = "re." if compiler.__name__.startswith("re.") else "sre_"

    def owners(value):
        if type(value) is types.ModuleType:
            return value.__name__
        if type(value) is types.FunctionType:
            return value.__globals__.get("__name__")
        if isinstance(value, type):
            return vars(value).get("__module__")
        if isinstance(value, int) and type(value) not in (int, bool):
            return vars(type(value)).get("__module__")
        return None

    found = [compiler]
    for module in found:
        for value in list(vars(module).values()):
            name = owners(value)
            owner = sys.modules.get(name) if type(name) is str and name.startswith(root) else None
            if owner is not None and owner not in found:
                found.append(owner)
    constants = [m for m in found if m.__name__.endswith("constants")]
    assert len(constants) == 1, [m.__name__ for m in found]
    return constants + [m for m in found if m is not constants[0]]
