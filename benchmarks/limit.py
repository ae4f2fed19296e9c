"""L, the limit of the import benchmark: an extension module that builds the very
object graph of the installed kelvora.constants with plain C-API calls and no
checks at all, generated from the installed module so that it cannot drift.

    python benchmarks/limit.py check PATH...   (PATH: folders to put on sys.path)

`generate` walks the installed module's namespace from __builtins__ on, in
binding order, and writes the C source of an exec step that binds the same names
in the same order to objects of the same types, values and sizes (sys.getsizeof):
strings interned where the module's are and shared where the module's are (the
first place an object is met makes it; every later place reuses it), lists and
dicts made the way that gives their size (exact or grown, plain or presized),
classes made by calling `type`, patterns made by the regex engine's constructor
`_sre.compile` with the arguments that this interpreter's `re.compile` passes
it (recorded from the call itself), the lock by calling `threading.RLock`.
Every reference is released at its last use, as a careful implementation would.

`check` imports the module and L (kelvora_bench.limit) in one process and walks
both graphs side by side: any difference in names, order, type, value, size,
sharing or interned state is printed and the exit status is 1.
"""
import gc
import importlib
import re
import sys
import threading

SKIPPED_CLASS_KEYS = ("__dict__", "__weakref__")
LOCK_TYPE = type(threading.RLock())
PATTERN_TYPE = type(re.compile(""))
SINGLETONS = {id(None): "Py_None", id(True): "Py_True", id(False): "Py_False"}


def body_names(module):
    """The namespace's names from __builtins__ on: what the exec step bound."""
    names = list(vars(module))
    return names[names.index("__builtins__"):]


def children(value, path):
    """(path, child) of every object that `value` holds in the graph, in order."""
    kind = type(value)
    if kind in (list, tuple):
        return [("%s[%d]" % (path, i), item) for i, item in enumerate(value)]
    if kind is dict:
        out = []
        for key, item in value.items():
            out.append(("key %r of %s" % (key, path), key))
            out.append(("%s[%r]" % (path, key), item))
        return out
    if kind is PATTERN_TYPE:
        return [("%s.pattern" % path, value.pattern)]
    if isinstance(value, type):
        out = [("%s.__name__" % path, value.__name__), ("%s.__qualname__" % path, value.__qualname__)]
        for key, item in vars(value).items():
            if key not in SKIPPED_CLASS_KEYS:
                out.append(("key %r of %s.__dict__" % (key, path), key))
                out.append(("%s.%s" % (path, key), item))
        return out
    return []


def walk(module):
    """Every node of the graph that the exec step bound, depth first in binding
    order: (path, object, first), where `first` is the index of the node at which
    the same object was met first (None for a first meeting and for None, True
    and False)."""
    nodes, seen = [], {}

    def visit(path, value):
        if id(value) in SINGLETONS:
            nodes.append((path, value, None))
            return
        first = seen.get(id(value))
        nodes.append((path, value, first))
        if first is None:
            seen[id(value)] = len(nodes) - 1
            if not isinstance(value, type(sys)):
                for child_path, child in children(value, path):
                    visit(child_path, child)

    namespace = vars(module)
    for name in body_names(module):
        visit("name %r" % name, name)
        visit(name, namespace[name])
    return nodes


# ---- the generator -------------------------------------------------------------

def c_string(text):
    """A C string literal of the UTF-8 bytes of `text`, and their number."""
    data = text.encode("utf-8", "surrogatepass")
    out = []
    for byte in data:
        ch = chr(byte)
        if ch in '\\"':
            out.append("\\" + ch)
        elif " " <= ch <= "~" and ch != "?":  # no trigraphs
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"%s"' % "".join(out), len(data)


def exact_list_size(n):
    return sys.getsizeof([None] * n)


def grown_list_size(n):
    grown = []
    for _ in range(n):
        grown.append(None)
    return sys.getsizeof(grown)


def grown_dict_size(items):
    grown = {}
    for key, value in items:
        grown[key] = value
    return sys.getsizeof(grown)


class Recorder:
    """Stands in for `_sre` inside re's compiler and keeps the arguments of each
    `compile` call before passing it on."""

    def __init__(self, engine):
        self._engine = engine
        self.calls = []

    def __getattr__(self, name):
        return getattr(self._engine, name)

    def compile(self, *args):
        self.calls.append(args)
        return self._engine.compile(*args)


