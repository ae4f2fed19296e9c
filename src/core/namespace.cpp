// Binding into the module namespace and lookup by name.
#include "core/namespace.h"

#include "core/builders.h"

namespace kelvora {

// Both key the namespace by the interned name, as PyDict_SetItemString would.
bool Namespace::bind(const char* name, Ref value) noexcept {
    if (!value) {
        return false;
    }
    Ref key = build::interned(name);
    return key && PyDict_SetItem(dict_, key.get(), value.get()) == 0;
}

Ref Namespace::lookup(const char* name) noexcept {
    Ref key = build::interned(name);
    if (!key) {
        return {};
    }
    PyObject* found = nullptr;
    int outcome = compat::dict_get_ref(dict_, key.get(), &found);
    if (outcome == 0 && builtins_ != nullptr) {
        outcome = compat::dict_get_ref(PyModule_GetDict(builtins_), key.get(), &found);
    }
    if (outcome == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    }
    return Ref::steal(found);
}

}  // namespace kelvora
