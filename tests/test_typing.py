"""Type information as a user's type checker finds it: the installed distribution's
layout, and mypy, run outside the source tree, resolving kelvora.constants to the
stub. kelvora/ is a namespace package shared with the host, so these tests also
play the host's side: a host with its own kelvora/py.typed keeps it, and both
halves of the namespace stay typed."""
import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kelvora.constants as kc
import support
from definitions import NAMES, bound

SITE = Path(kc.__file__).resolve().parents[1]
ROOT = Path(__file__).resolve().parents[1]


def _record():
    (dist_info,) = SITE.glob("kelvora_constants-*.dist-info")
    lines = (dist_info / "RECORD").read_text().splitlines()
    return [line.split(",")[0] for line in lines if line and "/__pycache__/" not in line]


def test_distribution_owns_no_shared_file_of_the_namespace():
    support.require_installed_build()
    files = _record()
    kelvora_files = sorted(f for f in files if f.startswith("kelvora/"))
    # Only our own modules under kelvora/: never the namespace's __init__ or marker.
    assert "kelvora/__init__.py" not in files and "kelvora/py.typed" not in files
    extension = "kelvora/" + Path(kc.__file__).name  # constants.cpython-*.so, constants.pypy*.so
    assert extension in kelvora_files
    assert [f for f in kelvora_files if f != extension] == [
        "kelvora/constants.pyi",
        "kelvora/constants_cli.py",
    ]
    assert sorted(f for f in files if f.startswith("kelvora-stubs/")) == [
        "kelvora-stubs/constants.pyi",
        "kelvora-stubs/py.typed",
    ]
    # A partial stub package: mypy goes on to the runtime package for every other
    # module of the namespace.
    assert (SITE / "kelvora-stubs" / "py.typed").read_text() == "partial\n"
    assert (SITE / "kelvora-stubs" / "constants.pyi").read_bytes() == (SITE / "kelvora" / "constants.pyi").read_bytes()


def test_installed_stub_is_the_source_stub():
    source = ROOT / "kelvora" / "constants.pyi"
    if not source.is_file():
        pytest.skip("no source tree beside the tests")
    assert (SITE / "kelvora-stubs" / "constants.pyi").read_bytes() == source.read_bytes()


def test_stub_names_every_bound_attribute_in_binding_order():
    # The stub's top-level bindings, in file order, are the names the body binds;
    # the TypedDicts (decorated type_check_only) exist only for type checkers.
    tree = ast.parse((SITE / "kelvora-stubs" / "constants.pyi").read_text())
    stub_names = []
    for node in tree.body:
        if isinstance(node, ast.Import):
            stub_names += [alias.asname for alias in node.names if alias.asname]
        elif isinstance(node, ast.AnnAssign):
            stub_names.append(node.target.id)
        elif isinstance(node, ast.ClassDef):
            if not any(getattr(d, "id", None) == "type_check_only" for d in node.decorator_list):
                stub_names.append(node.name)
    assert stub_names == list(NAMES)
    assert bound(kc) == ["__builtins__", *NAMES]


mypy_api = pytest.importorskip("mypy.api", reason="mypy is not installed in this environment")

SAMPLE = """\
import kelvora.constants as kc
from kelvora.constants import AttrType

reveal_type(kc.PY_ENCODINGS[0]["mysql"])
reveal_type(kc.DEFAULT_AUTH_CFG["authentication_policies"]["jwt"]["priority"])
reveal_type(kc.regex_good_name)
reveal_type(kc.push_pull_semaphore)
reveal_type(kc.enc)
count: str = kc.ID_MAX_LEN
kc.EXTENSIONS = []
AttrType.COLUMN = 5
"""


def revealed_types(out):
    """The types that reveal_type printed, spelled the same by every mypy release."""
    found = re.findall(r'Revealed type is "(.*)"', out)
    return [re.sub(r"Union\[(\S+), None\]", r"\1 | None", t.replace("builtins.", "")) for t in found]


