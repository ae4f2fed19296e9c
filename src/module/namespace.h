// Namespace: the module namespace as the body sees it while it runs.
//
// Every definition binds into it and reads earlier bindings back from it by name,
// at the moment the definition runs. It also carries the source line that a failure
// is reported at: the body sets it to each definition's line, and a definition that
// spans several lines moves it while it works.
#pragma once

#include "module/ref.h"

namespace kelvora {

class Namespace {
public:
    Namespace(PyObject* dict, PyObject* builtins) noexcept : dict_(dict), builtins_(builtins) {}

    PyObject* dict() const noexcept { return dict_; }

    void at(int line) noexcept { line_ = line; }
    int line() const noexcept { return line_; }

    // Stores `value` under `name`. An empty `value` is the failure of the call that
    // should have made it and is passed on as false, so that a definition can write
    // `return ns.bind("NAME", make());`.
    [[nodiscard]] bool bind(const char* name, Ref value) noexcept;
    // The same, under a name already made: `key` is an interned str (borrowed).
    [[nodiscard]] bool bind(PyObject* key, Ref value) noexcept {
        return value && PyDict_SetItem(dict_, key, value.get()) == 0;
    }

    // Lookup by name: the namespace, then the builtins module, else NameError
    // "name '...' is not defined".
    [[nodiscard]] Ref lookup(const char* name) noexcept;

private:
    PyObject* dict_;      // borrowed: the module keeps it
    PyObject* builtins_;  // borrowed: the module keeps it
    int line_ = 1;
};

// Adds a traceback entry to the pending exception: a frame of a code object named
// `name` in the file "kelvora/constants" whose first (and current) line is `line`,
// with `globals` as its globals.
void add_traceback_entry(const char* name, int line, PyObject* globals) noexcept;

}  // namespace kelvora
