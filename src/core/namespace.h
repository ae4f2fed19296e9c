// Namespace: the module namespace as the body sees it while it runs.
//
// Every definition binds into it and reads earlier bindings back from it by name,
// at the moment the definition runs. It also carries the source line that a failure
// is reported at: the body sets each statement's first line, as the index gives it,
// and a statement that spans several lines moves to its later lines by their offset
// from the first, so that every line is written once. A definition whose failure
// belongs to a nested scope of its own (the generator expression of line 157) names
// that scope here, and the import frame reports it inside the module's own entry.
#pragma once

#include "core/ref.h"

#include <array>
#include <cstddef>

namespace kelvora {

class Namespace {
public:
    explicit Namespace(PyObject* dict) noexcept : dict_(dict) {}
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    PyObject* dict() const noexcept { return dict_; }
    // The second place a lookup by name searches, once __builtins__ is bound.
    void use_builtins(PyObject* builtins) noexcept { builtins_ = builtins; }

    // The line of the steps before the body, and of the constants the module makes
    // before its first statement runs.
    static constexpr int kModuleLine = 1;

    // The statement that runs next starts at `line`.
    void begin(int line) noexcept { first_ = line_ = line; }
    // A failure from here on is reported `offset` lines below the statement's first.
    void at_offset(int offset) noexcept { line_ = first_ + offset; }
    // ... or at the module's own line.
    void at_module_line() noexcept { line_ = kModuleLine; }
    int line() const noexcept { return line_; }

    // The nested scope a failure happened in: a name ("genexpr") and its line, the
    // line the failure is reported at when it is recorded.
    struct Scope {
        const char* name = nullptr;
        int line = 0;
    };
    void failed_in(const char* name) noexcept { inner_ = {name, line_}; }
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

    // The interned str of `text`, a string literal or a text of the module's
    // tables: made once for the body's run and handed out again, so that the names
    // the body binds and looks up again and again, and the keys its tables repeat,
    // are neither made nor hashed anew (about 65k to 80k instructions of an import).
    // The table is keyed by the text's address; a full table simply interns anew.
    [[nodiscard]] Ref name(const char* text) noexcept;

    // object.<attr>, with the attribute's name interned through the namespace.
    [[nodiscard]] Ref attribute(PyObject* object, const char* attr) noexcept {
        Ref key = name(attr);
        return key ? Ref::steal(PyObject_GetAttr(object, key.get())) : Ref();
    }

private:
    PyObject* dict_;      // borrowed: the module keeps it
    PyObject* builtins_;  // borrowed: the module keeps it; null before __builtins__ is bound
    int first_ = kModuleLine;
    int line_ = kModuleLine;
    Scope inner_{};

    struct Kept {
        const char* text = nullptr;
        Ref str;
    };
    static constexpr std::size_t kSlots = 256;  // a power of two
    std::array<Kept, kSlots> names_{};          // released with the namespace, at the end of the run
};

}  // namespace kelvora
