"""The import frame: namespace order, re-import, the re-initialisation guard, the
one-interpreter rule, the module definition, spec handling, loading under another
name and the version check. Every case runs in a fresh child interpreter, since the module is built
once per process."""
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import support
from definitions import NAMES

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
ALREADY_IMPORTED = "Module 'constants' has already been imported. Re-initialisation is not supported."

# Helpers every child starts with: the traceback walk and the table of the body's
# names from this folder, and a finder that blocks imports.
PRELUDE = support.CHILD_PRELUDE + r'''
import importlib, importlib.util, json, sys, types

from definitions import NAMES, bound
from support import entries, module_entries

def report(value):
    print(json.dumps(value))

class Blocker:
    """A finder that refuses to import the named modules."""
    def __init__(self, *names):
        self.names = names
        self.raised = None
    def find_spec(self, name, path=None, target=None):
        if name in self.names:
            self.raised = ImportError('%s is blocked' % name)
            raise self.raised
        return None
    def install(self):
        self.saved = {n: sys.modules.pop(n) for n in self.names if n in sys.modules}
        sys.meta_path.insert(0, self)
    def remove(self):
        sys.meta_path.remove(self)
        sys.modules.update(self.saved)
'''


def child(code, **kwargs):
    return support.run_json(PRELUDE + textwrap.dedent(code), **kwargs)


