"""Command-line view of kelvora.constants: the shared vocabulary, attribute by attribute.

    kelvora-constants                  readable listing, in binding order
    kelvora-constants --json           one JSON object, in binding order
    kelvora-constants NAME [NAME ...]  only those attributes (either form)

The same runs as ``python -m kelvora.constants_cli``. Runs on Python 3.7 and later.
"""
import argparse
import json
import os
import re
import sys
import threading
import types

PROG = "kelvora-constants"
SUMMARY_WIDTH = 72

_PATTERN_TYPE = type(re.compile(""))
# threading.RLock is a factory function; this is the type of what it returns.
_LOCK_TYPE = type(threading.RLock())


def bound_names(module):
    """The attributes that the module's body bound, in binding order.

    The module binds __builtins__ right before its body and __test__ as the
    body's last statement, so they are the entries of the namespace after
    __builtins__ (a dict keeps insertion order; rebinding keeps the position).
    """
    names = list(vars(module))
    try:
        start = names.index("__builtins__")
    except ValueError:
        raise RuntimeError("%s has no __builtins__ entry; is it the compiled module?" % module.__name__)
    return names[start + 1:]


def _members(cls):
    """A plain class's own members, in definition order, without the dunders."""
    return [(k, v) for k, v in vars(cls).items() if not (k.startswith("__") and k.endswith("__"))]


def _type_name(obj):
    t = type(obj)
    return t.__name__ if t.__module__ == "builtins" else "%s.%s" % (t.__module__, t.__qualname__)


def kind(value):
    if isinstance(value, types.ModuleType):
        return "module"
    if isinstance(value, _PATTERN_TYPE):
        return "pattern"
    if isinstance(value, type):
        return "class"
    if isinstance(value, _LOCK_TYPE):
        return "lock"
    return type(value).__name__


def _shorten(text, width=SUMMARY_WIDTH):
    return text if len(text) <= width else text[: width - 3] + "..."


def _items_summary(pieces, count):
    shown = []
    for piece in pieces:
        shown.append(piece)
        if sum(len(s) + 2 for s in shown) > SUMMARY_WIDTH:
            break
    return _shorten("%d item%s: %s" % (count, "" if count == 1 else "s", ", ".join(shown)) if count else "empty")


def summary(value):
    """One line that says what the value holds."""
    k = kind(value)
    if k == "module":
        return value.__name__
    if k == "pattern":
        return _shorten("%r flags=%d groups=%d" % (value.pattern, value.flags, value.groups))
    if k == "class":
        return _shorten(", ".join("%s=%r" % m for m in _members(value)))
    if k == "lock":
        return _type_name(value)
    if isinstance(value, dict):
        return _items_summary(("%r: %r" % kv for kv in value.items()), len(value))
    if isinstance(value, (list, tuple)):
        return _items_summary((repr(v) for v in value), len(value))
    return _shorten(repr(value))


def to_json(value):
    """The value as JSON data: plain data as itself (a tuple as an array); a
    compiled pattern as its text, flags and groups; a class as its members in
    order; a module as its name; the lock as its type."""
    k = kind(value)
    if k == "module":
        return value.__name__
    if k == "pattern":
        return {"pattern": value.pattern, "flags": value.flags, "groups": value.groups}
    if k == "class":
        return {name: to_json(v) for name, v in _members(value)}
    if k == "lock":
        return _type_name(value)
    if isinstance(value, dict):
        return {str(key): to_json(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value


def listing(module, names):
    width = max(len(n) for n in names) if names else 0
    lines = []
    for name in names:
        value = getattr(module, name)
        lines.append("%-*s  %-7s  %s" % (width, name, kind(value), summary(value)))
    return "\n".join(lines)


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Show the vocabulary that kelvora.constants binds on import, in binding order.",
    )
    parser.add_argument("names", nargs="*", metavar="NAME", help="show only these attributes")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of the listing")
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)

    import kelvora.constants as module

    known = bound_names(module)
    if args.names:
        unknown = [n for n in args.names if n not in known]
        if unknown:
            parser.error(
                "unknown attribute%s: %s (run %s without arguments to list all %d)"
                % ("" if len(unknown) == 1 else "s", ", ".join(unknown), PROG, len(known))
            )
        names = list(dict.fromkeys(args.names))
    else:
        names = known

    if args.json:
        out = json.dumps({n: to_json(getattr(module, n)) for n in names}, indent=2)
    else:
        out = listing(module, names)
    try:
        sys.stdout.write(out + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`kelvora-constants | head`): not an error of ours.
        # Point stdout at devnull so that the interpreter's final flush stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0


if __name__ == "__main__":
    sys.exit(main())