def engine_arguments(pattern):
    """What this interpreter's re.compile hands to _sre.compile for `pattern`'s
    text and flags, taken from the call."""
    import _sre

    names = [n for n in re._compile.__code__.co_names
             if n in vars(re) and getattr(getattr(re, n), "_sre", None) is _sre]
    if len(names) != 1:
        raise RuntimeError("cannot find re's compiler module: %r" % names)
    compiler = getattr(re, names[0])
    recorder = Recorder(_sre)
    compiler._sre = recorder
    try:
        re.purge()
        again = re.compile(pattern.pattern, pattern.flags)
    finally:
        compiler._sre = _sre
        re.purge()
    if len(recorder.calls) != 1:
        raise RuntimeError("re.compile made %d calls of _sre.compile" % len(recorder.calls))
    args = recorder.calls[0]
    if not (again == pattern and again.flags == pattern.flags and again.groups == pattern.groups):
        raise RuntimeError("re.compile(%r, %d) does not give the module's pattern" % (pattern.pattern, pattern.flags))
    return args


class Generator:
    """Writes the statements of L's exec step. Run twice: the first run only
    counts how often each object is used, the second writes the code and
    releases each reference right after its last use."""

    def __init__(self, module, interned, uses=None):
        self.module = module
        self.interned = interned
        self.counting = uses is None
        self.uses = {} if uses is None else dict(uses)  # id -> uses left
        self.var = {}      # id -> C expression of the object
        self.owned = {}    # id -> the exec step still holds the reference it made
        self.keep = []
        self.lines = []
        self.arrays = []
        self.slots = 0
        self.engine = None

    # -- references
    def emit(self, line):
        self.lines.append("    " + line)

    def new_slot(self):
        self.slots += 1
        return "o[%d]" % (self.slots - 1)

    def use(self, value, steal, statement):
        """`statement` uses `value`; a stealing use (PyList_SET_ITEM,
        PyTuple_SET_ITEM) is handed the reference the exec step holds when it is
        the last use, a new one otherwise; after a borrowing last use the
        reference is released."""
        key = id(value)
        expr = SINGLETONS.get(key) or self.var[key]
        if key in SINGLETONS:
            if steal:
                self.emit("Py_INCREF(%s);" % expr)
            self.emit(statement % expr)
            return
        if self.counting:
            self.uses[key] = self.uses.get(key, 0) + 1
            self.emit(statement % expr)
            return
        self.uses[key] -= 1
        last = self.uses[key] == 0
        if steal:
            if last and self.owned[key]:
                self.owned[key] = False
            else:
                self.emit("Py_INCREF(%s);" % expr)
            self.emit(statement % expr)
        else:
            self.emit(statement % expr)
            if last and self.owned[key]:
                self.owned[key] = False
                self.emit("Py_DECREF(%s);" % expr)

    def temp(self, expression):
        slot = self.new_slot()
        self.emit("%s = %s;" % (slot, expression))
        return slot

    # -- objects
    def make(self, value):
        """Makes `value` the first time it is met; later meetings reuse it."""
        key = id(value)
        if key in SINGLETONS or key in self.var:
            return
        self.keep.append(value)
        kind = type(value)
        if kind is str:
            expr = self.make_str(value)
        elif kind is int:
            expr = self.temp("PyLong_FromLong(%dL)" % value)
        elif kind in (list, tuple):
            expr = self.make_sequence(value)
        elif kind is dict:
            expr = self.make_dict(value)
        elif kind is PATTERN_TYPE:
            expr = self.make_pattern(value)
        elif kind is LOCK_TYPE:
            expr = self.make_lock()
        elif isinstance(value, type(sys)):
            expr = self.make_module_object(value)
            if expr is None:
                return
        elif isinstance(value, type) and value.__bases__ == (object,):
            expr = self.make_class(value)
        else:
            raise TypeError("L cannot build a %s (%r)" % (kind.__name__, value))
        self.var[key] = expr
        self.owned[key] = True

    def make_str(self, value):
        """ASCII text is copied into a new str of its final size (what the str
        constructors end in once they have scanned the text); interned strings
        are then interned in place."""
        literal, size = c_string(value)
        state = self.interned(value)
        if not state and len(value) <= 1:
            raise RuntimeError("L makes no uninterned str of length %d (%r): the interpreter shares those"
                               % (len(value), value))
        if not value.isascii():
            slot = self.temp("PyUnicode_FromStringAndSize(%s, %d)" % (literal, size))
        else:
            slot = self.temp("PyUnicode_New(%d, 127)" % size)
            self.emit("memcpy(PyUnicode_1BYTE_DATA(%s), %s, %d);" % (slot, literal, size))
        if state:
            self.emit("PyUnicode_InternInPlace(&%s);" % slot)
        return slot

    def make_sequence(self, value):
        n = len(value)
        if type(value) is tuple:
            slot, setter = self.temp("PyTuple_New(%d)" % n), "PyTuple_SET_ITEM(%s, %d, %%s);"
        elif sys.getsizeof(value) == exact_list_size(n):
            slot, setter = self.temp("PyList_New(%d)" % n), "PyList_SET_ITEM(%s, %d, %%s);"
        elif sys.getsizeof(value) == grown_list_size(n):
            slot, setter = self.temp("PyList_New(0)"), None  # grown by appending, as a comprehension does
        else:
            raise RuntimeError("a list of %d items of size %d, neither exact nor grown" % (n, sys.getsizeof(value)))
        for i, item in enumerate(value):
            self.make(item)
            if setter is None:
                self.use(item, False, "PyList_Append(%s, %%s);" % slot)
            else:
                self.use(item, True, setter % (slot, i))
        return slot

    def make_dict(self, value):
        items = list(value.items())
        if sys.getsizeof(value) == grown_dict_size(items):
            slot = self.temp("PyDict_New()")
        else:
            slot = self.temp("_PyDict_NewPresized(%d)" % len(items))
        for key, item in items:
            self.set_item(slot, key, item)
        return slot

    def set_item(self, target, key, item):
        """PyDict_SetItem(target, key, item): both made first, key first."""
        self.make(key)
        self.make(item)
        item_expr = SINGLETONS.get(id(item)) or self.var[id(item)]
        # One statement, two borrowing uses: the first use writes it, the second
        # only releases.
        self.use(key, False, "PyDict_SetItem(%s, %%s, %s);" % (target, item_expr))
        self.release(item)

    def release(self, value):
        """A borrowing use whose statement has been written already."""
        key = id(value)
        if key in SINGLETONS:
            return
        if self.counting:
            self.uses[key] = self.uses.get(key, 0) + 1
            return
        self.uses[key] -= 1
        if self.uses[key] == 0 and self.owned[key]:
            self.owned[key] = False
            self.emit("Py_DECREF(%s);" % self.var[key])

    def make_module_object(self, value):
        name = value.__name__
        if name == "builtins":
            # Always in the module table; a borrowed reference, never released.
            slot = self.temp('PyImport_AddModule("builtins")')
            self.var[id(value)] = slot
            self.owned[id(value)] = False
            self.keep.append(value)
            return None
        if "." in name:
            raise RuntimeError("L imports top-level modules only, not %s" % name)
        return self.temp('PyImport_ImportModuleLevel("%s", NULL, NULL, NULL, 0)' % name)

    def make_lock(self):
        threading_module = sys.modules["threading"]
        self.make(threading_module)
        rlock = self.new_slot()
        self.use(threading_module, False, rlock + ' = PyObject_GetAttrString(%s, "RLock");')
        slot = self.temp("PyObject_CallFunctionObjArgs(%s, NULL)" % rlock)
        self.emit("Py_DECREF(%s);" % rlock)
        return slot

    def make_class(self, cls):
        """type(name, (), {'__module__': ..., '__qualname__': ..., '__doc__': ...,
        members...}), the namespace of a class statement."""
        self.make(cls.__name__)
        self.make(cls.__qualname__)
        namespace = self.temp("PyDict_New()")
        items = [(k, v) for k, v in vars(cls).items() if k not in SKIPPED_CLASS_KEYS]
        if not items or items[0][0] != "__module__":
            raise RuntimeError("%s: __module__ is not its first attribute" % cls.__name__)
        self.set_item(namespace, *items[0])
        qualname_key = self.temp('PyUnicode_InternFromString("__qualname__")')
        self.use(cls.__qualname__, False, "PyDict_SetItem(%s, %s, %%s);" % (namespace, qualname_key))
        self.emit("Py_DECREF(%s);" % qualname_key)
        for key, item in items[1:]:
            self.set_item(namespace, key, item)
        bases = self.temp("PyTuple_New(0)")
        slot = self.new_slot()
        self.use(cls.__name__, False,
                 slot + " = PyObject_CallFunctionObjArgs((PyObject *)&PyType_Type, %%s, %s, %s, NULL);"
                 % (bases, namespace))
        self.emit("Py_DECREF(%s);" % bases)
        self.emit("Py_DECREF(%s);" % namespace)
        return slot

    def engine_compile(self):
        if self.engine is None:
            engine = self.temp('PyImport_ImportModuleLevel("_sre", NULL, NULL, NULL, 0)')
            self.engine = self.temp('PyObject_GetAttrString(%s, "compile")' % engine)
            self.emit("Py_DECREF(%s);" % engine)
        return self.engine

    def engine_value(self, value):
        """A new reference to an argument of _sre.compile other than the text."""
        if value is None:
            return self.temp("(Py_INCREF(Py_None), Py_None)")
        if type(value) is int:
            return self.temp("PyLong_FromLong(%dL)" % value)
        if type(value) is str:
            return self.temp("PyUnicode_InternFromString(%s)" % c_string(value)[0])
        if type(value) is dict:
            slot = self.temp("PyDict_New()")
            for key, item in value.items():
                k, v = self.engine_value(key), self.engine_value(item)
                self.emit("PyDict_SetItem(%s, %s, %s);" % (slot, k, v))
                self.emit("Py_DECREF(%s);" % k)
                self.emit("Py_DECREF(%s);" % v)
            return slot
        if type(value) is tuple:
            slot = self.temp("PyTuple_New(%d)" % len(value))
            for i, item in enumerate(value):
                self.emit("PyTuple_SET_ITEM(%s, %d, %s);" % (slot, i, self.engine_value(item)))
            return slot
        if type(value) is list and all(isinstance(c, int) for c in value):
            # The code words, from a table: one new int each.
            name = "code%d" % len(self.arrays)
            if not self.counting:
                words = ", ".join("%du" % int(c) for c in value)
                self.arrays.append("static const unsigned int %s[%d] = {%s};" % (name, len(value), words))
            else:
                self.arrays.append(name)
            slot = self.temp("PyList_New(%d)" % len(value))
            self.emit("for (Py_ssize_t i = 0; i < %d; i++) PyList_SET_ITEM(%s, i, PyLong_FromUnsignedLong(%s[i]));"
                      % (len(value), slot, name))
            return slot
        raise TypeError("no C value for the engine argument %r" % (value,))

    def make_pattern(self, pattern):
        args = engine_arguments(pattern)
        if args[0] != pattern.pattern:
            raise RuntimeError("the engine is not handed the pattern's text")
        compile_ = self.engine_compile()
        self.make(pattern.pattern)
        rest = [self.engine_value(a) for a in args[1:]]
        slot = self.new_slot()
        self.use(pattern.pattern, False, "%s = PyObject_CallFunctionObjArgs(%s, %%s, %s, NULL);"
                 % (slot, compile_, ", ".join(rest)))
        for r in rest:
            self.emit("Py_DECREF(%s);" % r)
        return slot

    # -- the exec step
    def body(self):
        namespace = vars(self.module)
        for name in body_names(self.module):
            self.set_item("ns", name, namespace[name])
        if self.engine is not None:
            self.emit("Py_DECREF(%s);" % self.engine)


