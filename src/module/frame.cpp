// Lookup by name, binding, and the traceback entries of a failed import.
#include "module/namespace.h"

#include "module/build.h"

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
    if (PyObject* found = PyDict_GetItemWithError(dict_, key.get())) {
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    if (builtins_ != nullptr) {
        if (PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(builtins_), key.get())) {
            return Ref::borrow(found);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    return {};
}

void add_traceback_entry(const char* name, int line, PyObject* globals) noexcept {
    // The pending exception is set aside while the code object and the frame are
    // made: from 3.8 PyFrame_New looks names up in `globals`, and with an exception
    // pending it fails without a word. If memory runs out here the entry is simply
    // missing; the original exception is what the import raises either way.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // From 3.11 a frame's line cannot be set from outside: it comes from the code
    // object's first line, so every reported line gets a code object of its own.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("kelvora/constants", name, line)));
    Ref frame;
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            compat::new_frame(reinterpret_cast<PyCodeObject*>(code.get()), globals)));
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace kelvora
