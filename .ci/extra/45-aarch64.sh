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
#    aarch64-3.11): a fresh venv of that interpreter holding its repaired wheel and the
#    test extra, run under emulation on this machine (`debian-root.sh emulate`), so that
#    the variant builds of the suite use the cross compiler, cmake and ninja at native
#    speed while the interpreter, and the generator of each variant's pattern code, run
#    emulated. The tests that cannot run under emulation skip with their reason.
# 3. Nothing stays registered: the machine's own binfmt_misc holds no entry afterwards
#    (the emulator's entry lived in a namespace of each command's own).
#
# A quick run with KELVORA_CI_ONLY makes and tests the aarch64-* labels it names (and runs
# the suite when it names KELVORA_AARCH64_SUITE's), and leaves the step out when it names none.
# Output under $KELVORA_CI_DIR/aarch64 (a new scratch folder when unset): wheelhouse/,
# suite.log, junit.xml. Exit status 0 when all of it passed.
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../lib.sh
. "$CHECKOUT/.ci/lib.sh"
OUT=${KELVORA_CI_DIR:-$(mktemp -d /tmp/kelvora-aarch64.XXXXXX)}/aarch64
mkdir -p "$OUT"
export KELVORA_VARIANT_CACHE="$OUT/variants"
SUITE_LABEL=${KELVORA_AARCH64_SUITE:-aarch64-3.11}
say() { printf '[aarch64] %s\n' "$*"; }
FAILED=0
START=$(date +%s)

# A quick run of CI (KELVORA_CI_ONLY) that names no aarch64-* label leaves this step out.
if [ -n "${KELVORA_CI_ONLY:-}" ] && [[ " $KELVORA_CI_ONLY" != *" aarch64-"* ]]; then
    say "skipped: KELVORA_CI_ONLY names no aarch64-* label"
    exit 0
fi

# ---- 1. the wheels --------------------------------------------------------------------
t0=$(date +%s)
if "$CHECKOUT/tools/wheelhouse.sh" --arch aarch64 "$OUT/wheelhouse"; then
    say "wheels built and tested in $(ci_elapsed "$t0")s"
else
    say "FAIL: tools/wheelhouse.sh --arch aarch64 (logs: $OUT/wheelhouse/logs)"
    FAILED=$((FAILED + 1))
fi

# ---- 2. the suite on one of them --------------------------------------------------------
where=$(sed -n "s|^$SUITE_LABEL \([^ ]*\) .*|\1|p" "$OUT/wheelhouse/interpreters.txt")
exe=$(sed -n "s|^$SUITE_LABEL [^ ]* \(.*\)|\1|p" "$OUT/wheelhouse/interpreters.txt")
if [ -z "$where" ] || [[ $where != *-arm64 ]]; then
    say "FAIL: no interpreter $SUITE_LABEL for the suite"
    FAILED=$((FAILED + 1))
else
    t0=$(date +%s)
    suite=${where%-arm64}
    root=$(arm64_root "$suite" ensure 2>/dev/null | tail -n1)
    rc=0
    # shellcheck disable=SC2016  # expanded by the shell under emulation
    arm64_cross "$suite" "$OUT" -- bash -c '
        set -euo pipefail
        exe=$1 out=$2 checkout=$3 venv=$2/venv-suite
        rm -rf "$venv"
        # pip from the root'"'"'s own wheel (see build_one of tools/wheelhouse.sh), then the
        # repaired wheel from the wheelhouse alone and the test extra but for cmake and
        # ninja: the variant builds take this machine'"'"'s.
        "$exe" -m venv --without-pip "$venv"
        pip=$(ls "$QEMU_LD_PREFIX"/usr/share/python-wheels/pip-*.whl)
        "$venv/bin/python" "$pip/pip" install -q --no-index "$pip"
        "$venv/bin/python" -m pip install -q --no-index --only-binary :all: \
            --find-links "$out/wheelhouse/dist" kelvora-constants
        "$venv/bin/python" -m pip install -q --only-binary :all: \
            --find-links "$out/wheelhouse/dist" "kelvora-constants[test]"
        "$venv/bin/python" -m pip uninstall -q -y cmake ninja
        cd "$checkout"
        exec timeout --kill-after=30 "${KELVORA_CI_TEST_TIMEOUT:-1800}" "$venv/bin/pytest" -p no:cacheprovider -ra \
            --ignore-glob="tests/test_robustness_*" --junitxml="$out/junit.xml" </dev/null
    ' suite "$root$exe" "$OUT" "$CHECKOUT" >"$OUT/suite.log" 2>&1 || rc=$?
    tail -n 15 "$OUT/suite.log" | sed 's/^/    /'
    line=$(grep -E '^=+ .*(passed|failed).* in ' "$OUT/suite.log" | tail -n1 || true)
    if [ "$rc" -eq 0 ] && grep -q ' passed' <<<"$line"; then
        say "the suite on $SUITE_LABEL: ok in $(ci_elapsed "$t0")s: ${line//=/}"
    else
        say "FAIL: the suite on $SUITE_LABEL exited $rc (log: $OUT/suite.log)"
        FAILED=$((FAILED + 1))
    fi
fi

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
