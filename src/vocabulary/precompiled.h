// The fast path of the seven compiling statements: the pattern made by the
// regex engine's own constructor from code that the build precompiled, when the
// running interpreter's pattern compiler is one that makes that same code.
#pragma once

#include "core/namespace.h"
#include "vocabulary/pattern_texts.h"

namespace kelvora::vocabulary::precompiled {

using texts::Id;

// clang-format off
enum class [[nodiscard]] Outcome {
    NotTaken,  // nothing was done: call `compile` as usual
    Made,      // `pattern` holds the new pattern
    Failed,    // an exception is set
};
// clang-format on

// Names are interned through `ns`. `re` and `compile` are what the statement
// looked up and read, `text` and `flag` its arguments (`flag` null when the
// statement passes none). The fast path is taken only when
//  - `compile` is re's own `compile`, and both it and re's `_compile` are functions
//    that re defined;
//  - the engine is the one the code was made for (MAGIC, CODESIZE, MAXREPEAT,
//    MAXGROUPS, and the answers of its case helpers that the compiler used);
//  - the text and flag are the expected ones, and re's cache holds no pattern for
//    them;
//  - the compiler is judged to make the code of this pattern (compiler.h).
// Deciding reads `re`, its compiler's modules and `_sre` and runs no Python code,
// short of key comparisons in re's cache. Built with KELVORA_PATTERN_FAST_PATH off,
// it is never taken.
Outcome make(Namespace& ns, Id id, PyObject* re, PyObject* compile, PyObject* text, PyObject* flag,
             Ref& pattern) noexcept;

}  // namespace kelvora::vocabulary::precompiled
