#!/usr/bin/env bash
# Import cost, in two parts.
#
# 1. Timing: a short run of benchmarks/import_cost.py over every venv of the
#    matrix, printing its table. Times are not judged against a budget (CI
#    machines are noisy); the step fails only when the figures show that the fast
#    path of the seven patterns is not in effect: a pattern filed in re's cache by
#    re.compile, or the module's import not clearly below the fast-path-off build's
#    (d) and the plain module's (c) (see MAX_RATIO_TO_OFF and MAX_RATIO_TO_PLAIN
#    there for the margins). The fast-path-off build is the variant the test suite
#    already built (KELVORA_VARIANT_CACHE); without cmake the (d) column is left out.
# 2. Instructions: import_cost.py --instructions on the oldest and the newest
#    interpreter of the matrix counts one import of the module, of L (the same
#    object graph built with plain C-API calls and no checks, generated from the
#    installed module and checked against it) and of the floor under callgrind.
#    Counts repeat, so they are judged: the step fails when module / L exceeds
#    KELVORA_IMPORT_COST_BUDGET, or when L differs from the module. The goal is
#    1.10; the module meets 1.32 (3.7) to 1.35 (3.13) today, so the default
#    budget, 1.40, holds what is met and fails a regression beyond it.
#    The self-test of that check (benchmarks/test_limit.py) runs on the oldest.
#    valgrind (with callgrind.h) is installed with apt-get when missing.
# Knobs: KELVORA_IMPORT_COST_RUNS (timed runs, default 15),
#        KELVORA_IMPORT_COST_BUDGET (module / L allowed, default 1.40).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${KELVORA_VENVS:?no venvs from the matrix}"
BUDGET=${KELVORA_IMPORT_COST_BUDGET:-1.40}
START=$(date +%s)
say() { printf '[import-cost] %s\n' "$*"; }

args=(--runs "${KELVORA_IMPORT_COST_RUNS:-15}" --check)
command -v cmake >/dev/null 2>&1 && args+=(--off)
read -r -a VENVS <<< "$KELVORA_VENVS"
first="${VENVS[0]}/bin/python"
last="${VENVS[${#VENVS[@]}-1]}/bin/python"
for venv in "${VENVS[@]}"; do
    args+=(--python "$venv/bin/python")
done

rc=0
"$first" "$ROOT/benchmarks/import_cost.py" "${args[@]}" || rc=$?
say "timing: $(( $(date +%s) - START ))s"

if ! command -v valgrind >/dev/null 2>&1 || [ ! -f /usr/include/valgrind/callgrind.h ]; then
    say "installing with apt-get: valgrind"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi
T=$(date +%s)
counted=(--python "$first")
[ "$last" = "$first" ] || counted+=(--python "$last")
say "instructions: module / L budget $BUDGET"
"$first" "$ROOT/benchmarks/import_cost.py" --instructions --budget "$BUDGET" "${counted[@]}" || rc=1
"$first" -m pytest -q -p no:cacheprovider "$ROOT/benchmarks/test_limit.py" || rc=1
say "instructions: $(( $(date +%s) - T ))s"
say "$(( $(date +%s) - START ))s"
exit "$rc"
