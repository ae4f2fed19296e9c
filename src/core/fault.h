// Faults for test builds (CMake option KELVORA_FAULT_INJECTION): allocation
// failures, and faults of the module's own that the robustness tests must catch.
//
// Allocation failures. In such a build the create and exec steps each hold a
// fault::Scope for their whole run. The first scope of an import reads
// KELVORA_FAIL_AT from the environment: a number K makes the Kth allocating call
// (counted from 0 over the interpreter's PyMem and PyObject domains, across the
// create step and the exec step of that one import) fail as if memory had run out;
// every other call goes through. The count covers whatever runs inside the steps,
// the interpreter's own code included. Without KELVORA_FAIL_AT the allocators are
// left alone (so threads may import at once). With KELVORA_FAULT_REPORT naming a
// file, every scope leaves there, when it ends, "<allocations counted> <step in
// which the fault struck, or none>". The failing call goes through strike(), where
// a debugger can stop.
//
// Planted faults. KELVORA_PLANT names one fault of the module's own (read once per
// process):
//   double_free          the failure path releases a block of the raw domain twice
//   over_release         the failure path releases the traceback entry it added once
//                        too often: the interpreter frees it while the exception
//                        still refers to it, and goes on using it in its own code
//   flaky_crash          the failure path decides by a word it never wrote, mixed
//                        with the clock, whether to read through a bad pointer: a
//                        crash in about one failed import in two
//   leak                 every failed import keeps one object() for good
//   exception_before_re  a compiling statement calls re.compile with an exception
//                        of its own left set
//   race                 every exec step sets the context of one capsule that all
//                        threads share (PyCapsule_SetContext), with no lock
//   swallowed_failure    the exec step swallows the allocation failure that
//                        KELVORA_FAIL_AT asks for (the call goes through) and goes on,
//                        and the import completes with GUI_ENCODINGS one item short
//   refusal_leak         every refusal of another module object keeps one object()
//   reimport_block       every re-import (the exec step of the adopted module, once
//                        built) keeps one block of the size of the module's state, the
//                        block the interpreter allocates anew for the re-import
//   reimport_ref         every re-import takes one reference too many on the adopted
//                        module
//   dropped_reference    the completed build releases the record it bound as `enc`
//                        once too often: PY_ENCODINGS still holds it, so nothing
//                        crashes
//   stale_state          a failed build keeps what it bound as `threading`, and the
//                        next completed build binds that again instead of what it
//                        imported
//   seeded_reference     the completed build takes one reference too many on what it
//                        bound as `threading` when the hash of the name "threading"
//                        is negative, that is under some hash seeds only
//
// The faults of a completed or refused exec step act when the step ends, on the
// module that the module table holds under "kelvora.constants" (or "constants",
// the name the robustness sweeps load it under).
//
// In the default build a Scope is an empty object, planted() is false and nothing of
// this is compiled.
#pragma once

#include "core/compat.h"

#ifdef KELVORA_FAULT_INJECTION
#include "core/errors.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#endif

