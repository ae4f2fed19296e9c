// Binding into the module namespace and lookup by name.
#include "core/namespace.h"

#include "core/builders.h"

#include <cstdint>

namespace kelvora {

namespace {

// The multiplication carries the address into the high bits and the shift keeps the top eight, 0
// to 255. The mask fits them to `slots`, a power of two: 200 with 64 slots gives 8.
std::size_t slot_of(const char* s, std::size_t slots) noexcept {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 56) & (slots - 1);
}

}  // namespace

Ref Namespace::name(const char* text) noexcept {
    for (std::size_t i = slot_of(text, kSlots), probes = 0; probes < kSlots; i = (i + 1) & (kSlots - 1), ++probes) {
        Kept& k = names_[i];
        // Texts compare by address, so equal texts at two addresses take two slots yet share one
        // interned str.
        if (k.text == text) {
            return Ref::borrow(k.str.get());
        }
        // Entries are never removed, so an empty slot ends the search; a failure leaves it empty
        // for a later try.
        if (k.text == nullptr) {
            Ref str = build::interned(text);
            if (str) {
                k.text = text;
                k.str = Ref::borrow(str.get());
            }
            return str;
        }
    }
    return build::interned(text);
}

// Both key the namespace by the interned name, as PyDict_SetItemString would.
bool Namespace::bind(const char* name, Ref value) noexcept {
    if (!value) {
        return false;
    }
    Ref key = this->name(name);
    return key && PyDict_SetItem(dict_, key.get(), value.get()) == 0;
}

Ref Namespace::lookup(const char* name) noexcept {
    Ref key = this->name(name);
    if (!key) {
        return {};
    }
    PyObject* found = nullptr;
    int outcome = compat::dict_get_ref(dict_, key.get(), &found);
    // Only a plain miss (0) goes on to the builtins and then to NameError; an error (-1) keeps its
    // own exception and returns an empty Ref.
    if (outcome == 0 && builtins_ != nullptr) {
        outcome = compat::dict_get_ref(PyModule_GetDict(builtins_), key.get(), &found);
    }
    if (outcome == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    }
    return Ref::steal(found);
}

}  // namespace kelvora
