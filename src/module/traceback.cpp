// The traceback entries of a failed import.
#include "module/traceback.h"

#include "core/errors.h"
#include "core/ref.h"

namespace kelvora {

void add_traceback_entry(const char* name, int line, PyObject* globals) noexcept {
    Ref frame;
    {
        // The pending exception is set aside while the code object and the frame
        // are made: from 3.8 making a frame looks names up in `globals`, and with an
        // exception pending that fails without a word. A failure to make them is
        // dropped when the pending exception comes back.
        const SetAside pending;
        // From 3.11 a frame's line cannot be set from outside: it comes from the
        // code object's first line, so every reported line gets a code object of
        // its own.
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("kelvora/constants", name, line)));
        if (code) {
            frame = Ref::steal(compat::new_frame(code.get(), globals));
        }
    }
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace kelvora
