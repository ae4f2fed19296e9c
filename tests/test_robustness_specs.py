"""Malformed import specs, driven through the interpreter's own extension loading.

Each generated batch runs in a fresh child, before any module is adopted:
``_imp.create_dynamic(spec)`` loads the shared object and runs the create step on
a spec object whose loader, origin, parent and submodule_search_locations are
missing, None, of the wrong type, or raise on access, and whose name and origin
give the real values to the interpreter's own reads (it finds the file by them)
and something else, or an exception, to the create step's read. Every spec must
give a module with exactly the copied attributes, or the exception of the first
attribute that raised anything but AttributeError (AttributeError skips the
attribute; for `name` there is nothing to skip). Never a crash.
KELVORA_SPEC_EXAMPLES chooses how many batches.
"""
import json
import os
import subprocess
import sys

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

COPIED = [("loader", "__loader__"), ("origin", "__file__"), ("parent", "__package__"),
          ("submodule_search_locations", "__path__")]
VALUES = ["str", "int", "list", "object"]
RAISES = ["ValueError", "KeyError", "RuntimeError", "AttributeError", "LookupErrorSub", "AttributeErrorSub"]
BEHAVIOURS = ["missing", "None"] + ["value:" + v for v in VALUES] + ["raise:" + e for e in RAISES]
NAME_BEHAVIOURS = ["None", "value:str", "value:int", "value:object"] + ["raise:" + e for e in RAISES]
BATCH = 25

CHILD = r"""
import _imp, importlib.util, json, sys
SPECS = json.loads(sys.stdin.read())
PATH = importlib.util.find_spec("kelvora.constants").origin
NAME = "kelvora.constants"

class LookupErrorSub(LookupError): pass
class AttributeErrorSub(AttributeError): pass
ERRORS = {"ValueError": ValueError, "KeyError": KeyError, "RuntimeError": RuntimeError,
          "AttributeError": AttributeError, "LookupErrorSub": LookupErrorSub,
          "AttributeErrorSub": AttributeErrorSub}
ABSENT = object()

def make_value(attr, kind, made):
    value = {"str": "text-" + attr, "int": 42, "list": ["entry-" + attr], "object": object()}[kind]
    made[attr] = value
    return value

def spec_class(description, real_reads, reads, made):
    namespace = {}
    for attr, behaviour in description.items():
        def getter(self, attr=attr, behaviour=behaviour):
            reads[attr] = reads.get(attr, 0) + 1
            if attr in real_reads and reads[attr] <= real_reads[attr]:
                return NAME if attr == "name" else PATH
            if behaviour == "None":
                return None
            kind, _, what = behaviour.partition(":")
            if kind == "value":
                return made[attr] if attr in made else make_value(attr, what, made)
            if kind == "raise":
                raise ERRORS[what]("raised by spec." + attr)
            raise AttributeError(attr)
        if behaviour != "missing":
            namespace[attr] = property(getter)
    return type("Spec", (), namespace)

# How often the interpreter itself reads name and origin before the create step
# reads them (once each, last).
reads = {}
probe = spec_class({"name": "None", "origin": "None"}, {"name": 10**6, "origin": 10**6}, reads, {})
_imp.create_dynamic(probe())
real_reads = {attr: count - 1 for attr, count in reads.items()}

def tag(module, key, made, attr):
    value = vars(module).get(key, ABSENT)
    if value is ABSENT:
        return "absent"
    if value is None:
        return "None"
    if attr in made and value is made[attr]:
        return "value"
    if key == "__file__" and value == PATH:
        return "path"
    return "other:%r" % (value,)

results = []
for description in SPECS:
    reads, made = {}, {}
    spec = spec_class(description, real_reads, reads, made)()
    try:
        module = _imp.create_dynamic(spec)
    except BaseException as exc:
        results.append(["raised", type(exc).__name__, str(exc)[:200]])
        continue
    got = {"__name__": tag(module, "__name__", made, "name")}
    for attr, key in (("loader", "__loader__"), ("origin", "__file__"), ("parent", "__package__"),
                      ("submodule_search_locations", "__path__")):
        got[key] = tag(module, key, made, attr)
    results.append(["module", got])
assert "kelvora.constants" not in sys.modules
print(json.dumps({"real_reads": real_reads, "results": results}))
"""


def expected(description):
    """What the create step gives for a spec: an exception name, or the tags of
    the module's attributes."""
    order = [("name", "__name__")] + COPIED
    got = {}
    for attr, key in order:
        behaviour = description.get(attr, "missing")
        kind, _, what = behaviour.partition(":")
        skipped = behaviour == "missing" or (kind == "raise" and what.startswith("AttributeError"))
        if attr == "name" and skipped:
            return ["raised", what or "AttributeError"]
        if kind == "raise" and not skipped:
            return ["raised", what]
        if skipped:
            # PyModule_NewObject makes __loader__ and __package__ None.
            got[key] = "None" if key in ("__loader__", "__package__") else "absent"
        elif behaviour == "None":
            got[key] = "absent" if key == "__path__" else "None"
        else:
            got[key] = "value"
    return ["module", got]


specs = st.fixed_dictionaries(
    {"name": st.sampled_from(NAME_BEHAVIOURS)},
    optional={attr: st.sampled_from(BEHAVIOURS) for attr, _ in COPIED})
# The origin must exist for the interpreter's own reads of it (it finds the file by
# it): a missing origin is one that is missing only for the create step's read.
specs = specs.map(lambda d: d if d.get("origin", "missing") != "missing" else dict(d, origin="raise:AttributeError"))

TRIED = {"specs": 0, "modules": 0, "raised": 0}


def check_batch(batch):
    """Runs `batch` of spec descriptions through the create step in one child and
    checks every result against expected()."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(batch), capture_output=True, text=True,
                          timeout=120, cwd="/", env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    for description, result in zip(batch, out["results"]):
        want = expected(description)
        if want[0] == "raised":
            assert result[:2] == want, (description, result)
        else:
            assert result == want, (description, result)
        TRIED[result[0] if result[0] == "raised" else "modules"] += 1
    TRIED["specs"] += len(batch)


@settings(max_examples=int(os.environ.get("KELVORA_SPEC_EXAMPLES", 20)), deadline=None,
          suppress_health_check=list(HealthCheck))
@given(st.lists(specs, min_size=BATCH, max_size=BATCH))
def test_malformed_specs_give_a_module_or_a_clean_exception(batch):
    check_batch(batch)


# Every behaviour of every attribute on its own, the others missing (origin missing
# only for the create step's read): the cases the generated batches may miss.
SINGLE = ([{"name": b, "origin": "raise:AttributeError"} for b in NAME_BEHAVIOURS] +
          [{"name": "value:str", attr: b, **({} if attr == "origin" else {"origin": "raise:AttributeError"})}
           for attr, _ in COPIED for b in BEHAVIOURS if not (attr == "origin" and b == "missing")])


def test_report_specs_tried():
    # The single behaviours, then the figure for the log: with the property test
    # run before it in the same session, its specs are counted too.
    before = TRIED["specs"]
    check_batch(SINGLE)
    assert TRIED["specs"] - before == len(SINGLE)
    print("\n[specs] %d malformed import specs tried through _imp.create_dynamic: %d modules, %d clean exceptions"
          % (TRIED["specs"], TRIED["modules"], TRIED["raised"]))
