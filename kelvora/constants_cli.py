"""Command-line view of kelvora.constants: the shared vocabulary, attribute by attribute.

    kelvora-constants                  one line per attribute, in binding order
    kelvora-constants --no-internals   the vocabulary alone
    kelvora-constants NAME [NAME ...]  those attributes, each value whole
    kelvora-constants --json [NAME]    one JSON object, in binding order

The same runs as ``python -m kelvora.constants_cli`` (the extension module itself
cannot be run with ``-m``). Runs on Python 3.7 and later.
"""
import argparse
import difflib
import json
import os
import pprint
import re
import shutil
import sys
import textwrap
import threading
import types

PROG = "kelvora-constants"
DISTRIBUTION = "kelvora-constants"
KIND_WIDTH = 7  # the longest kind, "pattern"
GAP = "  "  # between the columns of the listing and of a value's fields
INDENT = "  "  # of a value under its heading
# The listing leaves a summary at least this much room: a narrower width is raised.
MIN_SUMMARY = 16
ELLIPSIS = "..."
# How to get the compiled module, for when it cannot be imported.
NOT_INSTALLED = "%s: error: kelvora.constants is not installed (pip install .)\n" % PROG

_PATTERN_TYPE = type(re.compile(""))
# threading.RLock is a factory function; this is the type of what it returns.
_LOCK_TYPE = type(threading.RLock())

# The loop variables that filling MYSQL_ENCODINGS leaves behind (source lines 151
# to 154): the body binds them, but they are no part of the vocabulary.
LOOP_LEFTOVERS = ("enc", "alias")

# The flag bits of a compiled pattern, by name, lowest bit first (re.TEMPLATE is
# left out: it is gone from newer releases and no pattern here uses it).
_FLAG_NAMES = ("IGNORECASE", "LOCALE", "MULTILINE", "DOTALL", "UNICODE", "VERBOSE", "DEBUG", "ASCII")


# -- what the module binds -------------------------------------------------------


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


def members(cls):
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


def _counted(count, noun):
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


def _count(value):
    """"7 items", "10 keys", "3 members"; None for a value that is no table."""
    if isinstance(value, dict):
        return _counted(len(value), "key")
    if isinstance(value, (list, tuple)):
        return _counted(len(value), "item")
    if kind(value) == "class":
        return _counted(len(members(value)), "member")
    return None


# -- values as Python writes them ------------------------------------------------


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
    """The value on one line as Python writes it: a text as str_literal does,
    anything else as repr does (which keeps every dict's insertion order)."""
    return str_literal(value) if isinstance(value, str) else repr(value)


if sys.version_info >= (3, 8):

    def pformat(value, width):
        """The value laid out as pprint does, dicts in insertion order."""
        return pprint.pformat(value, width=width, sort_dicts=False)

else:

    class _InsertionOrderPrinter(pprint.PrettyPrinter):
        """pprint's layout with dicts in insertion order, as sort_dicts=False gives
        it from 3.8. 3.7's pprint sorts in two places, which this replaces: the
        one-line form (format(), documented for overriding; repr keeps insertion
        order) and the dict entry of the layout's dispatch table. 3.7 gets no more
        releases, so those internals of its pprint stay as they are."""

        _dispatch = dict(pprint.PrettyPrinter._dispatch)

        def format(self, object, context, maxlevels, level):
            return repr(object), True, False

        def _pprint_dict(self, object, stream, indent, allowance, context, level):
            stream.write("{")
            if object:
                self._format_dict_items(list(object.items()), stream, indent, allowance + 1, context, level)
            stream.write("}")

        _dispatch[dict.__repr__] = _pprint_dict

    def pformat(value, width):
        """The value laid out as pprint does, dicts in insertion order."""
        return _InsertionOrderPrinter(width=width).pformat(value)


# -- the listing: one line per attribute -------------------------------------------


def _cut_text(text, room):
    """As much of a text as fits in `room`, cut where no word goes on across the
    cut, then "..."."""
    if len(text) <= room:
        return text
    end = max(room - len(ELLIPSIS), 0)
    while end > 1 and text[end - 1].isalnum() and text[end].isalnum():
        end -= 1
    return text[:end] + ELLIPSIS


