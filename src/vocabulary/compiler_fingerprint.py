"""The fingerprint of the pattern compiler: a 64-bit digest of everything that
decides the code `re.compile` makes, as the interpreter has it loaded.

It reads `re.compile`, `re._compile` and the bodies of re's compiler modules
(the constants, the parser, the compiler): their code objects field by field
(but for file names, line numbers and local names), defaults, closures, tables,
classes and named constants. compiler.cpp computes the same stream of words and
the same digest from what is loaded at import; a change here is made there.

    fingerprint() -> (modules, digest or None)

None when the compiler holds a kind of value the stream does not describe (the
build then records a fingerprint that no compiler matches).
"""
import re
import struct
import sys
import types

M64 = (1 << 64) - 1

# The tags of the stream, in the low 5 bits of a value's first word (a text's
# kind in the next 3).
(NONE, TRUE, FALSE, INT, BIGINT, STR, BYTES, TUPLE, LIST, FROZENSET, SET, DICT, CODE, INSTRUCTIONS, FUNCTION,
 CLOSURE, EMPTY_CELL, MODULE, TYPE, OUR_TYPE, BASES, INTSUB, PROPERTY, STATICMETHOD, CLASSMETHOD, DESCRIPTOR,
 BUILTIN, SLICE, MODULE_BODY, END, SEEN) = range(1, 32)

# Entries of a module's or a class's dict that say where it was loaded from or
# on which line it stands, not what it does.
SKIPPED_ENTRIES = ("__builtins__", "__file__", "__cached__", "__spec__", "__loader__", "__warningregistry__",
                   "__firstlineno__")
# The fields of a code object read as plain words, in this order, those of them
# that this interpreter has; then co_code, co_consts, co_names and, from 3.11,
# co_exceptiontable.
CODE_WORDS = [f for f in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals", "co_stacksize",
                          "co_flags") if hasattr(compile("0", "", "eval"), f)]
HAS_EXCEPTION_TABLE = hasattr(compile("0", "", "eval"), "co_exceptiontable")
DESCRIPTORS = (types.MemberDescriptorType, types.GetSetDescriptorType, types.WrapperDescriptorType,
               types.MethodDescriptorType)
HEAPTYPE = 1 << 9
MAX_DEPTH = 48


def fmix(k):
    k ^= k >> 33
    k = (k * 0xFF51AFD7ED558CCD) & M64
    k ^= k >> 33
    k = (k * 0xC4CEB9FE1A85EC53) & M64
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

    def final(self):
        return fmix(self.h)


class Unfit(Exception):
    """The value is of a kind the stream does not describe."""


def instruction_caches():
    """From 3.11, the cache entries that follow each opcode in co_code."""
    if sys.version_info < (3, 11):
        return None
    import dis

    entries = dis._inline_cache_entries
    return [entries[op] if isinstance(entries, list) else entries.get(dis._all_opname[op], 0) for op in range(256)]


CACHES = instruction_caches()
SMALL = 1 << 55  # an int below this in size is one word


