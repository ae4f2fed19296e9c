"""The failure path of a broken import: the exception, the one traceback entry at
the failing statement's line, the abandoned namespace, and the next import that
starts over. Failures are provoked with stand-ins for `re` and `threading` and a
finder that refuses an import, in fresh child interpreters."""
import sys
import textwrap

import pytest

from definitions import NAMES, first_line
from support import ENTRY_FILE, ENTRY_NAME, skip_on_pypy
from test_import_frame import child



def entry(line):
    """The traceback entry that a failure at source line ``line`` adds."""
    return [ENTRY_FILE, line, ENTRY_NAME]


# A stand-in for `re`, put in sys.modules before the first import. It counts the
# reads of `compile`, `IGNORECASE` and `UNICODE` and the calls of `compile` and
# acts on the ones named in PLAN: 'raise' raises Boom, 'del NAME' removes NAME from
# the namespace of the module being imported, 'builtin NAME' moves NAME from that
# namespace to the builtins module. Everything else goes to the real `re`.
STAND_IN_RE = r'''
import builtins, re as real_re, weakref
from support import import_entries

class Boom(Exception):
    pass

def namespace():
    return vars(sys.modules['kelvora.constants'])

class StandInRe(types.ModuleType):
    def __init__(self, plan):
        super().__init__('re')
        vars(self).update(plan=plan, counts={}, seen=[])

    def act(self, what):
        d = types.ModuleType.__getattribute__(self, '__dict__')
        d['counts'][what] = n = d['counts'].get(what, 0) + 1
        if not d['seen']:
            # The first read happens inside the exec step: note its namespace.
            d['seen'].append(namespace())
            d['module_ref'] = weakref.ref(sys.modules['kelvora.constants'])
        effect = d['plan'].get(what + ' ' + str(n))
        if effect is None:
            return
        verb, _, name = effect.partition(' ')
        if verb == 'raise':
            raise Boom(what + ' ' + str(n))
        value = namespace().pop(name)
        if verb == 'builtin':
            setattr(builtins, name, value)

    def __getattribute__(self, name):
        if name in ('compile', 'IGNORECASE', 'UNICODE'):
            types.ModuleType.__getattribute__(self, 'act')(name)
            if name == 'compile':
                return types.ModuleType.__getattribute__(self, 'compile_')
        elif name in ('act', 'compile_') or name.startswith('__'):
            return types.ModuleType.__getattribute__(self, name)
        return getattr(real_re, name)

    def compile_(self, *args):
        types.ModuleType.__getattribute__(self, 'act')('call')
        return real_re.compile(*args)

def run_failing_import(prepare, restore):
    """Imports with the stand-ins of `prepare`; the failure as seen, then the next import."""
    prepare()
    try:
        import kelvora.constants
    except Exception as e:
        failure = e
    else:
        failure = None
    finally:
        restore()
    return failure

def describe(failure, abandoned):
    entry_after_failure = 'kelvora.constants' in sys.modules
    tb = next(iter(import_entries(failure)), None)
    listed = entries(failure)
    position = listed.index([tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_code.co_name]) if tb else None
    k = importlib.import_module('kelvora.constants')
    return {
        'type': type(failure).__name__, 'message': str(failure),
        'module_entries': module_entries(failure),
        # Frames after the module's entry are those of the code it called.
        'inner': [e[2] for e in listed[position + 1:]] if tb else None,
        'globals_is_namespace': tb is not None and tb.tb_frame.f_globals is abandoned,
        'frame_line': tb.tb_frame.f_lineno if tb else None,
        'abandoned': bound(abandoned),
        'entry_after_failure': entry_after_failure,
        'next_is_new': vars(k) is not abandoned,
        'next_complete': bound(k) == ['__builtins__', *NAMES],
        'next_re_is_real': k.re is real_re,
    }
'''

