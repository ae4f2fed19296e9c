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
//  - the judgement of the import (compiler.h) found re.compile and re._compile to
//    be re's own, the globals they look up as re defines them, the engine the one
//    the code was made for (MAGIC, CODESIZE, MAXREPEAT, MAXGROUPS, and the answers
//    of its case helpers that the compiler used), and the compiler to make the
//    code of this pattern;
//  - `re` and `compile` are the module and the function judged;
//  - the text and the flag (a RegexFlag member's `.value`) are the expected ones,
//    and no cache of re holds a pattern for them.
// Deciding runs no Python code; what it trusts unread is the list "What the fast
// path trusts" of docs/performance.md. Built with KELVORA_PATTERN_FAST_PATH off,
// it is never taken.
Outcome make(Namespace& ns, Id id, PyObject* re, PyObject* compile, PyObject* text, PyObject* flag,
             Ref& pattern) noexcept;

}  // namespace kelvora::vocabulary::precompiled
