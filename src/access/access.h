// Access defaults: the permission list and the default authentication configuration.
#pragma once

#include "core/namespace.h"

namespace kelvora::access {

bool permissions(Namespace&) noexcept;
bool default_auth_cfg(Namespace&) noexcept;

}  // namespace kelvora::access
