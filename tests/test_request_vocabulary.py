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

# name, value; the value's type is part of it.
VALUES = [
    ("STD_HTTP_METHODS", METHODS),
    ("EXTENSIONS", EXTENSIONS),
    ("MIME_TYPES", MIME_TYPES),
    ("RESERVED_URL_PARAMS", RESERVED_URL_PARAMS),
    ("ID_MAX_LEN", 128),
    ("PASSWORD_MAX_LEN", 256),
    ("APIKEY_MAX_LEN", 128),
    ("DESC_MAX_LEN", 4096),
    ("EMAIL_MAX_LEN", 1024),
    ("MAX_HEADER_LEN", 2000),
    ("DEFAULT_SEPARATOR", ","),
    ("ALT_SEPARATOR", "^"),
    ("DEFAULT_WILDCARD", "*"),
]


@pytest.mark.parametrize("name, expected", VALUES, ids=[v[0] for v in VALUES])
def test_value_is_exact(name, expected):
    value = getattr(kc, name)
    assert type(value) is type(expected)
    assert value == expected
    if isinstance(expected, (tuple, list)):
        # Element by element, so that a str subclass shows.
        assert [type(got) for got in value] == [str] * len(expected)


def test_lists_are_separate_objects():
    """No list of this vocabulary is shared with any other module attribute."""
    for name in ("EXTENSIONS", "MIME_TYPES", "RESERVED_URL_PARAMS"):
        value = getattr(kc, name)
        sharers = [other for other, v in vars(kc).items() if v is value]
        assert sharers == [name]