namespace kelvora::fault {

enum class Step { create, exec };

#ifdef KELVORA_FAULT_INJECTION

enum class Planted {
    none,
    double_free,
    over_release,
    flaky_crash,
    leak,
    exception_before_re,
    race,
    swallowed_failure,
    refusal_leak,
    reimport_block,
    reimport_ref,
    dropped_reference,
    stale_state,
    seeded_reference,
};

namespace detail {

inline std::atomic<int> chosen{-1};  // a Planted, once read; atomic since threads import at once
inline std::atomic<PyObject*> shared_capsule{nullptr};

}  // namespace detail

// The fault that KELVORA_PLANT names, read once per process (reading it allocates
// nothing, so the counting allocator may ask).
inline Planted planted() noexcept {
    int chosen = detail::chosen.load(std::memory_order_relaxed);
    if (chosen < 0) {
        constexpr std::pair<const char*, Planted> kNames[] = {{"double_free", Planted::double_free},
                                                              {"over_release", Planted::over_release},
                                                              {"flaky_crash", Planted::flaky_crash},
                                                              {"leak", Planted::leak},
                                                              {"exception_before_re", Planted::exception_before_re},
                                                              {"race", Planted::race},
                                                              {"swallowed_failure", Planted::swallowed_failure},
                                                              {"refusal_leak", Planted::refusal_leak},
                                                              {"reimport_block", Planted::reimport_block},
                                                              {"reimport_ref", Planted::reimport_ref},
                                                              {"dropped_reference", Planted::dropped_reference},
                                                              {"stale_state", Planted::stale_state},
                                                              {"seeded_reference", Planted::seeded_reference}};
        const char* name = std::getenv("KELVORA_PLANT");
        chosen = static_cast<int>(Planted::none);
        for (const auto& [known, fault] : kNames) {
            if (name != nullptr && std::strcmp(name, known) == 0) {
                chosen = static_cast<int>(fault);
            }
        }
        detail::chosen.store(chosen, std::memory_order_relaxed);
    }
    return static_cast<Planted>(chosen);
}

inline bool planted(Planted fault) noexcept { return planted() == fault; }

namespace detail {

struct State {
    long target = -1;  // the failing call's number, -1: none
    long count = 0;    // allocating calls seen so far in this import
    const char* struck = "none";
    bool in_exec = false;    // the exec step's scope is open
    bool swallowed = false;  // the failure was swallowed (swallowed_failure)
    PyMemAllocatorEx saved_mem{};
    PyMemAllocatorEx saved_obj{};
};

inline State state;

// Where the failing call goes: not inlined, so that a debugger can stop there.
extern "C" [[gnu::noinline]] inline void kelvora_fault_strike() noexcept { asm volatile(""); }

inline bool fail_now() noexcept {
    if (state.count++ != state.target) {
        return false;
    }
    kelvora_fault_strike();
    if (state.in_exec && planted(Planted::swallowed_failure)) {
        state.swallowed = true;
        return false;
    }
    return true;
}

template <PyMemAllocatorDomain D>
PyMemAllocatorEx& saved() noexcept {
    return D == PYMEM_DOMAIN_MEM ? state.saved_mem : state.saved_obj;
}

template <PyMemAllocatorDomain D>
void* counted_malloc(void*, size_t size) noexcept {
    PyMemAllocatorEx& a = saved<D>();
    return fail_now() ? nullptr : a.malloc(a.ctx, size);
}

template <PyMemAllocatorDomain D>
void* counted_calloc(void*, size_t n, size_t size) noexcept {
    PyMemAllocatorEx& a = saved<D>();
    return fail_now() ? nullptr : a.calloc(a.ctx, n, size);
}

template <PyMemAllocatorDomain D>
void* counted_realloc(void*, void* p, size_t size) noexcept {
    PyMemAllocatorEx& a = saved<D>();
    return fail_now() ? nullptr : a.realloc(a.ctx, p, size);
}

template <PyMemAllocatorDomain D>
void plain_free(void*, void* p) noexcept {
    PyMemAllocatorEx& a = saved<D>();
    a.free(a.ctx, p);
}

template <PyMemAllocatorDomain D>
void install() noexcept {
    PyMem_GetAllocator(D, &saved<D>());
    PyMemAllocatorEx counting{nullptr, counted_malloc<D>, counted_calloc<D>, counted_realloc<D>, plain_free<D>};
    PyMem_SetAllocator(D, &counting);
}

template <PyMemAllocatorDomain D>
void uninstall() noexcept {
    PyMem_SetAllocator(D, &saved<D>());
}

}  // namespace detail

class Scope {
public:
    explicit Scope(Step step) noexcept : step_(step) {
        detail::State& s = detail::state;
        const char* knob = std::getenv("KELVORA_FAIL_AT");
        counting_ = knob != nullptr && *knob != '\0';
        if (step == Step::create) {
            s.target = counting_ ? std::strtol(knob, nullptr, 10) : -1;
            s.count = 0;
            s.struck = "none";
        }
        before_ = s.count;
        s.in_exec = step == Step::exec;
        s.swallowed = false;
        if (counting_) {
            detail::install<PYMEM_DOMAIN_MEM>();
            detail::install<PYMEM_DOMAIN_OBJ>();
        }
    }
    ~Scope() {
        if (counting_) {
            detail::uninstall<PYMEM_DOMAIN_OBJ>();
            detail::uninstall<PYMEM_DOMAIN_MEM>();
        }
        detail::State& s = detail::state;
        s.in_exec = false;
        if (step_ == Step::exec) {
            at_exec_end();
        }
        if (s.target >= before_ && s.target < s.count) {
            s.struck = step_ == Step::create ? "create" : "exec";
        }
        if (const char* path = std::getenv("KELVORA_FAULT_REPORT")) {
            if (std::FILE* f = std::fopen(path, "w")) {
                std::fprintf(f, "%ld %s\n", s.count, s.struck);
                std::fclose(f);
            }
        }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    static void at_exec_end() noexcept;

    Step step_;
    bool counting_ = false;
    long before_ = 0;
};

namespace detail {

inline std::atomic<bool> built{false};                  // an exec step has completed a build
inline std::atomic<PyObject*> kept_threading{nullptr};  // stale_state: a failed build's `threading`

// The module the module table holds under "kelvora.constants", or else under
// "constants" (borrowed), when it is one that a build filled; null otherwise.
inline PyObject* built_module() noexcept {
    PyObject* table = PyImport_GetModuleDict();
    for (const char* name : {"kelvora.constants", "constants"}) {
        PyObject* module = PyDict_GetItemString(table, name);
        if (module != nullptr && PyModule_Check(module) &&
            PyDict_GetItemString(PyModule_GetDict(module), "__test__") != nullptr) {
            return module;
        }
    }
    return nullptr;
}

// stale_state: keeps what the failed build bound as `threading`, read from the
// namespace of the traceback entry the failure path has just added (the first
// entry of the pending exception's traceback).
inline void keep_threading_of_failed_build() noexcept {
    PyObject* exc = compat::get_raised_exception();
    PyObject* tb = exc != nullptr ? PyException_GetTraceback(exc) : nullptr;
    compat::set_raised_exception(exc);
    if (tb == nullptr) {
        return;
    }
    const SetAside pending;
    PyObject* frame = PyObject_GetAttrString(tb, "tb_frame");
    PyObject* globals = frame != nullptr ? PyObject_GetAttrString(frame, "f_globals") : nullptr;
    PyObject* threading = globals != nullptr ? PyDict_GetItemString(globals, "threading") : nullptr;
    if (threading != nullptr) {
        Py_INCREF(threading);
        Py_XDECREF(kept_threading.exchange(threading));
    }
    Py_XDECREF(globals);
    Py_XDECREF(frame);
    Py_DECREF(tb);
}

// Whether the pending exception is the exec step's refusal of another module.
inline bool refusing() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) {
        return false;
    }
    PyObject* exc = compat::get_raised_exception();
    PyObject* text = PyObject_Str(exc);
    const bool refusal =
        text != nullptr &&
        PyUnicode_CompareWithASCIIString(
            text, "Module 'constants' has already been imported. Re-initialisation is not supported.") == 0;
    Py_XDECREF(text);
    PyErr_Clear();
    compat::set_raised_exception(exc);
    return refusal;
}

}  // namespace detail

