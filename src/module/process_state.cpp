// The process-wide state and its phases (see process_state.h).
#include "module/process_state.h"

#include <utility>

namespace kelvora {

namespace {

// The failure of a build that this thread waited for: ImportError "init
// kelvora.constants", caused by the building thread's exception when it was kept.
void raise_failure(Ref cause) noexcept {
    PyErr_SetString(PyExc_ImportError, "init kelvora.constants");
    if (cause) {
        PyObject* exc = compat::get_raised_exception();
        if (exc != nullptr) {
            PyException_SetCause(exc, cause.release());
        }
        compat::set_raised_exception(exc);
    }
}

}  // namespace

bool ProcessState::wait_for_build(Ref& cause) noexcept {
    ++waiting_;
    lock_.unlock();
    // The gate opens when the build ends. A waiting thread holds it only for a
    // moment, and never while it takes lock_, so a build that claims the gate
    // under lock_ waits at most for that moment.
    gate_.lock();
    gate_.unlock();
    lock_.lock();
    // The last waiter takes the kept exception over; the caller releases it after
    // lock_, since releasing an exception may release a namespace.
    cause = --waiting_ == 0 ? Ref::steal(std::exchange(failure_, nullptr)) : Ref::borrow(failure_);
    return phase_ == Phase::Ready;
}

bool ProcessState::adopted(Ref& module) noexcept {
    Ref cause;  // declared before the lock, so released after it
    bool ok = true;
    {
        const compat::Locked held(lock_);
        if (phase_ == Phase::Initialising && builder_ != compat::thread_ident()) {
            ok = wait_for_build(cause);
        }
        if (ok) {
            module = Ref::borrow(module_);
        }
    }
    if (!ok) {
        raise_failure(std::move(cause));
    }
    return ok;
}

ProcessState::Entry ProcessState::enter(PyObject* module) noexcept {
    Ref cause;  // declared before the lock, so released after it
    Entry entry = Entry::Build;
    {
        const compat::Locked held(lock_);
        const unsigned long me = compat::thread_ident();
        if (phase_ == Phase::Initialising && builder_ != me && !wait_for_build(cause)) {
            entry = Entry::Failed;
        } else if (phase_ == Phase::NotInitialised) {
            gate_.lock();
            phase_ = Phase::Initialising;
            builder_ = me;
        } else {
            entry = module == module_ ? Entry::Done : Entry::Refused;
        }
    }
    if (entry == Entry::Failed) {
        raise_failure(std::move(cause));
    }
    return entry;
}

void ProcessState::adopt(PyObject* module) noexcept {
    const compat::Locked held(lock_);
    module_ = Ref::borrow(module).release();
    ns_ = Ref::borrow(PyModule_GetDict(module)).release();
}

void ProcessState::keep_builtins(Ref builtins) noexcept {
    const compat::Locked held(lock_);
    builtins_ = builtins.release();
}

void ProcessState::ready() noexcept {
    const compat::Locked held(lock_);
    phase_ = Phase::Ready;
    builder_ = 0;
    gate_.unlock();
}

void ProcessState::failed() noexcept {
    // The exception is read outside the lock: making it whole (before 3.12) may
    // run code of the interpreter's.
    Ref failure;
    if (PyObject* exc = compat::get_raised_exception()) {
        failure = Ref::borrow(exc);
        compat::set_raised_exception(exc);
    }
    // What the build held, released after the lock: releasing a namespace may run
    // finalizers, which may import again.
    Ref module, ns, builtins, earlier;
    {
        const compat::Locked held(lock_);
        if (waiting_ > 0) {
            earlier = Ref::steal(std::exchange(failure_, failure.release()));
        }
        module = Ref::steal(std::exchange(module_, nullptr));
        ns = Ref::steal(std::exchange(ns_, nullptr));
        builtins = Ref::steal(std::exchange(builtins_, nullptr));
        phase_ = Phase::NotInitialised;
        builder_ = 0;
        gate_.unlock();
    }
}

}  // namespace kelvora