RE_CHILD = STAND_IN_RE + r'''
plan = %r
stand_in = StandInRe(plan)
saved = {}
def prepare():
    saved['re'] = sys.modules['re']
    sys.modules['re'] = stand_in
def restore():
    sys.modules['re'] = saved['re']
failure = run_failing_import(prepare, restore)
abandoned = vars(stand_in)['seen'][0]
report(describe(failure, abandoned))
'''


def before(target, *removed):
    """The bindings an abandoned namespace holds when the statement binding
    `target` failed, less the names a case removed."""
    return ["__builtins__"] + [n for n in NAMES[: NAMES.index(target)] if n not in removed]


def boom(what, n):
    return ("Boom", "%s %d" % (what, n))


def name_error(name):
    return ("NameError", "name '%s' is not defined" % name)


# (what is read or called, its count, effect) -> statement that fails, line reported,
# exception. `compile N` is the Nth read of re.compile, `call N` the Nth call of it:
# 1 at lines 158-159, 2 at 160, 3 at 162, 4 at 163, 5 at 166, 6 at 167, 7 at 168-169.
RE_CASES = [
    ("compile 1", "raise", "regex_extension_case_insensitive", 158, boom("compile", 1)),
    ("IGNORECASE 1", "raise", "regex_extension_case_insensitive", 159, boom("IGNORECASE", 1)),
    ("call 1", "raise", "regex_extension_case_insensitive", 158, boom("call", 1)),
    ("compile 1", "del regex_or_extensions", "regex_extension_case_insensitive", 158,
     name_error("regex_or_extensions")),
    ("compile 1", "del re", "regex_extension_case_insensitive", 159, name_error("re")),
    ("compile 2", "raise", "regex_extension", 160, boom("compile", 2)),
    ("call 2", "raise", "regex_extension", 160, boom("call", 2)),
    ("compile 2", "del regex_or_extensions", "regex_extension", 160, name_error("regex_or_extensions")),
    ("compile 3", "raise", "regex_version", 162, boom("compile", 3)),
    ("call 3", "raise", "regex_version", 162, boom("call", 3)),
    ("compile 4", "raise", "regex_name_forbidden_chars", 163, boom("compile", 4)),
    ("call 4", "raise", "regex_name_forbidden_chars", 163, boom("call", 4)),
    ("compile 5", "raise", "regex_good_name", 166, boom("compile", 5)),
    ("call 5", "raise", "regex_good_name", 166, boom("call", 5)),
    ("compile 5", "del regex_good_name_str", "regex_good_name", 166, name_error("regex_good_name_str")),
    ("compile 6", "raise", "regex_all_params", 167, boom("compile", 6)),
    ("UNICODE 1", "raise", "regex_all_params", 167, boom("UNICODE", 1)),
    ("call 6", "raise", "regex_all_params", 167, boom("call", 6)),
    ("compile 6", "del re", "regex_all_params", 167, name_error("re")),
    ("compile 7", "raise", "regex_excluded_params", 168, boom("compile", 7)),
    ("UNICODE 2", "raise", "regex_excluded_params", 169, boom("UNICODE", 2)),
    ("call 7", "raise", "regex_excluded_params", 168, boom("call", 7)),
    ("compile 7", "del re", "regex_excluded_params", 169, name_error("re")),
    # The lock's statement looks `threading` up by name when it runs.
    ("compile 7", "del threading", "push_pull_semaphore", 184, name_error("threading")),
]


