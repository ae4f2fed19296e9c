#!/usr/bin/env bash
# The aarch64 wheels, built and tested under emulation (run by .ci/run; by hand, as root:
# bash .ci/extra/45-aarch64.sh).
#
# 1. tools/wheelhouse.sh --arch aarch64: a manylinux_2_17_aarch64 wheel for each arm64
#    CPython of Debian (3.11 from Debian 12; 3.13, 3.14 and 3.15 from unstable), each
#    cross-built on this machine with the fast path recorded by its own interpreter under
#    emulation, repaired and checked by auditwheel and twine, and installed into a fresh
#    venv inside its arm64 root, without build tools: it imports, describes itself as
#    tests/constants_dump.json and passes tests/fast_path_check.py --expect fast.
# 2. The suite but for the robustness files on one of them (KELVORA_AARCH64_SUITE, default
#    aarch64-3.14): a fresh venv of that interpreter holding its repaired wheel and the
#    test extra, run under emulation on this machine (`debian-root.sh emulate`), so that
#    the variant builds of the suite use the cross compiler, cmake and ninja at native
#    speed while the interpreter, and the generator of each variant's pattern code, run
#    emulated. The robustness files (gdb, valgrind: no ptrace under user-mode
#    emulation) stay on x86_64.
#    The suite's wheel is made first, in a wheelhouse of its own (wheelhouse-LABEL/); the
#    suite then runs beside the wheelhouse of the others (wheelhouse/), which builds and
#    tests them one at a time.
# 3. Nothing stays registered: the machine's own binfmt_misc holds no entry afterwards
#    (the emulator's entry lived in a namespace of each command's own).
#
# A quick run with KELVORA_CI_ONLY makes and tests the aarch64-* labels it names (and runs
# the suite when it names KELVORA_AARCH64_SUITE's), and leaves the step out when it names none.
# Output under $KELVORA_CI_DIR/aarch64 (a new scratch folder when unset): the wheelhouses
# and their logs (wheelhouse*.log), suite.log (the venv; one line per half of the suite),
# suite-cli.log and suite-rest.log (the command-line tests and the others, run side by side),
# junit-cli.xml and junit-rest.xml. Exit status 0 when all of it passed.
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../lib.sh
. "$CHECKOUT/.ci/lib.sh"
OUT=${KELVORA_CI_DIR:-$(mktemp -d /tmp/kelvora-aarch64.XXXXXX)}/aarch64
mkdir -p "$OUT"
export KELVORA_VARIANT_CACHE="$OUT/variants"
SUITE_LABEL=${KELVORA_AARCH64_SUITE:-aarch64-3.14}
say() { printf '[aarch64] %s\n' "$*"; }
FAILED=0
START=$(date +%s)

# The labels of this run: every arm64 CPython, or those that KELVORA_CI_ONLY names.
LABELS=()
for suite in bookworm unstable; do
    for v in ${ARM64_ROOT_PYTHONS[$suite]}; do
        if [ -z "${KELVORA_CI_ONLY:-}" ] || [[ " $KELVORA_CI_ONLY " == *" aarch64-$v "* ]]; then LABELS+=("aarch64-$v"); fi
    done