def _first_that_fit(texts, room):
    """The texts joined by ", " if they fit in `room`, else as many as fit
    followed by "..."."""
    shown = []
    for i, text in enumerate(texts):
        more = [ELLIPSIS] if i + 1 < len(texts) else []
        if len(", ".join(shown + [text] + more)) > room:
            return ", ".join(shown + [ELLIPSIS])
        shown.append(text)
    return ", ".join(shown)


def _outline(value, room):
    """A table in `room` with its values left out, as Python writes an elided
    value: {'aliases': ..., 'mysql': ...}, [...]."""
    if isinstance(value, dict):
        return "{%s}" % _first_that_fit(["%s: %s" % (literal(k), ELLIPSIS) for k in value], room - 2)
    return "[...]" if isinstance(value, list) else "(...)"


def _items(value, room):
    """A non-empty list, tuple or dict in `room`: all of its items if they fit,
    else the first ones that do, then "...". A dict shows its keys then; a first
    item too long on its own is shown in outline."""
    if isinstance(value, dict):
        whole = ", ".join("%s: %s" % (literal(k), literal(v)) for k, v in value.items())
        return whole if len(whole) <= room else _first_that_fit([literal(k) for k in value], room)
    texts = [literal(v) for v in value]
    first_room = room - (len(", " + ELLIPSIS) if len(texts) > 1 else 0)
    if len(texts[0]) > first_room and isinstance(value[0], (dict, list, tuple)) and value[0]:
        texts[0] = _outline(value[0], first_room)
    return _first_that_fit(texts, room)


def summary(value, room=None):
    """One line that says what the value holds, in at most `room` characters (None:
    no limit), cut between values when it is too long. What tells one value from
    another comes first: a pattern's flags before its text, a dict's keys."""
    room = sys.maxsize if room is None else room
    k = kind(value)
    if k == "module":
        return value.__name__
    if k == "lock":
        return _type_name(value)
    if k == "pattern":
        head = "%s %s" % (flag_names(value.flags), str_literal(value.pattern))
        whole = "%s groups=%d" % (head, value.groups)
        return whole if len(whole) <= room else _cut_text(head + " " + ELLIPSIS, room)
    if k == "class":
        return _first_that_fit(["%s=%s" % (name, literal(v)) for name, v in members(value)], room)
    if isinstance(value, (dict, list, tuple)):
        if not value:
            return "empty"
        head = _count(value) + ": "
        return head + _items(value, room - len(head))
    return _cut_text(literal(value), room)


def narrowest(names):
    """The narrowest width that leaves a summary MIN_SUMMARY columns beside the
    name and kind columns of these names."""
    return max(len(n) for n in names) + len(GAP) + KIND_WIDTH + len(GAP) + MIN_SUMMARY


def listing(module, names, width):
    """One line per name: name, kind, summary; each line at most `width`
    characters (None: no limit)."""
    name_width = max(len(n) for n in names)
    room = None if width is None else width - name_width - KIND_WIDTH - 2 * len(GAP)
    lines = []
    for name in names:
        value = getattr(module, name)
        lines.append(GAP.join([name.ljust(name_width), kind(value).ljust(KIND_WIDTH), summary(value, room)]))
    return "\n".join(lines)


# -- named attributes: each value whole ------------------------------------------


def _label_column(labels):
    return max(len(label) for label in labels) + len(GAP)


def _fields(pairs):
    """Label and text, one pair a line, the texts in one column; a text of
    several lines keeps to that column."""
    column = _label_column(label for label, _ in pairs)
    lines = []
    for label, text in pairs:
        first, *rest = text.splitlines()
        lines.append(label.ljust(column) + first)
        lines.extend(" " * column + line for line in rest)
    return "\n".join(lines)


def _less(width, columns):
    return None if width is None else width - columns


def _layout(value, width):
    """The whole value in lines of at most `width` characters (None: one line)
    where its parts allow: a table as pprint lays it out, a pattern's text,
    flags and groups, a class's members."""
    k = kind(value)
    if k == "module":
        return value.__name__
    if k == "lock":
        return _type_name(value)
    if k == "pattern":
        return _fields([("text", str_literal(value.pattern)), ("flags", flag_names(value.flags)),
                        ("groups", str(value.groups))])
    if k == "class":
        pairs = members(value)
        if not pairs:
            return "no members"
        room = _less(width, _label_column(name for name, _ in pairs))
        return _fields([(name, _layout(v, room)) for name, v in pairs])
    if isinstance(value, str):
        return str_literal(value)
    return pformat(value, sys.maxsize if width is None else width)