@pytest.mark.parametrize(
    "trigger, effect, target, line, error",
    [pytest.param(*case, id="%s-%s" % (case[0], case[1])) for case in RE_CASES],
)
def test_failure_in_a_pattern_statement_reports_its_line(trigger, effect, target, line, error):
    out = child(RE_CHILD % {trigger: effect})
    assert (out["type"], out["message"]) == error
    assert out["module_entries"] == [entry(line)]
    if effect == "raise":
        # The stand-in's frame, where Boom was raised, is inner to the module's entry.
        assert out["inner"] and out["inner"][-1] in ("act", "__getattribute__", "compile_")
        assert set(out["inner"]) <= {"act", "__getattribute__", "compile_"}
    else:
        assert out["inner"] == []
    assert out["globals_is_namespace"]
    assert out["frame_line"] == line
    removed = effect.split(" ")[1:]
    # The failing statement bound nothing, and of the earlier bindings only those
    # that the stand-in removed are missing.
    expected = before(target, *removed)
    assert out["abandoned"] == expected
    assert not out["entry_after_failure"]
    assert out["next_is_new"] and out["next_complete"] and out["next_re_is_real"]


@pytest.mark.parametrize(
    "name, trigger, attribute",
    [
        ("regex_or_extensions", "compile 1", "regex_extension_case_insensitive"),
        ("regex_good_name_str", "compile 5", "regex_good_name"),
    ],
)
def test_lookup_by_name_falls_back_to_builtins(name, trigger, attribute):
    # The text moves from the namespace to the builtins module just before the
    # statement reads it: the statement still finds it, and the import completes.
    out = child(STAND_IN_RE + textwrap.dedent(r'''
        stand_in = StandInRe({%r: 'builtin %s'})
        sys.modules['re'] = stand_in
        import kelvora.constants as k
        sys.modules['re'] = real_re
        text = getattr(builtins, %r)
        report({'bound': bound(k), 'pattern': getattr(k, %r).pattern == text,
                'text_same': getattr(k, %r).pattern is text})
    ''') % (trigger, name, name, attribute, attribute))
    assert out["bound"] == ["__builtins__"] + [n for n in NAMES if n != name]
    assert out["pattern"] and out["text_same"]


THREADING_CHILD = STAND_IN_RE + r'''
import threading as real_threading
stand_in = types.ModuleType('threading')
MODE = %r
if MODE == 'raises':
    def RLock():
        raise Boom('no lock')
    stand_in.RLock = RLock
elif MODE == 'returns':
    LOCK = object()
    stand_in.RLock = lambda: LOCK
def prepare():
    sys.modules['threading'] = stand_in
def restore():
    sys.modules['threading'] = real_threading
if MODE == 'returns':
    prepare()
    import kelvora.constants as k
    restore()
    report({'lock_is_returned': k.push_pull_semaphore is LOCK, 'threading': k.threading is stand_in,
            'bound': bound(k)})
else:
    # The namespace is caught at the first read of re.compile.
    sys.modules['re'] = catcher = StandInRe({})
    failure = run_failing_import(prepare, lambda: (restore(), sys.modules.__setitem__('re', real_re)))
    report(describe(failure, vars(catcher)['seen'][0]))
'''


@pytest.mark.parametrize(
    "mode, error",
    [
        ("raises", ("Boom", "no lock")),
        ("missing", ("AttributeError", "module 'threading' has no attribute 'RLock'")),
    ],
)
def test_failure_of_the_lock_reports_its_line(mode, error):
    line = first_line("push_pull_semaphore")
    out = child(THREADING_CHILD % mode)
    assert (out["type"], out["message"]) == error
    assert out["module_entries"] == [entry(line)]
    assert out["globals_is_namespace"] and out["frame_line"] == line
    assert out["abandoned"] == before("push_pull_semaphore")
    assert out["next_is_new"] and out["next_complete"]


def test_whatever_rlock_returns_is_bound():
    out = child(THREADING_CHILD % "returns")
    assert out == {"lock_is_returned": True, "threading": True, "bound": ["__builtins__", *NAMES]}


IMPORT_CHILD = STAND_IN_RE + r'''
blocker = Blocker(%r)
failure = run_failing_import(blocker.install, blocker.remove)
out = {'same_exception': failure is blocker.raised}
# Without a stand-in to catch it, the abandoned namespace is the entry's globals.
out.update(describe(failure, import_entries(failure)[0].tb_frame.f_globals))
report(out)
'''