TEMPLATE = """\
/* Generated by benchmarks/limit.py from kelvora.constants as installed for
 * Python %(version)s; do not edit. The same object graph, built with plain
 * C-API calls and no checks: the limit of what building it can cost. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

%(arrays)s

static int limit_exec(PyObject *module) {
    PyObject *ns = PyModule_GetDict(module);
    PyObject *o[%(slots)d];
%(body)s
    return 0;
}

static PyModuleDef_Slot limit_slots[] = {
    {Py_mod_exec, (void *)limit_exec},
    {0, NULL},
};

static PyModuleDef limit_definition = {
    PyModuleDef_HEAD_INIT, "limit", %(doc)s, 0, NULL, limit_slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_limit(void) { return PyModuleDef_Init(&limit_definition); }
"""


def generate(module, interned):
    """The C source of L for `module` (the installed kelvora.constants, imported
    in this interpreter); `interned(s)` gives a str's interned state."""
    counter = Generator(module, interned)
    counter.body()
    writer = Generator(module, interned, counter.uses)
    writer.body()
    left = [k for k, n in writer.uses.items() if n]
    if left:
        raise RuntimeError("the two runs of the generator disagree on %d objects" % len(left))
    doc = c_string(module.__doc__)[0] if module.__doc__ is not None else "NULL"
    return TEMPLATE % {
        "version": sys.version.split()[0],
        "arrays": "\n".join(writer.arrays),
        "slots": max(writer.slots, 1),
        "body": "\n".join(writer.lines),
        "doc": doc,
    }