def details(module, names, width):
    """Each name under a heading (name, kind, count), its value whole below,
    indented; a blank line between them."""
    blocks = []
    for name in names:
        value = getattr(module, name)
        heading = name + GAP + ", ".join(filter(None, [kind(value), _count(value)]))
        body = _layout(value, _less(width, len(INDENT)))
        blocks.append("\n".join([heading] + [INDENT + line for line in body.splitlines()]))
    return "\n\n".join(blocks)


# -- JSON ------------------------------------------------------------------------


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
        return {name: to_json(v) for name, v in members(value)}
    if k == "lock":
        return _type_name(value)
    if isinstance(value, dict):
        return {str(key): to_json(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value


# -- the installed version -------------------------------------------------------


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


# -- writing ---------------------------------------------------------------------


def _write(text):
    """Writes to standard output: 0, or 1 after a one-line error on standard error
    when it cannot be written. A reader that went away is no error."""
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


def _wrap(text, width, indent=""):
    """A paragraph in lines of `width` (None: one line), names never broken."""
    if width is None:
        return text
    return textwrap.fill(text, width, subsequent_indent=indent, break_long_words=False, break_on_hyphens=False)


# -- the command line --------------------------------------------------------------


def terminal_width():
    """COLUMNS when set, else the terminal's width; 80 when the output is not a
    terminal."""
    return shutil.get_terminal_size().columns or 80


EXAMPLES = [
    ("kelvora-constants", "all 40 attributes in binding order, one line each"),
    ("kelvora-constants --no-internals", "the vocabulary without re, threading, the loop variables and __test__"),
    ("kelvora-constants MIME_TYPES AttrType", "these attributes, each value whole"),
    ("kelvora-constants --json MIME_TYPES", "one JSON object, here of one attribute"),
    ("kelvora-constants --width 0", "the listing with each summary whole, however long"),
]

NOTES = (
    "The output fits the terminal's width (COLUMNS when set; 80 columns when the output is not a terminal): "
    "a listing's summary too long for it is cut between values, and \"...\" stands for what is left out."
)


USAGE = "usage: %s [options] [NAME ...]" % PROG


class _Parser(argparse.ArgumentParser):
    """argparse's parser with help, usage and errors laid out in `width` columns
    (None: no limit), and help written as the other output is."""

    def __init__(self, description, **kwargs):
        self.width = terminal_width()
        self.about = description  # wrapped anew for each width
        super().__init__(description=description, formatter_class=self._formatter, **kwargs)

    def _formatter(self, prog):
        return argparse.RawDescriptionHelpFormatter(prog, width=self.width or sys.maxsize)

    def _fit_texts(self):
        """Usage, description and examples wrapped to the width in force, which
        argparse then shows as they stand."""
        self.usage = _wrap(USAGE, self.width, " " * len("usage: "))[len("usage: "):]
        self.description = _wrap(self.about, self.width)
        self.epilog = self._examples() + "\n\n" + _wrap(NOTES, self.width)

    def format_usage(self):
        self._fit_texts()
        return super().format_usage()

    def format_help(self):
        self._fit_texts()
        return super().format_help()

    def _examples(self):
        """Command and what it shows side by side, or one under the other when
        the width leaves too little room beside the commands."""
        column = max(len(command) for command, _ in EXAMPLES) + 2 * len(GAP)
        side_by_side = self.width is None or self.width - column >= 2 * MIN_SUMMARY
        lines = ["examples:"]
        for command, what in EXAMPLES:
            if side_by_side:
                wrapped = _wrap(what, _less(self.width, column)).splitlines()
                lines.append((GAP + command).ljust(column) + wrapped[0])
                lines.extend(" " * column + line for line in wrapped[1:])
            else:
                lines.append(GAP + command)
                hang = 3 * len(GAP)
                lines.extend(" " * hang + line for line in _wrap(what, self.width - hang).splitlines())
        return "\n".join(lines)

    def print_help(self, file=None):
        # To standard output, as everything else: a failure is one line and exit 1.
        status = _write(self.format_help())
        if status:
            self.exit(status)

    def error(self, message):
        """Usage, then the message: its first line after "kelvora-constants: error:",
        each further line (a hint) on a line of its own."""
        first, *hints = message.splitlines()
        lines = [_wrap("%s: error: %s" % (self.prog, first), self.width, INDENT)]
        lines.extend(_wrap(hint, self.width, INDENT) for hint in hints)
        self.print_usage(sys.stderr)
        self.exit(2, "\n".join(lines) + "\n")


class _VersionAction(argparse.Action):
    """--version, looked up only when asked for."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        version = distribution_version()
        parser.exit(_write("%s %s\n" % (PROG, version or "(version unknown: no installed distribution metadata)")))


class _WidthAction(argparse.Action):
    """--width, in force from where it stands, for help and messages too."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        parser.width = values or None


def _width_option(text):
    """--width's value: a number of columns, 0 or more."""
    try:
        width = int(text)
    except ValueError:
        width = None
    if width is None or width < 0:
        raise argparse.ArgumentTypeError("a number of columns, 0 (no limit) or more, not %r" % text)
    return width


def build_parser():
    parser = _Parser(
        prog=PROG,
        description="Show the vocabulary that kelvora.constants binds on import, in binding order: "
                    "one line per attribute, or the named attributes with each value whole.",
    )
    parser.add_argument("names", nargs="*", metavar="NAME",
                        help="show these attributes, in this order, each value whole "
                             "(with --json: only these)")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead")
    parser.add_argument("--no-internals", action="store_true",
                        help="leave out re, threading, the loop variables enc and alias, and __test__ "
                             "(names given as arguments are always shown)")
    parser.add_argument("--width", type=_width_option, action=_WidthAction, metavar="COLUMNS",
                        help="lay the output out in this many columns (0: no limit; default: the "
                             "terminal's width); a width that leaves the listing less than %d columns "
                             "beside the names and kinds shown is raised to the narrowest that does"
                             % MIN_SUMMARY)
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


def _shown(name):
    """A name as a message writes it: bare when it reads as a name, else quoted, so
    that an empty name or one with spaces or control characters shows as given."""
    return name if name.isidentifier() else repr(name)


def name_errors(names, known, namespace):
    """What is wrong with the names asked for, as the lines of one message (None
    when nothing is): the unknown ones with a hint for each that has one, then
    those that the module has but the view leaves out."""
    unknown = [n for n in names if n not in known and n not in namespace]
    left_out = [n for n in names if n not in known and n in namespace]
    lines = []
    if unknown:
        lines.append("unknown attribute%s: %s" % ("" if len(unknown) == 1 else "s", ", ".join(map(_shown, unknown))))
        for name in unknown:
            hints = _suggestions(name, known)
            if hints:
                lead = "" if len(unknown) == 1 else _shown(name) + ": "
                lines.append("%sdid you mean %s?" % (lead, " or ".join(hints)))
        lines.append("%s without arguments lists all %d" % (PROG, len(known)))
    if left_out:
        one = len(left_out) == 1
        lines.append("%s %s left out: the import sets %s, and the view shows the %d attributes that the "
                     "module's body binds" % (", ".join(left_out), "is" if one else "are", "it" if one else "them",
                                              len(known)))
    return "\n".join(lines) or None


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)

    try:
        import kelvora.constants as module
    except ModuleNotFoundError as e:
        if e.name != "kelvora.constants":
            raise
        sys.stderr.write(NOT_INSTALLED)
        return 1

    known = bound_names(module)
    if args.names:
        problem = name_errors(args.names, known, vars(module))
        if problem:
            parser.error(problem)
        names = list(dict.fromkeys(args.names))
    else:
        names = known
        if args.no_internals:
            names = [n for n in names if not is_internal(n, getattr(module, n))]

    if args.json:
        out = json.dumps({n: to_json(getattr(module, n)) for n in names}, indent=2)
    else:
        width = parser.width and max(parser.width, narrowest(names))
        out = details(module, names, width) if args.names else listing(module, names, width)
    return _write(out + "\n")


if __name__ == "__main__":
    sys.exit(main())
