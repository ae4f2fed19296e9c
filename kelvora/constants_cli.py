"""Command-line view of kelvora.constants: the shared vocabulary, attribute by attribute.

    kelvora-constants                  readable listing, in binding order
    kelvora-constants --no-internals   the vocabulary alone
    kelvora-constants --json           one JSON object, in binding order
    kelvora-constants NAME [NAME ...]  only those attributes (either form)

The same runs as ``python -m kelvora.constants_cli`` (the extension module itself
cannot be run with ``-m``). Runs on Python 3.7 and later.
"""
import argparse
import difflib
import json
import os
import re
import shutil
import sys
import threading
import types

PROG = "kelvora-constants"
DISTRIBUTION = "kelvora-constants"
KIND_WIDTH = 7  # the longest kind, "pattern"
# The summary gets at least this much room, even in a narrower terminal.
MIN_SUMMARY = 16
ELLIPSIS = "..."

_PATTERN_TYPE = type(re.compile(""))
# threading.RLock is a factory function; this is the type of what it returns.
_LOCK_TYPE = type(threading.RLock())

# The loop variables that filling MYSQL_ENCODINGS leaves behind (source lines 151
# to 154): the body binds them, but they are no part of the vocabulary.
LOOP_LEFTOVERS = ("enc", "alias")

# The flag bits of a compiled pattern, by name, lowest bit first (re.TEMPLATE is
# left out: it is gone from newer releases and no pattern here uses it).
_FLAG_NAMES = ("IGNORECASE", "LOCALE", "MULTILINE", "DOTALL", "UNICODE", "VERBOSE", "DEBUG", "ASCII")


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


def is_internal(name, value):
    """Whether a bound name is part of the module's workings rather than of the
    vocabulary: the imported modules, the leftover loop variables and __test__."""
    return isinstance(value, types.ModuleType) or name in LOOP_LEFTOVERS or name.startswith("__")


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


def str_literal(text):
    """The text as Python source would write it: a raw literal (r'\\.xml$') when
    it holds a backslash and a raw literal can spell it, else repr()."""
    if "\\" in text and text.isprintable():
        # A raw literal cannot end in an odd number of backslashes.
        if (len(text) - len(text.rstrip("\\"))) % 2 == 0:
            for quote in ("'", '"'):
                if quote not in text:
                    return "r%s%s%s" % (quote, text, quote)
    return repr(text)


def flag_names(flags):
    """re.IGNORECASE|re.UNICODE for 34; bits without a name stay a number."""
    names = []
    for name in _FLAG_NAMES:
        bit = int(getattr(re, name, 0))
        if bit and flags & bit:
            names.append("re." + name)
            flags &= ~bit
    if flags or not names:
        names.append(str(flags))
    return "|".join(names)


def literal(value):
    """The value written in full, as Python writes it."""
    if isinstance(value, str):
        return str_literal(value)
    if isinstance(value, dict):
        return "{%s}" % ", ".join("%s: %s" % (literal(k), literal(v)) for k, v in value.items())
    if isinstance(value, list):
        return "[%s]" % ", ".join(literal(v) for v in value)
    if isinstance(value, tuple):
        return "(%s)" % ", ".join(literal(v) for v in value) + ("," if len(value) == 1 else "")
    return repr(value)


def _cut_text(text, room):
    """Last resort for one value that does not fit on its own: as much of its
    text as fits, cut where no word goes on across the cut, then "..."."""
    if len(text) <= room:
        return text
    end = max(room - len(ELLIPSIS), 0)
    while end > 1 and text[end - 1].isalnum() and text[end].isalnum():
        end -= 1
    return text[:end] + ELLIPSIS


