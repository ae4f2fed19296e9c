"""The name and pattern rules of lines 157 to 168: the texts, the compiled patterns
and what they accept."""
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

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
    ("regex_or_extensions", OR_EXTENSIONS, 43),
    ("good_name_human_readable", HUMAN_READABLE, 6),
    ("regex_good_name_str", GOOD_NAME, 43),
]


@pytest.mark.parametrize("name, expected, length", TEXTS, ids=[t[0] for t in TEXTS])
def test_pattern_text(name, expected, length):
    value = getattr(kc, name)
    assert type(value) is str
    assert len(value) == length
    assert value == expected


def test_text_lengths():
    assert [len(t) for t in (OR_EXTENSIONS, VERSION, FORBIDDEN, HUMAN_READABLE, GOOD_NAME, ALL_PARAMS,
                             EXCLUDED_PARAMS)] == [43, 37, 14, 6, 43, 21, 32]
    # The backslash of the excluded prefix is written as a pattern escape.
    assert EXCLUDED_PARAMS[:10] == "[:\\w\\$\\x5c"


def test_alternation_follows_extensions():
    assert kc.regex_or_extensions == "|".join("\\.{}$".format(ext) for ext in kc.EXTENSIONS)
    assert kc.regex_or_extensions.split("|")[4] == "\\.json$"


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
    value = getattr(kc, name)
    reference = re.compile(text, flag)
    assert type(value) is type(reference)
    assert value.pattern == text
    assert type(value.pattern) is str
    assert value.flags == flags
    assert value.groups == groups
    assert dict(value.groupindex) == {}
    assert (value.pattern, value.flags, value.groups, dict(value.groupindex)) == (
        reference.pattern,
        reference.flags,
        reference.groups,
        dict(reference.groupindex),
    )
    assert value == reference


def test_extension_patterns_use_the_alternation_text():
    assert kc.regex_extension.pattern == kc.regex_or_extensions
    assert kc.regex_extension_case_insensitive.pattern == kc.regex_or_extensions
    assert kc.regex_good_name.pattern == kc.regex_good_name_str


def test_patterns_are_distinct_objects():
    names = [p[0] for p in PATTERNS]
    assert len({id(getattr(kc, n)) for n in names}) == len(names)


# text, found by regex_extension, found by regex_extension_case_insensitive
EXTENSION_SEARCH = [
    ("report.json", ".json", ".json"),
    ("report.JSON", None, ".JSON"),
    ("a.Html", None, ".Html"),
    ("a.xml.txt", ".txt", ".txt"),
    ("b.xsd", ".xsd", ".xsd"),
    ("c.csv", ".csv", ".csv"),
    ("d.XmL", None, ".XmL"),
    ("x.htm", None, None),
    ("x.jsonp", None, None),
    ("json", None, None),
    ("a.txt/x", None, None),
    ("a_csv", None, None),
    ("", None, None),
    ("a.csv\n", ".csv", ".csv"),
    ("a.csv\n\n", None, None),
    ("a.csv ", None, None),
]


@pytest.mark.parametrize("text, exact, insensitive", EXTENSION_SEARCH)
def test_extension_search(text, exact, insensitive):
    for pattern, expected in ((kc.regex_extension, exact), (kc.regex_extension_case_insensitive, insensitive)):
        found = pattern.search(text)
        assert (found.group() if found else None) == expected


@pytest.mark.parametrize("ext", ["xml", "xsd", "txt", "csv", "json", "html"])
def test_every_extension_is_found(ext):
    assert kc.regex_extension.search("name." + ext).group() == "." + ext
    assert kc.regex_extension_case_insensitive.search("NAME." + ext.upper()).group() == "." + ext.upper()


def test_extension_match_from_start():
    for pattern in (kc.regex_extension, kc.regex_extension_case_insensitive):
        assert pattern.match(".csv").group() == ".csv"
        assert pattern.match("report.json") is None


# text, (group 1, group 2) or None
VERSION_MATCH = [
    (">=1.2.3", (">=", "1.2.3")),
    ("== 10.20.30", ("==", "10.20.30")),
    ("<1.2.3", ("<", "1.2.3")),
    ("<>1.2.3", ("<>", "1.2.3")),
    ("=>1.2.3", ("=>", "1.2.3")),
    ("<<1.2.3", ("<<", "1.2.3")),
    (">=1-2-3", (">=", "1-2-3")),
    (">=01.02.03", (">=", "01.02.03")),
    (">=\t1.2.3", (">=", "1.2.3")),
    (">=1.2.3\n", (">=", "1.2.3")),
    (">=\u0661.\u0662.\u0663", (">=", "\u0661.\u0662.\u0663")),
    ("1.2.3", None),
    (">=1.2", None),
    (">=100.2.3", None),
    (">=1.2.3.4", None),
    (">=1.2.3 ", None),
    (" >=1.2.3", None),
    (">>=1.2.3", None),
    (">=1..2.3", None),
    (">=1\n2.3", None),
    (">=1.2.3\n\n", None),
    ("", None),
]


