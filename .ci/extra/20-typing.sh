#!/usr/bin/env bash
# Typing: for each venv of the matrix, check the installed stub against the installed
# module with mypy's stubtest, and type-check a sample of host code with
# mypy --strict. mypy comes with the [test] extra (pip picks the newest release that
# runs on each interpreter); an interpreter on which no mypy installs is skipped with
# a note. Everything runs outside the source tree, against the installed files.
# ci: also-in-unstable-root
# ci: side-by-side
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${KELVORA_CI_DIR:?}" "${KELVORA_VENVS:?no venvs from the matrix}"
SAMPLES="$ROOT/tests/typing_samples"
# A folder per context: the host's run and the unstable root's run side by side.
WORK="$KELVORA_CI_DIR/typing-${KELVORA_CI_CONTEXT:-host}"
rm -rf "$WORK" && mkdir -p "$WORK"
START=$(date +%s)

failed=0 checked=0 skipped=0
for venv in $KELVORA_VENVS; do
    py="$venv/bin/python"
    ver=$("$py" -c 'import platform; print(platform.python_version())')
    if ! "$py" -c 'import mypy' 2>/dev/null; then
        "$py" -m pip install -q mypy >"$WORK/pip-$ver.log" 2>&1 || true
    fi
    if ! mypy_ver=$("$py" -m mypy --version 2>/dev/null); then
        echo "[typing] $ver: skipped (no mypy release installs on this interpreter)"
        skipped=$((skipped + 1))
        continue
    fi
    t0=$(date +%s)
    ok=1
    # stubtest: every name, type and Final value of the stub against the live module.
    if ! (cd "$WORK" && "$py" -m mypy.stubtest kelvora.constants \
            --allowlist "$SAMPLES/stubtest-allowlist.txt" --ignore-unused-allowlist \
            --mypy-config-file /dev/null) >"$WORK/stubtest-$ver.log" 2>&1; then
        ok=0; sed 's/^/    /' "$WORK/stubtest-$ver.log" | tail -n 40
    fi
    # The host sample, copied out of the tree so that only installed files resolve.
    cp "$SAMPLES/host_code.py" "$WORK/host_code_$ver.py"
    if ! (cd "$WORK" && "$py" -m mypy --strict --no-incremental --cache-dir=/dev/null \
            "host_code_$ver.py") >"$WORK/strict-$ver.log" 2>&1; then
        ok=0; sed 's/^/    /' "$WORK/strict-$ver.log" | tail -n 40
    fi
    secs=$(( $(date +%s) - t0 ))
    if [ "$ok" -eq 1 ]; then
        echo "[typing] $ver ($mypy_ver): stubtest ok, mypy --strict sample ok (${secs}s)"
        checked=$((checked + 1))
    else
        echo "[typing] $ver ($mypy_ver): FAIL (${secs}s; logs in $WORK)"
        failed=$((failed + 1))
    fi
done
echo "[typing] $checked interpreters checked, $failed failed, $skipped skipped in $(( $(date +%s) - START ))s"
[ "$failed" -eq 0 ] && [ "$checked" -gt 0 ]
