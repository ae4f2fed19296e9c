"""The check of L against the installed module: it passes for the generated L
and fails, naming the difference, for an L that is wrong in one respect.

    python -m pytest benchmarks/test_limit.py   (kelvora-constants installed, valgrind's headers present)
"""
import importlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import import_cost  # noqa: E402
import limit  # noqa: E402

REAL = importlib.import_module(import_cost.MODULE)


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    folder = tmp_path_factory.mktemp("probe")
    import_cost.build_probe(folder)
    sys.path.insert(0, str(folder))
    try:
        from kelvora_bench_probe import interned
    finally:
        sys.path.remove(str(folder))
    return folder, interned


def check(probe, tmp_path, generator):
    """Builds L with `generator` in place of the generator and runs the check."""
    folder, interned = probe
    saved = limit.Generator
    limit.Generator = generator
    try:
        source = limit.generate(REAL, interned)
    finally:
        limit.Generator = saved
    (tmp_path / "limit.c").write_text(source)
    import_cost.build_extension(tmp_path / "limit.c", tmp_path / "kelvora_bench" / ("limit" + import_cost.EXT_SUFFIX))
    return subprocess.run([sys.executable, "-S", str(HERE / "limit.py"), "check", str(folder), str(tmp_path),
                           import_cost.installed_site()], capture_output=True, text=True, cwd="/")


class ExactLists(limit.Generator):
    """Every list made with its final length, also the one a comprehension grows."""

    def make_sequence(self, value):
        if type(value) is not list:
            return super().make_sequence(value)
        slot = self.temp("PyList_New(%d)" % len(value))
        for i, item in enumerate(value):
            self.make(item)
            self.use(item, True, "PyList_SET_ITEM(%s, %d, %%s);" % (slot, i))
        return slot


class EncCopied(limit.Generator):
    """`enc` bound to a copy of the last record instead of the record itself."""

    copy = dict(REAL.enc)  # one object for both runs of the generator

    def set_item(self, target, key, item):
        super().set_item(target, key, self.copy if target == "ns" and key == "enc" else item)


class SeparatorsSwapped(limit.Generator):
    def body(self):
        names = limit.body_names(self.module)
        i, j = names.index("DEFAULT_SEPARATOR"), names.index("ALT_SEPARATOR")
        names[i], names[j] = names[j], names[i]
        for name in names:
            self.set_item("ns", name, vars(self.module)[name])


def with_interned(rule):
    class Generator(limit.Generator):
        def __init__(self, module, interned, uses=None):
            super().__init__(module, lambda s: rule(s, interned(s)), uses)

    return Generator


class IgnoreCaseFlag(limit.Generator):
    """regex_version handed to the engine with IGNORECASE added to its flags."""

    def make_pattern(self, pattern):
        if pattern is not REAL.regex_version:
            return super().make_pattern(pattern)
        saved = limit.engine_arguments
        limit.engine_arguments = lambda p: (lambda a: (a[0], int(a[1]) | int(re.IGNORECASE)) + a[2:])(saved(p))
        try:
            return super().make_pattern(pattern)
        finally:
            limit.engine_arguments = saved


class OtherText(limit.Generator):
    """One MySQL name spelled differently."""

    def make_str(self, value):
        if value == "latin1":
            return super().make_str("latin2")
        return super().make_str(value)


@pytest.mark.parametrize("generator, expected", [
    (ExactLists, "GUI_ENCODINGS: size"),
    (EncCopied, "enc: shared with node"),
    (SeparatorsSwapped, "bound names differ"),
    (with_interned(lambda s, state: 0 if s == "mysql" else state), "interned state"),
    (with_interned(lambda s, state: 1 if s == REAL.AttrType.__doc__ else state), "AttrType.__doc__: interned state"),
    (IgnoreCaseFlag, "regex_version: flags"),
    (OtherText, ": value 'latin1' != 'latin2'"),
], ids=["grown-list-made-exact", "enc-not-shared", "order", "key-not-interned", "docstring-interned",
        "pattern-flags", "text"])
def test_check_names_the_difference(probe, tmp_path, generator, expected):
    proc = check(probe, tmp_path, generator)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert expected in proc.stdout, proc.stdout


def test_generated_limit_passes(probe, tmp_path):
    proc = check(probe, tmp_path, limit.Generator)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "nodes alike" in proc.stdout
