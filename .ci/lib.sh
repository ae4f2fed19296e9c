# Shared helpers of the CI scripts and tools/wheelhouse.sh; source it, do not run it.
#
#   base_python VENV        the interpreter executable VENV was made from (its bin/python
#                           resolved through its symlinks: the same path on the host and,
#                           for a venv of the unstable root, inside the root)
#   venv_version VENV       "3.13" or "3.13t": the interpreter's minor version, with "t"
#                           on a free-threaded build; "pp3.9" for a PyPy (the label of
#                           the matrix)
#   ci_elapsed T0           seconds since T0 (from date +%s)
#   unstable_root ARGS...   the unstable-root tool (KELVORA_UNSTABLE_ROOT_TOOL or the
#                           shared one beside this checkout's tools)
#   in_unstable_root CHECKOUT DIR -- CMD...
#                           CMD inside the unstable root, with the checkout and DIR bound
#                           at their own paths, the working folder kept when it lies under
#                           one of them, and every KELVORA_*, PIP_*, PYTHON* and locale
#                           variable of this environment passed in
#   nobuild_path DIR        makes DIR a folder of the few plain tools a test run needs
#                           (no compiler, linker, cmake, ninja, make) and prints it

# The tools lie in shared/ beside the checkout (a clone CI makes has a copy of
# shared/ beside it too); /work/shared/tools is the machine's own copy.
_kelvora_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${KELVORA_SHARED_TOOLS:-}" ]; then
    if [ -d "$_kelvora_checkout/../shared/tools" ]; then
        KELVORA_SHARED_TOOLS=$(cd "$_kelvora_checkout/../shared/tools" && pwd)
    else
        KELVORA_SHARED_TOOLS=/work/shared/tools
    fi
fi

# The unstable root's extra packages, the same for every call of the tool (a call
# with another list would make the root anew): the tools parts of the suite use when
# they are there (gdb, valgrind, the debug interpreters) and PyPy 3.11.
export UNSTABLE_ROOT_EXTRA="gdb valgrind python3.14-dbg python3.15-dbg pypy3 pypy3-dev pypy3-venv"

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
    "${KELVORA_UNSTABLE_ROOT_TOOL:-$KELVORA_SHARED_TOOLS/unstable-root.sh}" "$@"
}

in_unstable_root() {  # CHECKOUT DIR -- CMD...
    local checkout=$1 dir=$2 cwd=/ v
    shift 2
    [ "${1:-}" = -- ] && shift
    local args=(--bind "$checkout:$checkout" --bind "$dir:$dir")
    case $PWD/ in "$checkout"/* | "$dir"/*) cwd=$PWD ;; esac
    while IFS= read -r v; do
        case $v in
            KELVORA_* | PIP_* | PYTHON* | LC_ALL | LANG | DEBIAN_FRONTEND | TMPDIR) args+=(--env "$v") ;;
        esac
    done < <(compgen -e)
    unstable_root run "${args[@]}" --cwd "$cwd" -- "$@"
}

nobuild_path() {  # DIR
    local dir=$1 t p
    rm -rf "$dir" && mkdir -p "$dir"
    for t in sh bash env cat ls grep sed awk head tail cut tr sort wc rm mkdir cp mv ln true false \
             uname id readlink realpath dirname basename date sleep timeout mktemp find xargs tee; do
        p=$(command -v "$t" 2>/dev/null) || continue
        case $p in /*) ln -s "$p" "$dir/$t" ;; esac
    done
    echo "$dir"
}
