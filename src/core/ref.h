// Ref: the one owning reference type of the module.
//
// Rules of use:
//  1. A Ref owns exactly one reference, or none (empty). Its destructor releases it.
//  2. Ref::steal(p) takes over a new reference, as returned by most API calls; an
//     empty Ref then means the call failed and left an exception set.
//  3. Ref::borrow(p) takes a borrowed reference and adds one of its own.
//  4. get() lends the pointer without giving up ownership; release() hands the
//     reference over to a call that steals it (PyList_SET_ITEM, PyTuple_SET_ITEM).
//  5. Refs move, never copy. Borrowed pointers stay plain PyObject* with a short life.
//  6. A Ref returned from a call is never dropped unread: an empty one is a failure.
#pragma once

#include "core/compat.h"

#include <utility>

namespace kelvora {

class [[nodiscard]] Ref {
public:
    constexpr Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace kelvora
