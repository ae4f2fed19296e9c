// The body of the module: the ordered definitions that the exec step runs.
#pragma once

#include "core/namespace.h"

namespace kelvora {

// Runs every definition in binding order, each with its first source line set
// before it runs. Returns false at the first failure, with the namespace's line at
// the line the failure is reported at.
[[nodiscard]] bool run_body(Namespace& ns) noexcept;

}  // namespace kelvora
