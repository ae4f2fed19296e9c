// Character encodings: the catalogue and the two tables derived from it.
#pragma once

#include "core/namespace.h"

namespace kelvora::encodings {

bool py_encodings(Namespace&) noexcept;
bool gui_encodings(Namespace&) noexcept;
bool mysql_encodings(Namespace&) noexcept;
bool mysql_encodings_loop(Namespace&) noexcept;

}  // namespace kelvora::encodings
