"""Evidence about one case of a robustness sweep, gathered by gdb.

Runs inside gdb (``gdb -q -batch -nx -x gdb_evidence.py``), which attaches to a
process that waits for it (robustness_sweep.py forks such a process for the
case). What to do comes as JSON in the environment variable KELVORA_GDB_PLAN:

    pid       the process to attach to
    release   a file to write "r" to once the breakpoints are in: the process
              waits for it (a pipe, as /proc/PID/fd/N)
    out       a file to append the events to, one JSON object a line
    struck    the failing allocation: {"function": F} stops at every call of F,
              {"function": F, "counter": EXPR, "equals": N} only where EXPR == N
    capture   [{"frame": FUNCTION, "var": NAME, "as": KEY, "deref": EXPR}]: read at
              the failing allocation, from the innermost frame of that function,
              with the size of the object the value points to and EXPR (a C
              expression with {} for the value) evaluated on it
    watch     [{"function": F, "arg": NAME, "captured": KEY, "deref": EXPR}]: after
              the failing allocation, every call of F whose argument NAME is the
              captured value, with EXPR evaluated on it
    inspect   [{"function": F, "arg": NAME, "deref": EXPR}]: at a fatal signal, for
              every frame of F on the stack, the argument and EXPR evaluated on it

The events: "attached"; "breakpoints" (how many locations each resolved to);
"struck" (the failing allocation's frames and the captured values, once);
"watched" (a call of a watched function, with its frames); "signal" (a fatal
signal: its name, the faulting address and the frames of the thread that got
it, after which the process is killed); "exited" (the exit status); "error".

A frame is [level, pc, function, shared object or None for the executable, build
ID of that object, inlined, stack pointer, {argument: integer value}] for the
innermost frames, without the argument values further out.
"""
import json
import os

import gdb  # provided by gdb

PLAN = json.loads(os.environ["KELVORA_GDB_PLAN"])
OUT = open(PLAN["out"], "a")
FATAL = {"SIGSEGV", "SIGABRT", "SIGBUS", "SIGILL", "SIGFPE", "SIGSYS", "SIGTRAP"}
ARGUMENT_FRAMES = 16
MAX_FRAMES = 80
state = {"struck": False, "captured": {}, "watched": 0, "signal": None, "exited": None}


def emit(**event):
    OUT.write(json.dumps(event) + "\n")
    OUT.flush()


_build_ids = {}


def build_id(path):
    if path not in _build_ids:
        found = None
        for objfile in gdb.objfiles():
            if objfile.filename == path:
                found = getattr(objfile, "build_id", None)
                break
        _build_ids[path] = found
    return _build_ids[path]


def integer(value):
    try:
        if value.is_optimized_out:
            return None
        code = value.type.strip_typedefs().code
        if code == gdb.TYPE_CODE_PTR:
            return int(value.cast(gdb.lookup_type("unsigned long")))
        if code in (gdb.TYPE_CODE_INT, gdb.TYPE_CODE_ENUM, gdb.TYPE_CODE_BOOL, gdb.TYPE_CODE_CHAR):
            return int(value)
    except (gdb.error, RuntimeError, ValueError, OverflowError):
        return None
    return None


def arguments(frame):
    found = {}
    try:
        block = frame.block()
    except (gdb.error, RuntimeError):
        return found
    while block is not None and block.function is None:
        block = block.superblock
    if block is None:
        return found
    for symbol in block:
        if symbol.is_argument:
            try:
                found[symbol.name] = integer(symbol.value(frame))
            except (gdb.error, RuntimeError, ValueError):
                found[symbol.name] = None
    return found


def frames():
    out = []
    try:
        frame = gdb.newest_frame()
    except gdb.error:
        return out
    level = 0
    while frame is not None and level < MAX_FRAMES:
        try:
            pc = frame.pc()
            name = frame.name()
            solib = gdb.solib_name(pc)
            objfile = solib if solib is not None else gdb.current_progspace().filename
            try:
                sp = int(frame.read_register("sp"))
            except (gdb.error, ValueError):
                sp = None
            args = arguments(frame) if level < ARGUMENT_FRAMES else {}
            out.append([level, pc, name, solib, build_id(objfile), frame.type() == gdb.INLINE_FRAME, sp, args])
            frame = frame.older()
        except gdb.error:
            break
        level += 1
    return out


def object_size(address):
    """The size the object at `address` was allocated with, as the interpreter's
    _PyObject_VAR_SIZE gives it (the type's basic size and items, rounded to a
    pointer), or None."""
    try:
        obj = gdb.parse_and_eval("(PyVarObject *)%d" % address)
        tp = obj["ob_base"]["ob_type"]
        basic, item = int(tp["tp_basicsize"]), int(tp["tp_itemsize"])
        n = abs(int(obj["ob_size"])) if item else 0
        size = basic + n * item
        return (size + 7) & ~7
    except (gdb.error, RuntimeError, ValueError):
        return None


def innermost(function):
    frame = gdb.newest_frame()
    while frame is not None:
        if frame.name() == function:
            return frame
        frame = frame.older()
    return None


