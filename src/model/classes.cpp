// The three classes of named values: plain classes made by calling the built-in
// `type`, whose members are plain str and int class attributes.
#include "model/model.h"
#include "core/builders.h"

namespace kelvora::model {

namespace {

using build::Entry;
using build::Value;

// clang-format off
constexpr Entry kConnectStatus[] = {
    {"ON",         Value::str("Connected")},
    {"OFF",        Value::str("Disconnected")},
    {"CONNECTING", Value::str("Connecting")},
    {"FAILED",     Value::str("Failed")},
};

constexpr Entry kAttrType[] = {
    {"COLUMN", Value::integer(1)},  // a column
    {"TOONE",  Value::integer(2)},  // a many-to-one relation
    {"TOMANY", Value::integer(3)},  // a one-to-many relation
};

constexpr Entry kTableReflectStatus[] = {
    {"LISTED",    Value::integer(0)},
    {"REFLECTED", Value::integer(1)},
    {"MAPPED",    Value::integer(2)},
    {"FAILED",    Value::integer(3)},
};
// clang-format on

constexpr const char kConnectStatusDoc[] = "Class attribute which indicate database connection state while reflecting.";
constexpr const char kAttrTypeDoc[] =
    "Class attribute which identifies types of object attributes.\n"
    "\n"
    "    It's needed by renderer to distinguish between columns,\n"
    "    many-to-one relation and one-to-many relation.\n"
    "\n"
    "    Used by IModel.get_attr_type method.\n"
    "\n"
    "    ";
constexpr const char kTableReflectStatusDoc[] = "Class attributes which indicate reflection state of a table.";

static_assert(sizeof kConnectStatusDoc - 1 == 74);
static_assert(sizeof kAttrTypeDoc - 1 == 220);
static_assert(sizeof kTableReflectStatusDoc - 1 == 60);

// What `class NAME: """DOC"""; MEMBERS...` makes in a module named
// "kelvora.constants": type(NAME, (), namespace) with the namespace filled in the
// order __module__, __qualname__, __doc__, members. The name is bound only once
// `type` has returned the finished class.
template <std::size_t N>
bool define_class(Namespace& ns, const char* name, const char* doc, const Entry (&members)[N]) noexcept {
    const Entry header[] = {
        {"__module__", Value::str("kelvora.constants")},
        {"__qualname__", Value::str(name)},
    };
    Ref class_namespace = Ref::steal(PyDict_New());
    if (!class_namespace || !build::fill(ns, class_namespace.get(), header)) {
        return false;
    }
    // A docstring is a plain str constant (it is not identifier-like, so not interned).
    Ref doc_key = ns.name("__doc__");
    Ref doc_text = build::text(doc);
    if (!doc_key || !doc_text || PyDict_SetItem(class_namespace.get(), doc_key.get(), doc_text.get()) != 0 ||
        !build::fill(ns, class_namespace.get(), members)) {
        return false;
    }
    Ref class_name = ns.name(name);
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!class_name || !bases) {
        return false;
    }
    PyObject* type = reinterpret_cast<PyObject*>(&PyType_Type);
    return ns.bind(name, Ref::steal(PyObject_CallFunctionObjArgs(type, class_name.get(), bases.get(),
                                                                 class_namespace.get(), nullptr)));
}

}  // namespace

bool connect_status(Namespace& ns) noexcept {
    return define_class(ns, "ConnectStatus", kConnectStatusDoc, kConnectStatus);
}

bool attr_type(Namespace& ns) noexcept { return define_class(ns, "AttrType", kAttrTypeDoc, kAttrType); }

bool table_reflect_status(Namespace& ns) noexcept {
    return define_class(ns, "TableReflectStatus", kTableReflectStatusDoc, kTableReflectStatus);
}

}  // namespace kelvora::model
