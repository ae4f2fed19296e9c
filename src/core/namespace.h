// Namespace: the module namespace as the body sees it while it runs.
//
// Every definition binds into it and reads earlier bindings back from it by name,
// at the moment the definition runs. It also carries the source line that a failure
// is reported at: the body sets it to each definition's first line, and a definition
// that spans several lines moves it while it works. A definition whose failure
// belongs to a nested scope of its own (the generator expression of line 157) names
// that scope here, and the import frame reports it inside the module's own entry.
#pragma once

#include "core/ref.h"

namespace kelvora {

class Namespace {
public:
    Namespace(PyObject* dict, PyObject* builtins) noexcept : dict_(dict), builtins_(builtins) {}

    PyObject* dict() const noexcept { return dict_; }

    void at(int line) noexcept { line_ = line; }
    int line() const noexcept { return line_; }

    // The nested scope a failure happened in: a name ("genexpr") and its line.
    struct Scope {
        const char* name = nullptr;
        int line = 0;
    };
    void failed_in(const char* name, int line) noexcept { inner_ = {name, line}; }
    const Scope& inner() const noexcept { return inner_; }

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
    PyObject* builtins_;  // borrowed: the module keeps it; null before __builtins__ is bound
    int line_ = 1;
    Scope inner_{};
};

}  // namespace kelvora
