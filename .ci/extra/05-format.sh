#!/usr/bin/env bash
# Formatting and lint: the C++ sources under src/ against .clang-format (Debian's
# clang-format package, installed here with apt-get when missing), and the Python
# files against the [tool.ruff] configuration in pyproject.toml (ruff from PyPI, in
# a venv of its own made when missing). Only files that git tracks are checked.
# Also checks the direction of the includes under src/ (core, then the subjects, then
# module). Prints the lines clang-format would change, the includes that point the
# wrong way and ruff's findings; fails on any.
# Runs outside CI too (the pre-commit hook): then the venv lives in
# ${XDG_CACHE_HOME:-~/.cache}/kelvora-format.
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"
START=$(date +%s)
RUFF_VERSION=0.17.8
WORK="${KELVORA_CI_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvora-format}/format"
mkdir -p "$WORK"
export DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

say() { printf '[format] %s\n' "$*"; }
failed=0

# ---- clang-format ------------------------------------------------------------
if ! command -v clang-format >/dev/null 2>&1; then
    say "installing clang-format with apt-get"
    apt-get update -qq && apt-get install -y -qq --no-install-recommends clang-format >/dev/null
fi
mapfile -t CXX < <(git ls-files 'src/*.cpp' 'src/*.h')
changed=0 files=0
: >"$WORK/clang-format.diff"
for f in "${CXX[@]}"; do
    if ! out=$(clang-format --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -); then
        n=$(printf '%s\n' "$out" | grep -c '^-[^-]' || true)
        changed=$((changed + n)) files=$((files + 1))
        printf '%s\n' "$out" >>"$WORK/clang-format.diff"
    fi
done
cf_version=$(clang-format --version | sed -n 's/.*version \([0-9.]*\).*/\1/p')
if [ "$changed" -eq 0 ]; then
    say "clang-format $cf_version: ${#CXX[@]} files as formatted"
else
    head -n 80 "$WORK/clang-format.diff" | sed 's/^/    /'
    say "FAIL: clang-format $cf_version would change $changed lines in $files of ${#CXX[@]} files" \
        "(diff in $WORK/clang-format.diff; fix with: clang-format -i FILE)"
    failed=1
fi

# ---- layering ------------------------------------------------------------------
# src/core/ stands at the ground, the subjects above it, src/module/ on top: a file
# includes its own folder's headers and those of the folders below it, nothing above
# (and no subject another's).
layer_bad=$(git ls-files 'src/*.cpp' 'src/*.h' | while IFS= read -r f; do
    dir=${f#src/}; dir=${dir%%/*}
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' "$f" | while IFS= read -r inc; do
        case $dir:$inc in
            "$inc:$inc" | *:core | module:*) ;;
            *) printf '%s includes %s/\n' "$f" "$inc" ;;
        esac
    done
done)
if [ -z "$layer_bad" ]; then
    say "layering: src/core/ below the subjects, src/module/ above them"
else
    printf '%s\n' "$layer_bad" | sed 's/^/    /'
    say "FAIL: an include points upwards or sideways (src/core/ < subjects < src/module/)"
    failed=1
fi

# ---- ruff --------------------------------------------------------------------
RUFF="$WORK/ruff-venv/bin/ruff"
if ! "$RUFF" --version 2>/dev/null | grep -qx "ruff $RUFF_VERSION"; then
    base=python3
    if [ -n "${KELVORA_VENVS:-}" ]; then
        read -r -a venvs <<<"$KELVORA_VENVS"
        base="${venvs[${#venvs[@]} - 1]}/bin/python"  # the newest interpreter of the matrix
    fi
    rm -rf "$WORK/ruff-venv"
    "$base" -m venv "$WORK/ruff-venv"
    "$WORK/ruff-venv/bin/python" -m pip install -q "ruff==$RUFF_VERSION" >"$WORK/pip-ruff.log" 2>&1 ||
        { tail -n 20 "$WORK/pip-ruff.log"; say "FAIL: ruff $RUFF_VERSION does not install"; exit 1; }
fi
mapfile -t PY < <(git ls-files '*.py' '*.pyi')
if "$RUFF" check --no-cache --output-format concise "${PY[@]}" >"$WORK/ruff.log" 2>&1; then
    say "ruff $RUFF_VERSION: ${#PY[@]} files clean"
else
    sed 's/^/    /' "$WORK/ruff.log"
    say "FAIL: ruff $RUFF_VERSION check of ${#PY[@]} files (fix with: ruff check --fix, or by hand)"
    failed=1
fi

say "done in $(( $(date +%s) - START ))s"
exit "$failed"
