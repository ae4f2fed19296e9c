// The judgement of re and of the pattern compiler that re.compile runs at import:
// which of the seven patterns it makes the code of that the build precompiled.
//
// It is made once per import, by the first compiling statement that gets that far
// (and again for a statement whose `re` is another module), and read by the
// others. Both ways it reads re's dict (every key an exact str) for re.compile,
// re._compile and the globals they look up, and the engine that the compiler
// calls. On a release that the build lists (its own, and every surveyed release
// whose compiler makes the same code for all seven), the compiler is trusted to
// be the one of that release's own files: re.compile and re._compile need only be
// the functions re defines there (first lines, names, and their code, defaults and
// closures as a digest). On any other release the fingerprint of the compiler as
// loaded decides: a digest of re.compile, re._compile and what compiling the seven
// runs of the compiler's modules, compared with those of the compilers known to
// make the code. None of it runs Python code.
#pragma once

#include "vocabulary/check.h"

#include <cstddef>

namespace kelvora::vocabulary::precompiled::compiler {

// What the judgement of an import found. The pointers are borrowed from the
// judgement, which holds them until forget().
struct Judged {
    PyObject* re = nullptr;          // the module judged, compared by identity
    PyObject* compile = nullptr;     // its compile
    PyObject* regex_flag = nullptr;  // its RegexFlag: the type of a flag member
    PyObject* caches[2] = {};        // its caches, whose keys compare by C code alone
    std::size_t cache_count = 0;
    PyObject* engine_compile = nullptr;  // the engine's constructor
    unsigned made = 0;                   // bit i: pattern i of kPatterns is made as recorded
};

// The judgement for `re` (an exact module, the statement's): made now, or kept
// from an earlier statement of this import that judged the same module. `made` is
// 0 where anything does not hold.
Check judgement(Namespace& ns, PyObject* re, const Judged*& judged) noexcept;

// Lets go of what the judgement holds: the next statement judges anew. Called when
// an import starts and after its last compiling statement.
void forget() noexcept;

// The value that re._compile takes of a member of re's flag class (`flag.value`,
// which enum's `value` reads off the member's own `_value_`): an exact int there.
// Differs where it is not one, or where the member's dict has a key that is not
// an exact str.
Check flag_value(PyObject* member, long long& value) noexcept;

}  // namespace kelvora::vocabulary::precompiled::compiler
