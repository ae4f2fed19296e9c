"""The command-line view and the module's documentation, used as a user would: as
the installed console command, through ``python -m``, and through pydoc, each in a
child process; and the README's samples against what the commands print."""
import ast
import importlib.util
import itertools
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kelvora.constants as kc
import kelvora.constants_cli as cli
import support
from definitions import NAMES, STATEMENTS

SCRIPTS = Path(sys.executable).parent
CONSOLE = str(SCRIPTS / "kelvora-constants")
COMMANDS = {
    "console": [CONSOLE],
    "module": [sys.executable, "-m", "kelvora.constants_cli"],
}
# What --no-internals leaves out: the body's imports, the loop variables left over
# from filling MYSQL_ENCODINGS, and __test__.
INTERNALS = ("re", "threading", "enc", "alias", "__test__")
# Name, two spaces, kind (7 wide), two spaces, summary.
FIXED = 2 + 7 + 2


def child_env(**extra):
    env = dict(os.environ)
    for name in ("PYTHONPATH", "COLUMNS", "LINES"):
        env.pop(name, None)
    env.update(extra)
    return env


def run(*args, how="console", **env):
    return subprocess.run(COMMANDS[how] + list(args), capture_output=True, text=True, env=child_env(**env),
                          cwd="/", timeout=120)


def summaries(stdout):
    """name -> summary of each listing line."""
    return {line.split(None, 1)[0]: line.split(None, 2)[2] for line in stdout.splitlines()}


def blocks(stdout):
    """name -> (what the heading says after the name, the value's text unindented)
    of each block of the named view."""
    found = {}
    for block in stdout.rstrip("\n").split("\n\n"):
        heading, *body = block.split("\n")
        assert all(line.startswith("  ") for line in body), block
        name, what = heading.split("  ", 1)
        found[name] = (what, "\n".join(line[2:] for line in body))
    return found


def widest(text):
    return max(len(line) for line in text.splitlines())


def _key_orders(value):
    """Every dict's key order, depth first: what == on dicts does not compare."""
    if isinstance(value, dict):
        yield list(value)
        for v in value.values():
            yield from _key_orders(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from _key_orders(v)


def _plain(value):
    return isinstance(value, (str, int, dict, list, tuple)) and not isinstance(value, type)


@pytest.fixture(scope="module")
def full_json():
    proc = run("--json")
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    # json keeps the order of an object's keys in the dict it builds.
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def full_summaries():
    proc = run("--width", "0")
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    return summaries(proc.stdout)


def test_console_command_is_installed():
    assert (SCRIPTS / "kelvora-constants").is_file(), "console script missing from %s" % SCRIPTS


# -- the listing ----------------------------------------------------------------


@pytest.mark.parametrize("how", sorted(COMMANDS))
def test_listing_shows_every_attribute_in_binding_order(how):
    proc = run(how=how)
    assert proc.returncode == 0 and proc.stderr == ""
    rows = [line.split(None, 2) for line in proc.stdout.splitlines()]
    assert [r[0] for r in rows] == list(NAMES)
    kinds = {r[0]: r[1] for r in rows}
    assert kinds["re"] == "module" and kinds["threading"] == "module"
    assert kinds["STD_HTTP_METHODS"] == "tuple" and kinds["PY_ENCODINGS"] == "list"
    assert kinds["regex_version"] == "pattern" and kinds["AttrType"] == "class"
    assert kinds["push_pull_semaphore"] == "lock" and kinds["MAX_HEADER_LEN"] == "int"


# The narrowest width at which every line of the full listing still fits: the
# longest name, the kind and room for a summary of 16.
@pytest.mark.parametrize("width", [60, 80, 100, 132])
def test_every_line_fits_the_width(width):
    by_env = run(COLUMNS=str(width))
    by_option = run("--width", str(width))
    assert by_env.returncode == 0 and by_env.stdout == by_option.stdout
    lengths = [len(line) for line in by_env.stdout.splitlines()]
    assert len(lengths) == len(NAMES)
    assert max(lengths) <= width
    # The room is used: some summary reaches into the last few columns.
    assert max(lengths) >= width - 5


def test_output_that_is_not_a_terminal_is_80_wide():
    assert run().stdout == run("--width", "80").stdout


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="pseudo-terminal sizes are set the Linux way")
def test_a_terminal_gets_its_own_width():
    import fcntl
    import struct
    import termios

    columns = 101
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        proc = subprocess.Popen([CONSOLE], stdout=slave, stderr=subprocess.PIPE, env=child_env(), cwd="/")
    finally:
        os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the child closed its end
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    assert proc.wait(timeout=60) == 0 and proc.stderr.read() == b""
    shown = b"".join(chunks).decode().replace("\r\n", "\n")
    assert shown == run("--width", str(columns)).stdout