def _fit_items(items, room):
    """Joins the (key, value) items, key None for a sequence element, in at
    most `room` characters, cutting only between values: the items that fit,
    then "...". The first item may itself be cut inside at a value boundary
    (nested containers), never a string in the middle. None when not even "..."
    fits."""
    sep = ", "
    parts = []
    used = 0
    for i, (key, value) in enumerate(items):
        lead = "" if key is None else literal(key) + ": "
        text = lead + literal(value)
        gap = len(sep) if parts else 0
        last = i == len(items) - 1
        # Room that must stay free for the closing "..." if more items follow.
        tail = 0 if last else len(sep) + len(ELLIPSIS)
        if used + gap + len(text) + tail <= room:
            parts.append(text)
            used += gap + len(text)
            continue
        if not parts and isinstance(value, (dict, list, tuple)) and value:
            inner = fit(value, room - len(lead) - tail, cut_scalar=False)
            if inner is not None:
                parts.append(lead + inner)
                if not last:
                    parts.append(ELLIPSIS)
                break
        parts.append(ELLIPSIS)
        break
    text = sep.join(parts)
    return text if len(text) <= room else None


def fit(value, room, cut_scalar=True):
    """The value's literal in at most `room` characters: whole if it fits, else
    cut at a value boundary with "..." standing for what was left out, brackets
    kept. A string (or other scalar) is cut inside only with `cut_scalar`,
    otherwise None."""
    full = literal(value)
    if len(full) <= room:
        return full
    if isinstance(value, (dict, list, tuple)) and value:
        opening, closing = "{}" if isinstance(value, dict) else "[]" if isinstance(value, list) else "()"
        items = list(value.items()) if isinstance(value, dict) else [(None, v) for v in value]
        inner = _fit_items(items, room - 2)
        if inner is not None:
            return opening + inner + closing
    return _cut_text(full, room) if cut_scalar else None


def _counted(count, noun, body):
    head = "%d %s%s" % (count, noun, "" if count == 1 else "s")
    return head + ": " + body if body else head


def summary(value, room=None):
    """One line that says what the value holds, in at most `room` characters
    (no limit for None), cut at a value boundary when it is too long."""
    limit = sys.maxsize if room is None else room
    k = kind(value)
    if k == "module":
        return value.__name__
    if k == "lock":
        return _type_name(value)
    if k == "pattern":
        pieces = [str_literal(value.pattern), "flags=" + flag_names(value.flags), "groups=%d" % value.groups]
        for n in range(len(pieces), 0, -1):
            text = " ".join(pieces[:n]) + ("" if n == len(pieces) else " " + ELLIPSIS)
            if len(text) <= limit:
                return text
        # Not even the text with " ..." fits: the text cut, ending in "...".
        return _cut_text(pieces[0] + " " + ELLIPSIS, limit)
    if k == "class":
        members = _members(value)
        items = ["%s=%s" % (name, literal(v)) for name, v in members]
        text = ", ".join(items)
        if len(text) <= limit:
            return text
        # Class members: whole "NAME=value" pieces, then "...".
        parts = []
        for piece in items:
            if len(", ".join(parts + [piece, ELLIPSIS])) > limit:
                break
            parts.append(piece)
        return ", ".join(parts + [ELLIPSIS])
    if isinstance(value, (dict, list, tuple)):
        if not value:
            return "empty"
        noun = "key" if isinstance(value, dict) else "item"
        head = _counted(len(value), noun, "")
        items = list(value.items()) if isinstance(value, dict) else [(None, v) for v in value]
        body = _fit_items(items, limit - len(head) - 2)
        return _counted(len(value), noun, body if body is not None else ELLIPSIS)
    return fit(value, limit)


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


def listing(module, names, width):
    """One line per name: name, kind, summary; each line at most `width`
    characters (0: no limit) as long as the terminal leaves the summary
    MIN_SUMMARY characters."""
    name_width = max(len(n) for n in names) if names else 0
    room = None if width <= 0 else max(width - name_width - KIND_WIDTH - 4, MIN_SUMMARY)
    lines = []
    for name in names:
        value = getattr(module, name)
        lines.append("%-*s  %-*s  %s" % (name_width, name, KIND_WIDTH, kind(value), summary(value, room)))
    return "\n".join(lines)


