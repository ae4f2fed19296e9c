// The import frame: the entry point, the module definition, and its create and
// exec steps.
//
// The module serves one interpreter per process and is built once per process: the
// first interpreter whose create step runs owns it, and the module object that the
// first successful exec step adopted is handed back by every later import
// (process_state.h).
#include "core/builders.h"
#include "core/fault.h"
#include "module/index.h"
#include "module/process_state.h"
#include "module/traceback.h"

#include <cstdint>

#ifndef KELVORA_COMPILETIME_MAJOR
#define KELVORA_COMPILETIME_MAJOR PY_MAJOR_VERSION
#define KELVORA_COMPILETIME_MINOR PY_MINOR_VERSION
#endif

namespace kelvora {

namespace {

constexpr const char kFullName[] = "kelvora.constants";

ProcessState state;

// dict[key] = value, with `key` an interned str, as PyDict_SetItemString keys it.
[[nodiscard]] bool set_item(PyObject* dict, const char* key, PyObject* value) noexcept {
    Ref name = build::interned(key);
    return name && PyDict_SetItem(dict, name.get(), value) == 0;
}

// ---- create step ----------------------------------------------------------

// Copies spec.<attr> into the new module's dict as `key`. A missing attribute is
// skipped; None is stored, except for __path__, which a None leaves absent.
[[nodiscard]] bool copy_spec_attribute(PyObject* spec, const char* attr, PyObject* dict, const char* key,
                                       bool skip_none) noexcept {
    Ref attr_name = build::interned(attr);
    Ref value = attr_name ? Ref::steal(PyObject_GetAttr(spec, attr_name.get())) : Ref();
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
    return set_item(dict, key, value.get());
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    const fault::Scope injection(fault::Step::create);  // test builds only
    const std::int64_t id = PyInterpreterState_GetID(compat::current_interpreter());
    if (id == -1) {
        return nullptr;
    }
    if (!state.owned_by(id)) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    Ref adopted;
    if (!state.prepare() || !state.adopted(adopted)) {
        return nullptr;
    }
    if (adopted) {
        return adopted.release();
    }

    Ref name_key = build::interned("name");
    Ref name = name_key ? Ref::steal(PyObject_GetAttr(spec, name_key.get())) : Ref();
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(compat::new_module(name.get()));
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

// Warns (RuntimeWarning, stack level 1) when the interpreter's major.minor differs from the headers the module was
// built with. False, with the warning's exception set, when the warning was turned into an error.
[[nodiscard]] bool check_version() noexcept {
    int major, minor;
    compat::runtime_version(major, minor, read_number);
    if (major == KELVORA_COMPILETIME_MAJOR && minor == KELVORA_COMPILETIME_MINOR) {
        return true;
    }
    char compiled[24], running[24], message[200];
    PyOS_snprintf(compiled, sizeof compiled, "%d.%d", KELVORA_COMPILETIME_MAJOR, KELVORA_COMPILETIME_MINOR);
    PyOS_snprintf(running, sizeof running, "%d.%d", major, minor);
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", compiled, kFullName,
                  running);
    return compat::warn(message, 1) == 0;
}

// The module table's entry under "kelvora.constants": 1 and the entry in `entry`,
// 0 when there is none, -1 with an exception set when the lookup itself failed
// (memory exhausted while making the key).
[[nodiscard]] int table_entry(Ref& entry) noexcept {
    Ref key = build::interned(kFullName);
    if (!key) {
        return -1;
    }
    PyObject* found = nullptr;
    const int outcome = compat::dict_get_ref(PyImport_GetModuleDict(), key.get(), &found);
    entry = Ref::steal(found);
    return outcome;
}

// The prologue after adoption, reported at line 1: __builtins__.
[[nodiscard]] bool prologue() noexcept {
    Ref builtins = Ref::steal(compat::add_module_ref("builtins"));
    if (!builtins || !set_item(state.ns(), "__builtins__", builtins.get())) {
        return false;
    }
    state.keep_builtins(std::move(builtins));
    return true;
}

// Enters the built module in the module table under "kelvora.constants" when
// there is no entry there, reported at line 1. It is entered only once the body
// has finished: an entry made before would hand the module, half built, to a
// thread that imports "kelvora.constants" while the module is being built under
// another name (with the import system's own entry under that name, such a thread
// goes through the create step and waits for the build instead).
[[nodiscard]] bool enter_in_module_table() noexcept {
    Ref existing;
    const int found = table_entry(existing);
    return found > 0 || (found == 0 && set_item(PyImport_GetModuleDict(), kFullName, state.module()));
}

// Builds the module into `module`, which the calling thread has claimed.
[[nodiscard]] bool build(PyObject* module) noexcept {
    if (!check_version()) {
        return false;  // nothing adopted: no traceback entry
    }
    state.adopt(module);
    Namespace ns(state.ns());
    bool ok = prologue();
    if (ok) {
        ns.use_builtins(state.builtins());
        ok = run_body(ns);
    }
    if (ok) {
        ns.at_module_line();
        ok = enter_in_module_table();
    }
    if (ok) {
        return true;
    }
    // The failure path: the nested scope's entry if the failure happened in one,
    // then the module's own entry at the failing statement's line (so the module's
    // is shown first).
    if (const Namespace::Scope& inner = ns.inner(); inner.name != nullptr) {
        add_traceback_entry(inner.name, inner.line, state.ns());
    }
    add_traceback_entry("init kelvora.constants", ns.line(), state.ns());
    fault::on_failure_path();  // test builds only
    return false;
}

int exec(PyObject* module) noexcept {
    const fault::Scope injection(fault::Step::exec);  // test builds only
    fault::in_exec_step();                            // test builds only
    if (!state.prepare()) {
        return -1;
    }
    switch (state.enter(module)) {
    case ProcessState::Entry::Done:
        return 0;
    case ProcessState::Entry::Refused:
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'constants' has already been imported. Re-initialisation is not supported.");
        return -1;
    case ProcessState::Entry::Failed:
        return -1;
    case ProcessState::Entry::Build:
        break;
    }
    if (!build(module)) {
        state.failed();  // lets go of everything the build adopted
        return -1;
    }
    state.ready();
    return 0;
}

// ---- module definition ----------------------------------------------------

// The module defines no functions: its method table holds only the terminating entry.
PyMethodDef methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    KELVORA_PER_INTERPRETER_GIL_SLOT  // 3.12+: the create step refuses other interpreters itself
    KELVORA_GIL_SLOT                  // free-threaded builds: the module runs without the GIL
    {0, nullptr},
};
// clang-format on

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "constants",  // m_name: the module's __name__ comes from the import spec
    "Module with application wide common elements.\n\nStatic, regex, useful classes.\n\n",  // m_doc
    0,        // m_size: no per-module state; the state is process-wide
    methods,  // m_methods
    slots,    // m_slots: multi-phase initialisation
    nullptr,  // m_traverse, m_clear, m_free: none; the adopted module lives
    nullptr,  //   until the process ends
    nullptr,
};

}  // namespace

}  // namespace kelvora

// The one exported function. With GCC and Clang the module is compiled with hidden
// visibility, and before 3.9 PyMODINIT_FUNC does not mark the function visible
// itself; with MSVC PyMODINIT_FUNC exports it (and the pragma is unknown there).
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif
PyMODINIT_FUNC PyInit_constants(void) { return PyModuleDef_Init(&kelvora::definition); }
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
