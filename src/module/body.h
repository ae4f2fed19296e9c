// The body of the module: the ordered definitions that the exec step runs.
#pragma once

#include "module/namespace.h"

namespace kelvora {

// A definition builds its value(s) and binds them into the namespace. It returns
// false with an exception set when it fails; it binds nothing it has not finished.
using Definition = bool (*)(Namespace&) noexcept;

// Runs every definition in binding order, each with its source line set first.
// Returns false at the first failure, with the namespace's line at the failing
// statement's source line.
[[nodiscard]] bool run_body(Namespace& ns) noexcept;

}  // namespace kelvora
