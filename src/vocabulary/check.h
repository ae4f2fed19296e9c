// The answer of every check of the pattern fast path: the condition holds, it does
// not (the statement then calls `re.compile`), or an exception is set (the
// statement fails with it). No exception is ever dropped.
#pragma once

#include "core/compat.h"
#include "core/namespace.h"

namespace kelvora::vocabulary::precompiled {

// clang-format off
enum class [[nodiscard]] Check {
    Holds,
    Differs,  // the fast path is not taken
    Error,    // an exception is set
};
// clang-format on

// All of them hold; the first that does not decides.
#define KELVORA_CHECK(expression)          \
    do {                                   \
        const Check check_ = (expression); \
        if (check_ != Check::Holds) {      \
            return check_;                 \
        }                                  \
    } while (0)

inline Check holds(bool condition) noexcept { return condition ? Check::Holds : Check::Differs; }

// `found` is a new reference to dict[name]; Differs when there is none.
inline Check get(Namespace& ns, PyObject* dict, const char* name, Ref& found) noexcept {
    Ref key = ns.name(name);
    if (!key) {
        return Check::Error;
    }
    PyObject* item = nullptr;
    const int outcome = compat::dict_get_ref(dict, key.get(), &item);
    found = Ref::steal(item);
    return outcome < 0 ? Check::Error : holds(outcome > 0);
}

// A module whose globals the checks read: from its dict, or on PyPy as its
// attributes, as its C-API layer would first copy a whole module dict to hand it
// out (0.7 ms for the compiler's).
struct Globals {
    explicit Globals(PyObject* m) noexcept : module(m), dict(compat::kPyPy ? nullptr : PyModule_GetDict(m)) {}
    PyObject* module;
    PyObject* dict;  // borrowed: the module keeps it; null on PyPy
};

// `found` is a new reference to the global `name` of `g`; Differs when there is none.
inline Check member(Namespace& ns, const Globals& g, const char* name, Ref& found) noexcept {
    if (g.dict != nullptr) {
        return get(ns, g.dict, name, found);
    }
    Ref key = ns.name(name);
    if (!key) {
        return Check::Error;
    }
    found = Ref::steal(PyObject_GetAttr(g.module, key.get()));
    if (found) {
        return Check::Holds;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return Check::Error;
    }
    PyErr_Clear();
    return Check::Differs;
}

}  // namespace kelvora::vocabulary::precompiled