@pytest.mark.parametrize("name", ["re", "threading"])
def test_unimportable_module_reports_its_import_line(name):
    line, target = first_line(name), name
    out = child(IMPORT_CHILD % name)
    assert out["same_exception"]
    assert (out["type"], out["message"]) == ("ImportError", "%s is blocked" % name)
    assert out["module_entries"] == [entry(line)]
    # Inner to the module's entry: the import machinery's frames (on versions that
    # keep them) down to the finder that refused.
    assert out["inner"][-1] == "find_spec"
    assert out["frame_line"] == line
    assert out["abandoned"] == before(target)
    # The import system's entry is gone and the exec step made none.
    assert not out["entry_after_failure"]
    assert out["next_is_new"] and out["next_complete"]


# A failed import at line 162, then the abandoned module, its namespace and the
# builtins module it held: with REFCOUNTS, the builtins module's reference count
# before and after too. The import is caught at the top level, so the exception is
# in no reference cycle once `failure` is deleted (caught inside a function, the
# function's frame in the traceback would hold it; PyPy never collects such a cycle
# when it passes through the traceback entry's frame, which its C-API layer holds).
LETS_GO_CHILD = STAND_IN_RE + r'''
import gc
REFCOUNTS = %r
class Probe:
    pass
stand_in = StandInRe({'compile 3': 'raise'})
gc.collect()
builtins_refs = sys.getrefcount(builtins) if REFCOUNTS else None
sys.modules['re'] = stand_in
try:
    import kelvora.constants
except Exception as e:
    failure = e
sys.modules['re'] = real_re
module_ref = vars(stand_in)['module_ref']
ns = vars(stand_in)['seen'].pop()
probe = Probe()
probe_ref = weakref.ref(probe)
ns['probe'] = probe
held = module_ref() is not None and probe_ref() is not None
# Once the exception is gone, nothing keeps the abandoned module alive. PyPy lets
# go of what its C-API layer held (the traceback entry's frame, its globals, the
# module) one link per collection: about eight there, one on CPython.
del probe, ns, failure
for _ in range(30):
    gc.collect()
    if module_ref() is None and probe_ref() is None:
        break
report({'held_while_raised': held, 'module_released': module_ref() is None,
        'namespace_released': probe_ref() is None,
        'builtins_released': sys.getrefcount(builtins) == builtins_refs if REFCOUNTS else None})
'''


def test_failed_exec_step_lets_go_of_module_and_namespace():
    out = child(LETS_GO_CHILD % False)
    assert out == {"held_while_raised": True, "module_released": True, "namespace_released": True,
                   "builtins_released": None}


@skip_on_pypy("refcounts")
def test_failed_exec_step_lets_go_of_builtins():
    out = child(LETS_GO_CHILD % True)
    assert out["builtins_released"] is True


# ---- failures inside the loops of lines 148 to 157 -------------------------------
#
# Nothing of the host runs between the binding of EXTENSIONS (line 14) and the
# first compiling statement (line 158), so a failure inside the encoding loops or
# the loop of line 157 needs a hook that runs in the middle of them: a garbage
# collector callback. Up to 3.11 a collection runs right inside the allocation that
# triggers it; with a threshold of 1 the callback runs inside every one of those
# loops and can add a bad element to the list that the loop is going through.
# From 3.12 a collection waits for the next bytecode, so no such hook exists.

