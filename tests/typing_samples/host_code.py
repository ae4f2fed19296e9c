"""Typical host code, checked with mypy --strict against the installed stubs."""
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple

import kelvora.constants as kc
from kelvora.constants import AttrType, ConnectStatus, TableReflectStatus

if TYPE_CHECKING:
    from kelvora.constants import AuthPolicy, Encoding


def mysql_charset(name: str) -> Optional[str]:
    """An encoding's MySQL character set, by any of its names."""
    for record in kc.PY_ENCODINGS:
        if name in record["aliases"]:
            return record["mysql"]
    return kc.MYSQL_ENCODINGS.get(name)


def main_name(record: "Encoding") -> str:
    return record["aliases"][0]


def gui_choices() -> List[Tuple[str, bool]]:
    return [(entry["label"], entry["mysql"]) for entry in kc.GUI_ENCODINGS]


def enabled_policies() -> List[Tuple[int, str]]:
    """The enabled authentication policies, by priority."""
    found: List[Tuple[int, str]] = []
    policies: Dict[str, "AuthPolicy"] = kc.DEFAULT_AUTH_CFG["authentication_policies"]
    for name, policy in policies.items():
        if policy["enabled"]:
            found.append((policy["priority"], name))
    return sorted(found)


def visible_in_gui(policy: "AuthPolicy") -> bool:
    gui = policy.get("gui")
    return gui is not None and gui["visible"]


def is_good_name(name: str) -> bool:
    if len(name) > kc.ID_MAX_LEN:
        return False
    return kc.regex_good_name.match(name) is not None


def query_params(sql: str) -> List[str]:
    return [m.group(1) for m in kc.regex_all_params.finditer(sql)]


def version_requirement(text: str) -> Optional[Tuple[str, str]]:
    m = kc.regex_version.match(text)
    if m is None:
        return None
    return m.group(1), m.group(2)


def output_format(path: str) -> Optional[str]:
    m = kc.regex_extension_case_insensitive.search(path)
    return m.group(0)[1:].lower() if m else None


def split_list(value: str) -> List[str]:
    sep = kc.ALT_SEPARATOR if kc.DEFAULT_SEPARATOR in value and kc.ALT_SEPARATOR in value else kc.DEFAULT_SEPARATOR
    return value.split(sep)


def describe(status: str, kind: int) -> str:
    state = "online" if status == ConnectStatus.ON else "offline"
    what = {AttrType.COLUMN: "column", AttrType.TOONE: "to-one", AttrType.TOMANY: "to-many"}[kind]
    return "%s %s %s" % (state, what, kc.USERFRIENDLY_DBTYPES.get("mysql", "?"))


def reflected(status: int) -> bool:
    return status >= TableReflectStatus.REFLECTED


def with_lock() -> int:
    with kc.push_pull_semaphore:
        return len(kc.STD_HTTP_METHODS) + len(kc.querydef_permissions)
