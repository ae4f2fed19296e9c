#!/usr/bin/env bash
# Robustness of the import, on every interpreter of the matrix:
#   1. allocation failures at every step (fault-injection build), with an entry under
#      the full name, and at every allocation of the import (the interpreter's
#      _testcapi.set_nomemory), each sweep under one of three hash seeds and the module
#      table's lookup under all three; every completed import compared value for value
#      with tests/constants_dump.json; every crash, hang and SystemError judged by the
#      one rule of tests/robustness_sweep.py (the interpreter's only with evidence from a
#      rerun under gdb, each excused verdict printed with it); and the module's own
#      planted faults (KELVORA_PLANT), which each check must catch;
#   2. leaks and references: 1000 failed imports, refusals and re-imports under
#      tracemalloc, and under Debian's debug interpreter (python3.X-dbg, installed here)
#      with sys.gettotalrefcount(); every node of a completed import's graph counted
#      against L's (benchmarks/limit.py) under the three seeds; the next import after a
#      failed one, in a changed world, against a first import;
#   3. threads, sub-interpreters (loops, isolated ones from 3.12), malformed import
#      specs (hypothesis), valgrind's memcheck;
#   4. the whole suite once under AddressSanitizer and UndefinedBehaviorSanitizer
#      (KELVORA_SANITIZE=ON, libasan preloaded) on one interpreter, beside 1 to 3.
# Every part prints its figures ("[...]" lines) and its time.
# Inside the unstable root (KELVORA_CI_CONTEXT=unstable-root) the same, over the root's
# interpreters; its debug interpreters come with the root.
# Knobs: KELVORA_ROBUSTNESS_STRIDE (sweep stride; default ceil(14 / cores): 1 on 14 cores, 7 on 2),
#        KELVORA_ROBUSTNESS_SWEEPS_AT_ONCE (interpreters swept side by side; default 2: a
#        sweep runs as many cases at a time as the load leaves cores free, one on 2 cores),
#        KELVORA_ROBUSTNESS_SANITIZERS (1: run part 4; default 1 on the host, 0 in the root,
#        where the host's run already covers the module's code under the sanitizers),
#        KELVORA_TSAN_PYTHON (a free-threaded interpreter built --with-thread-sanitizer: the
#        thread tests run the loads under ThreadSanitizer too),
#        KELVORA_VERDICTS=full (every planted fault against every check, not one each).
# ci: also-in-unstable-root
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"
START=$(date +%s)
OUT="${KELVORA_CI_DIR:-$(mktemp -d /tmp/kelvora-robust.XXXXXX)}/robustness"
mkdir -p "$OUT"
export DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

say() { printf '[robustness] %s\n' "$*"; }
elapsed() { echo $(( $(date +%s) - $1 )); }
FAILED=()
fail() { FAILED+=("$*"); say "FAIL: $*"; }

