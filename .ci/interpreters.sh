#!/usr/bin/env bash
# The interpreters of the matrix, one line each, oldest first:
#
#   LABEL WHERE EXECUTABLE
#
# LABEL is "3.7" ... "3.15", "3.13t" for the free-threaded build, "pp3.9" and "pp3.11"
# for PyPy; WHERE is "host" or "unstable-root" (EXECUTABLE is a path inside the Debian
# unstable root, run there with in_unstable_root of .ci/lib.sh). Where they come from:
#   3.7 to 3.12     the newest pyenv release of each minor version
#   3.13, 3.13t     built from Debian's python3.13 source by tools/build-cpython.sh (cached)
#   3.14, 3.15      Debian unstable's packages, in the root of tools/debian-root.sh (cached)
#   pp3.9           this machine's Debian pypy3 (bookworm: PyPy 7.3, Python 3.9),
#                   installed with apt-get (pypy3, pypy3-dev, pypy3-venv) when missing
#   pp3.11          Debian unstable's pypy3 (PyPy 8.0, Python 3.11), in the same root
#                   (UNSTABLE_ROOT_EXTRA of .ci/lib.sh lists it)
# On a fresh machine the tools build the two 3.13 interpreters and the root (at the same
# time); afterwards they return their cached results at once. Their logs go to
# $KELVORA_CI_DIR/provision-*.log. Notes about what is left out go to stderr; a wanted
# interpreter that cannot be had is an error (exit 1) after the others are listed.
# Knob: KELVORA_CI_ONLY (e.g. "3.7 3.13t 3.15"): only these labels.
#
#   .ci/interpreters.sh --arch aarch64
#
# lists the arm64 interpreters of the aarch64 wheels instead: LABEL is "aarch64-3.11" ...,
# WHERE "bookworm-arm64" or "unstable-arm64" (the root of tools/debian-root.sh, by
# .ci/lib.sh's arm64_root: 3.11 from Debian 12, 3.13, 3.14 and 3.15 from unstable) and
# EXECUTABLE the interpreter's path inside that root. Both roots are made at the same time
# on a fresh machine.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
. "$HERE/lib.sh"
LOGS=${KELVORA_CI_DIR:-$(mktemp -d /tmp/kelvora-interp.XXXXXX)}
mkdir -p "$LOGS"
note() { printf '[interpreters] %s\n' "$*" >&2; }
wanted() { [ -z "${KELVORA_CI_ONLY:-}" ] || [[ " $KELVORA_CI_ONLY " == *" $1 "* ]]; }
BAD=0

