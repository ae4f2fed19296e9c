// The generic builders of build.h.
#include "core/builders.h"

#include <cstring>

namespace kelvora::build {

namespace {

// `make` creates the container with n empty slots and `set` takes over the reference released to
// it. If an item fails, `seq` goes out of scope and drops the partly filled container, whose
// remaining null slots list and tuple deallocation accept.
template <typename Make, typename Set>
Ref sequence(const std::string_view* items, std::size_t n, Make make, Set set) noexcept {
    Ref seq = Ref::steal(make(static_cast<Py_ssize_t>(n)));
    if (!seq) {
        return {};
    }
    for (std::size_t i = 0; i < n; ++i) {
        Ref item = text(items[i]);
        if (!item) {
            return {};
        }
        set(seq.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return seq;
}

}  // namespace

// The limit 127 gives a str of one byte per character, so the bytes are copied unconverted;
// PyUnicode_New has already placed the terminator. A byte of 0x80 or above would break the str's
// ASCII form, so `s` must be checked beforehand.
Ref ascii_text(std::string_view s) noexcept {
    Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    if (str) {
        std::memcpy(PyUnicode_1BYTE_DATA(str.get()), s.data(), s.size());
    }
    return str;
}

Ref text(std::string_view s) noexcept {
    if (!is_ascii(s)) {
        return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    return ascii_text(s);
}

// An ASCII text is copied straight into a new str, which is then interned (5k to
// 16k fewer instructions of an import than decoding it as UTF-8 first).
Ref interned(const char* s) noexcept {
    const std::string_view view(s);
    if (!is_ascii(view)) {
        return Ref::steal(PyUnicode_InternFromString(s));
    }
    // A raw pointer owns the str here because PyUnicode_InternInPlace may swap it for an equal one
    // interned earlier and release the new one; a Ref still holding the old pointer would release
    // it again.
    PyObject* str = ascii_text(view).release();
    if (str != nullptr) {
        PyUnicode_InternInPlace(&str);
    }
    return Ref::steal(str);
}

Ref text_list(const std::string_view* items, std::size_t n) noexcept {
    return sequence(items, n, PyList_New, [](PyObject* l, Py_ssize_t i, PyObject* v) { PyList_SET_ITEM(l, i, v); });
}

Ref text_tuple(const std::string_view* items, std::size_t n) noexcept {
    return sequence(items, n, PyTuple_New, [](PyObject* t, Py_ssize_t i, PyObject* v) { PyTuple_SET_ITEM(t, i, v); });
}

Ref value(Namespace& ns, const Value& v) noexcept {
    switch (v.kind) {
    case Value::Kind::None:
        return Ref::borrow(Py_None);
    case Value::Kind::Bool:
        return Ref::borrow(v.number ? Py_True : Py_False);
    case Value::Kind::Int:
        return integer(v.number);
    case Value::Kind::Str:
        return ns.name(v.string);
    case Value::Kind::Dict: {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict || !fill(ns, dict.get(), v.entries, v.count)) {
            return {};
        }
        return dict;
    }
    }
    return {};
}

bool fill(Namespace& ns, PyObject* dict, const Entry* entries, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        Ref key = ns.name(entries[i].key);
        if (!key) {
            return false;
        }
        // A nested dict is filled by recursion before it enters its parent: in {"gui": {"visible":
        // true}} the inner dict is complete when "gui" is set. A repeated key keeps the later
        // value.
        Ref item = value(ns, entries[i].value);
        if (!item || PyDict_SetItem(dict, key.get(), item.get()) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvora::build
