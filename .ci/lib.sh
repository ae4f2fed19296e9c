# Shared helpers of the CI scripts and tools/wheelhouse.sh; source it, do not run it.
#
#   base_python VENV        the interpreter executable VENV was made from (its bin/python
#                           resolved through its symlinks: the same path on the host and,
#                           for a venv of the unstable root, inside the root)
#   venv_version VENV       "3.13" or "3.13t": the interpreter's minor version, with "t"
#                           on a free-threaded build; "pp3.9" for a PyPy (the label of
#                           the matrix)
#   ci_elapsed T0           seconds since T0 (from date +%s)
#   unstable_root ARGS...   tools/debian-root.sh for the Debian unstable root of this
#                           machine's architecture (3.14, 3.15, PyPy 3.11 and the tools
#                           of the suite)
#   arm64_root SUITE ARGS...
#                           tools/debian-root.sh for an arm64 root: bookworm (3.11) or
#                           unstable (3.13, 3.14, 3.15), for the aarch64 wheels
#   arm64_cross SUITE DIR -- CMD...
#                           CMD on this machine under that root's `emulate`, with the
#                           cross compilers as CC and CXX and the root's arm64 pyconfig.h
#                           within their reach (DIR: a folder for a link to it)
#   in_unstable_root CHECKOUT DIR -- CMD...
#                           CMD inside the unstable root, with the checkout and DIR bound
#                           at their own paths, the working folder kept when it lies under
#                           one of them, and every KELVORA_*, PIP_*, PYTHON* and locale
#                           variable of this environment passed in
#   in_root_of WHERE CHECKOUT DIR -- CMD...
#                           the same in the root WHERE: unstable-root, bookworm-arm64 or
#                           unstable-arm64 (the WHERE column of .ci/interpreters.sh)
#   nobuild_path DIR        makes DIR a folder of the few plain tools a test run needs
#                           (no compiler, linker, cmake, ninja, make) and prints it

# The provisioning tools of the checkout (tools/build-cpython.sh, tools/debian-root.sh).
KELVORA_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools" && pwd)

# The roots' interpreters and extra packages, the same for every call of the tool (a call
# with another list would make the root anew). The unstable root has the tools parts of
# the suite use when they are there (gdb, valgrind, the debug interpreters) and PyPy 3.11.
UNSTABLE_ROOT_PYTHONS="3.14 3.15"
UNSTABLE_ROOT_EXTRA="gdb valgrind python3.14-dbg python3.15-dbg pypy3 pypy3-dev pypy3-venv"
# The CPythons that Debian gives as arm64 packages, by suite (python3.12 is in neither).
declare -A ARM64_ROOT_PYTHONS=([bookworm]="3.11" [unstable]="3.13 3.14 3.15")

base_python() {
    readlink -f -- "$1/bin/python"
}

venv_version() {
    "$1/bin/python" -c '
import sys, sysconfig
print("%s%d.%d%s" % (("pp" if sys.implementation.name == "pypy" else "",) + sys.version_info[:2]
                     + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "",)))'
}

ci_elapsed() { echo $(( $(date +%s) - $1 )); }

unstable_root() {
    "$KELVORA_TOOLS/debian-root.sh" --suite unstable --python "$UNSTABLE_ROOT_PYTHONS" --extra "$UNSTABLE_ROOT_EXTRA" "$@"
}

arm64_root() {  # SUITE ARGS...
    local suite=$1
    shift
    "$KELVORA_TOOLS/debian-root.sh" --suite "$suite" --arch arm64 --python "${ARM64_ROOT_PYTHONS[$suite]}" "$@"
}

arm64_cross() {  # SUITE DIR -- CMD...
    local suite=$1 dir=$2 root inc
    shift 2
    [ "${1:-}" = -- ] && shift
    root=$(arm64_root "$suite" ensure | tail -n1) || return 125
    # The interpreter's headers (ROOT/usr/include/python3.X, which FindPython and
    # sysconfig name) include <aarch64-linux-gnu/python3.X/pyconfig.h>; a folder that
    # holds that one link serves it, and leaves the compiler its own C library headers.
    inc="$dir/arm64-include-$suite"
    mkdir -p "$inc" && ln -sfn "$root/usr/include/aarch64-linux-gnu" "$inc/aarch64-linux-gnu"
    CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++ C_INCLUDE_PATH="$inc" CPLUS_INCLUDE_PATH="$inc" \
        arm64_root "$suite" emulate -- "$@"
}

in_unstable_root() {  # CHECKOUT DIR -- CMD...
    in_root_of unstable-root "$@"
}

in_root_of() {  # WHERE CHECKOUT DIR -- CMD...: WHERE is unstable-root or SUITE-arm64
    local where=$1 checkout=$2 dir=$3 cwd=/ v
    shift 3
    [ "${1:-}" = -- ] && shift
    local args=(--bind "$checkout:$checkout" --bind "$dir:$dir")
    case $PWD/ in "$checkout"/* | "$dir"/*) cwd=$PWD ;; esac
    while IFS= read -r v; do
        case $v in
            KELVORA_* | PIP_* | PYTHON* | LC_ALL | LANG | DEBIAN_FRONTEND | TMPDIR) args+=(--env "$v") ;;
        esac
    done < <(compgen -e)
    case $where in
        unstable-root) unstable_root run "${args[@]}" --cwd "$cwd" -- "$@" ;;
        *-arm64) arm64_root "${where%-arm64}" run "${args[@]}" --cwd "$cwd" -- "$@" ;;
        *) echo "in_root_of: no root '$where'" >&2; return 125 ;;
    esac
}

nobuild_path() {  # DIR
    local dir=$1 t p
    rm -rf "$dir" && mkdir -p "$dir"
    for t in sh bash env cat ls grep sed awk head tail cut tr sort wc cmp rm mkdir cp mv ln true false \
             uname id readlink realpath dirname basename date sleep timeout mktemp find xargs tee; do
        p=$(command -v "$t" 2>/dev/null) || continue
        case $p in /*) ln -s "$p" "$dir/$t" ;; esac
    done
    echo "$dir"
}
