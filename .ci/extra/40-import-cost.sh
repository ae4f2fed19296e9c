#!/usr/bin/env bash
# Import cost: a short run of benchmarks/import_cost.py over every venv of the
# matrix, printing its table. Times are not judged against a budget (CI machines
# are noisy); the step fails only when the figures show that the fast path of the
# seven patterns is not in effect: a pattern filed in re's cache by re.compile, or
# the module's import not clearly below the fast-path-off build's (d) and the
# plain module's (c) (see MAX_RATIO_TO_OFF and MAX_RATIO_TO_PLAIN there for the
# margins). The fast-path-off build is the variant the test suite already built
# (KELVORA_VARIANT_CACHE); without cmake the (d) column is left out.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${KELVORA_VENVS:?no venvs from the matrix}"
START=$(date +%s)

args=(--runs "${KELVORA_IMPORT_COST_RUNS:-15}" --check)
command -v cmake >/dev/null 2>&1 && args+=(--off)
first=""
for venv in $KELVORA_VENVS; do
    [ -n "$first" ] || first="$venv/bin/python"
    args+=(--python "$venv/bin/python")
done

rc=0
"$first" "$ROOT/benchmarks/import_cost.py" "${args[@]}" || rc=$?
echo "[import-cost] $(( $(date +%s) - START ))s"
exit "$rc"
