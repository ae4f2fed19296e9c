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
    assert list(table.items()) == DBTYPES
    for key, value in table.items():
        assert type(key) is str and type(value) is str
        # Each key finds its own value: a table that is right when iterated is
        # also right when looked up.
        assert table[key] is value