def test_width_zero_shows_every_value_in_full(full_summaries):
    # Each summary, read back as Python, is the value: strings and pattern texts as
    # literals, flags as an expression over re, tables after their count.
    for name in NAMES:
        value, text = getattr(kc, name), full_summaries[name]
        kind = cli.kind(value)
        if kind == "pattern":
            m = re.fullmatch(r"(?P<flags>\S+) (?P<text>.+) groups=(?P<groups>\d+)", text)
            assert m, text
            assert ast.literal_eval(m["text"]) == value.pattern
            assert eval(m["flags"], {"re": re}) == value.flags
            assert int(m["groups"]) == value.groups
        elif kind == "class":
            call = ast.parse("f(%s)" % text, mode="eval").body
            members = [(k.arg, ast.literal_eval(k.value)) for k in call.keywords]
            assert members == [(k, v) for k, v in vars(value).items() if not k.startswith("__")]
        elif isinstance(value, (list, tuple, dict)) and value:
            noun = "key" if isinstance(value, dict) else "item"
            head, body = text.split(": ", 1)
            assert head == "%d %s%s" % (len(value), noun, "" if len(value) == 1 else "s")
            brackets = "{}" if isinstance(value, dict) else "[]"
            assert ast.literal_eval(brackets[0] + body + brackets[1]) == (
                list(value) if isinstance(value, tuple) else value)
        elif isinstance(value, (str, int)):
            assert ast.literal_eval(text) == value
    assert full_summaries["__test__"] == "empty"


@pytest.mark.parametrize(
    "name, summary",
    [
        ("regex_extension_case_insensitive",
         r"re.IGNORECASE|re.UNICODE r'\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$' groups=0"),
        ("regex_version", r"re.UNICODE r'^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)' groups=2"),
        ("regex_excluded_params", r"re.UNICODE r'[:\w\$\x5c]:([\w\$]+)(?![:\w\$])' groups=1"),
        ("regex_good_name", r"re.UNICODE '^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$' groups=0"),
        ("regex_or_extensions", r"r'\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$'"),
        ("AttrType", "COLUMN=1, TOONE=2, TOMANY=3"),
        ("push_pull_semaphore", "_thread.RLock"),
        ("MAX_HEADER_LEN", "2000"),
        ("__test__", "empty"),
    ],
)
def test_values_are_written_as_python_writes_them(full_summaries, name, summary):
    assert full_summaries[name] == summary


# (name, room for the summary, what fits): cut between values, "..." for the rest.
CUTS = [
    ("STD_HTTP_METHODS", 30, "4 items: 'GET', 'POST', ..."),
    ("STD_HTTP_METHODS", 39, "4 items: 'GET', 'POST', 'PUT', 'DELETE'"),
    ("MIME_TYPES", 42, "7 items: 'text/xml', ..."),
    ("MIME_TYPES", 43, "7 items: 'text/xml', 'application/xml', ..."),
    ("ConnectStatus", 30, "ON='Connected', ..."),
    # A pattern's flags come first; its text is cut after them, its groups go.
    ("regex_extension_case_insensitive", 36, r"re.IGNORECASE|re.UNICODE r'\.xml$..."),
    ("regex_extension", 36, r"re.UNICODE r'\.xml$|\.xsd$|\.txt$..."),
    ("regex_version", 50, r"re.UNICODE r'^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d..."),
    ("regex_version", 60, r"re.UNICODE r'^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)' groups=2"),
    # A dict too long for the line shows its first keys.
    ("USERFRIENDLY_DBTYPES", 36, "10 keys: 'mssql', 'oracle', ..."),
    ("USERFRIENDLY_DBTYPES", 60, "10 keys: 'mssql', 'oracle', 'db2', 'databricks', ..."),
    ("enc", 36, "2 keys: 'aliases', 'mysql'"),
    ("DEFAULT_AUTH_CFG", 36, "1 key: 'authentication_policies'"),
    # A first record too long for the line is outlined by its keys.
    ("PY_ENCODINGS", 36, "85 items: {'aliases': ..., ...}, ..."),
    ("GUI_ENCODINGS", 36, "85 items: {'label': ..., ...}, ..."),
    ("GUI_ENCODINGS", 45, "85 items: {'label': ..., 'mysql': ...}, ..."),
    ("PY_ENCODINGS", 73, "85 items: {'aliases': ..., 'mysql': ...}, ..."),
    ("PY_ENCODINGS", 74, "85 items: {'aliases': ['ascii', '646', 'us-ascii'], 'mysql': 'ascii'}, ..."),
    # One value too long on its own: cut inside, but not inside a word.
    ("regex_or_extensions", 30, r"r'\.xml$|\.xsd$|\.txt$|\...."),
    ("regex_good_name_str", 30, "'^(?![xX][mM][lL])[a-zA-Z_]..."),
]


