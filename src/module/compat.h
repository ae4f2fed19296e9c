// The few differences of the C API between CPython 3.7 and 3.13 that the module
// meets, each behind one small function, so that the rest of the code reads as if
// written for a single interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

namespace kelvora::compat {

// The interpreter that owns the current thread state. Before 3.9 the field is
// public and there is no accessor.
inline PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyThreadState_GetInterpreter(PyThreadState_Get());
#else
    return PyThreadState_Get()->interp;
#endif
}

// A new empty dict with room for `size` entries, so that filling it never resizes.
inline PyObject* presized_dict(Py_ssize_t size) noexcept {
    return _PyDict_NewPresized(size);
}

// A frame for a traceback entry (PyFrame_New is declared by frameobject.h on
// every supported version).
inline PyFrameObject* new_frame(PyCodeObject* code, PyObject* globals) noexcept {
    return PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
}

}  // namespace kelvora::compat

// From 3.12 a module declares whether it may be loaded into a sub-interpreter with
// a GIL of its own; without the declaration the interpreter refuses such an import
// before the create step runs, with a message of its own. The module declares
// support, so that its create step refuses every interpreter but the first with
// its own ImportError, on every version. The slot does not exist before 3.12.
#if PY_VERSION_HEX >= 0x030C0000
#define KELVORA_PER_INTERPRETER_GIL_SLOT {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define KELVORA_PER_INTERPRETER_GIL_SLOT
#endif
