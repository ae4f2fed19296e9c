#!/usr/bin/env bash
# Distribution: the wheels and the sdist that the matrix installed, from the wheelhouse
# of this CI run (KELVORA_WHEELHOUSE, built by tools/wheelhouse.sh --build-only).
#   1. tools/wheelhouse.sh --test-only --no-suite: every wheel installed into a fresh venv
#      of its interpreter with no compiler, cmake or source tree on the PATH, the installed
#      extension checked to be the wheel's, its dump, the fast-path check and the console
#      script (3.14, 3.15 and PyPy 3.11 inside the unstable root). The matrix of .ci/run
#      ran the suite on each of these wheel files; it does not run again here.
#   2. the sdist installed into a fresh venv on the oldest interpreter (which also proves
#      the settings work with the scikit-build-core that Python 3.7 resolves), warnings
#      as errors. Its suite, from the sdist's own copy of the tests (but for the robustness
#      files, which the robustness step runs): when the matrix ran that interpreter's suite
#      from the unpacked sdist (KELVORA_SDIST_SUITE) against its wheel, and this install
#      holds that wheel's files byte for byte (.ci/same-files.py), that run is the sdist's;
#      otherwise it runs here, against this install.
# Without KELVORA_WHEELHOUSE (a run of its own) it builds the wheelhouse first and runs
# every suite here.
# ci: side-by-side
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${KELVORA_CI_DIR:?}"
# shellcheck source=../lib.sh
. "$ROOT/.ci/lib.sh"
WORK="$KELVORA_CI_DIR/dist"
rm -rf "$WORK" && mkdir -p "$WORK"
START=$(date +%s)
say() { printf '[dist] %s\n' "$*"; }
failed=0

# ---- 1. every wheel, where no build tools are ----------------------------------
if [ -n "${KELVORA_WHEELHOUSE:-}" ]; then
    WH=$KELVORA_WHEELHOUSE
    "$ROOT/tools/wheelhouse.sh" --test-only --no-suite "$WH" || failed=$((failed + 1))
else
    WH="$WORK/wheelhouse"
    "$ROOT/tools/wheelhouse.sh" "$WH" || failed=$((failed + 1))
fi
grep -h '^fast-path-check: NOT RUN' "$WH"/logs/test-*.log 2>/dev/null | sort -u | sed 's/^/[dist] note: /' || true

# ---- 2. the sdist on the oldest interpreter ------------------------------------
read -r OLDEST_LABEL _ OLDEST < <(grep ' host ' "$WH/interpreters.txt" | head -n1)
SDIST=$(ls "$WH"/dist/kelvora_constants-*.tar.gz)
t0=$(date +%s)
FRESH="$WORK/sdist-venv"
"$OLDEST" -m venv "$FRESH"
ver=$("$FRESH/bin/python" -c 'import platform; print(platform.python_version())')
if ! KELVORA_WERROR=ON "$FRESH/bin/pip" install -v "$SDIST[test]" >"$WORK/sdist-install.log" 2>&1; then
    tail -n 40 "$WORK/sdist-install.log" | sed 's/^/    /'
    say "FAIL: installing the sdist on $ver"; exit 1
fi
if grep -n 'warning:' "$WORK/sdist-install.log"; then say "FAIL: the sdist's build printed warnings"; exit 1; fi
skbuild=$(sed -n 's/.*\*\*\* scikit-build-core \([0-9.]*\).*/\1/p' "$WORK/sdist-install.log" | head -n1)
where=$(cd / && "$FRESH/bin/python" -c 'import kelvora.constants as c; print(c.__file__)')
case "$where" in "$FRESH"/*) ;; *) say "FAIL: module imports from $where"; exit 1 ;; esac
say "sdist installed on $OLDEST_LABEL ($ver) with scikit-build-core ${skbuild:-?}"
suite_here=1
if [ -n "${KELVORA_WHEELHOUSE:-}" ] && [ "${KELVORA_SDIST_SUITE:-}" = "$OLDEST_LABEL" ]; then
    wheel=$(head -n1 "$WH/status/$OLDEST_LABEL.build" 2>/dev/null | sed -n 's/.* -> \([^ ]*\).*/\1/p')
    if [ -n "$wheel" ] && same=$(cd / && "$FRESH/bin/python" "$ROOT/.ci/same-files.py" "$WH/dist/$wheel"); then
        say "the install $same; the matrix ran the suite from the unpacked sdist against that wheel on $OLDEST_LABEL"
        suite_here=0
    else
        say "note: the install ${same:-has no $OLDEST_LABEL wheel to be compared with}: its suite runs here"
    fi
fi
if [ "$suite_here" = 1 ]; then
    mkdir -p "$WORK/unpacked"
    tar -C "$WORK/unpacked" -xzf "$SDIST"
    SRC=$(ls -d "$WORK"/unpacked/kelvora_constants-*)
    say "running the sdist's tests"
    rc=0
    (cd "$SRC" && "$FRESH/bin/pytest" -q -p no:cacheprovider --ignore-glob='tests/test_robustness_*') \
        >"$WORK/sdist-tests.log" 2>&1 || rc=$?
    tail -n 3 "$WORK/sdist-tests.log" | sed 's/^/    /'
    if [ "$rc" -ne 0 ]; then
        grep -E '^(FAILED|ERROR)' "$WORK/sdist-tests.log" | head -n 30 | sed 's/^/    /'
        say "FAIL: the suite from the sdist exited $rc (log: $WORK/sdist-tests.log)"; failed=$((failed + 1))
    else
        say "suite from the sdist passed on $ver in $(ci_elapsed "$t0")s"
    fi
fi
say "done in $(ci_elapsed "$START")s, $failed failed"
[ "$failed" -eq 0 ]