@pytest.mark.parametrize("name, room, summary", CUTS)
def test_a_long_summary_is_cut_between_values(name, room, summary):
    assert len(summary) <= room
    assert cli.summary(getattr(kc, name), room) == summary


@pytest.mark.parametrize("width", [60, 80, 120])
def test_the_listing_shows_each_summary_in_the_room_the_names_leave(width):
    room = width - max(len(n) for n in NAMES) - FIXED
    assert summaries(run("--width", str(width)).stdout) == {n: cli.summary(getattr(kc, n), room) for n in NAMES}


@pytest.mark.parametrize("room", [16, 23, 37, 52, 77, 110])
def test_every_summary_fits_its_room_and_marks_a_cut(full_summaries, room):
    for name in NAMES:
        value = getattr(kc, name)
        text = cli.summary(value, room)
        assert len(text) <= room, (name, text)
        if text == full_summaries[name] or "..." in text:
            continue
        # Else a dict that shows all its keys alone (its count says they are keys).
        assert isinstance(value, dict), (name, text)
        assert ast.literal_eval("[%s]" % text.split(": ", 1)[1]) == list(value), (name, text)


def test_the_listing_at_80_columns_tells_values_apart():
    # Two attributes whose values differ never look alike: the extension patterns
    # differ in their flags alone, the encoding tables in their records' keys.
    shown = summaries(run(COLUMNS="80").stdout)
    assert shown["regex_extension_case_insensitive"] != shown["regex_extension"]
    assert "re.IGNORECASE" in shown["regex_extension_case_insensitive"]
    values = {name: (cli.kind(getattr(kc, name)), json.dumps(cli.to_json(getattr(kc, name)))) for name in NAMES}
    for a, b in itertools.combinations(NAMES, 2):
        if values[a] != values[b]:
            assert shown[a] != shown[b], (a, b, shown[a])


@pytest.mark.parametrize("args", [["--no-internals"], ["--no-internals", "--json"], ["--json", "--no-internals"]])
def test_no_internals_lists_the_vocabulary_alone(args):
    proc = run(*args)
    assert proc.returncode == 0 and proc.stderr == ""
    shown = list(json.loads(proc.stdout)) if "--json" in args else list(summaries(proc.stdout))
    assert shown == [n for n in NAMES if n not in INTERNALS]


def test_names_given_are_shown_with_no_internals():
    proc = run("--no-internals", "enc", "re")
    assert list(blocks(proc.stdout)) == ["enc", "re"]


# -- named attributes: each value whole -------------------------------------------


@pytest.fixture(scope="module")
def named_80():
    proc = run(*NAMES)
    assert proc.returncode == 0 and proc.stderr == ""
    return proc.stdout


def test_named_attributes_come_in_the_order_given_each_once():
    proc = run("AttrType", "MIME_TYPES", "ID_MAX_LEN", "AttrType")
    assert list(blocks(proc.stdout)) == ["AttrType", "MIME_TYPES", "ID_MAX_LEN"]
    # One blank line between two attributes, none after the last.
    assert proc.stdout.count("\n\n") == 2 and not proc.stdout.endswith("\n\n")


@pytest.mark.parametrize("name", [n for n in NAMES if _plain(getattr(kc, n))])
def test_a_named_table_or_text_is_shown_whole(named_80, name):
    # The text under the heading is the value written in Python: read back, it is
    # the value, with every dict's keys in their order.
    value = getattr(kc, name)
    what, text = blocks(named_80)[name]
    shown = ast.literal_eval(text)
    assert shown == value and list(_key_orders(shown)) == list(_key_orders(value))
    assert type(shown) is type(value)
    noun = {dict: "key", list: "item", tuple: "item"}.get(type(value))
    count = ", %d %s%s" % (len(value), noun, "" if len(value) == 1 else "s") if noun else ""
    assert what == type(value).__name__ + count


@pytest.mark.parametrize("width", [72, 80, 100, 132])
def test_every_named_line_fits_the_width(width):
    proc = run(*NAMES, COLUMNS=str(width))
    assert proc.returncode == 0
    assert widest(proc.stdout) <= width
    # The room is used: tables are laid out over several lines, not one per value.
    assert widest(proc.stdout) >= width - 12


