// The fast path of the seven compiling statements: the pattern made by the
// regex engine's own constructor from code that the build precompiled with the
// same interpreter, when that is indistinguishable from calling `re.compile`.
#pragma once

#include "core/namespace.h"

namespace kelvora::vocabulary::precompiled {

// The seven compiled patterns, in binding order.
enum class Id {
    ExtensionCaseInsensitive,
    Extension,
    Version,
    NameForbiddenChars,
    GoodName,
    AllParams,
    ExcludedParams,
};

enum class Outcome {
    NotTaken,  // nothing was done: call `compile` as usual
    Made,      // `pattern` holds the new pattern
    Failed,    // an exception is set
};

// Names are interned through `ns`. `re` and `compile` are what the statement looked up and read, `text` and `flag`
// its arguments (`flag` null when the statement passes none). The fast path is
// taken only when `compile` is the genuine `re.compile` of the stdlib module of
// the exact release the module was built with, the engine is the one the code
// was made for, the text and flag are the expected ones, and `re`'s cache holds
// no pattern for them. Deciding reads attributes of `re` and `_sre` and runs no
// Python code, short of key comparisons in re's cache. Built with
// KELVORA_PATTERN_FAST_PATH off, it is never taken.
Outcome make(Namespace& ns, Id id, PyObject* re, PyObject* compile, PyObject* text, PyObject* flag, Ref& pattern) noexcept;

}  // namespace kelvora::vocabulary::precompiled
