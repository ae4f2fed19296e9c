"""The HTTP, format and URL-parameter vocabulary and the field limits (lines 13 to 20
and 170 to 182), checked value for value and type for type."""
import pytest

import kelvora.constants as kc

METHODS = ("GET", "POST", "PUT", "DELETE")
EXTENSIONS = ["xml", "xsd", "txt", "csv", "json", "html"]
MIME_TYPES = [
    "text/xml",
    "application/xml",
    "text/xsd",
    "text/csv",
    "application/json",
    "text/plain",
    "text/html",
]
RESERVED_URL_PARAMS = [
    "limit",
    "offset",
    "depth",
    "sort",
    "distinct",
    "xmlType",
    "cardinality",
    "headers",
    "count",
    "wantarray",
    "separator",
    "wildcard",
    "csvNullStr",
]

SEQUENCES = [
    ("STD_HTTP_METHODS", tuple, METHODS),
    ("EXTENSIONS", list, EXTENSIONS),
    ("MIME_TYPES", list, MIME_TYPES),
    ("RESERVED_URL_PARAMS", list, RESERVED_URL_PARAMS),
]

LIMITS = [
    ("ID_MAX_LEN", 128),
    ("PASSWORD_MAX_LEN", 256),
    ("APIKEY_MAX_LEN", 128),
    ("DESC_MAX_LEN", 4096),
    ("EMAIL_MAX_LEN", 1024),
    ("MAX_HEADER_LEN", 2000),
]

CHARACTERS = [
    ("DEFAULT_SEPARATOR", ","),
    ("ALT_SEPARATOR", "^"),
    ("DEFAULT_WILDCARD", "*"),
]


@pytest.mark.parametrize("name, kind, expected", SEQUENCES, ids=[s[0] for s in SEQUENCES])
def test_sequence_is_exact(name, kind, expected):
    value = getattr(kc, name)
    assert type(value) is kind
    assert value == expected
    # Element by element, so that a str subclass or a non-ASCII look-alike shows.
    for got, want in zip(value, expected):
        assert type(got) is str
        assert got.isascii()
        assert got == want


@pytest.mark.parametrize("name, expected", LIMITS, ids=[s[0] for s in LIMITS])
def test_limit_is_a_plain_int(name, expected):
    value = getattr(kc, name)
    assert type(value) is int
    assert value == expected


@pytest.mark.parametrize("name, expected", CHARACTERS, ids=[s[0] for s in CHARACTERS])
def test_one_character_text(name, expected):
    value = getattr(kc, name)
    assert type(value) is str
    assert len(value) == 1
    assert value == expected


def test_limits_relations():
    assert kc.ID_MAX_LEN == kc.APIKEY_MAX_LEN == 128
    assert kc.MAX_HEADER_LEN != 2048
    # All but the header limit are powers of two.
    for name, _ in LIMITS:
        value = getattr(kc, name)
        assert (value & (value - 1) == 0) == (name != "MAX_HEADER_LEN")


@pytest.mark.parametrize(
    "name, outsider",
    [
        ("STD_HTTP_METHODS", "get"),
        ("STD_HTTP_METHODS", "Get"),
        ("STD_HTTP_METHODS", "PATCH"),
        ("STD_HTTP_METHODS", "HEAD"),
        ("EXTENSIONS", "JSON"),
        ("EXTENSIONS", ".json"),
        ("EXTENSIONS", "htm"),
        ("MIME_TYPES", "Text/XML"),
        ("MIME_TYPES", "text/json"),
        ("RESERVED_URL_PARAMS", "xmltype"),
        ("RESERVED_URL_PARAMS", "csvnullstr"),
        ("RESERVED_URL_PARAMS", "wantArray"),
        ("RESERVED_URL_PARAMS", "Limit"),
    ],
)
def test_membership_is_exact(name, outsider):
    assert outsider not in getattr(kc, name)


def test_sequences_not_parallel():
    # Different lengths, and the same index means different things.
    assert len(kc.EXTENSIONS) == 6 and len(kc.MIME_TYPES) == 7
    assert (kc.EXTENSIONS[1], kc.MIME_TYPES[1]) == ("xsd", "application/xml")
    assert (kc.EXTENSIONS[5], kc.MIME_TYPES[5]) == ("html", "text/plain")


def test_tuple_cannot_change():
    with pytest.raises(TypeError):
        kc.STD_HTTP_METHODS[0] = "HEAD"
    assert not hasattr(kc.STD_HTTP_METHODS, "append")


def test_lists_are_separate_objects():
    """No list of this vocabulary is shared with any other module attribute."""
    for name in ("EXTENSIONS", "MIME_TYPES", "RESERVED_URL_PARAMS"):
        value = getattr(kc, name)
        sharers = [other for other, v in vars(kc).items() if v is value]
        assert sharers == [name]


def test_lists_can_be_changed_and_restored():
    """The lists are ordinary mutable lists; a change is seen by every reader."""
    import kelvora.constants as again

    before = list(kc.RESERVED_URL_PARAMS)
    try:
        kc.RESERVED_URL_PARAMS.append("extra")
        assert again.RESERVED_URL_PARAMS[-1] == "extra"
    finally:
        kc.RESERVED_URL_PARAMS[:] = before
    assert kc.RESERVED_URL_PARAMS == RESERVED_URL_PARAMS