def test_mime_types_and_dbtypes_show_every_item_in_80_columns():
    proc = run("MIME_TYPES", "USERFRIENDLY_DBTYPES", COLUMNS="80")
    assert widest(proc.stdout) <= 80
    shown = blocks(proc.stdout)
    assert shown["MIME_TYPES"][1].splitlines() == (
        ["[%r," % kc.MIME_TYPES[0]] + [" %r," % t for t in kc.MIME_TYPES[1:-1]] + [" %r]" % kc.MIME_TYPES[-1]])
    dbtypes = list(kc.USERFRIENDLY_DBTYPES.items())
    assert shown["USERFRIENDLY_DBTYPES"][1].splitlines() == (
        ["{%r: %r," % dbtypes[0]] + [" %r: %r," % kv for kv in dbtypes[1:-1]] + [" %r: %r}" % dbtypes[-1]])


def test_nested_records_are_indented_under_their_keys(named_80):
    lines = blocks(named_80)["DEFAULT_AUTH_CFG"][1].splitlines()
    assert lines[0] == "{'authentication_policies': {'jwt': {'enabled': False,"
    column = lines[0].index("{'enabled'") + 1
    assert lines[1] == " " * column + "'priority': 10,"
    assert lines[4] == " " * lines[0].index("'jwt'") + "'login_form': {'enabled': True,"


@pytest.mark.parametrize("name", [n for n in NAMES if cli.kind(getattr(kc, n)) == "pattern"])
def test_a_named_pattern_shows_its_whole_text_its_flags_by_name_and_its_groups(named_80, name):
    value = getattr(kc, name)
    what, text = blocks(named_80)[name]
    assert what == "pattern"
    fields = [line.split(None, 1) for line in text.splitlines()]
    assert [f[0] for f in fields] == ["text", "flags", "groups"]
    assert ast.literal_eval(fields[0][1]) == value.pattern
    assert re.fullmatch(r"re\.[A-Z]+(\|re\.[A-Z]+)*", fields[1][1])
    assert eval(fields[1][1], {"re": re}) == value.flags
    assert int(fields[2][1]) == value.groups


def test_the_case_insensitive_extension_pattern_is_shown_whole(named_80):
    assert blocks(named_80)["regex_extension_case_insensitive"][1] == "\n".join([
        r"text    r'\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$'",
        "flags   re.IGNORECASE|re.UNICODE",
        "groups  0",
    ])


@pytest.mark.parametrize("name", ["ConnectStatus", "AttrType", "TableReflectStatus"])
def test_a_named_class_shows_its_members(named_80, name):
    value = getattr(kc, name)
    what, text = blocks(named_80)[name]
    expected = [(k, v) for k, v in vars(value).items() if not k.startswith("__")]
    assert what == "class, %d members" % len(expected)
    assert [(k, ast.literal_eval(v)) for k, v in (line.split(None, 1) for line in text.splitlines())] == expected


@pytest.mark.parametrize("name, what, text", [
    ("re", "module", "re"),
    ("threading", "module", "threading"),
    ("push_pull_semaphore", "lock", "_thread.RLock"),
    ("__test__", "dict, 0 keys", "{}"),
])
def test_modules_the_lock_and_an_empty_table_are_named_plainly(named_80, name, what, text):
    assert blocks(named_80)[name] == (what, text)


def test_at_no_limit_a_named_value_is_one_line():
    shown = blocks(run("--width", "0", "DEFAULT_AUTH_CFG", "PY_ENCODINGS", "AttrType").stdout)
    assert shown["DEFAULT_AUTH_CFG"][1] == repr(kc.DEFAULT_AUTH_CFG)
    assert shown["PY_ENCODINGS"][1] == repr(kc.PY_ENCODINGS)
    assert len(shown["AttrType"][1].splitlines()) == 3


# -- JSON -----------------------------------------------------------------------


def test_json_is_one_object_in_binding_order(full_json):
    assert list(full_json) == list(NAMES)


@pytest.mark.parametrize("name", [n for n in NAMES if _plain(getattr(kc, n))])
def test_json_round_trips_plain_data(full_json, name):
    data = full_json[name]
    value = getattr(kc, name)
    assert data == (list(value) if isinstance(value, tuple) else value)
    assert type(data) is (list if isinstance(value, tuple) else type(value))
    assert list(_key_orders(data)) == list(_key_orders(value))


def test_json_keeps_booleans_and_none(full_json):
    jwt = full_json["DEFAULT_AUTH_CFG"]["authentication_policies"]["jwt"]
    assert jwt["enabled"] is False and jwt["gui"]["visible"] is True and jwt["identity_providers"] is None
    assert [e["mysql"] for e in full_json["GUI_ENCODINGS"][:3]] == [True, True, False]