read -r -a VENVS <<< "${KELVORA_VENVS:?KELVORA_VENVS names the matrix venvs}"
[ ${#VENVS[@]} -gt 0 ] || { say "no venvs"; exit 1; }
# shellcheck source=../lib.sh
. "$ROOT/.ci/lib.sh"
# X.Y of the interpreter (for its Debian debug build); labels with "t" name the logs.
version_of() { "$1/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# ---- tools: gdb, valgrind, a debug interpreter of one of the matrix's versions ----
NEED=()
command -v gdb >/dev/null 2>&1 || NEED+=(gdb)
command -v valgrind >/dev/null 2>&1 || NEED+=(valgrind)
DEBUG_PY=""
for v in "${VENVS[@]}"; do
    x=$(version_of "$v")
    if command -v "python$x-dbg" >/dev/null 2>&1; then DEBUG_PY=$(command -v "python$x-dbg"); DEBUG_VENV=$v; fi
done
UPDATED=0
if [ -z "$DEBUG_PY" ]; then
    apt-get update -qq && UPDATED=1
    for v in "${VENVS[@]}"; do
        x=$(version_of "$v")
        if apt-cache show "python$x-dbg" >/dev/null 2>&1; then
            NEED+=("python$x-dbg" "python$x-dev"); DEBUG_X=$x; DEBUG_VENV=$v
        fi
    done
fi
if [ ${#NEED[@]} -gt 0 ]; then
    say "installing with apt-get: ${NEED[*]}"
    [ $UPDATED = 1 ] || apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${NEED[@]}" >/dev/null
fi
if [ -z "$DEBUG_PY" ] && [ -n "${DEBUG_X:-}" ]; then DEBUG_PY=$(command -v "python$DEBUG_X-dbg" || true); fi
say "tools: $(gdb --version | head -n1); $(valgrind --version); debug interpreter: ${DEBUG_PY:-none}"

CORES=$(nproc)
# Every case on 14 cores or more; every 7th on 2 (about 25 s a sweep pair there).
STRIDE=${KELVORA_ROBUSTNESS_STRIDE:-$(( (14 + CORES - 1) / CORES ))}

# A finished pytest run's figures ("[...]" lines); a failure shows its tail and is recorded.
report() {  # log rc name
    grep -h '^\[' "$1" || true
    if [ "$2" -ne 0 ]; then tail -n 40 "$1"; fail "$3"; fi
}

# ---- 4 (started first). the whole suite under ASan and UBSan on one interpreter ----
# One pytest process, started before parts 1 to 3 and run beside them, so that it takes
# a core they leave free. Its lines go to $OUT/sanitizers.out, its failures to
# $OUT/sanitizers.failed, both printed at the end.
sanitizers() {
    local T ASAN_BASE="" NEWEST_DEFAULT="" ASAN_VENV="$OUT/venv-asan" LOGS="$OUT/sanitizer-logs" v
    local LIBASAN FORMAT REPORTS SO OURS
    T=$(date +%s)
    # 3.11 when the matrix has it, else its newest default build: the run needs
    # PYTHONMALLOC=malloc, which a free-threaded build rejects.
    for v in "${VENVS[@]}"; do
        [[ $(venv_version "$v") == *t ]] || NEWEST_DEFAULT=$v
        [ "$(venv_version "$v")" = 3.11 ] && ASAN_BASE=$v
    done
    ASAN_BASE=${ASAN_BASE:-$NEWEST_DEFAULT}
    if [ -z "$ASAN_BASE" ]; then
        say "sanitizers: no default-build interpreter in the matrix"
        echo "sanitizers: no interpreter" >>"$OUT/sanitizers.failed"
        return
    fi
    rm -rf "$ASAN_VENV" "$LOGS"
    mkdir -p "$LOGS"
    "$(base_python "$ASAN_BASE")" -m venv "$ASAN_VENV"
    if KELVORA_WERROR=ON "$ASAN_VENV/bin/pip" install -q --config-settings=cmake.define.KELVORA_SANITIZE=ON \
            "$ROOT[test]" > "$OUT/asan-install.log" 2>&1; then
        LIBASAN=$(g++ -print-file-name=libasan.so)
        # The sweeps run in full in part 1; here they only need to run under the sanitizers.
        # The planted faults are left out: they are there to be reported; and the check of
        # a completed import's reference counts against L: the sanitizers see no counts,
        # and the import it makes runs in every other test. Frames carry the full path of
        # their object, so that the module's are told by its exact path.
        FORMAT='stack_trace_format="    #%n %p %F {%m+%o}"'
        if ! KELVORA_SWEEP_STRIDE_STEPS=13 KELVORA_SWEEP_STRIDE_NOMEM=17 LD_PRELOAD=$LIBASAN PYTHONMALLOC=malloc \
                ASAN_OPTIONS="detect_leaks=0:log_path=$LOGS/asan:$FORMAT" \
                UBSAN_OPTIONS="print_stacktrace=1:log_path=$LOGS/ubsan:$FORMAT" \
                "$ASAN_VENV/bin/python" -m pytest -q -p no:cacheprovider -k "not planted and not references_as_in_l" tests > "$OUT/asan-suite.log" 2>&1; then
            tail -n 40 "$OUT/asan-suite.log"
            echo "suite under sanitizers" >>"$OUT/sanitizers.failed"
        fi
        REPORTS=$(find "$LOGS" -type f | wc -l)
        SO=$(cd / && "$ASAN_VENV/bin/python" -c 'import importlib.util, os; print(os.path.realpath(importlib.util.find_spec("kelvora.constants").origin))')
        OURS=$(grep -l -F "{$SO+" "$LOGS"/* 2>/dev/null | wc -l || true)
        # No known fault of the interpreter is a sanitizer report (tests/robustness_sweep.py),
        # so every report counts against the module, whatever its frames.
        say "[sanitizers $(version_of "$ASAN_VENV")] whole suite under ASan+UBSan: $(tail -n 1 "$OUT/asan-suite.log");" \
            "$REPORTS reports, $OURS with a frame of the module's shared object"
        if [ "$REPORTS" != 0 ]; then
            find "$LOGS" -type f | head -3 | xargs cat | head -80
            echo "sanitizer reports" >>"$OUT/sanitizers.failed"
        fi
    else
        tail -n 40 "$OUT/asan-install.log"
        echo "sanitizer build" >>"$OUT/sanitizers.failed"
    fi
    say "sanitizers took $(elapsed "$T") s"
}
SAN_PID=""
rm -f "$OUT/sanitizers.out" "$OUT/sanitizers.failed"
if [ "${KELVORA_ROBUSTNESS_SANITIZERS:-$([ "${KELVORA_CI_CONTEXT:-host}" = unstable-root ] && echo 0 || echo 1)}" = 1 ]; then
    say "sanitizers: the whole suite under ASan and UBSan, beside the parts below (its lines at the end)"
    sanitizers >"$OUT/sanitizers.out" 2>&1 &
    SAN_PID=$!
fi

# ---- 1. allocation failures: AT_ONCE interpreters at a time, each on the cores left free ----
T=$(date +%s)
AT_ONCE=${KELVORA_ROBUSTNESS_SWEEPS_AT_ONCE:-2}
say "allocation-failure sweeps, stride $STRIDE, $CORES cores, $AT_ONCE interpreters at a time"
PIDS=() LOGS_OF=()
for v in "${VENVS[@]}"; do
    x=$(venv_version "$v")
    if [ ${#PIDS[@]} -ge "$AT_ONCE" ]; then
        rc=0; wait "${PIDS[0]}" || rc=$?
        report "${LOGS_OF[0]}" "$rc" "$(basename "${LOGS_OF[0]}" .log)"
        PIDS=("${PIDS[@]:1}") LOGS_OF=("${LOGS_OF[@]:1}")
    fi
    KELVORA_SWEEP_STRIDE_STEPS=$STRIDE KELVORA_SWEEP_STRIDE_NOMEM=$STRIDE "$v/bin/python" -m pytest -q -s \
        -p no:cacheprovider tests/test_robustness_faults.py >"$OUT/faults-$x.log" 2>&1 &
    PIDS+=($!) LOGS_OF+=("$OUT/faults-$x.log")
done
for i in "${!PIDS[@]}"; do
    rc=0; wait "${PIDS[$i]}" || rc=$?
    report "${LOGS_OF[$i]}" "$rc" "$(basename "${LOGS_OF[$i]}" .log)"
done
say "sweeps took $(elapsed "$T") s"

# ---- 2 and 3. leaks, threads, interpreters, specs, valgrind: all interpreters at once ----
T=$(date +%s)
PIDS=()
for v in "${VENVS[@]}"; do
    x=$(venv_version "$v")
    (
        if [ "$v" = "${DEBUG_VENV:-}" ] && [ -n "$DEBUG_PY" ]; then
            export KELVORA_DEBUG_PYTHON=$DEBUG_PY KELVORA_REQUIRE_DEBUG_PYTHON=1
        fi
        KELVORA_THREAD_ROUNDS=40 KELVORA_SPEC_EXAMPLES=80 "$v/bin/python" -m pytest -q -s -p no:cacheprovider \
            tests/test_robustness_leaks.py tests/test_robustness_graph.py tests/test_robustness_attempts.py \
            tests/test_robustness_threads.py tests/test_robustness_interpreters.py tests/test_robustness_specs.py \
            tests/test_robustness_valgrind.py > "$OUT/rest-$x.log" 2>&1
    ) &
    PIDS+=($!)
done
i=0
for v in "${VENVS[@]}"; do
    x=$(venv_version "$v")
    if ! wait "${PIDS[$i]}"; then tail -n 40 "$OUT/rest-$x.log"; fail "rest-$x"; fi
    grep -h '^\[' "$OUT/rest-$x.log" || true
    tail -n 1 "$OUT/rest-$x.log"
    i=$((i + 1))
done
say "leaks, threads, interpreters, specs and valgrind took $(elapsed "$T") s"

# ---- 4 (its end) ----
if [ -n "$SAN_PID" ]; then
    T=$(date +%s)
    wait "$SAN_PID" || echo "sanitizers: exited $?" >>"$OUT/sanitizers.failed"
    [ "$(elapsed "$T")" = 0 ] || say "waited $(elapsed "$T") s for the sanitizers"
    cat "$OUT/sanitizers.out"
    if [ -f "$OUT/sanitizers.failed" ]; then
        while IFS= read -r f; do fail "$f"; done <"$OUT/sanitizers.failed"
    fi
else
    say "sanitizers: left out here (KELVORA_ROBUSTNESS_SANITIZERS)"
fi

say "took $(elapsed "$START") s in all"
if [ ${#FAILED[@]} -gt 0 ]; then
    say "failed: ${FAILED[*]}"
    exit 1
fi
say "all robustness checks passed"