def deref(expr, value):
    if not expr or value is None:
        return None
    try:
        return integer(gdb.parse_and_eval(expr.replace("{}", "%d" % value)))
    except (gdb.error, RuntimeError):
        return None


def capture():
    for wanted in PLAN.get("capture", []):
        frame = innermost(wanted["frame"])
        key = wanted.get("as", wanted["var"])
        if frame is None or key in state["captured"]:
            continue
        value = None
        try:
            value = integer(frame.read_var(wanted["var"]))
        except (gdb.error, ValueError):
            value = None
        if value is None:
            try:
                frame.select()
                value = integer(gdb.parse_and_eval("%s@entry" % wanted["var"]))
            except (gdb.error, ValueError):
                value = None
        if value is not None:
            state["captured"][key] = {"value": value, "frame": wanted["frame"], "size": object_size(value),
                                      "deref": deref(wanted.get("deref"), value)}


def inspect():
    found = []
    wanted = {w["function"]: w for w in PLAN.get("inspect", [])}
    try:
        frame = gdb.newest_frame()
    except gdb.error:
        return found
    level = 0
    while frame is not None and level < MAX_FRAMES:
        spec = wanted.get(frame.name())
        if spec is not None:
            try:
                value = integer(frame.read_var(spec["arg"]))
            except (gdb.error, ValueError):
                value = None
            found.append({"level": level, "function": spec["function"], "value": value,
                          "deref": deref(spec.get("deref"), value)})
        try:
            frame = frame.older()
        except gdb.error:
            break
        level += 1
    return found


class Struck(gdb.Breakpoint):
    def __init__(self, spec):
        super().__init__(spec["function"], internal=True)
        self.spec = spec

    def stop(self):
        if state["struck"]:
            return False
        if "counter" in self.spec:
            try:
                if int(gdb.parse_and_eval(self.spec["counter"])) != self.spec["equals"]:
                    return False
            except gdb.error as exc:
                emit(event="error", where="struck counter", text=str(exc))
                self.enabled = False
                return False
        state["struck"] = True
        capture()
        emit(event="struck", frames=frames(), captured=state["captured"])
        self.enabled = False
        return False


class Watch(gdb.Breakpoint):
    """Set from the start; records only once the captured value is known."""

    def __init__(self, spec):
        super().__init__(spec["function"], internal=True)
        self.spec = spec

    def stop(self):
        target = state["captured"].get(self.spec["captured"])
        if target is None:
            return False
        try:
            value = integer(gdb.selected_frame().read_var(self.spec["arg"]))
        except (gdb.error, ValueError):
            value = None
        if value == target["value"] and state["watched"] < 20:
            state["watched"] += 1
            emit(event="watched", function=self.spec["function"], value=value,
                 deref=deref(self.spec.get("deref"), value), frames=frames())
        return False


def on_stop(event):
    if isinstance(event, gdb.SignalEvent) and event.stop_signal in FATAL:
        state["signal"] = event.stop_signal


def on_exit(event):
    state["exited"] = getattr(event, "exit_code", None)


def locations(bp):
    found = getattr(bp, "locations", None)
    return len(found) if found is not None else (0 if bp.pending else 1)


def main():
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set print thread-events off")
    # Signals other than the fatal ones go to the process without a stop.
    gdb.execute("handle all nostop noprint pass", to_string=True)
    gdb.execute("handle %s stop print nopass" % " ".join(sorted(FATAL - {"SIGTRAP"})), to_string=True)
    gdb.events.stop.connect(on_stop)
    gdb.events.exited.connect(on_exit)
    try:
        gdb.execute("attach %d" % PLAN["pid"], to_string=True)
    except gdb.error as exc:
        emit(event="error", where="attach", text=str(exc))
        return
    emit(event="attached")
    resolved = {}
    if PLAN.get("struck"):
        bp = Struck(PLAN["struck"])
        resolved[PLAN["struck"]["function"]] = locations(bp)
    for watch in PLAN.get("watch", []):
        resolved[watch["function"]] = locations(Watch(watch))
    emit(event="breakpoints", resolved=resolved)
    fd = os.open(PLAN["release"], os.O_WRONLY)
    os.write(fd, b"r")
    os.close(fd)
    while True:
        try:
            gdb.execute("continue", to_string=True)
        except gdb.error as exc:
            if state["exited"] is None and gdb.selected_inferior().pid != 0:
                emit(event="error", where="continue", text=str(exc))
            break
        if state["exited"] is not None or gdb.selected_inferior().pid == 0:
            break
        if state["signal"] is not None:
            address = None
            try:
                address = int(gdb.parse_and_eval("(unsigned long)$_siginfo._sifields._sigfault.si_addr"))
            except gdb.error:
                pass
            emit(event="signal", name=state["signal"], address=address, frames=frames(), inspected=inspect())
            gdb.execute("kill", to_string=True)
            return
    emit(event="exited", status=state["exited"])


try:
    main()
except Exception as exc:  # noqa: BLE001  (reported in the events, not lost in gdb's output)
    emit(event="error", where="script", text="%s: %s" % (type(exc).__name__, exc))
finally:
    OUT.close()