@pytest.mark.parametrize("text, groups", VERSION_MATCH)
def test_version_match(text, groups):
    found = kc.regex_version.match(text)
    assert (found.groups() if found else None) == groups


# text, what findall gives
FORBIDDEN_FINDALL = [
    ("abc-DEF_09", []),
    ("", []),
    ("my table", [" "]),
    ("a@b~c", ["@", "~"]),
    ("na\u00efve", ["\u00ef"]),
    ("a.b/c", [".", "/"]),
    ("x\ny", ["\n"]),
    ("\u0661", ["\u0661"]),
]


@pytest.mark.parametrize("text, found", FORBIDDEN_FINDALL)
def test_forbidden_characters(text, found):
    assert kc.regex_name_forbidden_chars.findall(text) == found


GOOD = ["customers", "Customer_2", "_private", "a-b@c~d", "xm", "x-ml", "_xml", "axml", "a", "_", "X"]
BAD = ["xml", "XML", "xMl", "xmlData", "Xml_1", "1abc", "-abc", "@abc", "~abc", "", "ab c", "caf\u00e9", "a.b",
       "\u00e9t\u00e9", "a\u0661", "abc\n\n", "\nabc"]


@pytest.mark.parametrize("text", GOOD)
def test_good_name_good(text):
    assert kc.regex_good_name.match(text) is not None
    assert kc.regex_good_name.fullmatch(text) is not None


@pytest.mark.parametrize("text", BAD)
def test_good_name_bad(text):
    assert kc.regex_good_name.match(text) is None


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


def test_human_readable_lists_the_name_punctuation():
    punctuation = set(kc.good_name_human_readable[1:-1])
    assert punctuation == {"-", "_", "@", "~"}
    for ch in punctuation:
        assert kc.regex_good_name.match("a" + ch)
        assert bool(kc.regex_good_name.match(ch + "a")) == (ch == "_")


# text, regex_all_params names, regex_excluded_params (name, matched text) pairs
PARAMS = [
    ("where id = :id", ["id"], []),
    ("a = :id and b = :name", ["id", "name"], []),
    ("x::int", ["int"], [("int", "::int")]),
    ("at 10:30", ["30"], [("30", "0:30")]),
    (":a:b", ["b"], [("b", "a:b")]),
    ("\\:name", ["name"], [("name", "\\:name")]),
    ("$:x", ["x"], [("x", "$:x")]),
    (":$var", ["$var"], []),
    (":a$b", ["a$b"], []),
    (":\u00f1ame", ["\u00f1ame"], []),
    ("\u00e9:x", ["x"], [("x", "\u00e9:x")]),
    (":id.x", ["id"], []),
    (":id\n", ["id"], []),
    ("\n:id", ["id"], []),
    (":\u0661\u0662", ["\u0661\u0662"], []),
    (":id:", [], []),
    (":", [], []),
    (":-a", [], []),
    ("", [], []),
    ("a:b c:d", ["b", "d"], [("b", "a:b"), ("d", "c:d")]),
]


@pytest.mark.parametrize("text, names, excluded", PARAMS)
def test_parameters(text, names, excluded):
    assert kc.regex_all_params.findall(text) == names
    assert kc.regex_excluded_params.findall(text) == [name for name, _ in excluded]
    assert [(m.group(1), m.group(0)) for m in kc.regex_excluded_params.finditer(text)] == excluded


def _run_char(ch):
    # a word character of any script, '_' or '$'
    return ch.isalnum() or ch in "_$"


def _params_by_scan(text):
    """(position, name) of each parameter, scanning the text by hand: a colon, the
    whole run of word characters and dollar signs after it, not followed by a colon."""
    found = []
    for i, ch in enumerate(text):
        if ch != ":":
            continue
        j = i + 1
        while j < len(text) and _run_char(text[j]):
            j += 1
        if j > i + 1 and (j == len(text) or text[j] != ":"):
            found.append((i + 1, text[i + 1:j]))
    return found


TEXTS_OF_NAMES = st.text(alphabet=":a1_$\\ -.\u00e9", max_size=40)


@settings(max_examples=500, deadline=None)
@given(TEXTS_OF_NAMES)
def test_excluded_params_are_all_params_with_a_prefix(text):
    all_found = [(m.start(1), m.group(1)) for m in kc.regex_all_params.finditer(text)]
    assert all_found == _params_by_scan(text)
    excluded = list(kc.regex_excluded_params.finditer(text))
    expected = [
        (start, name)
        for start, name in all_found
        if start >= 2 and (_run_char(text[start - 2]) or text[start - 2] in ":\\")
    ]
    assert [(m.start(1), m.group(1)) for m in excluded] == expected
    for m in excluded:
        # one prefix character, then the colon, then the name
        assert m.start(1) - m.start() == 2 and text[m.start() + 1] == ":"
        assert m.end() == m.end(1)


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
