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
// looked up and read, `text` and `flag` its arguments (`flag` null when the statement passes none). The fast path is
// taken only when
//  - `compile` is re's own `compile`, and re's `_compile` a function;
//  - on the release the build ran on: both are the functions re defined at the
//    lines that release's re defines them, and the compiler is trusted to be the
//    one loaded from that release's own files, which made the code;
//  - on any other release: `compile` and `re._compile` have the code the build
//    recorded for a compiler that makes this pattern's code, and the compiler's
//    modules (parser, compiler, constants: their code, tables and classes) have
//    the fingerprint of such a compiler, checked once per import;
//  - the engine is the one the code was made for (MAGIC, CODESIZE, MAXREPEAT,
//    MAXGROUPS, and the answers of its case helpers that the compiler used);
//  - the text and flag are the expected ones, and re's cache holds no pattern
//    for them.
// Deciding reads `re`, its compiler's modules and `_sre` and runs no Python code,
// short of key comparisons in re's cache. Built with KELVORA_PATTERN_FAST_PATH off,
// it is never taken.
Outcome make(Namespace& ns, Id id, PyObject* re, PyObject* compile, PyObject* text, PyObject* flag,
             Ref& pattern) noexcept;

}  // namespace kelvora::vocabulary::precompiled