def _version_from_dist_info(name=DISTRIBUTION):
    """The Version: field of the distribution's installed METADATA, found on
    sys.path as importlib.metadata would (for Python 3.7, which lacks it)."""
    prefix = re.sub(r"[-_.]+", "_", name).lower() + "-"
    for entry in sys.path:
        try:
            children = os.listdir(entry or ".")
        except OSError:
            continue
        for child in sorted(children):
            if child.lower().startswith(prefix) and child.endswith(".dist-info"):
                try:
                    with open(os.path.join(entry or ".", child, "METADATA"), encoding="utf-8") as f:
                        for line in f:
                            if not line.strip():
                                break
                            if line.startswith("Version:"):
                                return line.split(":", 1)[1].strip()
                except OSError:
                    continue
    return None


def distribution_version():
    """The installed distribution's version, or None when there is no metadata."""
    try:
        from importlib import metadata
    except ImportError:  # Python 3.7
        return _version_from_dist_info()
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return None


class _VersionAction(argparse.Action):
    """--version, looked up only when asked for."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        version = distribution_version()
        parser.exit(_write("%s %s\n" % (PROG, version or "(version unknown: no installed distribution metadata)")))


EXAMPLES = """\
examples:
  kelvora-constants                       all 40 attributes in binding order
  kelvora-constants --no-internals        the vocabulary without re, threading,
                                          the loop variables and __test__
  kelvora-constants AttrType ID_MAX_LEN   only these attributes
  kelvora-constants --json MIME_TYPES     one JSON object (here of one attribute)
  kelvora-constants --width 0 EXTENSIONS  summaries in full, however long

The listing fits the terminal's width (COLUMNS if set; 80 columns when the
output is not a terminal): a summary too long for it is cut between values,
and "..." stands for what is left out.
"""


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Show the vocabulary that kelvora.constants binds on import, in binding order.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("names", nargs="*", metavar="NAME", help="show only these attributes, in this order")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of the listing")
    parser.add_argument("--no-internals", action="store_true",
                        help="leave out re, threading, the loop variables enc and alias, and __test__ "
                             "(names given as arguments are always shown)")
    parser.add_argument("--width", type=int, metavar="COLUMNS",
                        help="fit the listing into this many columns (0: no limit); "
                             "default: the terminal's width")
    parser.add_argument("--version", action=_VersionAction, help="print the installed version and exit")
    return parser


def _suggestions(name, known):
    """Known names that `name` may have meant: the one that differs only in
    case, else those a small edit away (at most two)."""
    same_but_case = [k for k in known if k.lower() == name.lower()]
    if same_but_case:
        return same_but_case
    by_lower = {}
    for k in known:
        by_lower.setdefault(k.lower(), k)
    return [by_lower[c] for c in difflib.get_close_matches(name.lower(), list(by_lower), n=2, cutoff=0.8)]


def _unknown_message(unknown, known):
    described = []
    for name in unknown:
        hints = _suggestions(name, known)
        described.append(name + (" (did you mean %s?)" % " or ".join(hints) if hints else ""))
    return "unknown attribute%s: %s; %s without arguments lists all %d" % (
        "" if len(unknown) == 1 else "s", ", ".join(described), PROG, len(known))


def _write(text):
    """Writes to standard output; a failure is one line on standard error and
    exit status 1, a reader that went away is no error."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`kelvora-constants | head`): not an error of ours.
        _silence_stdout()
        return 0
    except OSError as e:
        _silence_stdout()
        sys.stderr.write("%s: error: cannot write to standard output: %s\n" % (PROG, e.strerror or e))
        return 1
    return 0


def _silence_stdout():
    # Point stdout at devnull so that the interpreter's final flush of what is
    # still buffered stays quiet.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)

    import kelvora.constants as module

    known = bound_names(module)
    if args.names:
        unknown = [n for n in args.names if n not in known]
        if unknown:
            parser.error(_unknown_message(unknown, known))
        names = list(dict.fromkeys(args.names))
    else:
        names = known
        if args.no_internals:
            names = [n for n in names if not is_internal(n, getattr(module, n))]

    if args.json:
        out = json.dumps({n: to_json(getattr(module, n)) for n in names}, indent=2)
    else:
        width = args.width if args.width is not None else shutil.get_terminal_size().columns
        out = listing(module, names, width)
    return _write(out + "\n")


if __name__ == "__main__":
    sys.exit(main())
