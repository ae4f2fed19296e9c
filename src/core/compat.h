// The differences of the C API between CPython 3.7 and 3.15 that the module meets,
// each behind one small function or type, so that the rest of the code reads as if
// written for a single interpreter. The strong-reference and raised-exception
// calls of newer interpreters are backported the way the interpreter itself
// defines them.
//
// Private or unstable interfaces the module relies on, all of them here:
//   _PyDict_NewPresized      a dict made with room for its entries (presized_dict)
//   PyFrame_New              the frame of a traceback entry (new_frame)
// and, in the pattern fast path, the code object fields co_name and co_firstlineno,
// and the regex engine's _sre.compile; its fingerprint reads the
// PyCodeObject fields co_argcount, co_posonlyargcount, co_kwonlyargcount,
// co_nlocals, co_stacksize, co_flags, co_code (up to 3.10), co_code_adaptive (from
// 3.11), co_consts, co_names and co_exceptiontable, and the C function's
// PyMethodDef name (compat::code).
//
// PyPy (PYPY_VERSION) serves the C API through its emulation layer, which
// declares a subset of it; what the module meets there is shimmed here too:
//   no PyThreadState_GetInterpreter before its 3.11    current_interpreter
//   no _PyDict_NewPresized                             presized_dict
//   PyThread_get_thread_ident returns a signed long    thread_ident
//   PyErr_WarnEx with no category warns UserWarning    warn
//   PyModule_NewObject gives a dict of __name__ alone  new_module
//   a PyCodeObject of co_name, co_filename, co_argcount and co_flags only:
//   the fast path's code fields (compat::code) are not declared there
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <pythread.h>
#if PY_VERSION_HEX < 0x030A0000 && !defined(PYPY_VERSION)
#include <longintrepr.h>  // included by Python.h from 3.10
#endif

#include <cstddef>
#include <cstring>

namespace kelvora::compat {

// The interpreter that owns the current thread state. Before 3.9 the field is
// public and there is no accessor; PyPy keeps the field public on every version
// and declares the accessor only from its 3.11.
inline PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000 && !defined(PYPY_VERSION)
    return PyThreadState_GetInterpreter(PyThreadState_Get());
#else
    return PyThreadState_Get()->interp;
#endif
}

// The running interpreter's major and minor version: from Py_Version from 3.11,
// before read off the front of Py_GetVersion() ("3.7.16 (default, ...") with
// `read_number`, which reads a decimal number off the front of a text (-1: none).
inline void runtime_version(int& major, int& minor, int (*read_number)(const char*&)) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    (void)read_number;
    major = static_cast<int>((Py_Version >> 24) & 0xFF);
    minor = static_cast<int>((Py_Version >> 16) & 0xFF);
#else
    const char* v = Py_GetVersion();
    major = read_number(v);
    minor = *v == '.' ? read_number(++v) : -1;
#endif
}

// A new empty dict with room for `size` entries, so that filling it never resizes.
// PyPy has no presized constructor (its dicts choose their own strategy): a plain
// new dict there.
inline PyObject* presized_dict(Py_ssize_t size) noexcept {
#ifdef PYPY_VERSION
    (void)size;
    return PyDict_New();
#else
    return _PyDict_NewPresized(size);
#endif
}

// The current thread's identity, unsigned as CPython gives it (PyPy declares
// PyThread_get_thread_ident with a signed long).
inline unsigned long thread_ident() noexcept { return static_cast<unsigned long>(PyThread_get_thread_ident()); }

// PyErr_WarnEx with no category: CPython then issues a RuntimeWarning, PyPy a
// UserWarning, so PyPy is given the category. -1 when the warning was turned into
// an error (its exception set).
inline int warn(const char* message, Py_ssize_t stack_level) noexcept {
#ifdef PYPY_VERSION
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, stack_level);
#else
    return PyErr_WarnEx(nullptr, message, stack_level);
#endif
}

// A new module object named `name` (a str), whose dict holds __name__, __doc__,
// __package__, __loader__ and __spec__, in that order, all but the name None: what
// CPython's PyModule_NewObject makes. PyPy's makes __name__ alone; its module type,
// called with the name, makes all five as CPython does.
inline PyObject* new_module(PyObject* name) noexcept {
#ifdef PYPY_VERSION
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyModule_Type), name, nullptr);
#else
    return PyModule_NewObject(name);
#endif
}

// A frame for a traceback entry, with `code` (a code object) and `globals`.
inline PyObject* new_frame(PyObject* code, PyObject* globals) noexcept {
    return reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr));
}

// PyDict_GetItemRef (3.13): 1 and a new reference in `*result` when `key` is
// there, 0 and null when it is not, -1 and null with an exception set on an error.
inline int dict_get_ref(PyObject* dict, PyObject* key, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, result);
#else
    PyObject* item = PyDict_GetItemWithError(dict, key);
    Py_XINCREF(item);
    *result = item;
    return item != nullptr ? 1 : (PyErr_Occurred() ? -1 : 0);
#endif
}

