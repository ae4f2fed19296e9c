// Generic builders that turn the module's static tables into interpreter objects.
//
// Each returns an empty Ref (with the exception set) on failure and releases
// whatever it had built so far.
#pragma once

#include "core/namespace.h"
#include "core/ref.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace kelvora::build {

// A new str from ASCII/UTF-8 text. ASCII text is copied straight into the new
// object; anything else is decoded.
Ref text(std::string_view s) noexcept;

// A new str from text known to be ASCII (checked where the text is defined).
Ref ascii_text(std::string_view s) noexcept;

// True when every character of `s` is ASCII; usable at compile time.
constexpr bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// An interned str, as the interpreter makes identifier-like constants. Made anew
// on every call; a definition interns through its Namespace (Namespace::name),
// which keeps each text's str for the body's run.
Ref interned(const char* s) noexcept;

inline Ref integer(long v) noexcept { return Ref::steal(PyLong_FromLong(v)); }

// A list of `n` new strings, in order.
Ref text_list(const std::string_view* items, std::size_t n) noexcept;

template <std::size_t N>
Ref text_list(const std::array<std::string_view, N>& items) noexcept {
    return text_list(items.data(), N);
}

// A tuple of `n` new strings, in order.
Ref text_tuple(const std::string_view* items, std::size_t n) noexcept;

template <std::size_t N>
Ref text_tuple(const std::array<std::string_view, N>& items) noexcept {
    return text_tuple(items.data(), N);
}

// A constant tree of dicts whose leaves are None, booleans, integers and strings.
struct Entry;

struct Value {
    enum class Kind { None, Bool, Int, Str, Dict };
    Kind kind = Kind::None;
    long number = 0;
    const char* string = nullptr;
    const Entry* entries = nullptr;
    std::size_t count = 0;

    static constexpr Value none() noexcept { return {}; }
    static constexpr Value boolean(bool b) noexcept { return {Kind::Bool, b ? 1 : 0, nullptr, nullptr, 0}; }
    static constexpr Value integer(long n) noexcept { return {Kind::Int, n, nullptr, nullptr, 0}; }
    static constexpr Value str(const char* s) noexcept { return {Kind::Str, 0, s, nullptr, 0}; }
    template <std::size_t N>
    static constexpr Value dict(const Entry (&e)[N]) noexcept {
        return {Kind::Dict, 0, nullptr, e, N};
    }
};

struct Entry {
    const char* key;
    Value value;
};

// The object for `v`: a new dict for every Dict node, keys inserted in table order;
// strings are interned through `ns`.
Ref value(Namespace& ns, const Value& v) noexcept;

// Inserts `entries` into `dict` in order.
[[nodiscard]] bool fill(Namespace& ns, PyObject* dict, const Entry* entries, std::size_t count) noexcept;

template <std::size_t N>
[[nodiscard]] bool fill(Namespace& ns, PyObject* dict, const Entry (&entries)[N]) noexcept {
    return fill(ns, dict, entries, N);
}

}  // namespace kelvora::build