def run_mypy(workdir, *args, python=None):
    """Runs mypy in a child process from ``workdir`` (outside the source tree)."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    cmd = [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
           "--no-error-summary", "--show-error-codes"]
    if python:
        cmd += ["--python-executable", str(python)]
    proc = subprocess.run(cmd + list(args), cwd=str(workdir), env=env, capture_output=True, text=True, timeout=300)
    return proc


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "sample.py").write_text(SAMPLE)
    return tmp_path


def test_mypy_resolves_the_installed_stub(workdir):
    proc = run_mypy(workdir, "-v", "sample.py")
    out = proc.stdout
    # The stub mypy parsed for kelvora.constants is the installed one.
    parsed = re.findall(r"Parsing (\S+) \(kelvora\.constants\)", proc.stderr)
    stub = (SITE / "kelvora-stubs" / "constants.pyi").resolve()
    assert parsed and Path(parsed[0]).resolve() == stub, proc.stderr[-3000:]
    assert str(ROOT) not in parsed[0]
    revealed = revealed_types(out)
    assert len(revealed) == 5, out
    assert revealed[0] == "str | None"
    assert revealed[1] == "int"
    assert revealed[2] == "re.Pattern[str]"
    assert revealed[3] in ("threading._RLock", "_thread.RLock")
    assert "kelvora.constants.Encoding" in revealed[4]
    # The deliberate errors: a wrong type, and rebinding names marked Final.
    assert re.search(r"sample\.py:9: error: Incompatible types in assignment .*\[assignment\]", out), out
    assert re.search(r'sample\.py:10: error: Cannot assign to final name "EXTENSIONS"', out), out
    assert re.search(r'sample\.py:11: error: Cannot assign to final attribute "COLUMN"', out), out
    assert proc.returncode == 1


def _copy_distribution(site):
    """Lays the installed distribution's files into another site-packages."""
    for rel in _record():
        src = SITE / rel
        if rel.startswith(("kelvora/", "kelvora-stubs/")) and src.is_file():
            (site / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(str(src), str(site / rel))


HOST_SAMPLE = """\
import kelvora.constants as kc
import kelvora.server

reveal_type(kelvora.server.port())
reveal_type(kc.MYSQL_ENCODINGS)
"""


@pytest.mark.parametrize(
    "stub_package, host_marker, expected",
    [
        # As installed, with or without a host that marks its own half typed.
        (True, True, ["int", "dict[str, str]"]),
        (True, False, ["int", "dict[str, str]"]),
        # The stub beside the extension alone is used only under a kelvora/py.typed,
        # which is the host's to ship: hence the partial stub package.
        (False, True, ["int", "dict[str, str]"]),
        (False, False, ["Any", "Any"]),
    ],
    ids=["installed-host-typed", "installed-host-unmarked", "beside-only-host-typed", "beside-only-host-unmarked"],
)
def test_both_halves_of_the_namespace_resolve(tmp_path, stub_package, host_marker, expected):
    support.require_installed_build()
    # A second environment whose site-packages hold this distribution's files and a
    # host module in the same kelvora/ namespace.
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    site = Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                               check=True, capture_output=True, text=True).stdout.strip())
    _copy_distribution(site)
    if not stub_package:
        shutil.rmtree(str(site / "kelvora-stubs"))
    (site / "kelvora" / "server.py").write_text("def port() -> int:\n    return 8080\n")
    if host_marker:
        (site / "kelvora" / "py.typed").write_text("")
    (tmp_path / "sample.py").write_text(HOST_SAMPLE)

    proc = run_mypy(tmp_path, "sample.py", python=python)
    assert revealed_types(proc.stdout) == expected, proc.stdout
    unresolved = re.findall(r'Skipping analyzing "([\w.]+)"', proc.stdout)
    if expected[1] == "Any":
        assert "kelvora.constants" in unresolved, proc.stdout
    else:
        assert unresolved == [] and proc.returncode == 0, proc.stdout


def test_host_sample_passes_strict_mode(tmp_path):
    # The sample of host code that CI also checks on every interpreter, copied out
    # of the tree so that only the installed distribution resolves.
    shutil.copy(str(Path(__file__).with_name("typing_samples") / "host_code.py"), str(tmp_path / "host_code.py"))
    proc = run_mypy(tmp_path, "--strict", "host_code.py")
    assert proc.returncode == 0 and proc.stdout == "", proc.stdout
