// The import frame: the entry point, the module definition, and its create and
// exec steps.
//
// The module serves one interpreter per process and is built once per process: the
// first interpreter whose create step runs owns it, and the module object that the
// first successful exec step adopted is handed back by every later import.
#include "module/body.h"
#include "module/fault.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#ifndef KELVORA_COMPILETIME_MAJOR
#define KELVORA_COMPILETIME_MAJOR PY_MAJOR_VERSION
#define KELVORA_COMPILETIME_MINOR PY_MINOR_VERSION
#endif

namespace kelvora {

namespace {

constexpr const char kFullName[] = "kelvora.constants";

// Process-wide state: one copy per process, not per interpreter or module object.
// These references are deliberately plain pointers: a completed import keeps them
// for the rest of the process and never releases them, not even at shutdown.
struct ProcessState {
    // Set by the first create step, never reset. Atomic because the module admits
    // sub-interpreters with a GIL of their own, whose create steps may run at the
    // same time as the main interpreter's: exactly one interpreter wins it, and
    // only that one ever touches the references below.
    std::atomic<std::int64_t> main_interpreter_id{-1};
    PyObject* module = nullptr;             // the adopted module
    PyObject* ns = nullptr;                 // its attribute dict
    PyObject* builtins = nullptr;           // the builtins module, bound as __builtins__

    void adopt(PyObject* m) noexcept {
        Py_INCREF(m);
        module = m;
        ns = PyModule_GetDict(m);
        Py_INCREF(ns);
    }
    // A failed initialisation lets go of everything it held, so that an abandoned
    // namespace lives only as long as the exception whose traceback refers to it.
    void drop() noexcept {
        Py_CLEAR(builtins);
        Py_CLEAR(ns);
        Py_CLEAR(module);
    }
};

ProcessState state;

// ---- create step ----------------------------------------------------------

// Copies spec.<attr> into the new module's dict as `key`. A missing attribute is
// skipped; None is stored, except for __path__, which a None leaves absent.
bool copy_spec_attribute(PyObject* spec, const char* attr, PyObject* dict, const char* key,
                         bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    const fault::Scope injection(fault::Step::create);  // test builds only
    const std::int64_t id = PyInterpreterState_GetID(compat::current_interpreter());
    if (id == -1) {
        return nullptr;
    }
    std::int64_t owner = -1;
    if (!state.main_interpreter_id.compare_exchange_strong(owner, id) && owner != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (state.module != nullptr) {
        return Ref::borrow(state.module).release();
    }

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    name.reset();
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());
    if (dict == nullptr || !copy_spec_attribute(spec, "loader", dict, "__loader__", false) ||
        !copy_spec_attribute(spec, "origin", dict, "__file__", false) ||
        !copy_spec_attribute(spec, "parent", dict, "__package__", false) ||
        !copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

// ---- exec step ------------------------------------------------------------

// Reads a decimal number off the front of `v`; -1 when there is none.
int read_number(const char*& v) noexcept {
    if (*v < '0' || *v > '9') {
        return -1;
    }
    int n = 0;
    while (*v >= '0' && *v <= '9') {
        n = n * 10 + (*v++ - '0');
    }
    return n;
}

// Reads "MAJOR.MINOR" off the front of Py_GetVersion() (Py_Version exists only
// from 3.11).
void runtime_version(int& major, int& minor) noexcept {
    const char* v = Py_GetVersion();
    major = read_number(v);
    minor = *v == '.' ? read_number(++v) : -1;
}

// Warns (RuntimeWarning, stack level 1) when the interpreter's major.minor differs
// from the headers the module was built with. False when the warning was turned
// into an error.
bool check_version() noexcept {
    int major, minor;
    runtime_version(major, minor);
    if (major == KELVORA_COMPILETIME_MAJOR && minor == KELVORA_COMPILETIME_MINOR) {
        return true;
    }
    char compiled[24], running[24], message[200];
    PyOS_snprintf(compiled, sizeof compiled, "%d.%d", KELVORA_COMPILETIME_MAJOR, KELVORA_COMPILETIME_MINOR);
    PyOS_snprintf(running, sizeof running, "%d.%d", major, minor);
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", compiled, kFullName,
                  running);
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

// The module table's entry under "kelvora.constants" (borrowed), or null. A lookup
// that fails (memory exhausted while making the key) sets `failed` and leaves the
// exception set: PyDict_GetItemString would report that as a missing entry.
PyObject* table_entry(bool& failed) noexcept {
    Ref key = Ref::steal(PyUnicode_FromString(kFullName));
    PyObject* found = key ? PyDict_GetItemWithError(PyImport_GetModuleDict(), key.get()) : nullptr;
    failed = found == nullptr && PyErr_Occurred() != nullptr;
    return found;
}

// The prologue after adoption, reported at line 1: __builtins__, then the module's
// entry in the module table when there is none. `entered` tells whether this exec
// step made that entry.
bool prologue(bool& entered) noexcept {
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (builtins == nullptr) {
        return false;
    }
    state.builtins = Ref::borrow(builtins).release();
    if (PyDict_SetItemString(state.ns, "__builtins__", builtins) != 0) {
        return false;
    }
    PyObject* modules = PyImport_GetModuleDict();
    bool failed = false;
    PyObject* existing = table_entry(failed);
    if (failed) {
        return false;
    }
    if (existing == nullptr) {
        if (PyDict_SetItemString(modules, kFullName, state.module) != 0) {
            return false;
        }
        entered = true;
    }
    return true;
}

// Takes out the module-table entry that this exec step made, if it still holds
// the abandoned module, so that no later import is handed a half-built module.
void withdraw_entry() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool failed = false;
    if (table_entry(failed) == state.module) {
        PyDict_DelItemString(PyImport_GetModuleDict(), kFullName);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

int exec(PyObject* module) noexcept {
    const fault::Scope injection(fault::Step::exec);  // test builds only
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'constants' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (!check_version()) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init kelvora.constants");
        }
        return -1;
    }

    state.adopt(module);
    Namespace ns(state.ns, nullptr);
    bool entered = false;
    bool ok = prologue(entered);
    if (ok) {
        ns = Namespace(state.ns, state.builtins);
        ok = run_body(ns);
    }
    if (ok) {
        return 0;
    }

    // The failure path: one traceback entry at the failing statement's line, then
    // the module lets go of everything the failed initialisation adopted.
    add_traceback_entry("init kelvora.constants", ns.line(), state.ns);
    if (entered) {
        withdraw_entry();
    }
    state.drop();
    return -1;
}

// ---- module definition ----------------------------------------------------

PyMethodDef methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    KELVORA_PER_INTERPRETER_GIL_SLOT  // 3.12+: the create step refuses other interpreters itself
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "constants",
    "Module with application wide common elements.\n\nStatic, regex, useful classes.\n\n",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kelvora

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_constants(void) {
    return PyModuleDef_Init(&kelvora::definition);
}