# ---- the check -----------------------------------------------------------------

def compare(real, limit, interned):
    """Differences between the graphs of the modules `real` and `limit`."""
    problems = []
    names_a, names_b = list(vars(real)), list(vars(limit))
    if names_a[:names_a.index("__builtins__")] != names_b[:names_b.index("__builtins__")]:
        problems.append("names before __builtins__: %s != %s" % (names_a, names_b))
    if body_names(real) != body_names(limit):
        return problems + ["bound names differ: %s != %s" % (body_names(real), body_names(limit))]
    if sys.getsizeof(vars(real)) != sys.getsizeof(vars(limit)):
        problems.append("namespace size %d != %d" % (sys.getsizeof(vars(real)), sys.getsizeof(vars(limit))))
    a_nodes, b_nodes = walk(real), walk(limit)
    if len(a_nodes) != len(b_nodes):
        problems.append("%d nodes != %d" % (len(a_nodes), len(b_nodes)))
    for (path, a, first_a), (path_b, b, first_b) in zip(a_nodes, b_nodes):
        def differ(what, x, y):
            problems.append("%s: %s %r != %r" % (path, what, x, y))

        if path != path_b:
            differ("path", path, path_b)
            break
        if type(a) is not type(b):
            differ("type", type(a), type(b))
            continue
        if first_a != first_b:
            differ("shared with node", first_a, first_b)
            continue
        if first_a is not None or id(a) in SINGLETONS:
            if id(a) in SINGLETONS and a is not b:
                differ("value", a, b)
            continue
        if isinstance(a, (str, int, list, tuple, dict, PATTERN_TYPE)) and sys.getsizeof(a) != sys.getsizeof(b):
            differ("size", sys.getsizeof(a), sys.getsizeof(b))
        if type(a) is str:
            if a != b:
                differ("value", a, b)
            elif interned(a) != interned(b):
                differ("interned state", interned(a), interned(b))
            elif (a is b) != bool(interned(a)):
                differ("identity (the same object only when interned)", a is b, bool(interned(a)))
        elif type(a) is int:
            if a != b:
                differ("value", a, b)
        elif type(a) in (list, tuple, dict):
            if len(a) != len(b):
                differ("length", len(a), len(b))
        elif type(a) is PATTERN_TYPE:
            for attribute in ("flags", "groups", "groupindex"):
                if getattr(a, attribute) != getattr(b, attribute):
                    differ(attribute, getattr(a, attribute), getattr(b, attribute))
            if a != b:
                differ("pattern (code, flags or text)", a, b)
        elif type(a) is LOCK_TYPE:
            if a is b or repr(a).split()[0] != repr(b).split()[0]:
                differ("lock", a, b)
        elif isinstance(a, type(sys)):
            if a is not b:
                differ("module", a, b)
        elif isinstance(a, type):
            for attribute in ("__bases__", "__flags__", "__basicsize__", "__itemsize__", "__mro__"):
                x, y = getattr(a, attribute), getattr(b, attribute)
                if attribute == "__mro__":
                    x, y = x[1:], y[1:]
                if x != y:
                    differ(attribute, x, y)
            if sys.getsizeof(a) != sys.getsizeof(b):
                differ("size", sys.getsizeof(a), sys.getsizeof(b))
            dict_a, dict_b = gc.get_referents(vars(a))[0], gc.get_referents(vars(b))[0]
            if sys.getsizeof(dict_a) != sys.getsizeof(dict_b):
                differ("size of the class dict", sys.getsizeof(dict_a), sys.getsizeof(dict_b))
            if a is b:
                differ("identity", a, b)
        else:
            differ("unknown kind", type(a), type(b))
    return problems


def check(paths):
    sys.path[:0] = paths
    from kelvora_bench_probe import interned

    real = importlib.import_module("kelvora.constants")
    limit = importlib.import_module("kelvora_bench.limit")
    problems = compare(real, limit, interned)
    for problem in problems:
        print("L differs from kelvora.constants at %s" % problem)
    if problems:
        return 1
    print("L builds the graph of kelvora.constants: %d nodes alike" % len(walk(real)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] != "check":
        sys.exit(__doc__)
    sys.exit(check(sys.argv[2:]))