def test_json_describes_patterns_classes_modules_and_the_lock(full_json):
    data = full_json
    patterns = [n for n in NAMES if isinstance(getattr(kc, n), type(kc.regex_version))]
    assert len(patterns) == 7
    for name in patterns:
        value = getattr(kc, name)
        assert data[name] == {"pattern": value.pattern, "flags": value.flags, "groups": value.groups}
        assert list(data[name]) == ["pattern", "flags", "groups"]
    assert data["regex_extension_case_insensitive"]["flags"] == 34
    assert data["regex_version"]["groups"] == 2
    assert list(data["ConnectStatus"].items()) == [("ON", "Connected"), ("OFF", "Disconnected"),
                                                   ("CONNECTING", "Connecting"), ("FAILED", "Failed")]
    assert list(data["TableReflectStatus"].items()) == [("LISTED", 0), ("REFLECTED", 1), ("MAPPED", 2), ("FAILED", 3)]
    assert data["re"] == "re" and data["threading"] == "threading"
    assert data["push_pull_semaphore"] == "_thread.RLock"
    assert data["__test__"] == {}


@pytest.mark.parametrize(
    "args, names",
    [
        (["ID_MAX_LEN"], ["ID_MAX_LEN"]),
        (["AttrType", "EXTENSIONS", "AttrType"], ["AttrType", "EXTENSIONS"]),
        (["--json", "enc", "alias"], ["enc", "alias"]),
        (["alias", "--json"], ["alias"]),
    ],
)
def test_names_limit_the_output(args, names):
    proc = run(*args)
    assert proc.returncode == 0 and proc.stderr == ""
    if "--json" in args:
        assert list(json.loads(proc.stdout)) == names
    else:
        assert list(blocks(proc.stdout)) == names


# -- errors, --version, --help --------------------------------------------------


def error_lines(proc):
    """The message of a usage error: what follows the usage line."""
    assert proc.returncode == 2 and proc.stdout == ""
    usage, *lines = proc.stderr.splitlines()
    assert usage == "usage: kelvora-constants [options] [NAME ...]"
    return lines


@pytest.mark.parametrize("how", sorted(COMMANDS))
@pytest.mark.parametrize(
    "args, unknown",
    [
        (["NO_SUCH_NAME"], "NO_SUCH_NAME"),
        (["--json", "ID_MAX_LEN", "nothing_like_it"], "nothing_like_it"),
        # A name that does not read as one is quoted, so that it shows as given.
        ([""], "''"),
        (["no such\tname"], "'no such\\tname'"),
    ],
)
def test_unknown_name_is_a_usage_error(how, args, unknown):
    assert error_lines(run(*args, how=how)) == [
        "kelvora-constants: error: unknown attribute: %s" % unknown,
        "kelvora-constants without arguments lists all 40",
    ]


@pytest.mark.parametrize(
    "given, meant",
    [
        ("id_max_len", "ID_MAX_LEN"),          # case only, though DESC_MAX_LEN is close too
        ("connectstatus", "ConnectStatus"),
        ("regex_versoin", "regex_version"),    # two letters swapped
        ("AttrTypes", "AttrType"),             # one letter more
        ("MAX_HEADER", "MAX_HEADER_LEN"),
        ("ID_MAX_LN", "ID_MAX_LEN"),
    ],
)
def test_unknown_name_suggests_the_one_meant_on_a_line_of_its_own(given, meant):
    assert error_lines(run(given)) == [
        "kelvora-constants: error: unknown attribute: %s" % given,
        "did you mean %s?" % meant,
        "kelvora-constants without arguments lists all 40",
    ]


def test_several_unknown_names_are_named_together():
    assert error_lines(run("AttrTypes", "ID_MAX_LEN", "nothing_like_it", "regex_versoin", COLUMNS="200")) == [
        "kelvora-constants: error: unknown attributes: AttrTypes, nothing_like_it, regex_versoin",
        "AttrTypes: did you mean AttrType?",
        "regex_versoin: did you mean regex_version?",
        "kelvora-constants without arguments lists all 40",
    ]


LEFT_OUT = "the view shows the 40 attributes that the module's body binds"


@pytest.mark.parametrize("how", sorted(COMMANDS))
@pytest.mark.parametrize("name", ["__name__", "__doc__", "__file__", "__spec__", "__loader__", "__builtins__"])
def test_a_name_the_import_sets_is_said_to_be_left_out(how, name):
    # The module has the attribute (the import or the exec step sets it), so it is
    # not "unknown"; the view leaves it out, and says so.
    assert hasattr(kc, name) and name not in NAMES
    message = " ".join(line.strip() for line in error_lines(run(name, how=how, COLUMNS="200")))
    assert message == "kelvora-constants: error: %s is left out: the import sets it, and %s" % (name, LEFT_OUT)