GC_CHILD = r'''
import gc

class Boom(Exception):
    pass

class BadFormat:
    def __format__(self, spec):
        raise Boom('format')

class BadTruth:
    def __bool__(self):
        raise Boom('truth')

class BadIterable:
    def __iter__(self):
        raise Boom('iter')

CASE = %r
added = []

def in_phase(ns):
    if CASE['phase'] == 'gui':
        return 'PY_ENCODINGS' in ns and 'GUI_ENCODINGS' not in ns
    if CASE['phase'] == 'mysql':
        return 'MYSQL_ENCODINGS' in ns and 'regex_or_extensions' not in ns
    # The loop of line 157: the encoding loop is over, its last pass bound.
    return (ns.get('enc') is ns['PY_ENCODINGS'][-1] and ns.get('alias') == 'utf8'
            and 'regex_or_extensions' not in ns)

def callback(stage, info):
    module = sys.modules.get('kelvora.constants')
    if added or module is None or stage != 'stop':
        return
    ns = vars(module)
    if 'PY_ENCODINGS' in ns and in_phase(ns):
        element = eval(CASE['element'])
        ns[CASE['list']].append(element)
        added.append(ns)

gc.callbacks.append(callback)
gc.set_threshold(1)
try:
    import kelvora.constants
except Exception as e:
    failure = e
else:
    failure = None
gc.callbacks.remove(callback)
gc.set_threshold(700)
ns = added[0] if added else {}
out = {'added': bool(added), 'failed': failure is not None}
if failure is not None:
    out.update(type=type(failure).__name__, message=str(failure), entries=entries(failure),
               abandoned=bound(ns), enc_is_added=ns.get('enc') is ns['PY_ENCODINGS'][-1],
               mysql_keys=len(ns.get('MYSQL_ENCODINGS', ())))
    k = importlib.import_module('kelvora.constants')
    out['next_complete'] = bound(k) == ['__builtins__', *NAMES] and len(k.PY_ENCODINGS) == 85
report(out)
'''


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="collections run only between bytecodes from 3.12")
@skip_on_pypy("gc_callbacks")
@pytest.mark.parametrize(
    "case, line, error, target",
    [
        pytest.param({"phase": "gui", "list": "PY_ENCODINGS", "element": "{'mysql': None}"},
                     148, ("KeyError", "'aliases'"), "GUI_ENCODINGS", id="148-record-without-aliases"),
        pytest.param({"phase": "gui", "list": "PY_ENCODINGS", "element": "{'aliases': [], 'mysql': None}"},
                     148, ("IndexError", "list index out of range"), "GUI_ENCODINGS", id="148-empty-aliases"),
        pytest.param({"phase": "mysql", "list": "PY_ENCODINGS", "element": "{'aliases': ['zz'], 'mysql': BadTruth()}"},
                     152, ("Boom", "truth"), "regex_or_extensions", id="152-truth-test"),
        pytest.param({"phase": "mysql", "list": "PY_ENCODINGS",
                      "element": "{'aliases': BadIterable(), 'mysql': 'zz'}"},
                     153, ("Boom", "iter"), "regex_or_extensions", id="153-aliases-not-iterable"),
        pytest.param({"phase": "mysql", "list": "PY_ENCODINGS", "element": "{'aliases': [['zz']], 'mysql': 'zz'}"},
                     154, ("TypeError", "unhashable type: 'list'"), "regex_or_extensions",
                     id="154-unhashable-alias"),
        pytest.param({"phase": "extensions", "list": "EXTENSIONS", "element": "BadFormat()"},
                     157, ("Boom", "format"), "regex_or_extensions", id="157-format"),
    ],
)
def test_failure_inside_a_loop_reports_its_line(case, line, error, target):
    out = child(GC_CHILD % case)
    assert out["added"] and out["failed"], out
    assert (out["type"], out["message"]) == error
    ours = [e for e in out["entries"] if e[0] == ENTRY_FILE]
    if line == 157:
        # The loop's own entry is inner to the module's.
        assert ours == [entry(157), [ENTRY_FILE, 157, "genexpr"]]
    else:
        assert ours == [entry(line)]
    if error[0] == "Boom":
        # Innermost: the element's own method that raised.
        assert out["entries"][-1][0] == "<string>"
    assert out["abandoned"] == before(target)
    if case["phase"] == "mysql":
        # Bound before its loop and filled so far; `enc` is the record that failed.
        assert out["mysql_keys"] == 114 and out["enc_is_added"]
    assert out["next_complete"]
