"""The name and pattern rules of lines 157 to 168: the texts, the compiled patterns
and what they accept."""
import re

import pytest

import kelvora.constants as kc
from support import run_python

# The texts, written as raw strings: every backslash is one character.
OR_EXTENSIONS = r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$"
VERSION = r"^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)"
FORBIDDEN = r"[^a-zA-Z0-9_-]"
HUMAN_READABLE = r"[-_@~]"
GOOD_NAME = r"^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$"
ALL_PARAMS = r":([\w\$]+)(?![:\w\$])"
EXCLUDED_PARAMS = r"[:\w\$\x5c]:([\w\$]+)(?![:\w\$])"

TEXTS = [
    ("regex_or_extensions", OR_EXTENSIONS),
    ("good_name_human_readable", HUMAN_READABLE),
    ("regex_good_name_str", GOOD_NAME),
]


@pytest.mark.parametrize("name, expected", TEXTS, ids=[t[0] for t in TEXTS])
def test_pattern_text(name, expected):
    value = getattr(kc, name)
    assert type(value) is str
    assert value == expected


# name, text, flag passed to re.compile, flags reported, groups
PATTERNS = [
    ("regex_extension_case_insensitive", OR_EXTENSIONS, re.IGNORECASE, 34, 0),
    ("regex_extension", OR_EXTENSIONS, 0, 32, 0),
    ("regex_version", VERSION, 0, 32, 2),
    ("regex_name_forbidden_chars", FORBIDDEN, 0, 32, 0),
    ("regex_good_name", GOOD_NAME, 0, 32, 0),
    ("regex_all_params", ALL_PARAMS, re.UNICODE, 32, 1),
    ("regex_excluded_params", EXCLUDED_PARAMS, re.UNICODE, 32, 1),
]


@pytest.mark.parametrize("name, text, flag, flags, groups", PATTERNS, ids=[p[0] for p in PATTERNS])
def test_compiled_pattern(name, text, flag, flags, groups):
    """Equal to what re.compile makes of the text and flag: a pattern compares
    equal only with the same text, flags and compiled code, so what it matches
    is re's own business from here on. The group count and names are not part of
    that comparison and are checked on their own."""
    value = getattr(kc, name)
    reference = re.compile(text, flag)
    assert type(value) is type(reference)
    assert type(value.pattern) is str
    assert value.pattern == text
    assert value == reference
    assert value.flags == flags
    assert value.groups == reference.groups == groups
    assert dict(value.groupindex) == dict(reference.groupindex) == {}


def test_patterns_are_made_from_the_texts_in_the_namespace():
    assert kc.regex_extension.pattern is kc.regex_or_extensions
    assert kc.regex_extension_case_insensitive.pattern is kc.regex_or_extensions
    assert kc.regex_good_name.pattern is kc.regex_good_name_str


def test_patterns_are_distinct_objects():
    names = [p[0] for p in PATTERNS]
    assert len({id(getattr(kc, n)) for n in names}) == len(names)


# What the patterns accept, a few cases per rule; that they match exactly as
# re.compile's patterns do follows from test_compiled_pattern.

# text, found by regex_extension, found by regex_extension_case_insensitive
EXTENSION_SEARCH = [
    ("report.json", ".json", ".json"),
    ("report.JSON", None, ".JSON"),
    ("x.htm", None, None),
    # '$' also matches before a final line feed
    ("a.csv\n", ".csv", ".csv"),
]


@pytest.mark.parametrize("text, exact, insensitive", EXTENSION_SEARCH)
def test_extension_search(text, exact, insensitive):
    for pattern, expected in ((kc.regex_extension, exact), (kc.regex_extension_case_insensitive, insensitive)):
        found = pattern.search(text)
        assert (found.group() if found else None) == expected


