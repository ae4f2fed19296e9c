#!/usr/bin/env bash
# The clang build: the sources with Debian's clang (installed here with apt-get when
# missing) and the warning flags of the g++ build, warnings as errors.
#   1. A compile check for every host interpreter of the matrix (CPython and PyPy) but
#      the one of part 2, whose install is that check: CMake with CXX=clang++ and
#      KELVORA_WERROR=ON; the verbose build log must show clang++ compiling with -Werror
#      and no "warning:".
#   2. The module of one interpreter (the newest default-build CPython of the host's
#      matrix) installed from the checkout into a fresh venv, built by clang the same
#      way and its log checked the same way, and the suite against it but for the
#      robustness files (the robustness step runs those on the g++ build); the suite's
#      variant builds are made by clang too (CXX stays set), in a variant cache of their
#      own; then the fast-path check.
# Knob: KELVORA_CLANG_JOBS (compile checks at a time; default: the number of cores).
# ci: side-by-side
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${KELVORA_CI_DIR:?}" "${KELVORA_VENVS:?no venvs from the matrix}" "${KELVORA_INTERPRETERS_FILE:?}"
# shellcheck source=../lib.sh
. "$ROOT/.ci/lib.sh"
WORK="$KELVORA_CI_DIR/clang"
rm -rf "$WORK" && mkdir -p "$WORK"
START=$(date +%s)
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 DEBIAN_FRONTEND=noninteractive
say() { printf '[clang] %s\n' "$*"; }
failed=0

if ! command -v clang++ >/dev/null 2>&1; then
    say "installing with apt-get: clang"
    apt-get update -qq && apt-get install -y -qq --no-install-recommends clang >/dev/null
fi
export CC=clang CXX=clang++
say "$(clang++ --version | head -n1)"

# A verbose build log is clean when clang++ compiled with -Werror and nothing warned.
clean_log() {  # log
    grep -q 'clang++.*-Werror' "$1" || { echo "no compile by clang++ with -Werror"; return 1; }
    if grep -n 'warning:' "$1" | head -n 5; then return 1; fi
}

# The interpreter of part 2: the newest default-build CPython among the matrix venvs.
read -r -a ALL <<<"$KELVORA_VENVS"
CHOSEN=""
for v in "${ALL[@]}"; do
    [[ $(venv_version "$v") == *t ]] || CHOSEN=$v
done
[ -n "$CHOSEN" ] || { say "FAIL: no default-build CPython among the matrix venvs"; exit 1; }
ver=$(venv_version "$CHOSEN")

# ---- 1. a compile check per host interpreter ----------------------------------
T=$(date +%s)
JOBS=${KELVORA_CLANG_JOBS:-$(nproc)}
check_one() {  # label exe
    local label=$1 exe=$2 dir="$WORK/build-$1"
    if ! cmake -S "$ROOT" -B "$dir" -G Ninja -DPython_EXECUTABLE="$exe" -DKELVORA_WERROR=ON \
            >"$dir.log" 2>&1 || ! cmake --build "$dir" -v >>"$dir.log" 2>&1; then
        tail -n 30 "$dir.log"; echo "[clang] $label: FAIL (build; log: $dir.log)"; return 1
    fi
    if ! why=$(clean_log "$dir.log"); then
        printf '%s\n' "$why"; echo "[clang] $label: FAIL (log: $dir.log)"; return 1
    fi
    echo "[clang] $label: compiles warning-free"
}
pids=() labels=()
while read -r label where exe; do
    [ "$where" = host ] && [ "$label" != "$ver" ] || continue
    if [ ${#pids[@]} -ge "$JOBS" ]; then wait "${pids[0]}" || failed=$((failed + 1)); pids=("${pids[@]:1}"); fi
    check_one "$label" "$exe" &
    pids+=($!) labels+=("$label")
done <"$KELVORA_INTERPRETERS_FILE"
for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
say "compile checks of ${#labels[@]} interpreters (${labels[*]}; $ver's is its install below): $(( $(date +%s) - T ))s"

# ---- 2. one interpreter's module and the suite ------------------------------------
T=$(date +%s)
venv="$WORK/venv-$ver" log="$WORK/suite-$ver.log"
"$(base_python "$CHOSEN")" -m venv "$venv"
if ! KELVORA_WERROR=ON SKBUILD_BUILD_VERBOSE=true "$venv/bin/python" -m pip install -v "$ROOT[test]" \
        >"$WORK/install-$ver.log" 2>&1; then
    tail -n 40 "$WORK/install-$ver.log"; say "FAIL: installing the clang build on $ver"; exit 1
fi
if ! grep -q 'The CXX compiler identification is Clang' "$WORK/install-$ver.log" || ! why=$(clean_log "$WORK/install-$ver.log"); then
    printf '%s\n' "${why:-the build did not use clang}"; say "FAIL: the clang build of $ver (log: $WORK/install-$ver.log)"; exit 1
fi
rc=0
(cd "$ROOT" && KELVORA_VARIANT_CACHE="$WORK/variants" timeout --kill-after=30 "${KELVORA_CI_TEST_TIMEOUT:-1800}" \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore-glob="tests/test_robustness_*" </dev/null) \
    >"$log" 2>&1 || rc=$?
(cd / && "$venv/bin/python" "$ROOT/tests/fast_path_check.py" --expect fast) >>"$log" 2>&1 || rc=1
if [ "$rc" -ne 0 ]; then tail -n 40 "$log"; failed=$((failed + 1)); fi
variants=$(grep -h 'CMAKE_CXX_COMPILER:FILEPATH' "$WORK"/variants/*/build/CMakeCache.txt 2>/dev/null | sort -u | sed 's/.*=//' | tr '\n' ' ')
case $variants in
    "" | */clang++" ") ;;
    *) say "FAIL: variant builds by another compiler than clang: $variants"; failed=$((failed + 1)) ;;
esac
say "$ver built by clang, warning-free; suite: $(grep -E '[0-9]+ passed' "$log" | tail -n1) (variants built by: ${variants:-none}); $(( $(date +%s) - T ))s"
say "$failed failed; $(( $(date +%s) - START ))s in all"
[ "$failed" -eq 0 ]