// The planted faults of an exec step that ends, with its exception (if any) set.
inline void Scope::at_exec_end() noexcept {
    detail::State& s = detail::state;
    const Planted fault = planted();
    if (fault == Planted::none) {
        return;
    }
    if (PyErr_Occurred()) {
        if (fault == Planted::refusal_leak && detail::refusing()) {
            const SetAside pending;
            (void)PyObject_CallObject(reinterpret_cast<PyObject*>(&PyBaseObject_Type), nullptr);
        }
        return;
    }
    PyObject* module = detail::built_module();
    if (module == nullptr) {
        return;
    }
    PyObject* ns = PyModule_GetDict(module);
    const bool first = !detail::built.exchange(true);
    switch (fault) {
    case Planted::swallowed_failure:
        if (s.swallowed) {
            PyObject* list = PyDict_GetItemString(ns, "GUI_ENCODINGS");
            if (list != nullptr && PyList_Check(list) && PyList_GET_SIZE(list) > 0 &&
                PyList_SetSlice(list, PyList_GET_SIZE(list) - 1, PyList_GET_SIZE(list), nullptr) != 0) {
                PyErr_Clear();
            }
        }
        break;
    case Planted::reimport_block:
        if (!first) {
            (void)PyMem_Malloc(0);  // kept for good
        }
        break;
    case Planted::reimport_ref:
        if (!first) {
            Py_INCREF(module);
        }
        break;
    case Planted::dropped_reference:
        if (first) {
            Py_XDECREF(PyDict_GetItemString(ns, "enc"));
        }
        break;
    case Planted::stale_state:
        if (PyObject* stale = detail::kept_threading.exchange(nullptr)) {
            if (PyDict_SetItemString(ns, "threading", stale) != 0) {
                PyErr_Clear();
            }
            Py_DECREF(stale);
        }
        break;
    case Planted::seeded_reference:
        if (first) {
            PyObject* name = PyUnicode_InternFromString("threading");
            const Py_hash_t hash = name != nullptr ? PyObject_Hash(name) : 0;
            Py_XDECREF(name);
            if (hash < 0) {
                Py_XINCREF(PyDict_GetItemString(ns, "threading"));
            }
            PyErr_Clear();
        }
        break;
    default:
        break;
    }
}

