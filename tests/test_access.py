"""The permission list and the default authentication configuration."""
import json
import sys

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
    # The text fixes every key, its order and every value; True and 1 differ in it.
    assert json.dumps(kc.DEFAULT_AUTH_CFG) == AUTH_CFG_JSON


def test_ten_separate_plain_dicts():
    dicts = _all_dicts(kc.DEFAULT_AUTH_CFG)
    assert len(dicts) == 10
    assert len({id(d) for d in dicts}) == 10
    assert all(type(d) is dict for d in dicts)
    # The types the JSON text cannot show: no subclass of str or int. And each
    # key finds its own value when looked up.
    for d in dicts:
        for key, value in d.items():
            assert type(key) is str, key
            assert type(value) in (dict, bool, int, str, type(None)), key
            assert d[key] is value, key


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