// PyList_GetItemRef (3.13): a new reference to list[index], or null with
// IndexError when the index is out of range.
inline PyObject* list_get_ref(PyObject* list, Py_ssize_t index) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyList_GetItemRef(list, index);
#else
    PyObject* item = PyList_GetItem(list, index);
    Py_XINCREF(item);
    return item;
#endif
}

// PyImport_AddModuleRef (3.13): a new reference to the module-table entry
// `name`, made empty when there is none.
inline PyObject* add_module_ref(const char* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyImport_AddModuleRef(name);
#else
    PyObject* module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
#endif
}

// PyErr_GetRaisedException (3.12): takes the pending exception (a new reference,
// null when none is set) and clears it.
inline PyObject* get_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// PyErr_SetRaisedException (3.12): makes `exc` (stolen; null for none) the
// pending exception.
inline void set_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// A lock for the module's process-wide state. Locking one that another thread
// holds waits without the GIL (a waiting thread lets go of it) and, on a
// free-threaded build, with the thread state detached.
//
// From 3.13 it is the interpreter's PyMutex, which needs no setup. Before, it is a
// lock of the interpreter's thread module, which prepare() makes on first use: that
// runs with the GIL held and only in the interpreter that owns the module (the
// create step refuses every other one before it prepares anything), so no two
// threads make it.
class Mutex {
public:
    // False with MemoryError set when the lock cannot be made (before 3.13 only).
    [[nodiscard]] bool prepare() noexcept {
#if PY_VERSION_HEX < 0x030D0000
        if (lock_ == nullptr && (lock_ = PyThread_allocate_lock()) == nullptr) {
            PyErr_NoMemory();
            return false;
        }
#endif
        return true;
    }

    void lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
        PyMutex_Lock(&mutex_);
#else
        if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
            Py_BEGIN_ALLOW_THREADS
            PyThread_acquire_lock(lock_, WAIT_LOCK);
            Py_END_ALLOW_THREADS
        }
#endif
    }

    void unlock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
        PyMutex_Unlock(&mutex_);
#else
        PyThread_release_lock(lock_);
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030D0000
    PyMutex mutex_{};
#else
    PyThread_type_lock lock_ = nullptr;
#endif
};

