"""A description of everything kelvora.constants binds, by structure, so that two
interpreters' modules can be compared as text.

Every name of the namespace is listed in order. Values are described by what they
are, not by identity or address: strings, numbers, booleans and None by type and
value; lists, tuples and dicts item by item, in order; compiled patterns by text,
flags, group count and named groups; classes by metaclass (their type), name,
module, bases and members in definition order; modules by name; locks by type and state. A list,
dict, class, pattern, module or lock met a second time is described as shared with
the place it was first met ("shared": "querydef_permissions"), so that the dump
shows which names hold one object. The entries that the interpreter's import system
makes (__file__, __loader__, __spec__) are described by type, since their values
name the install.

Run as a script it prints the dump of the module that `import kelvora.constants`
finds as JSON; `--out FILE` writes it to FILE. tests/constants_dump.json is the dump
made so on CPython, the same on every version from 3.7 to 3.15 (test_module_dump.py
holds every interpreter's module to it):

    python tests/dump_module.py --out tests/constants_dump.json
"""
import json
import re
import sys

# Types whose objects are tracked for sharing. Strings and numbers are not: whether
# two equal ones are one object is the interpreter's business (interning, caches).
TRACKED = (list, dict, tuple, type, type(re), type(re.compile("")))


def type_name(obj):
    t = type(obj)
    return "%s.%s" % (t.__module__, t.__qualname__)


class Describer:
    def __init__(self):
        self.seen = {}  # id -> path where first met
        self.keep = []  # the objects of `seen`, kept alive so no id is reused

    def value(self, obj, path):
        if obj is None or isinstance(obj, (bool, int, float, str)):
            return {"type": type_name(obj), "value": obj}
        if isinstance(obj, TRACKED) or type(obj).__name__ == "RLock":
            if id(obj) in self.seen:
                return {"shared": self.seen[id(obj)]}
            self.seen[id(obj)] = path
            self.keep.append(obj)
        if isinstance(obj, (list, tuple)):
            return {"type": type_name(obj),
                    "items": [self.value(item, "%s[%d]" % (path, i)) for i, item in enumerate(obj)]}
        if isinstance(obj, dict):
            return {"type": type_name(obj),
                    "items": [[self.value(k, "%s key %r" % (path, k)), self.value(v, "%s[%r]" % (path, k))]
                              for k, v in obj.items()]}
        if isinstance(obj, type(re.compile(""))):
            return {"type": type_name(obj), "pattern": obj.pattern, "flags": obj.flags, "groups": obj.groups,
                    "groupindex": sorted(obj.groupindex.items(), key=lambda item: item[1])}
        if isinstance(obj, type):
            return {"type": type_name(obj), "name": obj.__name__, "qualname": obj.__qualname__,
                    "module": obj.__module__,
                    "bases": ["%s.%s" % (b.__module__, b.__qualname__) for b in obj.__bases__],
                    "members": [[name, self.member(obj, name, "%s.%s" % (path, name))] for name in vars(obj)]}
        if isinstance(obj, type(re)):
            return {"type": type_name(obj), "name": obj.__name__}
        if type(obj).__name__ == "RLock":
            return {"type": type_name(obj), "owned": obj._is_owned()}
        return {"type": type_name(obj)}

    def member(self, cls, name, path):
        # __dict__ and __weakref__ are the descriptors every class of `type` gets.
        value = vars(cls)[name]
        if name in ("__dict__", "__weakref__"):
            return {"type": type_name(value)}
        return self.value(value, path)


# Entries of the namespace whose value names the install or the import system.
BY_TYPE = ("__file__", "__loader__", "__spec__", "__builtins__")


def describe(module):
    """The description of `module`'s namespace: a list of [name, description]."""
    d = Describer()
    out = []
    for name, value in vars(module).items():
        if name in BY_TYPE:
            out.append([name, {"type": type_name(value)}])
        else:
            out.append([name, d.value(value, name)])
    return out


def dumps(module):
    """The description as JSON text, one namespace entry per line."""
    return "[\n" + ",\n".join(json.dumps(entry, sort_keys=True) for entry in describe(module)) + "\n]\n"


def main(argv):
    import kelvora.constants

    text = dumps(kelvora.constants)
    if len(argv) == 2 and argv[0] == "--out":
        with open(argv[1], "w") as f:
            f.write(text)
    elif argv:
        sys.exit("usage: dump_module.py [--out FILE]")
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