def test_namespace_holds_builtins_then_the_index_in_order():
    out = child(r'''
        import builtins
        import kelvora.constants as k
        keys = list(vars(k))
        i = keys.index('__builtins__')
        report({'before': keys[:i], 'after': keys[i:], 'builtins': k.__builtins__ is builtins,
                'name': k.__name__, 'doc': k.__doc__, 'file_is_origin': k.__file__ == k.__spec__.origin,
                'package': k.__package__, 'loader_is_spec_loader': k.__loader__ is k.__spec__.loader,
                'entry': sys.modules['kelvora.constants'] is k})
    ''')
    assert out["after"] == ["__builtins__", *NAMES]
    # Only the interpreter's and the create step's own entries come first.
    assert {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"} <= set(out["before"])
    assert all(n.startswith("__") and n.endswith("__") for n in out["before"])
    assert "__path__" not in out["before"]
    assert out["builtins"] and out["entry"] and out["file_is_origin"] and out["loader_is_spec_loader"]
    assert out["name"] == "kelvora.constants"
    assert out["package"] == "kelvora"
    assert out["doc"] == "Module with application wide common elements.\n\nStatic, regex, useful classes.\n\n"


@pytest.mark.parametrize("how", ["delete_entry", "reload", "delete_entry_twice"])
def test_importing_again_hands_back_the_same_module_without_running_the_body(how):
    out = child(r'''
        import kelvora.constants as k
        ns = vars(k)
        lock, pattern, records = k.push_pull_semaphore, k.regex_version, k.PY_ENCODINGS
        # Changes a host may make; a second run of the body would undo every one.
        k.ID_MAX_LEN = 12345
        k.MYSQL_ENCODINGS['host-added'] = 'x'
        ns['__test__'] = 'host'
        del ns['enc']
        lock.acquire()
        how = %r
        if how == 'reload':
            again = importlib.reload(k)
        else:
            for _ in range(2 if how == 'delete_entry_twice' else 1):
                del sys.modules['kelvora.constants']
                again = importlib.import_module('kelvora.constants')
        report({'same': again is k, 'entry': sys.modules['kelvora.constants'] is k,
                'ns_same': vars(again) is ns, 'lock_same': again.push_pull_semaphore is lock,
                'lock_held': again.push_pull_semaphore._is_owned(),
                'pattern_same': again.regex_version is pattern, 'records_same': again.PY_ENCODINGS is records,
                'ID_MAX_LEN': again.ID_MAX_LEN, 'host_added': again.MYSQL_ENCODINGS.get('host-added'),
                'test': again.__test__, 'enc_back': 'enc' in vars(again),
                'tail': bound(again)})
    ''' % how)
    assert out["same"] and out["entry"] and out["ns_same"]
    assert out["lock_same"] and out["lock_held"] and out["pattern_same"] and out["records_same"]
    assert out["ID_MAX_LEN"] == 12345
    assert out["host_added"] == "x"
    assert out["test"] == "host"
    assert not out["enc_back"]
    assert out["tail"] == ["__builtins__"] + [n for n in NAMES if n != "enc"]


def test_exec_step_refuses_a_second_module_object():
    # Before the first exec step every create step makes a new module object, so
    # two of them carry the module's definition; the first exec step adopts one.
    out = child(r'''
        import _imp
        spec = importlib.util.find_spec('kelvora.constants')
        first = _imp.create_dynamic(spec)
        second = _imp.create_dynamic(spec)
        distinct = first is not second
        rc_first = _imp.exec_dynamic(first)
        lock = first.push_pull_semaphore
        before = list(vars(first))
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as e:
            error = [type(e).__name__, str(e), module_entries(e)]
        else:
            error = None
        # The same module again: nothing is run or rebound.
        vars(first)['__test__'] = 'host'
        rc_again = _imp.exec_dynamic(first)
        # From now on the create step hands back the adopted module.
        third = _imp.create_dynamic(spec)
        report({'distinct': distinct, 'rc_first': rc_first, 'rc_again': rc_again, 'error': error,
                'unchanged': list(vars(first)) == before and first.push_pull_semaphore is lock,
                'test': first.__test__, 'second_untouched': '__builtins__' not in vars(second),
                'entry': sys.modules['kelvora.constants'] is first, 'third': third is first,
                'import': importlib.import_module('kelvora.constants') is first})
    ''')
    assert out["distinct"]
    assert out["rc_first"] == out["rc_again"] == support.EXEC_DYNAMIC_DONE
    assert out["error"] == ["RuntimeError", ALREADY_IMPORTED, []]
    assert out["unchanged"] and out["second_untouched"]
    assert out["test"] == "host"
    assert out["entry"] and out["third"] and out["import"]


# ---- one interpreter per process --------------------------------------------

SUB_INTERPRETERS = r'''
import _testcapi, os, tempfile

OUT = tempfile.mktemp()
BLOCKER = %r

def in_sub(block=False):
    """Imports the module in a new sub-interpreter; its outcome."""
    code = 'import json, sys\n'
    if block:
        code += BLOCKER + '\nBlocker("re").install()\n'
    code += (
        'try:\n'
        '    import kelvora.constants\n'
        '    r = ["ok"]\n'
        'except ImportError as e:\n'
        '    r = ["ImportError", str(e)]\n'
        'with open(%%r, "w") as f:\n'
        '    f.write(json.dumps(r))\n' %% OUT)
    assert _testcapi.run_in_subinterp(code) == 0
    with open(OUT) as f:
        r = json.load(f)
    os.remove(OUT)
    return ['sub'] + r

def in_main(block=False):
    blocker = Blocker('re')
    if block:
        blocker.install()
    try:
        import kelvora.constants as k
        r = ['ok'] if bound(k) == ['__builtins__', *NAMES] else ['incomplete']
    except ImportError as e:
        r = ['ImportError', str(e)]
    finally:
        if block:
            blocker.remove()
    return ['main'] + r
'''


def _blocker_source():
    start = PRELUDE.index("class Blocker:")
    return PRELUDE[start:]


@pytest.mark.parametrize(
    "steps, expected",
    [
        pytest.param("in_main(), in_sub(), in_sub()",
                     [["main", "ok"], ["sub", "ImportError", INTERPRETER_CHANGE],
                      ["sub", "ImportError", INTERPRETER_CHANGE]], id="main_first"),
        pytest.param("in_main(block=True), in_sub(), in_main()",
                     [["main", "ImportError", "re is blocked"], ["sub", "ImportError", INTERPRETER_CHANGE],
                      ["main", "ok"]], id="main_failed_first"),
        pytest.param("in_sub(), in_main(), in_main()",
                     [["sub", "ok"], ["main", "ImportError", INTERPRETER_CHANGE],
                      ["main", "ImportError", INTERPRETER_CHANGE]], id="sub_first"),
        pytest.param("in_sub(block=True), in_main(), in_sub()",
                     [["sub", "ImportError", "re is blocked"], ["main", "ImportError", INTERPRETER_CHANGE],
                      ["sub", "ImportError", INTERPRETER_CHANGE]], id="sub_failed_first"),
    ],
)
@support.skip_on_pypy("subinterpreters")
def test_only_the_first_interpreter_may_import(steps, expected):
    pytest.importorskip("_testcapi")
    out = child(SUB_INTERPRETERS % _blocker_source() + "\nreport([%s])\n" % steps)
    assert out == expected


# ---- the module definition ---------------------------------------------------

# What this interpreter's headers say of a module definition, compiled for it: the
# sizes and offsets of the fields, the slot numbers and the values of the module's
# optional slots (-1 where the headers have none), and a definition made with the
# standard header initialiser. The layout thus comes from the headers themselves,
# also where it differs: the object header of free-threaded builds, the immortal
# reference count a static object starts with from 3.12, the slot numbers of 3.15.
PROBE_FIELDS = [
    ("object_size", "sizeof(PyObject)"),
    ("ob_type", "offsetof(PyObject, ob_type)"),
    ("m_init", "offsetof(PyModuleDef, m_base.m_init)"),
    ("m_index", "offsetof(PyModuleDef, m_base.m_index)"),
    ("m_copy", "offsetof(PyModuleDef, m_base.m_copy)"),
    ("m_name", "offsetof(PyModuleDef, m_name)"),
    ("m_doc", "offsetof(PyModuleDef, m_doc)"),
    ("m_size", "offsetof(PyModuleDef, m_size)"),
    ("m_methods", "offsetof(PyModuleDef, m_methods)"),
    ("m_slots", "offsetof(PyModuleDef, m_slots)"),
    ("m_traverse", "offsetof(PyModuleDef, m_traverse)"),
    ("m_clear", "offsetof(PyModuleDef, m_clear)"),
    ("m_free", "offsetof(PyModuleDef, m_free)"),
    ("method_size", "sizeof(PyMethodDef)"),
    ("slot_size", "sizeof(PyModuleDef_Slot)"),
    ("slot_number", "offsetof(PyModuleDef_Slot, slot)"),
    ("slot_value", "offsetof(PyModuleDef_Slot, value)"),
    ("Py_mod_create", "Py_mod_create"),
    ("Py_mod_exec", "Py_mod_exec"),
    ("Py_mod_multiple_interpreters", "MULTIPLE_INTERPRETERS"),
    ("Py_MOD_PER_INTERPRETER_GIL_SUPPORTED", "PER_INTERPRETER_GIL_SUPPORTED"),
    ("Py_mod_gil", "GIL"),
    ("Py_MOD_GIL_NOT_USED", "GIL_NOT_USED"),
]
PROBE_SOURCE = """
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

#ifdef Py_mod_multiple_interpreters
#define MULTIPLE_INTERPRETERS Py_mod_multiple_interpreters
#define PER_INTERPRETER_GIL_SUPPORTED Py_MOD_PER_INTERPRETER_GIL_SUPPORTED
#else
#define MULTIPLE_INTERPRETERS -1
#define PER_INTERPRETER_GIL_SUPPORTED -1
#endif
#ifdef Py_GIL_DISABLED
#define GIL Py_mod_gil
#define GIL_NOT_USED Py_MOD_GIL_NOT_USED
#else
#define GIL -1
#define GIL_NOT_USED -1
#endif

PyModuleDef probe_definition = {PyModuleDef_HEAD_INIT, "probe", NULL, 0, NULL, NULL, NULL, NULL, NULL};

void probe_layout(Py_ssize_t *out) {
%s
}
"""


@pytest.fixture(scope="module")
def definition_probe(tmp_path_factory):
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if shutil.which(compiler[0]) is None:
        pytest.skip("the header probe needs the interpreter's C compiler, %s" % compiler[0])
    folder = tmp_path_factory.mktemp("definition-probe")
    source = folder / "probe.c"
    source.write_text(PROBE_SOURCE % "\n".join(
        "    out[%d] = (Py_ssize_t)(%s);" % (i, expr) for i, (_, expr) in enumerate(PROBE_FIELDS)))
    built = folder / "probe.so"
    paths = sysconfig.get_paths()
    subprocess.run(compiler + ["-shared", "-fPIC", "-I", paths["include"], "-I", paths["platinclude"],
                               "-o", str(built), str(source)], check=True, capture_output=True)
    return built


# Reads the definition that PyInit_constants hands back, in a process that has not
# imported the module, at the offsets of the probe. The probe's own definition,
# readied by PyModuleDef_Init as PyInit_constants readies the module's, shows what
# the standard header initialiser leaves in the object header.
DEFINITION_CHILD = r'''
import ctypes
probe = ctypes.PyDLL(PROBE)
values = (ctypes.c_ssize_t * len(FIELDS))()
probe.probe_layout(values)
at = dict(zip(FIELDS, values))

api = ctypes.pythonapi
api.PyModuleDef_Init.restype = ctypes.c_void_p
api.PyModuleDef_Init.argtypes = [ctypes.c_void_p]
reference = api.PyModuleDef_Init(ctypes.addressof(ctypes.c_char.in_dll(probe, 'probe_definition')))
moduledef_type = ctypes.addressof(ctypes.c_char.in_dll(api, 'PyModuleDef_Type'))

lib = ctypes.PyDLL(importlib.util.find_spec('kelvora.constants').origin)
lib.PyInit_constants.restype = ctypes.c_void_p
definition = lib.PyInit_constants()

class DlInfo(ctypes.Structure):
    _fields_ = [('fname', ctypes.c_char_p), ('fbase', ctypes.c_void_p),
                ('sname', ctypes.c_char_p), ('saddr', ctypes.c_void_p)]
dladdr = ctypes.CDLL(None).dladdr
dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]

def loaded_at(address):
    """The base address of the shared object that holds `address`."""
    info = DlInfo()
    return info.fbase if dladdr(address, ctypes.byref(info)) else None

def field(address, name, ctype=ctypes.c_void_p):
    return ctype.from_address(address + at[name]).value

def header(address):
    return ctypes.string_at(address, at['object_size'])

module_base = loaded_at(ctypes.cast(lib.PyInit_constants, ctypes.c_void_p).value)
slots, functions, entry = [], [], field(definition, 'm_slots')
while True:
    number = ctypes.c_int.from_address(entry + at['slot_number']).value
    value = ctypes.c_void_p.from_address(entry + at['slot_value']).value
    if value is not None and loaded_at(value) == module_base:
        functions.append(value)
        value = 'function of the module'
    slots.append([number, value])
    if number == 0:
        break
    entry += at['slot_size']
methods = field(definition, 'm_methods')
first_method = methods and ctypes.string_at(methods, at['method_size'])
index = field(definition, 'm_index', ctypes.c_ssize_t)
again = lib.PyInit_constants()
report({
    'at': at,
    'm_base': {
        'header': 'standard' if header(definition) == header(reference) else header(definition).hex(),
        'ob_type': 'PyModuleDef_Type' if field(definition, 'ob_type') == moduledef_type else 'other',
        'm_init': field(definition, 'm_init'),
        'm_index': 'set' if index > 0 else index,
        'm_copy': field(definition, 'm_copy'),
    },
    'm_name': field(definition, 'm_name', ctypes.c_char_p).decode(),
    'm_doc': field(definition, 'm_doc', ctypes.c_char_p).decode(),
    'm_size': field(definition, 'm_size', ctypes.c_ssize_t),
    'm_methods': first_method and ('terminator only' if not first_method.strip(b'\0') else first_method.hex()),
    'm_slots': slots,
    'distinct_functions': len(set(functions)),
    'm_traverse': field(definition, 'm_traverse'),
    'm_clear': field(definition, 'm_clear'),
    'm_free': field(definition, 'm_free'),
    'again': [again == definition, field(definition, 'm_index', ctypes.c_ssize_t) == index,
              header(definition) == header(reference)],
})
'''


@support.skip_on_pypy("ctypes_capi")
def test_the_module_definition(definition_probe):
    out = child("PROBE = %r\nFIELDS = %r\n" % (str(definition_probe), [name for name, _ in PROBE_FIELDS])
                + DEFINITION_CHILD)
    at = out.pop("at")
    if sys.version_info < (3, 15):
        # 3.15 renumbers the slots (84 and 85), and still takes the old numbers.
        assert (at["Py_mod_create"], at["Py_mod_exec"]) == (1, 2)
    # After create and exec, the optional slots the module declares where the
    # interpreter knows them: support for sub-interpreters with a GIL of their own
    # (3.12+), and running without the GIL (free-threaded builds).
    optional = [[at[slot], at[value]] for slot, value in [
        ("Py_mod_multiple_interpreters", "Py_MOD_PER_INTERPRETER_GIL_SUPPORTED"),
        ("Py_mod_gil", "Py_MOD_GIL_NOT_USED")] if at[slot] != -1]
    assert out == {
        # The standard header initialiser (reference count 1, or immortal from 3.12;
        # no type, no m_init, m_index 0, no m_copy), as PyModuleDef_Init readies it:
        # with its type and an index.
        "m_base": {"header": "standard", "ob_type": "PyModuleDef_Type", "m_init": None, "m_index": "set",
                   "m_copy": None},
        "m_name": "constants",
        "m_doc": "Module with application wide common elements.\n\nStatic, regex, useful classes.\n\n",
        "m_size": 0,
        "m_methods": "terminator only",
        "m_slots": [[at["Py_mod_create"], "function of the module"], [at["Py_mod_exec"], "function of the module"]]
                   + optional + [[0, None]],
        "distinct_functions": 2,
        "m_traverse": None,
        "m_clear": None,
        "m_free": None,
        # PyInit_constants may be called again: the same definition, as it was.
        "again": [True, True, True],
    }


# ---- the create step and the import spec --------------------------------------

# The create step driven directly with spec objects of our own making: ctypes
# reaches the module's definition through its entry point, and the interpreter's
# PyModule_FromDefAndSpec2 calls the create step with the spec as it stands.
SPEC_CHILD = r'''
import ctypes
PATH = importlib.util.find_spec('kelvora.constants').origin
LOADER = object()
lib = ctypes.PyDLL(PATH)
lib.PyInit_constants.restype = ctypes.c_void_p
definition = lib.PyInit_constants()
make = ctypes.pythonapi.PyModule_FromDefAndSpec2
make.restype = ctypes.py_object
make.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]

TOKENS = {'<path>': PATH, '<loader>': LOADER}

def spec_from(attrs, raising):
    body = {}
    for key, value in attrs.items():
        body[key] = TOKENS.get(value, value) if isinstance(value, str) else value
    for key, exc in raising.items():
        def get(self, exc=exc):
            raise getattr(__builtins__, exc)('spec.%s' % exc)
        body[key] = property(get)
    return type('Spec', (), body)()

def describe(module):
    out = {}
    for key in ('__name__', '__loader__', '__file__', '__package__', '__path__'):
        if key not in vars(module):
            out[key] = '<absent>'
            continue
        value = vars(module)[key]
        out[key] = next((t for t, v in TOKENS.items() if v is value), value)
    return out
'''

FULL = {"name": "kelvora.constants", "loader": "<loader>", "origin": "<path>", "parent": "kelvora",
        "submodule_search_locations": None}
FULL_MODULE = {"__name__": "kelvora.constants", "__loader__": "<loader>", "__file__": "<path>",
               "__package__": "kelvora", "__path__": "<absent>"}


@pytest.mark.parametrize(
    "attrs, raising, expected",
    [
        pytest.param(FULL, {}, FULL_MODULE, id="full"),
        pytest.param(dict(FULL, submodule_search_locations=["/x"]), {}, dict(FULL_MODULE, __path__=["/x"]),
                     id="search_locations"),
        pytest.param(dict(FULL, origin=None), {}, dict(FULL_MODULE, __file__=None), id="origin_none"),
        pytest.param(dict(FULL, loader=None, parent=None), {}, dict(FULL_MODULE, __loader__=None, __package__=None),
                     id="loader_parent_none"),
        pytest.param({"name": "constants"}, {},
                     {"__name__": "constants", "__loader__": None, "__file__": "<absent>", "__package__": None,
                      "__path__": "<absent>"}, id="name_only"),
        pytest.param(FULL, {"origin": "AttributeError", "parent": "AttributeError"},
                     dict(FULL_MODULE, __file__="<absent>", __package__=None), id="attribute_error_skipped"),
        pytest.param(FULL, {"origin": "ValueError"}, ["ValueError", "spec.ValueError"], id="origin_raises"),
        pytest.param(FULL, {"submodule_search_locations": "KeyError"}, ["KeyError", "'spec.KeyError'"],
                     id="search_locations_raise"),
    ],
)
@support.skip_on_pypy("ctypes_capi")
def test_create_step_copies_the_spec(attrs, raising, expected):
    out = child(SPEC_CHILD + textwrap.dedent(r'''
        try:
            made = make(definition, spec_from(%s, %s), sys.api_version)
        except Exception as e:
            result = [type(e).__name__, str(e)]
            made = None
        else:
            result = describe(made)
        # A module made by the create step is not adopted until an exec step runs;
        # the import still builds its own.
        import kelvora.constants as k
        report([result, k is not made and bound(k) == ['__builtins__', *NAMES]])
    ''') % (attrs, raising))
    assert out == [expected, True]


def test_create_dynamic_with_a_bare_spec_object():
    # The interpreter's own extension loading with an object that has only `name`
    # and `origin`; then the exec step on the module it made.
    out = child(r'''
        import _imp
        PATH = importlib.util.find_spec('kelvora.constants').origin
        class Bare:
            name = 'kelvora.constants'
            origin = PATH
        m = _imp.create_dynamic(Bare())
        made = {k: vars(m).get(k, '<absent>') for k in ('__name__', '__loader__', '__file__', '__package__')}
        made['path'] = '__path__' in vars(m)
        _imp.exec_dynamic(m)
        report([made == {'__name__': 'kelvora.constants', '__loader__': None, '__file__': PATH,
                         '__package__': None, 'path': False},
                bound(m) == ['__builtins__', *NAMES], sys.modules['kelvora.constants'] is m,
                importlib.import_module('kelvora.constants') is m])
    ''')
    assert out == [True, True, True, True]


# ---- loaded under another name -----------------------------------------------

@pytest.mark.parametrize("existing", [False, True], ids=["no_entry", "existing_entry"])
@pytest.mark.parametrize("fails", [False, True], ids=["succeeds", "fails"])
def test_loaded_under_another_name(existing, fails):
    out = child(r'''
        EXISTING, FAILS = %r, %r
        path = importlib.util.find_spec('kelvora.constants').origin
        placeholder = types.ModuleType('placeholder')
        if EXISTING:
            sys.modules['kelvora.constants'] = placeholder
        blocker = Blocker('re')
        if FAILS:
            blocker.install()
        spec = importlib.util.spec_from_file_location('constants', path)
        m = importlib.util.module_from_spec(spec)
        sys.modules['constants'] = m
        try:
            spec.loader.exec_module(m)
            outcome = 'ok'
        except ImportError as e:
            outcome = [str(e), module_entries(e)]
        entry = sys.modules.get('kelvora.constants')
        entry = 'module' if entry is m else 'placeholder' if entry is placeholder else repr(entry)
        if FAILS:
            blocker.remove()
        # A later import under the full name (with the placeholder gone).
        sys.modules.pop('kelvora.constants', None) if EXISTING else None
        k = importlib.import_module('kelvora.constants')
        report({'outcome': outcome, 'entry': entry, 'name': m.__name__,
                'later_is_m': k is m, 'later_complete': bound(k) == ['__builtins__', *NAMES]})
    ''' % (existing, fails))
    assert out["name"] == "constants"
    assert out["later_complete"]
    if fails:
        assert out["outcome"] == ["re is blocked", [["kelvora/constants", 9, "init kelvora.constants"]]]
        # The entry the failed exec step made is gone; one that was there stays.
        assert out["entry"] == ("placeholder" if existing else "None")
        assert not out["later_is_m"]
    else:
        assert out["outcome"] == "ok"
        assert out["entry"] == ("placeholder" if existing else "module")
        assert out["later_is_m"]


# ---- the version check ---------------------------------------------------------

VERSION_CHILD = r'''
import warnings
runtime = '%d.%d' % sys.version_info[:2]
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    import kelvora.constants as k
report({'warnings': [[w.category.__name__, str(w.message), w.filename] for w in caught],
        'runtime': runtime, 'file': k.__file__, 'complete': bound(k) == ['__builtins__', *NAMES]})
'''

VERSION_ERROR_CHILD = r'''
import warnings
try:
    import kelvora.constants
except RuntimeWarning as e:
    outcome = [type(e).__name__, str(e), module_entries(e)]
else:
    outcome = 'ok'
entry = 'kelvora.constants' in sys.modules
warnings.simplefilter('ignore')
import kelvora.constants as k
report({'outcome': outcome, 'entry': entry, 'runtime': '%d.%d' % sys.version_info[:2],
        'complete': bound(k) == ['__builtins__', *NAMES]})
'''


def test_the_installed_module_gives_no_version_warning():
    out = child(VERSION_CHILD, args=("-W", "error"))
    assert out["warnings"] == []
    assert out["complete"]


@pytest.fixture(scope="module")
def declared_36():
    if not support.source_available():
        pytest.skip("needs the source tree and cmake")
    return support.build_variant(KELVORA_DECLARED_VERSION="3.6")


def test_version_mismatch_warns_and_the_import_goes_on(declared_36):
    out = child(VERSION_CHILD, path=[declared_36])
    assert out["file"].startswith(str(declared_36))
    message = ("compiletime version 3.6 of module 'kelvora.constants' does not match runtime version %s"
               % out["runtime"])
    # Stack level 1: the warning is attributed to the innermost frame of the
    # interpreter's import machinery that called the exec step.
    ((category, text, filename),) = out["warnings"]
    assert (category, text) == ("RuntimeWarning", message)
    assert re.search(r"importlib[/.]_bootstrap(>|\.py)$", filename), filename
    assert out["complete"]


def test_version_warning_as_error_fails_the_import_before_adoption(declared_36):
    out = child(VERSION_ERROR_CHILD, path=[declared_36], args=("-W", "error"))
    message = ("compiletime version 3.6 of module 'kelvora.constants' does not match runtime version %s"
               % out["runtime"])
    assert out["outcome"] == ["RuntimeWarning", message, []]
    assert not out["entry"]
    # Nothing was adopted: the next import runs the whole body.
    assert out["complete"]
