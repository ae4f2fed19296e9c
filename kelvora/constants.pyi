"""Module with application wide common elements.

Static, regex, useful classes.

"""
# Types of the 40 attributes that kelvora.constants binds on import, in binding
# order. The module is compiled; this stub is all that a type checker sees of it.
#
# Final marks a name that is not meant to be rebound (its value may still be a
# mutable list or dict that the host changes in place). Only the loop variables
# `enc` and `alias`, which the module itself rebinds while it builds
# MYSQL_ENCODINGS, are plain variables. A Final with a literal value is the value
# itself: stubtest compares it with the running module.
#
# The TypedDicts below exist only for type checkers (the module defines no such
# names): import them under `if TYPE_CHECKING:`.
import re as re
import threading as threading
from re import Pattern
from threading import RLock
from typing import Any, type_check_only

from typing_extensions import Final, NotRequired, TypedDict

@type_check_only
class Encoding(TypedDict):
    """One record of PY_ENCODINGS (and the value of `enc`)."""

    aliases: list[str]  # element 0 is the main name
    mysql: str | None  # the MySQL character-set name, or None

@type_check_only
class GuiEncoding(TypedDict):
    """One entry of GUI_ENCODINGS."""

    label: str  # the record's main name
    mysql: bool  # whether the record has a MySQL character set

@type_check_only
class GuiSettings(TypedDict):
    """The "gui" entry of an authentication policy."""

    visible: bool

@type_check_only
class AuthPolicy(TypedDict):
    """One authentication policy of DEFAULT_AUTH_CFG.

    Every policy has `enabled` and `priority`; "jwt", "login_form" and "apikey"
    have `gui`, "jwt" has `identity_providers`, "apikey" has `appid_name` and
    `apikey_name`.
    """

    enabled: bool
    priority: int
    gui: NotRequired[GuiSettings]
    identity_providers: NotRequired[None]
    appid_name: NotRequired[str]
    apikey_name: NotRequired[str]

@type_check_only
class AuthConfig(TypedDict):
    """DEFAULT_AUTH_CFG: the policies by name, in the order "jwt", "login_form",
    "apikey", "basic", "cookie" (keyed by str, so that host code can iterate)."""

    authentication_policies: dict[str, AuthPolicy]

# line 13
STD_HTTP_METHODS: Final[tuple[str, str, str, str]]
EXTENSIONS: Final[list[str]]
MIME_TYPES: Final[list[str]]
# line 18: one list under three names
querydef_permissions: Final[list[str]]
userdef_permissions: Final[list[str]]
dbdef_permissions: Final[list[str]]
RESERVED_URL_PARAMS: Final[list[str]]

# lines 30 to 154
PY_ENCODINGS: Final[list[Encoding]]
GUI_ENCODINGS: Final[list[GuiEncoding]]
MYSQL_ENCODINGS: Final[dict[str, str]]
enc: Encoding  # after the import, the last record of PY_ENCODINGS itself
alias: str  # after the import, the last name entered into MYSQL_ENCODINGS

# lines 157 to 169
regex_or_extensions: Final = r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$"
regex_extension_case_insensitive: Final[Pattern[str]]
regex_extension: Final[Pattern[str]]
regex_version: Final[Pattern[str]]
regex_name_forbidden_chars: Final[Pattern[str]]
good_name_human_readable: Final = "[-_@~]"
regex_good_name_str: Final = r"^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$"
regex_good_name: Final[Pattern[str]]
regex_all_params: Final[Pattern[str]]
regex_excluded_params: Final[Pattern[str]]

# lines 170 to 182
ID_MAX_LEN: Final = 128
PASSWORD_MAX_LEN: Final = 256
APIKEY_MAX_LEN: Final = 128
DESC_MAX_LEN: Final = 4096
EMAIL_MAX_LEN: Final = 1024
MAX_HEADER_LEN: Final = 2000
DEFAULT_SEPARATOR: Final = ","
ALT_SEPARATOR: Final = "^"
DEFAULT_WILDCARD: Final = "*"

# line 184: what threading.RLock() returns (RLock is a factory function at run
# time; typeshed names the lock type it returns RLock as well)
push_pull_semaphore: Final[RLock]

# lines 187 to 216: plain classes of named values; each member is a class variable
class ConnectStatus:
    """Class attribute which indicate database connection state while reflecting."""

    ON: Final = "Connected"
    OFF: Final = "Disconnected"
    CONNECTING: Final = "Connecting"
    FAILED: Final = "Failed"

class AttrType:
    """Class attribute which identifies types of object attributes.

    It's needed by renderer to distinguish between columns,
    many-to-one relation and one-to-many relation.

    Used by IModel.get_attr_type method.

    """

    COLUMN: Final = 1
    TOONE: Final = 2
    TOMANY: Final = 3

class TableReflectStatus:
    """Class attributes which indicate reflection state of a table."""

    LISTED: Final = 0
    REFLECTED: Final = 1
    MAPPED: Final = 2
    FAILED: Final = 3

# lines 221 and 234
USERFRIENDLY_DBTYPES: Final[dict[str, str]]
DEFAULT_AUTH_CFG: Final[AuthConfig]

# line 1, bound last
__test__: Final[dict[str, Any]]