class Walk:
    def __init__(self, modules, home):
        self.modules = modules
        self.names = [m.__name__ for m in modules] + [home.get("__name__")]
        self.dicts = [vars(m) for m in modules] + [home]
        # Functions, classes, mutable containers and named constants by identity,
        # numbered in the order they are first met: what is shared stays shared.
        self.seen = {}

    def text(self, d, s, tag=STR):
        """Its tag, kind (bytes per character) and length, then the characters as
        the str stores them."""
        top = max(map(ord, s), default=0)
        kind, codec = (1, "latin-1") if top < 0x100 else (2, "utf-16-le") if top < 0x10000 else (4, "utf-32-le")
        d.data(tag | kind << 5, s.encode(codec, "surrogatepass"))

    def integer(self, d, v):
        if -SMALL <= v < SMALL:
            d.head(INT, v & ((1 << 56) - 1))
        else:
            self.text(d, hex(v), BIGINT)

    def first_time(self, d, o):
        """False, having written its number, when `o` was met before."""
        if self.seen is None:
            return True
        if id(o) in self.seen:
            d.head(SEEN, self.seen[id(o)][0])
            return False
        self.seen[id(o)] = (len(self.seen), o)
        return True

    def value(self, d, o, depth=0):
        if depth > MAX_DEPTH:
            raise Unfit("too deep")
        depth += 1
        t = type(o)
        if t is str:
            self.text(d, o)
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
            self.named_constant(d, o, depth)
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
            if self.first_time(d, o):
                self.function(d, o, depth)
        elif t is types.ModuleType:
            self.module(d, o)
        elif isinstance(o, type):
            self.class_(d, o, depth)
        elif t is property:
            d.word(PROPERTY)
            for part in (o.fget, o.fset, o.fdel):
                self.value(d, part, depth)
        elif t is staticmethod or t is classmethod:
            d.word(STATICMETHOD if t is staticmethod else CLASSMETHOD)
            self.value(d, o.__func__, depth)
        elif t in DESCRIPTORS:
            self.text(d, t.__name__, DESCRIPTOR)
            self.text(d, o.__name__)
        elif t is types.BuiltinFunctionType:
            owner = o.__self__
            if type(owner) is not types.ModuleType or type(vars(owner).get("__name__")) is not str:
                raise Unfit("a method of an object")
            self.text(d, vars(owner)["__name__"], BUILTIN)
            self.text(d, o.__name__)
        elif t is slice:
            d.word(SLICE)
            for part in (o.start, o.stop, o.step):
                self.value(d, part, depth)
        else:
            raise Unfit("a %s" % t.__name__)

    def items(self, d, tag, o, depth):
        d.head(tag, len(o))
        for x in o:
            self.value(d, x, depth)

    def code(self, d, o, depth):
        """The fields that decide what the code does (not its file, lines or local
        names): the counts and flags, the instructions (from 3.11 four to a word,
        the caches that follow each left out), constants, names and exception table."""
        d.word(CODE)
        for field in CODE_WORDS:
            d.word(getattr(o, field))
        raw = o.co_code
        if CACHES is None:
            d.data(INSTRUCTIONS, raw)
        else:
            d.head(INSTRUCTIONS, len(raw) // 2)
            four, count, i = 0, 0, 0
            while i < len(raw):
                four = (four << 16 | raw[i + 1] << 8 | raw[i]) & M64
                count += 1
                if count % 4 == 0:
                    d.word(four)
                    four = 0
                i += 2 + 2 * CACHES[raw[i]]
            if count % 4:
                d.word(four)
        self.value(d, o.co_consts, depth)
        self.value(d, o.co_names, depth)
        if HAS_EXCEPTION_TABLE:
            d.data(BYTES, o.co_exceptiontable)

    def elements(self, d, o, tag, depth):
        """In no particular order: the sum of the elements' own digests, each made
        without numbering what was met, which would depend on the order."""
        sums, seen, self.seen = 0, self.seen, None
        for x in tuple(o):
            sub = Digest()
            self.value(sub, x, depth)
            sums = (sums + sub.final()) & M64
        self.seen = seen
        d.head(tag, len(o))
        d.word(sums)

    def mapping(self, d, o, depth, skipped):
        items = [(k, v) for k, v in list(o.items()) if k not in skipped]
        d.head(DICT, len(items))
        for k, v in items:
            self.value(d, k, depth)
            self.value(d, v, depth)

    def function(self, d, f, depth):
        """Which of the walked dicts are its globals, its code, defaults and the
        contents of its cells."""
        homes = [i for i, g in enumerate(self.dicts) if g is f.__globals__]
        if not homes:
            raise Unfit("a function of another module")
        d.head(FUNCTION, homes[0])
        self.value(d, f.__code__, depth)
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
        """A module by its name; one of the compiler's must be the very module walked."""
        name = vars(m).get("__name__")
        if type(name) is not str:
            raise Unfit("a module without a name")
        if any(name == n and vars(m) is not g for n, g in zip(self.names, self.dicts)):
            raise Unfit("a second module %s" % name)
        self.text(d, name, MODULE)

    def class_(self, d, t, depth):
        """A class by its name; one of the compiler's modules or re's also with its
        metaclass, bases and dict."""
        home = vars(t).get("__module__")
        if not (t.__flags__ & HEAPTYPE and type(home) is str and home in self.names):
            self.text(d, t.__name__, TYPE)
        elif self.first_time(d, t):
            self.text(d, t.__name__, OUR_TYPE)
            self.text(d, type(t).__name__)
            d.head(BASES, len(t.__bases__))
            for base in t.__bases__:
                self.text(d, base.__name__)
            self.mapping(d, vars(t), depth, SKIPPED_ENTRIES)

    def named_constant(self, d, o, depth):
        """An instance of an int subclass (the compiler's named constants): its
        type's name, its value and its attributes."""
        if self.first_time(d, o):
            try:
                attributes = vars(o)
            except TypeError:
                raise Unfit("an int without a dict")
            self.text(d, type(o).__name__, INTSUB)
            self.integer(d, int.__int__(o))
            self.mapping(d, attributes, depth, ())

    def module_bodies(self, d):
        for module in self.modules:
            self.text(d, module.__name__, MODULE_BODY)
            for key, value in list(vars(module).items()):
                if key not in SKIPPED_ENTRIES:
                    self.value(d, key)
                    self.value(d, value)
            d.word(END)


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


def fingerprint():
    """(modules, digest): the compiler's modules, and the digest of `re.compile`,
    `re._compile` and those modules' bodies as loaded now (None: undescribed)."""
    modules = compiler_modules(getattr(re, compiler_module_name()))
    walk, d = Walk(modules, vars(re)), Digest()
    try:
        walk.value(d, re.compile)
        walk.value(d, re._compile)
        walk.module_bodies(d)
    except Unfit:
        return modules, None
    return modules, d.final()
