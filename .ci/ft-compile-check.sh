#!/usr/bin/env bash
# Compile check of the free-threaded builds that cannot be run here (3.14t, 3.15t):
# inside the Debian unstable root, the module's sources are configured and compiled by
# CMakeLists.txt against each pythonX.Y's headers with Py_GIL_DISABLED defined, -Wall
# -Wextra -Werror, and the verbose log searched for "warning:". Debian ships no
# free-threaded interpreter or headers (no python3.14t / -nogil package), so the
# default headers with the macro defined are what there is; nothing is loaded or run.
#   .ci/ft-compile-check.sh OUTDIR [VERSION...]     (default versions: 3.14 3.15)
# Run it inside the root (in_unstable_root of .ci/lib.sh); prints one line per version.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=${1:?OUTDIR}
shift
[ $# -gt 0 ] || set -- 3.14 3.15
mkdir -p "$OUT"
failed=0
for v in "$@"; do
    build="$OUT/build-${v}t" log="$OUT/build-${v}t.log" t0=$(date +%s)
    rm -rf "$build"
    if { cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DPython_EXECUTABLE="/usr/bin/python$v" -DKELVORA_WERROR=ON \
            -DCMAKE_CXX_FLAGS="-DPy_GIL_DISABLED=1" &&
         cmake --build "$build" --verbose; } >"$log" 2>&1 &&
       ! grep -q 'warning:' "$log" &&
       grep -q -- '-DPy_GIL_DISABLED=1' "$log" && grep -q -- '-Werror' "$log"; then
        n=$(grep -c -E '(g\+\+|c\+\+).* -c ' "$log" || true)
        echo "[ft-compile] ${v}t: ok, $n sources compiled with Py_GIL_DISABLED and -Werror against $(/usr/bin/python$v -c 'import platform; print(platform.python_version())') headers ($(( $(date +%s) - t0 ))s)"
    else
        grep -n -E 'warning:|error:' "$log" | head -n 30 || tail -n 30 "$log"
        echo "[ft-compile] ${v}t: FAIL (log: $log)"
        failed=$((failed + 1))
    fi
done
[ "$failed" -eq 0 ]
