// The answer of every check of the pattern fast path: the condition holds, it does
// not (the statement then calls `re.compile`), or an exception is set (the
// statement fails with it). No exception is ever dropped.
#pragma once

#include "core/compat.h"
#include "core/namespace.h"

namespace kelvora::vocabulary::precompiled {

// clang-format off
enum class [[nodiscard]] Check {
    Holds,
    Differs,  // the fast path is not taken
    Error,    // an exception is set
};
// clang-format on

// All of them hold; the first that does not decides.
#define KELVORA_CHECK(expression)          \
    do {                                   \
        const Check check_ = (expression); \
        if (check_ != Check::Holds) {      \
            return check_;                 \
        }                                  \
    } while (0)

inline Check holds(bool condition) noexcept { return condition ? Check::Holds : Check::Differs; }

}  // namespace kelvora::vocabulary::precompiled
