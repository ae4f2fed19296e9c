// The judgement of the pattern compiler that re.compile runs at import: which of
// the seven patterns it makes the code of that the build precompiled.
//
// On a release that the build lists (its own, and every surveyed release whose
// compiler makes the same code for all seven), the compiler is trusted to be the
// one of that release's own files: re.compile and re._compile need only be the
// functions re defines there, and nothing else is read. On any other release the
// fingerprint of the compiler as loaded decides: a digest of re.compile,
// re._compile and the bodies of the compiler's modules, compared with those of the
// compilers known to make the code.
#pragma once

#include "vocabulary/check.h"

namespace kelvora::vocabulary::precompiled::compiler {

// `f` is the function `name` of re (its globals are `re_globals`). On a listed
// release it must also be the one re defines there: `inner` picks re._compile's
// line, else re.compile's. Elsewhere the fingerprint reads its code.
Check defined_by_re(PyObject* f, PyObject* re_globals, const char* name, bool inner) noexcept;

// The patterns (bit i for pattern i of kPatterns) whose precompiled code the
// loaded compiler makes, for the engine `sre` as its helpers answer now. `compile`
// and `inner` are re.compile and re._compile, checked by defined_by_re. Decided
// once per import: forget() starts a new one.
Check patterns_made(Namespace& ns, PyObject* re, PyObject* compile, PyObject* inner, PyObject* sre,
                    unsigned& made) noexcept;
void forget() noexcept;

}  // namespace kelvora::vocabulary::precompiled::compiler