if [ "${1:-}" = --arch ]; then
    [ "${2:-}" = aarch64 ] && [ $# -eq 2 ] || { note "usage: .ci/interpreters.sh [--arch aarch64]"; exit 2; }
    declare -A ROOT_PID
    for suite in bookworm unstable; do
        for v in ${ARM64_ROOT_PYTHONS[$suite]}; do
            if wanted "aarch64-$v"; then
                arm64_root "$suite" ensure >"$LOGS/provision-$suite-arm64.out" 2>"$LOGS/provision-$suite-arm64.log" &
                ROOT_PID[$suite]=$!
                break
            fi
        done
    done
    LINES=()
    for suite in bookworm unstable; do
        [ -n "${ROOT_PID[$suite]:-}" ] || continue
        if wait "${ROOT_PID[$suite]}" && inside=$(arm64_root "$suite" interpreters 2>>"$LOGS/provision-$suite-arm64.log"); then
            for v in ${ARM64_ROOT_PYTHONS[$suite]}; do
                wanted "aarch64-$v" || continue
                if grep -qx "/usr/bin/python$v" <<<"$inside"; then
                    LINES+=("aarch64-$v $suite-arm64 /usr/bin/python$v")
                else
                    note "the $suite arm64 root has no python$v"; BAD=1
                fi
            done
        else
            note "the $suite arm64 root (tools/debian-root.sh) failed (log: $LOGS/provision-$suite-arm64.log)"; BAD=1
        fi
    done
    [ ${#LINES[@]} -eq 0 ] || printf '%s\n' "${LINES[@]}"
    exit "$BAD"
fi

# ---- the slow tools first, beside each other ----
# The two builds of tools/build-cpython.sh run one after the other, in one background
# job: run at the same time they share its apt state (and its mirror look-up) and
# can trip over each other's files. Each records its status in a file of its own.
declare -A TOOL_PID
builds=()
for label in 3.13 3.13t; do
    wanted "$label" && builds+=("$label")
done
if [ ${#builds[@]} -gt 0 ]; then
    (
        for label in "${builds[@]}"; do
            rc=0
            "$KELVORA_TOOLS/build-cpython.sh" "$label" >"$LOGS/provision-$label.out" \
                2>"$LOGS/provision-$label.log" || rc=$?
            echo "$rc" >"$LOGS/provision-$label.rc"
        done
    ) &
    for label in "${builds[@]}"; do TOOL_PID[$label]=$!; done
fi
if wanted 3.14 || wanted 3.15 || wanted pp3.11; then
    unstable_root ensure >"$LOGS/provision-unstable-root.out" 2>"$LOGS/provision-unstable-root.log" &
    TOOL_PID[root]=$!
fi

# ---- pyenv ----
PYENV=$(command -v pyenv || true)
for p in "${PYENV_ROOT:-}/bin/pyenv" "$HOME/.pyenv/bin/pyenv"; do
    [ -n "$PYENV" ] || { [ -x "$p" ] && PYENV=$p; } || true
done
LINES=()
if [ -n "$PYENV" ]; then
    PYENV_DIR=$("$PYENV" root)
    ALL=$("$PYENV" versions --bare 2>/dev/null || true)
    for minor in 7 8 9 10 11 12; do
        wanted "3.$minor" || continue
        best=$(printf '%s\n' "$ALL" | grep -E "^3\.$minor\.[0-9]+$" | sort -V | tail -n1 || true)
        exe="$PYENV_DIR/versions/$best/bin/python3"
        if [ -n "$best" ] && "$exe" -c 'import venv' 2>/dev/null; then
            LINES+=("3.$minor host $exe")
        else
            note "no usable CPython 3.$minor in pyenv"; BAD=1
        fi
    done
else
    note "pyenv not found: 3.7 to 3.12 are missing"; BAD=1
fi

# ---- the built and the Debian unstable ones ----
[ -z "${TOOL_PID[3.13]:-}${TOOL_PID[3.13t]:-}" ] || wait "${TOOL_PID[3.13]:-${TOOL_PID[3.13t]}}" || true
for label in 3.13 3.13t; do
    [ -n "${TOOL_PID[$label]:-}" ] || continue
    if [ "$(cat "$LOGS/provision-$label.rc" 2>/dev/null)" = 0 ] && exe=$(tail -n1 "$LOGS/provision-$label.out") &&
        [ -x "$exe" ]; then
        LINES+=("$label host $exe")
    else
        note "tools/build-cpython.sh $label failed (log: $LOGS/provision-$label.log)"; BAD=1
    fi
done

# ---- the host's PyPy (Debian's pypy3), once the source builds (which use apt) are done ----
# A PyPy is labelled by its language version; the code prints nothing for a CPython.
PYPY_LABEL='import sys; print("pp%d.%d" % sys.version_info[:2] if sys.implementation.name == "pypy" else "")'
if wanted pp3.9; then
    if ! /usr/bin/pypy3 -c 'import venv' 2>/dev/null || [ ! -f "$(/usr/bin/pypy3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])' 2>/dev/null)/Python.h" ]; then
        note "installing with apt-get: pypy3 pypy3-dev pypy3-venv"
        { apt-get -o DPkg::Lock::Timeout=600 update -qq &&
          DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
            pypy3 pypy3-dev pypy3-venv; } >"$LOGS/provision-pypy3.log" 2>&1 || note "apt-get could not install pypy3 (log: $LOGS/provision-pypy3.log)"
    fi
    label=$(/usr/bin/pypy3 -c "$PYPY_LABEL" 2>/dev/null || true)
    if [ "$label" = pp3.9 ] && /usr/bin/pypy3 -c 'import venv' 2>/dev/null; then
        LINES+=("pp3.9 host /usr/bin/pypy3")
    else
        note "no usable PyPy 3.9 on the host (/usr/bin/pypy3: ${label:-none})"; BAD=1
    fi
fi

if [ -n "${TOOL_PID[root]:-}" ]; then
    if wait "${TOOL_PID[root]}" && inside=$(unstable_root interpreters 2>>"$LOGS/provision-unstable-root.log"); then
        for label in 3.14 3.15; do
            wanted "$label" || continue
            if grep -qx "/usr/bin/python$label" <<<"$inside"; then
                LINES+=("$label unstable-root /usr/bin/python$label")
            else
                note "the unstable root has no python$label"; BAD=1
            fi
        done
        if wanted pp3.11; then
            label=$(unstable_root run -- /usr/bin/pypy3 -c "$PYPY_LABEL" 2>>"$LOGS/provision-unstable-root.log" || true)
            if [ "$label" = pp3.11 ]; then
                LINES+=("pp3.11 unstable-root /usr/bin/pypy3")
            else
                note "the unstable root has no PyPy 3.11 (/usr/bin/pypy3: ${label:-none})"; BAD=1
            fi
        fi
    else
        note "the unstable root (tools/debian-root.sh ensure) failed (log: $LOGS/provision-unstable-root.log)"; BAD=1
    fi
fi

# Oldest first; 3.13 before 3.13t; PyPy after CPython.
printf '%s\n' "${LINES[@]}" | sort -t' ' -k1,1V
exit "$BAD"
