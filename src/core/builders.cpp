// The generic builders of build.h.
#include "core/builders.h"

#include <cstdint>
#include <cstring>

namespace kelvora::build {

namespace {

int scopes = 0;
// The table of the outermost scope, null outside any scope.
InternScope::Table* table = nullptr;

std::size_t slot_of(const char* s) noexcept {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 56) & (InternScope::kSlots - 1);
}

bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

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

Ref text(std::string_view s) noexcept {
    const auto size = static_cast<Py_ssize_t>(s.size());
    if (!is_ascii(s)) {
        return Ref::steal(PyUnicode_FromStringAndSize(s.data(), size));
    }
    Ref str = Ref::steal(PyUnicode_New(size, 127));
    if (str) {
        std::memcpy(PyUnicode_1BYTE_DATA(str.get()), s.data(), s.size());
    }
    return str;
}

Ref interned(const char* s) noexcept {
    if (table == nullptr) {
        return Ref::steal(PyUnicode_InternFromString(s));
    }
    auto& kept = *table;
    const std::size_t slots = kept.size();
    for (std::size_t i = slot_of(s), probes = 0; probes < slots; i = (i + 1) & (slots - 1), ++probes) {
        InternScope::Kept& k = kept[i];
        if (k.text == s) {
            return Ref::borrow(k.str.get());
        }
        if (k.text == nullptr) {
            Ref str = Ref::steal(PyUnicode_InternFromString(s));
            if (str) {
                k.text = s;
                k.str = Ref::borrow(str.get());
            }
            return str;
        }
    }
    return Ref::steal(PyUnicode_InternFromString(s));
}

InternScope::InternScope() noexcept {
    if (scopes++ == 0) {
        table = &kept_;
    }
}

InternScope::~InternScope() {
    if (--scopes == 0) {
        table = nullptr;  // kept_ releases its strings as it goes
    }
}

Ref text_list(const std::string_view* items, std::size_t n) noexcept {
    return sequence(items, n, PyList_New, [](PyObject* l, Py_ssize_t i, PyObject* v) { PyList_SET_ITEM(l, i, v); });
}

Ref text_tuple(const std::string_view* items, std::size_t n) noexcept {
    return sequence(items, n, PyTuple_New, [](PyObject* t, Py_ssize_t i, PyObject* v) { PyTuple_SET_ITEM(t, i, v); });
}

Ref value(const Value& v) noexcept {
    switch (v.kind) {
    case Value::Kind::None:
        return Ref::borrow(Py_None);
    case Value::Kind::Bool:
        return Ref::borrow(v.number ? Py_True : Py_False);
    case Value::Kind::Int:
        return integer(v.number);
    case Value::Kind::Str:
        return interned(v.string);
    case Value::Kind::Dict: {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict || !fill(dict.get(), v.entries, v.count)) {
            return {};
        }
        return dict;
    }
    }
    return {};
}

bool fill(PyObject* dict, const Entry* entries, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        Ref key = interned(entries[i].key);
        if (!key) {
            return false;
        }
        Ref item = value(entries[i].value);
        if (!item || PyDict_SetItem(dict, key.get(), item.get()) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvora::build
