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
#        KELVORA_IMPORT_COST_BUDGET (module / L allowed, default 1.40),
#        KELVORA_CROSS_BUDGET, KELVORA_UNLISTED_BUDGET (the pair of part 3).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../lib.sh
. "$ROOT/.ci/lib.sh"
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

# 3. A wheel on another patch release, the import a host that installs from an index
#    runs: a wheel built on pyenv's 3.13.0, installed on the 3.13 of the matrix, counted
#    against the matrix's own build made there. The survey lists the release, so the
#    wheel trusts its compiler as the own build does (budget KELVORA_CROSS_BUDGET, 1.05).
#    Then the same wheel built as if the release were not listed (its survey line under
#    another release): the fingerprint of the loaded compiler decides (budget
#    KELVORA_UNLISTED_BUDGET, 1.18, what is met; the goal is 1.15).
T=$(date +%s)
own=
for venv in "${VENVS[@]}"; do [ "$(venv_version "$venv")" = 3.13 ] && own=$venv; done
builder="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")/versions/3.13.0/bin/python3"
if [ -z "$own" ] || [ ! -x "$builder" ]; then
    say "cross-release pair: FAIL (needs the 3.13 of the matrix and pyenv's 3.13.0)"
    rc=1
else
    base=$(base_python "$own")
    pair="$KELVORA_CI_DIR/cross-release"
    rm -rf "$pair" && mkdir -p "$pair"
    sed "s/^$("$base" -c 'import platform; print(platform.python_version())' | sed 's/\./\\./g') /3.13.999 /" \
        "$ROOT/src/vocabulary/known_compilers.txt" >"$pair/unlisted.txt"
    for kind in listed unlisted; do
        define=
        [ "$kind" = unlisted ] && define="KELVORA_PATTERN_SURVEY=$pair/unlisted.txt"
        budget=${KELVORA_CROSS_BUDGET:-1.05}
        [ "$kind" = unlisted ] && budget=${KELVORA_UNLISTED_BUDGET:-1.18}
        if (cd "$ROOT" && SKBUILD_CMAKE_DEFINE="$define" "$builder" -m pip wheel -q --no-deps -w "$pair/$kind" .) \
                >"$pair/$kind.log" 2>&1 &&
            "$base" -m venv "$pair/venv-$kind" &&
            "$pair/venv-$kind/bin/pip" install -q --no-index --no-deps "$pair/$kind"/*.whl >>"$pair/$kind.log" 2>&1 &&
            (cd / && "$pair/venv-$kind/bin/python" "$ROOT/tests/fast_path_check.py" --expect fast); then
            say "cross-release pair, $kind release: budget $budget"
            "$first" "$ROOT/benchmarks/import_cost.py" --instructions --python "$pair/venv-$kind/bin/python" \
                --own "$own/bin/python" --own-budget "$budget" || rc=1
        else
            say "cross-release pair, $kind release: FAIL (see $pair/$kind.log)"
            rc=1
        fi
    done
fi
say "cross-release pair: $(( $(date +%s) - T ))s"
say "$(( $(date +%s) - START ))s"
exit "$rc"
