// Model vocabulary: the classes of named values and the database display names.
#pragma once

#include "core/namespace.h"

namespace kelvora::model {

bool connect_status(Namespace&) noexcept;
bool attr_type(Namespace&) noexcept;
bool table_reflect_status(Namespace&) noexcept;
bool userfriendly_dbtypes(Namespace&) noexcept;

}  // namespace kelvora::model