def test_unknown_and_left_out_names_are_told_apart():
    lines = error_lines(run("__name__", "NO_SUCH_NAME", "__package__", COLUMNS="200"))
    assert lines == [
        "kelvora-constants: error: unknown attribute: NO_SUCH_NAME",
        "kelvora-constants without arguments lists all 40",
        "__name__, __package__ are left out: the import sets them, and %s" % LEFT_OUT,
    ]


@pytest.mark.parametrize("width", [40, 60, 80])
@pytest.mark.parametrize("args", [["ID_MAX_LN"], ["AttrTypes", "nothing_like_it", "__builtins__"], ["--width", "x"]])
def test_error_messages_fit_the_width(width, args):
    for proc in (run(*args, COLUMNS=str(width)), run("--width", str(width), *args)):
        assert proc.returncode == 2
        assert widest(proc.stderr) <= width, proc.stderr


def test_an_error_message_at_no_limit_is_one_line():
    lines = error_lines(run("--width", "0", "AttrTypes", "nothing_like_it", "__builtins__", COLUMNS="40"))
    assert len(lines) == 4 and lines[-1].startswith("__builtins__ is left out: ")


@pytest.mark.parametrize("value", ["-1", "-80", "x", "1.5", ""])
def test_a_width_below_zero_or_not_a_number_is_a_usage_error(value):
    assert error_lines(run("--width", value, "ID_MAX_LEN", COLUMNS="200")) == [
        "kelvora-constants: error: argument --width: a number of columns, 0 (no limit) or more, not %r" % value,
    ]


@pytest.mark.parametrize("names", [[], ["ID_MAX_LEN"], ["regex_extension_case_insensitive", "AttrType"]])
def test_a_width_too_narrow_for_the_names_is_raised(names):
    # The narrowest width that works: the longest name shown, the kind and 16
    # columns of summary, each column after two spaces.
    narrowest = max(len(n) for n in (names or NAMES)) + FIXED + 16
    expected = run("--width", str(narrowest), *names).stdout
    for args, env in [(["--width", "1"], {}), (["--width", str(narrowest - 1)], {}), ([], {"COLUMNS": "5"})]:
        proc = run(*(args + names), **env)
        assert proc.returncode == 0 and proc.stderr == ""
        assert proc.stdout == expected
    if not names:
        assert widest(expected) == narrowest
    assert run("--width", str(narrowest + 1), *names).returncode == 0


def test_bad_option_is_a_usage_error():
    proc = run("--yaml")
    assert proc.returncode == 2 and "unrecognized arguments: --yaml" in proc.stderr


def _installed_version():
    try:
        from importlib.metadata import version
    except ImportError:  # Python 3.7: pytest depends on the backport there
        from importlib_metadata import version
    return version("kelvora-constants")


@pytest.mark.parametrize("how", sorted(COMMANDS))
def test_version_is_the_installed_distributions(how):
    proc = run("--version", how=how)
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout == "kelvora-constants %s\n" % _installed_version()


def test_version_from_the_dist_info_agrees():
    # What Python 3.7, which has no importlib.metadata, reads.
    assert cli._version_from_dist_info() == _installed_version()


def test_help_shows_options_and_examples_that_run():
    proc = run("--help")
    assert proc.returncode == 0
    for option in ("--json", "--no-internals", "--width", "--version", "NAME"):
        assert option in proc.stdout
    examples = proc.stdout.split("\nexamples:\n", 1)[1]
    commands = [line.split("  ")[1] for line in examples.splitlines() if line.startswith("  kelvora-constants")]
    assert len(commands) >= 4
    for command in commands:
        argv = shlex.split(command)
        done = run(*argv[1:])
        assert done.returncode == 0 and done.stderr == "", command


@pytest.mark.parametrize("width", [40, 60, 80, 100])
def test_help_fits_the_width(width):
    for proc in (run("--help", COLUMNS=str(width)), run("--width", str(width), "--help")):
        assert proc.returncode == 0 and proc.stderr == ""
        assert widest(proc.stdout) <= width
    if width == 80:
        assert run("--help").stdout == proc.stdout


def test_help_says_that_a_narrow_width_is_raised():
    text = " ".join(run("--help", COLUMNS="200").stdout.split())
    assert "--width COLUMNS lay the output out in this many columns (0: no limit; default: the terminal's width); " \
           "a width that leaves the listing less than 16 columns beside the names and kinds shown is raised " \
           "to the narrowest that does" in text


ALL_MODES = [[], ["--json"], ["ID_MAX_LEN"], ["MIME_TYPES", "AttrType"], ["--help"], ["--version"]]


