#!/usr/bin/env bash
# The suite with the pattern fast path turned off: for the oldest and the newest
# interpreter of the matrix (the two ends of the regex engines the module is built
# for), a fresh venv with the package built with KELVORA_PATTERN_FAST_PATH=OFF, and
# the whole suite against it, both at once. tests/test_fast_path.py is left out:
# it is about the fast path of the installed build and proves, with variant builds
# of its own, that both paths give the same objects.
# The robustness files are left out too: they run once per interpreter, in the
# robustness step.
# Knob: KELVORA_FAST_PATH_OFF_ALL=1 runs every interpreter of the matrix.
# ci: side-by-side
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${KELVORA_CI_DIR:?}" "${KELVORA_VENVS:?no venvs from the matrix}"
WORK="$KELVORA_CI_DIR/fast-path-off"
rm -rf "$WORK" && mkdir -p "$WORK"
START=$(date +%s)
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

read -r -a ALL <<< "$KELVORA_VENVS"
if [ "${KELVORA_FAST_PATH_OFF_ALL:-0}" = 1 ] || [ ${#ALL[@]} -le 2 ]; then
    CHOSEN=("${ALL[@]}")
else
    CHOSEN=("${ALL[0]}" "${ALL[${#ALL[@]}-1]}")
fi

# shellcheck source=../lib.sh
. "$ROOT/.ci/lib.sh"

one() {  # matrix venv -> builds, tests; exit status of the two
    local matrix=$1 ver venv log t0 rc=0
    ver=$("$matrix/bin/python" -c 'import platform; print(platform.python_version())')
    venv="$WORK/venv-$ver" log="$WORK/$ver.log"
    t0=$(date +%s)
    {
        "$(base_python "$matrix")" -m venv "$venv" &&
        # (An environment setting: the pip of a 3.7 venv takes no --config-settings.)
        KELVORA_WERROR=ON SKBUILD_CMAKE_DEFINE="KELVORA_PATTERN_FAST_PATH=OFF" \
            "$venv/bin/python" -m pip install -q "$ROOT[test]" &&
        # The build must really be the fast-path-off one: every pattern made by re.compile.
        (cd / && "$venv/bin/python" "$ROOT/tests/fast_path_check.py" --expect slow) &&
        (cd "$ROOT" && "$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore=tests/test_fast_path.py \
            --ignore-glob="tests/test_robustness_*")
    } >"$log" 2>&1 || rc=$?
    echo "[fast-path-off] $ver: $(grep -E '^[0-9]+ (passed|failed)|passed|failed' "$log" | tail -n1) ($(( $(date +%s) - t0 ))s)"
    if [ "$rc" -ne 0 ]; then
        tail -n 40 "$log"
    fi
    return "$rc"
}

pids=()
for v in "${CHOSEN[@]}"; do
    one "$v" &
    pids+=($!)
done
failed=0
for p in "${pids[@]}"; do
    wait "$p" || failed=$((failed + 1))
done
echo "[fast-path-off] ${#CHOSEN[@]} interpreters, $failed failed ($(( $(date +%s) - START ))s)"
[ "$failed" -eq 0 ]