// The planted faults of the failure path, run once the traceback entry is added.
inline void on_failure_path() noexcept {
    switch (planted()) {
    case Planted::double_free: {
        void* block = PyMem_RawMalloc(64);
        PyMem_RawFree(block);
        PyMem_RawFree(block);
        break;
    }
    case Planted::over_release: {
        PyObject* exc = compat::get_raised_exception();
        PyObject* tb = exc != nullptr ? PyException_GetTraceback(exc) : nullptr;
        compat::set_raised_exception(exc);
        if (tb != nullptr) {
            Py_DECREF(tb);
            Py_DECREF(tb);
        }
        break;
    }
    case Planted::flaky_crash: {
        auto* word = static_cast<volatile std::uintptr_t*>(PyMem_RawMalloc(sizeof(std::uintptr_t)));
        std::timespec now{};
        std::timespec_get(&now, TIME_UTC);
        const std::uintptr_t mixed = (word != nullptr ? *word : 0) ^ static_cast<std::uintptr_t>(now.tv_nsec >> 8);
        if (mixed % 2 == 0) {
            static volatile std::uintptr_t bad = 8;
            (void)*reinterpret_cast<volatile int*>(bad);
        }
        PyMem_RawFree(const_cast<std::uintptr_t*>(word));
        break;
    }
    case Planted::leak: {
        const SetAside pending;
        (void)PyObject_CallObject(reinterpret_cast<PyObject*>(&PyBaseObject_Type), nullptr);
        break;
    }
    case Planted::stale_state:
        detail::keep_threading_of_failed_build();
        break;
    default:
        break;
    }
}

// The exec step runs (on any thread, before it takes any lock of the module's).
inline void in_exec_step() noexcept {
    if (!planted(Planted::race)) {
        return;
    }
    static int context;
    PyObject* capsule = detail::shared_capsule.load();
    if (capsule == nullptr) {
        PyObject* made = PyCapsule_New(&context, "kelvora.planted", nullptr);
        if (made == nullptr) {
            PyErr_Clear();
            return;
        }
        if (!detail::shared_capsule.compare_exchange_strong(capsule, made)) {
            Py_DECREF(made);  // another thread's capsule is the shared one
        } else {
            capsule = made;  // kept for the rest of the process
        }
    }
    (void)PyCapsule_SetContext(capsule, &context);
}

// A compiling statement is about to call re.compile.
inline void before_call_into_re() noexcept {
    if (planted(Planted::exception_before_re)) {
        PyErr_SetString(PyExc_LookupError, "left set by the module");
    }
}

#else

class Scope {
public:
    explicit Scope(Step) noexcept {}
};

inline void on_failure_path() noexcept {}
inline void in_exec_step() noexcept {}
inline void before_call_into_re() noexcept {}

#endif

}  // namespace kelvora::fault