@pytest.mark.parametrize("args", ALL_MODES)
def test_output_that_cannot_be_written_is_a_one_line_error(args):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with open("/dev/full", "w") as full:
        proc = subprocess.run(COMMANDS["console"] + args, stdout=full, stderr=subprocess.PIPE, text=True,
                              env=child_env(), cwd="/", timeout=60)
    assert proc.returncode == 1
    assert proc.stderr == "kelvora-constants: error: cannot write to standard output: No space left on device\n"


@pytest.mark.parametrize("args", ALL_MODES)
def test_a_reader_that_went_away_is_no_error(args):
    # As in `kelvora-constants | head -n 1` once head has exited: the pipe's reading
    # end is closed before the command writes.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run(COMMANDS["console"] + args, stdout=write_end, stderr=subprocess.PIPE,
                              env=child_env(), cwd="/", timeout=60)
    finally:
        os.close(write_end)
    assert proc.stderr.decode() == ""
    assert proc.returncode == 0


def test_without_the_compiled_module_it_says_how_to_install(tmp_path):
    # As `python3 -m kelvora.constants_cli` in a clone with no installed build:
    # kelvora/ holds the view alone, and -S keeps the installed module off sys.path.
    (tmp_path / "kelvora").mkdir()
    shutil.copy(cli.__file__, str(tmp_path / "kelvora"))
    for args in ([], ["ID_MAX_LEN"], ["--json"], ["--help"]):
        proc = subprocess.run([sys.executable, "-S", "-m", "kelvora.constants_cli"] + args, capture_output=True,
                              text=True, env=child_env(), cwd=str(tmp_path), timeout=60)
        if args == ["--help"]:
            # Help needs no module.
            assert proc.returncode == 0 and proc.stdout.startswith("usage: kelvora-constants")
            continue
        assert (proc.returncode, proc.stdout) == (1, "")
        assert proc.stderr == "kelvora-constants: error: kelvora.constants is not installed (pip install .)\n"


def test_cli_source_parses_as_python_37():
    # The source must compile for the oldest supported interpreter: nothing that
    # needs 3.8 or later (walrus, positional-only parameters, f"{x=}").
    source = Path(importlib.util.find_spec("kelvora.constants_cli").origin).read_text()
    kwargs = {"feature_version": (3, 7)} if sys.version_info >= (3, 8) else {}
    ast.parse(source, **kwargs)


# -- documentation ------------------------------------------------------------