done
if [ ${#LABELS[@]} -eq 0 ]; then
    say "skipped: KELVORA_CI_ONLY names no aarch64-* label"
    exit 0
fi
OTHERS=()
for label in "${LABELS[@]}"; do [ "$label" = "$SUITE_LABEL" ] || OTHERS+=("$label"); done
[ ${#OTHERS[@]} -lt ${#LABELS[@]} ] || SUITE_LABEL=''

wheelhouse() {  # OUTDIR LABEL...: tools/wheelhouse.sh --arch aarch64 for these labels
    local out=$1 t0=$(date +%s)
    shift
    if KELVORA_CI_ONLY="$*" "$CHECKOUT/tools/wheelhouse.sh" --arch aarch64 "$out" >"$out.log" 2>&1; then
        say "wheels of $* built and tested in $(ci_elapsed "$t0")s"
    else
        say "FAIL: tools/wheelhouse.sh --arch aarch64 for $* (log: $out.log)"
        return 1
    fi
    grep -E '^\[wheelhouse\]   aarch64-' "$out.log" | sed 's/^/    /'
}

# The suite (run under emulation, below): a fresh venv of the interpreter, its repaired
# wheel from the wheelhouse alone and the test extra but for cmake and ninja, which the
# variant builds take from this machine. pip comes from the root's own wheel (see
# build_one of tools/wheelhouse.sh).
# shellcheck disable=SC2016  # expanded by the shell under emulation
SUITE_RUN='
set -euo pipefail
exe=$1 dist=$2 out=$3 checkout=$4 venv=$3/venv-suite
rm -rf "$venv"
"$exe" -m venv --without-pip "$venv"
pip=$(ls "$QEMU_LD_PREFIX"/usr/share/python-wheels/pip-*.whl)
# (--no-compile: byte-compiling all of pip, mypy and hypothesis under emulation took
# longer than the imports of the suite compile of them.)
"$venv/bin/python" "$pip/pip" install -q --no-compile --no-index "$pip"
"$venv/bin/python" -m pip install -q --no-index --only-binary :all: --find-links "$dist" kelvora-constants
"$venv/bin/python" -m pip install -q --no-compile --only-binary :all: --find-links "$dist" "kelvora-constants[test]"
"$venv/bin/python" -m pip uninstall -q -y cmake ninja
cd "$checkout"
# Two halves of about the same time side by side (the command-line tests, and the rest),
# each one test at a time; both halves run whatever the other does.
half() {  # NAME PYTEST-ARGS...
    local name=$1 rc=0
    shift
    timeout --kill-after=30 "${KELVORA_CI_TEST_TIMEOUT:-1800}" "$venv/bin/pytest" -p no:cacheprovider -ra \
        --junitxml="$out/junit-$name.xml" "$@" </dev/null >"$out/suite-$name.log" 2>&1 || rc=$?
    echo "$name: exit $rc: $(grep -E "^=+ .* in [0-9.]+s" "$out/suite-$name.log" | tail -n1 | tr -d "=")"
    return "$rc"
}
half cli tests/test_cli.py &
cli=$!
rc=0
half rest --ignore=tests/test_cli.py --ignore-glob="tests/test_robustness_*" || rc=1
wait "$cli" || rc=1
exit "$rc"
'
run_suite() {  # WHEELHOUSE: the suite on SUITE_LABEL's wheel of WHEELHOUSE
    local wh=$1 where exe suite root rc=0 line t0=$(date +%s)
    where=$(sed -n "s|^$SUITE_LABEL \([^ ]*\) .*|\1|p" "$wh/interpreters.txt")
    exe=$(sed -n "s|^$SUITE_LABEL [^ ]* \(.*\)|\1|p" "$wh/interpreters.txt")
    [[ $where == *-arm64 ]] || { say "FAIL: no interpreter $SUITE_LABEL for the suite"; return 1; }
    suite=${where%-arm64}
    root=$(arm64_root "$suite" ensure 2>/dev/null | tail -n1)
    arm64_cross "$suite" "$OUT" -- bash -c "$SUITE_RUN" suite "$root$exe" "$wh/dist" "$OUT" "$CHECKOUT" \
        >"$OUT/suite.log" 2>&1 || rc=$?
    grep -E '^(cli|rest): exit' "$OUT/suite.log" | sed 's/^/    /' || true
    # Both halves ran tests, and none failed.
    if [ "$rc" -eq 0 ] && [ "$(grep -cE '^(cli|rest): exit 0: .* passed' "$OUT/suite.log")" = 2 ]; then
        say "the suite on $SUITE_LABEL: ok in $(ci_elapsed "$t0")s"
    else
        tail -n 30 "$OUT/suite.log" "$OUT"/suite-*.log 2>/dev/null | sed 's/^/    /'
        say "FAIL: the suite on $SUITE_LABEL exited $rc after $(ci_elapsed "$t0")s (logs: $OUT/suite*.log)"
        return 1
    fi
}

# ---- 1. and 2.: the suite's wheel first, then the suite beside the other wheels ---------
# The suite is the long part and runs one test at a time, so the other wheels are built
# and tested beside it, one at a time.
if [ -n "$SUITE_LABEL" ]; then
    if wheelhouse "$OUT/wheelhouse-$SUITE_LABEL" "$SUITE_LABEL"; then
        run_suite "$OUT/wheelhouse-$SUITE_LABEL" &
        suite_pid=$!
    else
        FAILED=$((FAILED + 1))
        suite_pid=''
    fi
fi
if [ ${#OTHERS[@]} -gt 0 ]; then
    KELVORA_WHEELHOUSE_JOBS=1 wheelhouse "$OUT/wheelhouse" "${OTHERS[@]}" || FAILED=$((FAILED + 1))
fi
if [ -n "${suite_pid:-}" ]; then wait "$suite_pid" || FAILED=$((FAILED + 1)); fi

# ---- 3. nothing left registered ---------------------------------------------------------
# shellcheck disable=SC2016  # expanded by the shell in the new mount namespace
left=$(unshare --mount --propagation private -- sh -c \
    'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && ls -A /proc/sys/fs/binfmt_misc' | sort | paste -sd' ')
if [ "$left" = "register status" ]; then
    say "binfmt_misc of the machine: no entry ($left)"
else
    say "FAIL: binfmt_misc of the machine holds: $left"
    FAILED=$((FAILED + 1))
fi

say "$FAILED failed; $(ci_elapsed "$START")s in all"
[ "$FAILED" -eq 0 ]
