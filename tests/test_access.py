"""The permission list and the default authentication configuration."""
import copy
import json
import sys

import pytest

import kelvora.constants as kc
from support import run_python

PERMISSION_NAMES = ["querydef_permissions", "userdef_permissions", "dbdef_permissions"]

# The tree as the host serialises it, key order included.
AUTH_CFG_JSON = (
    '{"authentication_policies": {'
    '"jwt": {"enabled": false, "priority": 10, "gui": {"visible": true}, "identity_providers": null}, '
    '"login_form": {"enabled": true, "priority": 20, "gui": {"visible": true}}, '
    '"apikey": {"enabled": true, "priority": 10, "appid_name": "appid", "apikey_name": "apikey", '
    '"gui": {"visible": false}}, '
    '"basic": {"enabled": false, "priority": 30}, '
    '"cookie": {"enabled": true, "priority": 50}}}'
)

POLICIES = [
    # name, keys in order, enabled, priority, visible (None: no gui)
    ("jwt", ["enabled", "priority", "gui", "identity_providers"], False, 10, True),
    ("login_form", ["enabled", "priority", "gui"], True, 20, True),
    ("apikey", ["enabled", "priority", "appid_name", "apikey_name", "gui"], True, 10, False),
    ("basic", ["enabled", "priority"], False, 30, None),
    ("cookie", ["enabled", "priority"], True, 50, None),
]


def _policies():
    return kc.DEFAULT_AUTH_CFG["authentication_policies"]


def _all_dicts(tree):
    found = [tree]
    for value in tree.values():
        if isinstance(value, dict):
            found.extend(_all_dicts(value))
    return found


def test_one_permission_list_under_three_names():
    lists = [getattr(kc, name) for name in PERMISSION_NAMES]
    assert type(lists[0]) is list
    assert lists[0] == ["create", "view"]
    assert lists[0] is lists[1] is lists[2]
    sharers = [name for name, value in vars(kc).items() if value is lists[0]]
    assert sharers == PERMISSION_NAMES


def test_permission_words_are_interned_str():
    for word in kc.querydef_permissions:
        assert type(word) is str
        assert sys.intern("".join(list(word))) is word


def test_a_change_through_one_name_shows_through_all():
    run_python(
        """
        import kelvora.constants as kc
        kc.dbdef_permissions.append("delete")
        assert kc.querydef_permissions == ["create", "view", "delete"]
        assert kc.userdef_permissions == ["create", "view", "delete"]
        kc.querydef_permissions.remove("create")
        assert kc.dbdef_permissions == ["view", "delete"]
        import sys
        assert sys.modules["kelvora.constants"].userdef_permissions == ["view", "delete"]
        print("ok")
        """
    )


def test_auth_cfg_json_text():
    assert json.dumps(kc.DEFAULT_AUTH_CFG) == AUTH_CFG_JSON


def test_auth_cfg_key_orders():
    assert type(kc.DEFAULT_AUTH_CFG) is dict
    assert list(kc.DEFAULT_AUTH_CFG) == ["authentication_policies"]
    assert "identity_providers" not in kc.DEFAULT_AUTH_CFG
    assert list(_policies()) == [p[0] for p in POLICIES]


@pytest.mark.parametrize("name, keys, enabled, priority, visible", POLICIES, ids=[p[0] for p in POLICIES])
def test_policy(name, keys, enabled, priority, visible):
    policy = _policies()[name]
    assert type(policy) is dict
    assert list(policy) == keys
    assert policy["enabled"] is enabled
    assert type(policy["priority"]) is int
    assert policy["priority"] == priority
    if visible is None:
        with pytest.raises(KeyError):
            policy["gui"]
    else:
        assert type(policy["gui"]) is dict
        assert list(policy["gui"]) == ["visible"]
        assert policy["gui"]["visible"] is visible


def test_policy_specific_entries():
    policies = _policies()
    assert policies["jwt"]["identity_providers"] is None
    assert policies["apikey"]["appid_name"] == "appid"
    assert policies["apikey"]["apikey_name"] == "apikey"
    assert type(policies["apikey"]["appid_name"]) is str and type(policies["apikey"]["apikey_name"]) is str
    assert policies["jwt"]["priority"] == policies["apikey"]["priority"] == 10


def test_ten_separate_dicts():
    dicts = _all_dicts(kc.DEFAULT_AUTH_CFG)
    assert len(dicts) == 10
    assert len({id(d) for d in dicts}) == 10
    assert all(type(d) is dict for d in dicts)


def test_gui_dicts_are_separate():
    policies = _policies()
    gui = policies["jwt"]["gui"]
    try:
        gui["visible"] = False
        assert policies["login_form"]["gui"]["visible"] is True
        assert policies["apikey"]["gui"]["visible"] is False
    finally:
        gui["visible"] = True
    assert json.dumps(kc.DEFAULT_AUTH_CFG) == AUTH_CFG_JSON


def test_deepcopy_equals():
    copied = copy.deepcopy(kc.DEFAULT_AUTH_CFG)
    assert copied == kc.DEFAULT_AUTH_CFG
    assert copied is not kc.DEFAULT_AUTH_CFG
    assert json.dumps(copied) == AUTH_CFG_JSON


def test_changes_are_seen_by_every_reader():
    run_python(
        """
        import importlib
        import kelvora.constants as kc
        kc.DEFAULT_AUTH_CFG["authentication_policies"]["basic"]["enabled"] = True
        again = importlib.import_module("kelvora.constants")
        assert again.DEFAULT_AUTH_CFG["authentication_policies"]["basic"]["enabled"] is True
        print("ok")
        """
    )