# text, (group 1, group 2) or None
VERSION_MATCH = [
    (">=1.2.3", (">=", "1.2.3")),
    ("== 10.20.30", ("==", "10.20.30")),
    # the dots are unescaped: any character separates the numbers
    (">=1-2-3", (">=", "1-2-3")),
    # \d is any decimal digit, not only ASCII
    (">=\u0661.\u0662.\u0663", (">=", "\u0661.\u0662.\u0663")),
    ("1.2.3", None),
    (">=100.2.3", None),
]


@pytest.mark.parametrize("text, groups", VERSION_MATCH)
def test_version_match(text, groups):
    found = kc.regex_version.match(text)
    assert (found.groups() if found else None) == groups


# text, what findall gives
FORBIDDEN_FINDALL = [
    ("abc-DEF_09", []),
    ("a@b~c", ["@", "~"]),
    ("na\u00efve", ["\u00ef"]),
]


@pytest.mark.parametrize("text, found", FORBIDDEN_FINDALL)
def test_forbidden_characters(text, found):
    assert kc.regex_name_forbidden_chars.findall(text) == found


# text, whether regex_good_name matches it
GOOD_NAMES = [
    ("customers", True),
    ("a-b@c~d", True),
    ("_xml", True),
    ("xml", False),
    ("xmlData", False),
    ("1abc", False),
    ("caf\u00e9", False),
]


@pytest.mark.parametrize("text, good", GOOD_NAMES)
def test_good_name(text, good):
    assert (kc.regex_good_name.match(text) is not None) == good


def test_good_name_final_line_feed():
    assert kc.regex_good_name.match("abc\n") is not None
    assert kc.regex_good_name.fullmatch("abc\n") is None


def test_name_rules_differ():
    # '@' and '~' are allowed in a good name but counted as forbidden characters;
    # a leading digit or '-' is not forbidden but makes the name bad.
    for text in ("a@b", "a~b"):
        assert kc.regex_good_name.match(text) and kc.regex_name_forbidden_chars.search(text)
    for text in ("1abc", "-abc"):
        assert not kc.regex_good_name.match(text) and not kc.regex_name_forbidden_chars.search(text)


# text, regex_all_params names, regex_excluded_params (name, matched text) pairs
PARAMS = [
    ("where id = :id", ["id"], []),
    ("x::int", ["int"], [("int", "::int")]),
    ("\\:name", ["name"], [("name", "\\:name")]),
    (":\u00f1ame", ["\u00f1ame"], []),
    (":id:", [], []),
    ("a:b c:d", ["b", "d"], [("b", "a:b"), ("d", "c:d")]),
]


@pytest.mark.parametrize("text, names, excluded", PARAMS)
def test_parameters(text, names, excluded):
    assert kc.regex_all_params.findall(text) == names
    assert kc.regex_excluded_params.findall(text) == [name for name, _ in excluded]
    assert [(m.group(1), m.group(0)) for m in kc.regex_excluded_params.finditer(text)] == excluded


def test_extensions_changed_after_import_change_no_pattern():
    run_python(
        r"""
        import kelvora.constants as kc
        before = [(p, p.pattern, p.flags) for p in (kc.regex_extension, kc.regex_extension_case_insensitive)]
        kc.EXTENSIONS.append("pdf")
        kc.EXTENSIONS.remove("xml")
        assert kc.regex_or_extensions == r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$"
        kc.regex_or_extensions = r"\.pdf$"
        kc.regex_good_name_str = ".*"
        after = [(p, p.pattern, p.flags) for p in (kc.regex_extension, kc.regex_extension_case_insensitive)]
        assert after == before, after
        assert kc.regex_extension.search("a.pdf") is None
        assert kc.regex_extension.search("a.xml").group() == ".xml"
        assert kc.regex_good_name.match("xml") is None
        import importlib, sys
        assert importlib.import_module("kelvora.constants") is kc
        assert sys.modules["kelvora.constants"].regex_extension is before[0][0]
        print("ok")
        """
    )
