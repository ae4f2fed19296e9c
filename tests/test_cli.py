"""The command-line view and the module's documentation, used as a user would: as
the installed console command, through ``python -m``, and through pydoc, each in a
child process."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kelvora.constants as kc

SCRIPTS = Path(sys.executable).parent
COMMANDS = {
    "console": [str(SCRIPTS / "kelvora-constants")],
    "module": [sys.executable, "-m", "kelvora.constants_cli"],
}


def bound_names():
    names = list(vars(kc))
    return names[names.index("__builtins__") + 1:]


def run(*args, how="console"):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return subprocess.run(COMMANDS[how] + list(args), capture_output=True, text=True, env=env, cwd="/", timeout=120)


@pytest.fixture(scope="module")
def full_json():
    proc = run("--json")
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    # json keeps the order of an object's keys in the dict it builds.
    return json.loads(proc.stdout)


def test_console_command_is_installed():
    assert (SCRIPTS / "kelvora-constants").is_file(), "console script missing from %s" % SCRIPTS


@pytest.mark.parametrize("how", sorted(COMMANDS))
def test_listing_shows_every_attribute_in_binding_order(how):
    proc = run(how=how)
    assert proc.returncode == 0 and proc.stderr == ""
    rows = [line.split(None, 2) for line in proc.stdout.splitlines()]
    assert [r[0] for r in rows] == bound_names()
    assert len(rows) == 40 and rows[0][0] == "re" and rows[-1][0] == "__test__"
    kinds = {r[0]: r[1] for r in rows}
    assert kinds["re"] == "module" and kinds["threading"] == "module"
    assert kinds["STD_HTTP_METHODS"] == "tuple" and kinds["PY_ENCODINGS"] == "list"
    assert kinds["regex_version"] == "pattern" and kinds["AttrType"] == "class"
    assert kinds["push_pull_semaphore"] == "lock" and kinds["MAX_HEADER_LEN"] == "int"
    assert max(len(line) for line in proc.stdout.splitlines()) <= 120


@pytest.mark.parametrize(
    "name, summary",
    [
        ("STD_HTTP_METHODS", "4 items: 'GET', 'POST', 'PUT', 'DELETE'"),
        ("MAX_HEADER_LEN", "2000"),
        ("regex_version", r"'^([>=<][>=<]?)\\s*(\\d\\d?.\\d\\d?.\\d\\d?$)' flags=32 groups=2"),
        ("AttrType", "COLUMN=1, TOONE=2, TOMANY=3"),
        ("push_pull_semaphore", "_thread.RLock"),
        ("__test__", "empty"),
    ],
)
def test_listing_summarises_each_kind(name, summary):
    proc = run(name)
    assert proc.returncode == 0
    assert proc.stdout.split(None, 2)[0] == name
    assert proc.stdout.split(None, 2)[2].rstrip("\n") == summary


def test_json_is_one_object_in_binding_order(full_json):
    assert list(full_json) == bound_names()


def _key_orders(value):
    """Every dict's key order, depth first: what == on dicts does not compare."""
    if isinstance(value, dict):
        yield list(value)
        for v in value.values():
            yield from _key_orders(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from _key_orders(v)


PLAIN = [
    "STD_HTTP_METHODS", "EXTENSIONS", "MIME_TYPES", "querydef_permissions", "RESERVED_URL_PARAMS",
    "PY_ENCODINGS", "GUI_ENCODINGS", "MYSQL_ENCODINGS", "enc", "alias", "regex_or_extensions",
    "good_name_human_readable", "regex_good_name_str", "ID_MAX_LEN", "MAX_HEADER_LEN",
    "DEFAULT_SEPARATOR", "ALT_SEPARATOR", "DEFAULT_WILDCARD", "USERFRIENDLY_DBTYPES", "DEFAULT_AUTH_CFG",
]


@pytest.mark.parametrize("name", PLAIN)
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
    patterns = [n for n in bound_names() if isinstance(getattr(kc, n), type(kc.regex_version))]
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


@pytest.mark.parametrize("how", sorted(COMMANDS))
@pytest.mark.parametrize(
    "args, unknown",
    [
        (["NO_SUCH_NAME"], "NO_SUCH_NAME"),
        (["--json", "ID_MAX_LEN", "id_max_len"], "id_max_len"),
        (["__builtins__"], "__builtins__"),
        (["__name__"], "__name__"),
    ],
)
def test_unknown_name_is_a_usage_error(how, args, unknown):
    proc = run(*args, how=how)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.startswith("usage: kelvora-constants")
    assert "unknown attribute: %s" % unknown in proc.stderr


def test_bad_option_is_a_usage_error():
    proc = run("--yaml")
    assert proc.returncode == 2 and "unrecognized arguments: --yaml" in proc.stderr


def test_help_lists_the_options():
    proc = run("--help")
    assert proc.returncode == 0
    assert "--json" in proc.stdout and "NAME" in proc.stdout


def test_cli_source_parses_as_python_37():
    # The source must compile for the oldest supported interpreter: nothing that
    # needs 3.8 or later (walrus, positional-only parameters, f"{x=}").
    import ast

    source = Path(sys.modules["kelvora.constants"].__file__).with_name("constants_cli.py").read_text()
    kwargs = {"feature_version": (3, 7)} if sys.version_info >= (3, 8) else {}
    ast.parse(source, **kwargs)


# -- documentation ------------------------------------------------------------


def test_pydoc_renders_the_module():
    env = dict(os.environ, PAGER="cat")
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([sys.executable, "-m", "pydoc", "kelvora.constants"], capture_output=True, text=True,
                          env=env, cwd="/", timeout=120)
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
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd="/",
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.count("Help on module kelvora.constants") == 1
    assert "Help on class AttrType in module kelvora.constants" in proc.stdout
    assert "COLUMN = 1" in proc.stdout


@pytest.mark.parametrize("args", [[], ["--json"]])
def test_a_reader_that_went_away_is_no_error(args):
    # As in `kelvora-constants | head -n 1` once head has exited: the pipe's reading
    # end is closed before the command writes.
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run(COMMANDS["console"] + args, stdout=write_end, stderr=subprocess.PIPE, env=env,
                              cwd="/", timeout=60)
    finally:
        os.close(write_end)
    assert proc.stderr.decode() == ""
    assert proc.returncode == 0
