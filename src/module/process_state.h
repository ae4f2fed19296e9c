// The module's process-wide state: one copy per process, not per interpreter or
// module object.
//
// The first interpreter whose create step runs owns the module for the rest of the
// process. Within it the module moves through three phases:
//
//   not initialised --(an exec step claims the build)--> initialising
//   initialising    --(the body's last statement)-----> ready (for good)
//   initialising    --(any failure)-------------------> not initialised
//
// While one thread builds, every other thread that asks for the module waits,
// without the GIL, until the build has ended, and then gets the complete module or
// the failure; the building thread itself (an import from inside the body) gets the
// module as it stands. Everything but the owner's identity is read and written
// under one lock, which is never held while the interpreter runs code of its own.
#pragma once

#include "core/compat.h"
#include "core/ref.h"

#include <atomic>
#include <cstdint>

namespace kelvora {

class ProcessState {
public:
    // The first interpreter to ask becomes the owner; false for every other one.
    [[nodiscard]] bool owned_by(std::int64_t interpreter) noexcept {
        std::int64_t owner = -1;
        return main_interpreter_id_.compare_exchange_strong(owner, interpreter) || owner == interpreter;
    }

    // Makes the locks, on first use; false with MemoryError set when it cannot.
    [[nodiscard]] bool prepare() noexcept { return lock_.prepare() && gate_.prepare(); }

    // What the create step hands back instead of a new module: the adopted module
    // once the module is ready (waiting first while another thread builds it), or
    // as it stands to the thread that builds it; empty when there is none. False
    // with an exception set when the build waited on failed.
    [[nodiscard]] bool adopted(Ref& module) noexcept;

    // The exec step's entry, for `module`.
    // clang-format off
    enum class [[nodiscard]] Entry {
        Done,     // `module` is the adopted module: nothing to run
        Refused,  // another module has been adopted
        Failed,   // the build waited on failed (its failure is set)
        Build,    // this thread builds: it must end with ready() or failed()
    };
    // clang-format on
    Entry enter(PyObject* module) noexcept;

    // The building thread: takes over `module` and its namespace, and keeps the
    // builtins module for lookups by name.
    void adopt(PyObject* module) noexcept;
    void keep_builtins(Ref builtins) noexcept;
    PyObject* module() const noexcept { return module_; }
    PyObject* ns() const noexcept { return ns_; }
    PyObject* builtins() const noexcept { return builtins_; }

    // The build has ended: the module is ready, or it failed with the exception
    // that is set (which the threads that waited for it get as the cause of
    // theirs), and the module lets go of all it adopted.
    void ready() noexcept;
    void failed() noexcept;

private:
    enum class Phase { NotInitialised, Initialising, Ready };

    // Waits until the build under way has ended; called and returning with lock_
    // held. True when the module is then ready; false when that build failed. The
    // failed build's exception, if kept, comes back in `cause` either way, for the
    // caller to use and release after lock_.
    bool wait_for_build(Ref& cause) noexcept;

    // Set by the first create step, never reset. Atomic because the module admits
    // sub-interpreters with a GIL of their own, whose create steps may run at the
    // same time as the main interpreter's.
    std::atomic<std::int64_t> main_interpreter_id_{-1};

    compat::Mutex lock_;  // guards everything below
    compat::Mutex gate_;  // held by the building thread for the whole build
    Phase phase_ = Phase::NotInitialised;
    unsigned long builder_ = 0;  // the building thread's identity
    int waiting_ = 0;            // threads waiting at the gate
    // These references are deliberately plain pointers: a completed import keeps
    // them for the rest of the process and never releases them, not even at
    // shutdown. A failed build lets go of them.
    PyObject* module_ = nullptr;    // the adopted module
    PyObject* ns_ = nullptr;        // its attribute dict
    PyObject* builtins_ = nullptr;  // the builtins module, bound as __builtins__
    PyObject* failure_ = nullptr;   // a failed build's exception, while threads wait
};

}  // namespace kelvora
