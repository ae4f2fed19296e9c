// Allocation-failure injection for test builds (CMake option KELVORA_FAULT_INJECTION).
//
// In such a build the create and exec steps each hold a fault::Scope for their whole
// run. The first scope of an import reads KELVORA_FAIL_AT from the environment: a
// number K makes the Kth allocating call (counted from 0 over the interpreter's
// PyMem and PyObject domains, across the create step and the exec step of that one
// import) fail as if memory had run out; every other call goes through. The count
// covers whatever runs inside the steps, the interpreter's own code included.
// With KELVORA_FAULT_REPORT naming a file, every scope leaves there, when it ends,
// "<allocations counted> <step in which the fault struck, or none>".
//
// In the default build a Scope is an empty object and nothing of this is compiled.
#pragma once

#include "core/compat.h"

#ifdef KELVORA_FAULT_INJECTION
#include <cstdio>
#include <cstdlib>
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

inline bool fail_now() noexcept { return state.count++ == state.target; }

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
        if (step == Step::create) {
            const char* knob = std::getenv("KELVORA_FAIL_AT");
            s.target = knob != nullptr && *knob != '\0' ? std::strtol(knob, nullptr, 10) : -1;
            s.count = 0;
            s.struck = "none";
        }
        before_ = s.count;
        detail::install<PYMEM_DOMAIN_MEM>();
        detail::install<PYMEM_DOMAIN_OBJ>();
    }
    ~Scope() {
        detail::uninstall<PYMEM_DOMAIN_OBJ>();
        detail::uninstall<PYMEM_DOMAIN_MEM>();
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
    long before_ = 0;
};

#else

class Scope {
public:
    explicit Scope(Step) noexcept {}
};

#endif

}  // namespace kelvora::fault