// Holds `mutex` for the extent of a scope.
class Locked {
public:
    explicit Locked(Mutex& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~Locked() { mutex_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace kelvora::compat

// The module slots that only some interpreters know, each with its entry's
// trailing comma (nothing depends on a slot's number: 3.15 renumbers them).
//
// From 3.12 a module declares whether it may be loaded into a sub-interpreter with
// a GIL of its own; without the declaration the interpreter refuses such an import
// before the create step runs, with a message of its own. The module declares
// support, so that its create step refuses every interpreter but the first with
// its own ImportError, on every version.
#if PY_VERSION_HEX >= 0x030C0000
#define KELVORA_PER_INTERPRETER_GIL_SLOT {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define KELVORA_PER_INTERPRETER_GIL_SLOT
#endif
// On a free-threaded build a module that does not declare otherwise makes the
// interpreter enable the GIL at import. The module keeps its process-wide state
// under locks and atomics and reads shared containers through strong references,
// so it runs without the GIL.
#ifdef Py_GIL_DISABLED
#define KELVORA_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define KELVORA_GIL_SLOT
#endif

// --- Code objects: the fields that the pattern fast path's fingerprint reads ---
//
// Read straight from the PyCodeObject struct (as `code.co_...` would give them,
// without an attribute lookup and a new int for each), each field present on the
// interpreters that have it.
namespace kelvora::compat {

// A free-threaded build: other threads run while this one reads a container.
#ifdef Py_GIL_DISABLED
constexpr bool kFreeThreaded = true;
#else
constexpr bool kFreeThreaded = false;
#endif

// The exact str `s` is ready to be read by the macros of its kind and data
// (before 3.12 a str made by the old API may not be); false with an exception set.
inline bool ready_text(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s) == 0;
#else
    (void)s;
    return true;
#endif
}

// What the fast path's statements check of re and its engine, the same on PyPy:
//
// A new reference to the globals of the function `f`: PyPy declares no accessor
// on its 3.9, so the attribute is read there.
inline PyObject* function_globals(PyObject* f) noexcept {
#ifdef PYPY_VERSION
    return PyObject_GetAttrString(f, "__globals__");
#else
    PyObject* globals = PyFunction_GET_GLOBALS(f);
    Py_INCREF(globals);
    return globals;
#endif
}

// The first line of the code object `code` into `line`; false with an exception set
// (only on PyPy, whose code objects keep the field out of the struct).
inline bool first_line(PyObject* code, long& line) noexcept {
#ifdef PYPY_VERSION
    PyObject* value = PyObject_GetAttrString(code, "co_firstlineno");
    line = value != nullptr ? PyLong_AsLong(value) : -1;
    Py_XDECREF(value);
    return !(line == -1 && PyErr_Occurred());
#else
    line = reinterpret_cast<PyCodeObject*>(code)->co_firstlineno;
    return true;
#endif
}

// 1 when `m` is the extension module `name` (made from its module definition), 0
// when it is not, -1 with an exception set. PyPy keeps the definitions of its own
// built-in modules to itself, so there the module must be the module table's entry
// of that name (asked by name: its C-API layer would first copy the whole table to
// be read as a dict).
inline int is_extension_module(PyObject* m, const char* name) noexcept {
#ifdef PYPY_VERSION
    PyObject* key = PyUnicode_FromString(name);
    PyObject* entry = key != nullptr ? PyImport_GetModule(key) : nullptr;  // null, no error: not imported
    Py_XDECREF(key);
    Py_XDECREF(entry);  // only compared
    return entry == nullptr && PyErr_Occurred() ? -1 : entry == m && PyModule_CheckExact(m);
#else
    PyModuleDef* def = PyModule_GetDef(m);  // null, with no exception, for a module without one
    return def != nullptr && def->m_name != nullptr && std::strcmp(def->m_name, name) == 0;
#endif
}

// `f` is a built-in function of the extension module `m`, not code of Python's.
// PyPy's built-in functions are of the C-function type but hold none of its fields
// (reading their owner crashes): there the type alone is checked.
inline bool is_module_function(PyObject* f, PyObject* m) noexcept {
#ifdef PYPY_VERSION
    (void)m;
    return PyCFunction_Check(f);
#else
    return PyCFunction_Check(f) && PyCFunction_GET_SELF(f) == m;
#endif
}

#ifdef PYPY_VERSION
constexpr bool kPyPy = true;
#else
constexpr bool kPyPy = false;
#endif

}  // namespace kelvora::compat

#ifndef PYPY_VERSION
namespace kelvora::compat {

// The value of the exact int `o` when it takes one digit, as most ints do (false
// for a longer one, whose value is then read through the API).
inline bool one_digit_value(PyObject* o, long long& value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    const auto* number = reinterpret_cast<PyLongObject*>(o);
    if (!PyUnstable_Long_IsCompact(number)) {
        return false;
    }
    value = PyUnstable_Long_CompactValue(number);
    return true;
#else
    const Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) {
        return false;
    }
    value = size * static_cast<long long>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
    return true;
#endif
}

}  // namespace kelvora::compat

// PyPy's PyCodeObject holds co_name, co_filename, co_argcount and co_flags only:
// the fingerprint's fields are not declared there.
namespace kelvora::compat::code {

inline PyCodeObject* as_code(PyObject* o) noexcept { return reinterpret_cast<PyCodeObject*>(o); }

// The fields the fingerprint reads as plain words, in its order: co_argcount,
// co_posonlyargcount (3.8), co_kwonlyargcount, co_nlocals, co_stacksize, co_flags.
constexpr std::size_t kWordCount = PY_VERSION_HEX >= 0x03080000 ? 6 : 5;
inline void words(PyObject* o, long long (&out)[6]) noexcept {
    PyCodeObject* c = as_code(o);
    std::size_t i = 0;
    out[i++] = c->co_argcount;
#if PY_VERSION_HEX >= 0x03080000
    out[i++] = c->co_posonlyargcount;
#endif
    out[i++] = c->co_kwonlyargcount;
    out[i++] = c->co_nlocals;
    out[i++] = c->co_stacksize;
    out[i++] = c->co_flags;
}

// A new reference to co_code: from 3.11 PyCode_GetCode, the instructions without
// the interpreter's specialisations (made on the first call, then kept by the code
// object); before, the bytes the code object holds.
inline PyObject* bytecode(PyObject* o) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return PyCode_GetCode(as_code(o));
#else
    PyObject* bytes = as_code(o)->co_code;
    Py_INCREF(bytes);
    return bytes;
#endif
}

// From 3.11 the instructions a code object runs (co_code_adaptive, Py_SIZE units
// of two bytes), which the interpreter specialises in place. Read only where no
// other thread can change them while they are read: not on a free-threaded build.
#if PY_VERSION_HEX >= 0x030B0000 && !defined(Py_GIL_DISABLED)
constexpr bool kReadsAdaptiveCode = true;
inline const unsigned char* adaptive_code(PyObject* o) noexcept {
    return reinterpret_cast<const unsigned char*>(as_code(o)->co_code_adaptive);
}
#else
constexpr bool kReadsAdaptiveCode = false;
inline const unsigned char* adaptive_code(PyObject*) noexcept { return nullptr; }
#endif
inline Py_ssize_t unit_count(PyObject* o) noexcept { return Py_SIZE(o); }

// Borrowed: the code object keeps them, and they never change.
inline PyObject* consts(PyObject* o) noexcept { return as_code(o)->co_consts; }
inline PyObject* names(PyObject* o) noexcept { return as_code(o)->co_names; }
// co_exceptiontable (3.11); null before, where there is none.
constexpr bool kHasExceptionTable = PY_VERSION_HEX >= 0x030B0000;
inline PyObject* exceptiontable(PyObject* o) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return as_code(o)->co_exceptiontable;
#else
    (void)o;
    return nullptr;
#endif
}

}  // namespace kelvora::compat::code
#endif  // !PYPY_VERSION
