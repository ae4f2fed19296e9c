// The traceback entries that a failed import adds to the pending exception.
#pragma once

#include "core/compat.h"

namespace kelvora {

// Adds a traceback entry to the pending exception: a frame of a code object named
// `name` in the file "kelvora/constants" whose first (and current) line is `line`,
// with `globals` as its globals. If memory runs out here the entry is simply
// missing; the pending exception is what the import raises either way.
void add_traceback_entry(const char* name, int line, PyObject* globals) noexcept;

}  // namespace kelvora
