// SetAside: holds the pending exception for the extent of a scope, in which calls
// into the interpreter may run (and fail) without disturbing it. When the scope
// ends, whatever those calls left set is dropped and the held exception is raised
// again. Nothing that runs inside may be a failure the caller needs to see.
#pragma once

#include "core/compat.h"

namespace kelvora {

class SetAside {
public:
    SetAside() noexcept : held_(compat::get_raised_exception()) {}
    ~SetAside() {
        PyErr_Clear();
        compat::set_raised_exception(held_);
    }
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;

private:
    PyObject* held_;  // owned; handed back to the interpreter by the destructor
};

}  // namespace kelvora