def test_pydoc_renders_the_module():
    proc = subprocess.run([sys.executable, "-m", "pydoc", "kelvora.constants"], capture_output=True, text=True,
                          env=child_env(PAGER="cat"), cwd="/", timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    out = proc.stdout
    assert "kelvora.constants" in out and "Module with application wide common elements." in out
    for name in ("class ConnectStatus", "class AttrType", "class TableReflectStatus", "ID_MAX_LEN = 128",
                 "IModel.get_attr_type", "push_pull_semaphore"):
        assert name in out, name


def test_help_renders_the_module_and_its_classes():
    code = (
        "import kelvora.constants as kc\n"
        "help(kc)\n"
        "help(kc.AttrType)\n"
        "help(kc.DEFAULT_AUTH_CFG)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(), cwd="/",
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.count("Help on module kelvora.constants") == 1
    assert "Help on class AttrType in module kelvora.constants" in proc.stdout
    assert "COLUMN = 1" in proc.stdout


DOCS = [support.ROOT / "README.md"] + sorted((support.ROOT / "docs").glob("*.md"))


def fenced_blocks(path, language):
    """The text of every ```language block of a Markdown file."""
    return re.findall(r"^```%s\n(.*?)^```$" % language, path.read_text(), flags=re.M | re.S)


def console_samples():
    """(file, command, expected output) of every `$ command` in a console block."""
    samples = []
    for path in DOCS:
        for block in fenced_blocks(path, "console"):
            for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
                command, _, output = chunk.partition("\n")
                samples.append(pytest.param(command, output, id="%s: %s" % (path.name, command[:50])))
    return samples


def sample_argv(command):
    argv = shlex.split(command)
    if argv[0] == "kelvora-constants":
        return [CONSOLE] + argv[1:]
    if argv[0] == "python3":
        return [sys.executable] + argv[1:]
    raise AssertionError("a documented sample must start with kelvora-constants or python3: %s" % command)


@pytest.mark.skipif(not DOCS[0].is_file(), reason="no README beside the tests")
def test_the_docs_have_samples():
    assert len(console_samples()) >= 3


@pytest.mark.parametrize("command, output", console_samples())
def test_documented_samples_print_what_they_show(command, output):
    if support.PYPY and "sys.modules['re'] = None" in command:
        pytest.skip("PyPy prints an uncaught exception's traceback with its traceback module, which imports re: "
                    "with re made unimportable it prints the exception's last line alone")
    # As a user runs them into a pipe (80 columns), standard error after standard
    # output as a terminal would show them.
    proc = subprocess.run(sample_argv(command), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=child_env(), cwd="/", timeout=120)
    assert proc.stdout == output


def documented_sh_commands():
    """Every kelvora-constants line of a ```sh block."""
    commands = []
    for path in DOCS:
        for block in fenced_blocks(path, "sh") if path.is_file() else []:
            for line in block.splitlines():
                if line.startswith("kelvora-constants"):
                    commands.append(pytest.param(line.split("#", 1)[0].strip(), id="%s: %s" % (path.name, line[:50])))
    return commands


@pytest.mark.parametrize("command", documented_sh_commands())
def test_documented_commands_run(command):
    proc = subprocess.run(sample_argv(command), capture_output=True, text=True, env=child_env(), cwd="/",
                          timeout=120)
    assert proc.returncode == 0 and proc.stderr == "", command


@pytest.mark.skipif(not DOCS[0].is_file(), reason="no README beside the tests")
def test_readme_table_lists_every_attribute_at_its_lines():
    rows = re.findall(r"^\| (\d+) \| `([^`]+)` \| (\d+)(?: \((\d+)\))? \|", DOCS[0].read_text(), flags=re.M)
    assert [name for _, name, _, _ in rows] == list(NAMES)
    assert [int(n) for n, _, _, _ in rows] == list(range(1, len(NAMES) + 1))
    lines_of = {name: lines for names, _, lines in STATEMENTS for name in names}
    for _, name, first, last in rows:
        assert int(first) in lines_of[name], name
        # The bracketed last line is the statement's last, and there only when it
        # spans several lines.
        spans = max(lines_of[name]) > int(first)
        assert (int(last) if last else None) == (max(lines_of[name]) if spans else None), name


@pytest.mark.skipif(not DOCS[0].is_file(), reason="no README beside the tests")
def test_readme_table_names_each_type_that_it_writes_as_code():
    # A Type cell that is one name in backticks names the value's type as the
    # interpreter spells it (builtins bare, others by module and name).
    rows = re.findall(r"^\| \d+ \| `([^`]+)` \| [^|]+ \| `([^`]+)` \|", DOCS[0].read_text(), flags=re.M)
    assert len(rows) >= 10
    for name, written in rows:
        kind = type(getattr(kc, name))
        spelled = kind.__qualname__ if kind.__module__ == "builtins" else "%s.%s" % (kind.__module__, kind.__qualname__)
        assert written == spelled, name


def test_the_extension_cannot_be_run_with_dash_m():
    # What the README says instead: python -m kelvora.constants_cli.
    proc = subprocess.run([sys.executable, "-m", "kelvora.constants"], capture_output=True, text=True,
                          env=child_env(), cwd="/", timeout=120)
    assert proc.returncode == 1
    assert "No code object available for kelvora.constants" in proc.stderr


@pytest.mark.parametrize("where", ["first", "last"])
def test_a_kelvora_package_of_the_host_hides_the_module(tmp_path, where):
    # A kelvora/__init__.py in any sys.path entry makes kelvora an ordinary package
    # of that folder alone, wherever the entry stands. (An editable install's
    # import hook finds the module anyway.)
    support.require_installed_build()
    (tmp_path / "kelvora").mkdir()
    (tmp_path / "kelvora" / "__init__.py").write_text("")
    out = support.run_json(
        """
        import json, sys
        folder = %r
        if %r == "first":
            sys.path.insert(0, folder)
        else:
            sys.path.append(folder)
        try:
            import kelvora.constants
            print(json.dumps("imported"))
        except ImportError as e:
            print(json.dumps([type(e).__name__, str(e)]))
        """ % (str(tmp_path), where)
    )
    assert out == ["ModuleNotFoundError", "No module named 'kelvora.constants'"]


@pytest.mark.skipif(not DOCS[0].is_file(), reason="no README beside the tests")
def test_links_between_the_docs_lead_somewhere():
    def anchors(path):
        # GitHub's heading anchors: lower case, punctuation dropped, spaces to dashes.
        headings = re.findall(r"^#+ (.+)$", path.read_text(), flags=re.M)
        return {re.sub(r"[^\w\- ]", "", h).strip().lower().replace(" ", "-") for h in headings}

    for path in DOCS:
        for target in re.findall(r"\]\(([^)#:]*)(?:#([^)]*))?\)", path.read_text()):
            file, anchor = target
            linked = (path.parent / file).resolve() if file else path
            assert linked.is_file(), (path.name, file)
            if anchor:
                assert anchor in anchors(linked), (path.name, file, anchor)
