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

namespace detail {

struct State {
    long target = -1;  // the failing call's number, -1: none
    long count = 0;    // allocating calls seen so far in this import
    const char* struck = "none";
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
    Step step_;
    bool counting_ = false;
    long before_ = 0;
};

enum class Planted { none, double_free, over_release, flaky_crash, leak, exception_before_re, race };

namespace detail {

inline std::atomic<int> chosen{-1};  // a Planted, once read; atomic since threads import at once
inline std::atomic<PyObject*> shared_capsule{nullptr};

}  // namespace detail

// The fault that KELVORA_PLANT names, read once per process.
inline Planted planted() noexcept {
    int chosen = detail::chosen.load(std::memory_order_relaxed);
    if (chosen < 0) {
        constexpr std::pair<const char*, Planted> kNames[] = {{"double_free", Planted::double_free},
                                                              {"over_release", Planted::over_release},
                                                              {"flaky_crash", Planted::flaky_crash},
                                                              {"leak", Planted::leak},
                                                              {"exception_before_re", Planted::exception_before_re},
                                                              {"race", Planted::race}};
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
    case Planted::none:
    case Planted::exception_before_re:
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
