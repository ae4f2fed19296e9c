"""The command-line view and the module's documentation, used as a user would: as
the installed console command, through ``python -m``, and through pydoc, each in a
child process; and the README's samples against what the commands print."""
import ast
import importlib.util
import json
import os
import re
import shlex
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
            m = re.fullmatch(r"(?P<text>.+) flags=(?P<flags>\S+) groups=(?P<groups>\d+)", text)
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
         r"r'\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$' flags=re.IGNORECASE|re.UNICODE groups=0"),
        ("regex_version", r"r'^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)' flags=re.UNICODE groups=2"),
        ("regex_excluded_params", r"r'[:\w\$\x5c]:([\w\$]+)(?![:\w\$])' flags=re.UNICODE groups=1"),
        ("regex_good_name", r"'^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$' flags=re.UNICODE groups=0"),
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
    ("regex_version", 50, r"r'^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)' ..."),
    ("regex_version", 65, r"r'^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)' flags=re.UNICODE ..."),
    # A first record too long for the line is itself cut between its values,
    # brackets kept; "..." only where something follows.
    ("PY_ENCODINGS", 60, "85 items: {'aliases': ['ascii', '646', ...], ...}, ..."),
    ("PY_ENCODINGS", 72, "85 items: {'aliases': ['ascii', '646', 'us-ascii'], ...}, ..."),
    ("DEFAULT_AUTH_CFG", 50, "1 key: 'authentication_policies': {...}"),
    ("DEFAULT_AUTH_CFG", 56, "1 key: 'authentication_policies': {'jwt': {...}, ...}"),
    # One value too long on its own: cut inside, but not inside a word.
    ("regex_or_extensions", 30, r"r'\.xml$|\.xsd$|\.txt$|\...."),
    ("regex_good_name_str", 30, "'^(?![xX][mM][lL])[a-zA-Z_]..."),
]


@pytest.mark.parametrize("name, room, summary", CUTS)
def test_a_long_summary_is_cut_between_values(name, room, summary):
    proc = run("--width", str(len(name) + FIXED + room), name)
    assert proc.returncode == 0
    assert proc.stdout.split(None, 2)[2].rstrip("\n") == summary
    assert len(summary) <= room


@pytest.mark.parametrize("room", [16, 23, 37, 52, 77, 110])
def test_every_summary_fits_its_room_and_marks_a_cut(full_summaries, room):
    for name in NAMES:
        text = cli.summary(getattr(kc, name), room)
        assert len(text) <= room, (name, text)
        # Whatever is left out shows as "...".
        assert text == full_summaries[name] or "..." in text, (name, text)


@pytest.mark.parametrize("args", [["--no-internals"], ["--no-internals", "--json"], ["--json", "--no-internals"]])
def test_no_internals_lists_the_vocabulary_alone(args):
    proc = run(*args)
    assert proc.returncode == 0 and proc.stderr == ""
    shown = list(json.loads(proc.stdout)) if "--json" in args else list(summaries(proc.stdout))
    assert shown == [n for n in NAMES if n not in INTERNALS]


def test_names_given_are_shown_with_no_internals():
    proc = run("--no-internals", "enc", "re")
    assert list(summaries(proc.stdout)) == ["enc", "re"]


# -- JSON -----------------------------------------------------------------------


def test_json_is_one_object_in_binding_order(full_json):
    assert list(full_json) == list(NAMES)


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
        assert [line.split()[0] for line in proc.stdout.splitlines()] == names


# -- errors, --version, --help --------------------------------------------------


@pytest.mark.parametrize("how", sorted(COMMANDS))
@pytest.mark.parametrize(
    "args, unknown",
    [
        (["NO_SUCH_NAME"], "NO_SUCH_NAME"),
        (["--json", "ID_MAX_LEN", "nothing_like_it"], "nothing_like_it"),
        (["__builtins__"], "__builtins__"),
        (["__name__"], "__name__"),
    ],
)
def test_unknown_name_is_a_usage_error(how, args, unknown):
    proc = run(*args, how=how)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.startswith("usage: kelvora-constants")
    assert "error: unknown attribute: %s; kelvora-constants without arguments lists all 40" % unknown in proc.stderr


@pytest.mark.parametrize(
    "given, meant",
    [
        ("id_max_len", "ID_MAX_LEN"),          # case only, though DESC_MAX_LEN is close too
        ("connectstatus", "ConnectStatus"),
        ("regex_versoin", "regex_version"),    # two letters swapped
        ("AttrTypes", "AttrType"),             # one letter more
        ("MAX_HEADER", "MAX_HEADER_LEN"),
    ],
)
def test_unknown_name_suggests_the_one_meant(given, meant):
    proc = run(given)
    assert proc.returncode == 2
    assert "unknown attribute: %s (did you mean %s?);" % (given, meant) in proc.stderr


def test_several_unknown_names_are_named_together():
    proc = run("AttrTypes", "ID_MAX_LEN", "nothing_like_it")
    assert proc.returncode == 2
    assert "unknown attributes: AttrTypes (did you mean AttrType?), nothing_like_it;" in proc.stderr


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


@pytest.mark.parametrize("args", [[], ["--json"], ["ID_MAX_LEN"]])
def test_output_that_cannot_be_written_is_a_one_line_error(args):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with open("/dev/full", "w") as full:
        proc = subprocess.run(COMMANDS["console"] + args, stdout=full, stderr=subprocess.PIPE, text=True,
                              env=child_env(), cwd="/", timeout=60)
    assert proc.returncode == 1
    assert proc.stderr == "kelvora-constants: error: cannot write to standard output: No space left on device\n"


@pytest.mark.parametrize("args", [[], ["--json"]])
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


def readme_sh_commands():
    commands = []
    for block in fenced_blocks(DOCS[0], "sh") if DOCS[0].is_file() else []:
        for line in block.splitlines():
            if line.startswith("kelvora-constants"):
                commands.append(line.split("#", 1)[0].strip())
    return commands


@pytest.mark.parametrize("command", readme_sh_commands())
def test_readme_commands_run(command):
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
