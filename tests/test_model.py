"""The named-value classes ConnectStatus, AttrType and TableReflectStatus, and the
display names of the database types."""
import pickle
import sys

import pytest

import kelvora.constants as kc

CONNECT_STATUS_DOC = "Class attribute which indicate database connection state while reflecting."
ATTR_TYPE_DOC = (
    "Class attribute which identifies types of object attributes.\n"
    "\n"
    "    It's needed by renderer to distinguish between columns,\n"
    "    many-to-one relation and one-to-many relation.\n"
    "\n"
    "    Used by IModel.get_attr_type method.\n"
    "\n"
    "    "
)
TABLE_REFLECT_STATUS_DOC = "Class attributes which indicate reflection state of a table."

# class name, docstring, members in order
CLASSES = [
    ("ConnectStatus", CONNECT_STATUS_DOC,
     [("ON", "Connected"), ("OFF", "Disconnected"), ("CONNECTING", "Connecting"), ("FAILED", "Failed")]),
    ("AttrType", ATTR_TYPE_DOC, [("COLUMN", 1), ("TOONE", 2), ("TOMANY", 3)]),
    ("TableReflectStatus", TABLE_REFLECT_STATUS_DOC,
     [("LISTED", 0), ("REFLECTED", 1), ("MAPPED", 2), ("FAILED", 3)]),
]
IDS = [c[0] for c in CLASSES]

DBTYPES = [
    ("mssql", "Microsoft SQL Server"),
    ("oracle", "Oracle"),
    ("db2", "DB2"),
    ("databricks", "Databricks"),
    ("snowflake", "Snowflake"),
    ("postgresql", "PostgreSQL"),
    ("mysql", "MySQL"),
    ("mariadb", "MariaDB"),
    ("sqlite", "SQLite"),
    ("sqlcipher", "SQLCipher"),
]


def test_docstring_texts():
    assert len(CONNECT_STATUS_DOC) == 74
    assert len(ATTR_TYPE_DOC) == 220
    assert ATTR_TYPE_DOC.endswith("\n    ")
    assert len(ATTR_TYPE_DOC.split("\n")) == 8
    assert len(TABLE_REFLECT_STATUS_DOC) == 60


@pytest.mark.parametrize("name, doc, members", CLASSES, ids=IDS)
def test_class_shape(name, doc, members):
    cls = getattr(kc, name)
    assert type(cls) is type
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "kelvora.constants"
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert cls.__doc__ == doc
    assert list(vars(cls)) == ["__module__", "__doc__"] + [m for m, _ in members] + ["__dict__", "__weakref__"]
    assert "__qualname__" not in vars(cls)


@pytest.mark.parametrize("name, doc, members", CLASSES, ids=IDS)
def test_members_are_plain_values(name, doc, members):
    cls = getattr(kc, name)
    for member, value in members:
        got = getattr(cls, member)
        assert type(got) is type(value), member
        assert got == value, member
        if type(value) is str:
            # interned: the interned copy of an equal, freshly made text is this object
            assert sys.intern("".join(list(value))) is got, member


def test_values_across_classes():
    assert kc.ConnectStatus.FAILED == "Failed"
    assert kc.TableReflectStatus.FAILED == 3
    assert kc.AttrType.COLUMN == kc.TableReflectStatus.REFLECTED
    assert kc.AttrType.TOONE == kc.TableReflectStatus.MAPPED
    assert not kc.TableReflectStatus.LISTED
    assert all((kc.TableReflectStatus.REFLECTED, kc.TableReflectStatus.MAPPED, kc.TableReflectStatus.FAILED))


@pytest.mark.parametrize("name", IDS)
def test_plain_class_behaviour(name):
    cls = getattr(kc, name)
    with pytest.raises(TypeError):
        list(cls)
    with pytest.raises(TypeError):
        iter(cls)
    first_value = next(v for k, v in vars(cls).items() if not k.startswith("__"))
    with pytest.raises(TypeError):
        cls(first_value)
    instance = cls()
    assert type(instance) is cls
    assert vars(instance) == {}


@pytest.mark.parametrize("name", IDS)
def test_pickled_by_reference(name):
    cls = getattr(kc, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(cls, protocol)
        assert pickle.loads(data) is cls
        assert b"kelvora.constants" in data
    instance = pickle.loads(pickle.dumps(cls()))
    assert type(instance) is cls


def test_userfriendly_dbtypes():
    table = kc.USERFRIENDLY_DBTYPES
    assert type(table) is dict
    assert len(table) == 10
    assert list(table.items()) == DBTYPES
    for key, value in table.items():
        assert type(key) is str and type(value) is str
        assert key.isascii() and key.isalnum() and key == key.lower()
    assert [v for v in table.values() if " " in v] == ["Microsoft SQL Server"]


@pytest.mark.parametrize("key, value", [("db2", "DB2"), ("mssql", "Microsoft SQL Server"), ("mysql", "MySQL"),
                                        ("mariadb", "MariaDB"), ("sqlite", "SQLite"), ("sqlcipher", "SQLCipher")])
def test_dbtype_lookup(key, value):
    assert kc.USERFRIENDLY_DBTYPES[key] == value


@pytest.mark.parametrize("key", ["MySQL", "PostgreSQL", "Oracle", "MSSQL", "sql server", "postgres"])
def test_dbtype_keys_are_exact(key):
    assert key not in kc.USERFRIENDLY_DBTYPES
    with pytest.raises(KeyError):
        kc.USERFRIENDLY_DBTYPES[key]
