#!/usr/bin/env bash
# tools/build-cpython.sh MINOR[t]: a CPython release built from Debian's source package,
# for the interpreters of the CI matrix that no package gives (3.13 and 3.13t).
#
#   tools/build-cpython.sh 3.13     default build    -> $CPYTHON_ROOT/3.13.N/bin/python3.13
#   tools/build-cpython.sh 3.13t    free-threaded    -> $CPYTHON_ROOT/3.13.Nt/bin/python3.13t
#
# Takes the upstream tarball (*.orig.tar.xz) of Debian's pythonMINOR source package
# (sid, then the other suites in CPYTHON_SUITES), newest version that the archive can
# actually serve first, and builds it with this machine's own toolchain: no Debian
# patches, no PGO/LTO. The install goes to a staging folder first and is moved into
# place only after ctypes, ssl, sqlite3, venv and pip have been checked, so an existing
# $PREFIX is always a complete build; a second run finds it (checked: its marker, and the
# interpreter starts) and only prints the path. Runs side by side of one flavour wait
# for each other (a lock per flavour); the first builds, the others find its build.
# The last line of stdout is the interpreter's path; everything else goes to stderr.
#
# The Debian archive is the one this machine's apt already uses (its sources.list.d
# deb822 files, then sources.list; never a security archive). Missing build
# dependencies are installed with apt-get, which needs root (or password-less sudo);
# with them installed, any user can build into a folder of their own. Knobs:
#   KELVORA_TOOLS_CACHE cache of these tools (default $HOME/.cache/kelvora-tools)
#   CPYTHON_ROOT        install root (default $KELVORA_TOOLS_CACHE/cpython)
#   CPYTHON_WORK        downloads, build trees, logs, apt state
#                       (default $KELVORA_TOOLS_CACHE/build-cpython)
#   CPYTHON_SUITES      Debian suites to look in, in order (default "sid experimental forky")
#   CPYTHON_MIRROR      Debian archive (default: the one in this machine's apt sources)
#   CPYTHON_JOBS        make -j (default: nproc, which honours taskset)
#   CPYTHON_TARBALL     use this Python-X.Y.Z.tar.xz / orig.tar.xz instead of the archive
#   CPYTHON_APT_MAX_AGE refresh the private apt lists when older than this many hours (24)
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive
# shellcheck source=debian-lib.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/debian-lib.sh"

die() { printf 'build-cpython: %s\n' "$*" >&2; exit 1; }
say() { printf 'build-cpython: %s\n' "$*" >&2; }

[ $# -eq 1 ] || die "usage: $0 MINOR[t]   (e.g. 3.14 or 3.14t)"
[[ $1 =~ ^3\.([0-9]+)(t?)$ ]] || die "bad version '$1': want 3.N or 3.Nt"
MINOR="3.${BASH_REMATCH[1]}"
FT=${BASH_REMATCH[2]}            # "t" for a free-threaded build, else empty
[ -z "$FT" ] || [ "${BASH_REMATCH[1]}" -ge 13 ] || die "free-threaded builds start with 3.13"

CACHE=$(tool_cache)
ROOT=${CPYTHON_ROOT:-$CACHE/cpython}
WORK=${CPYTHON_WORK:-$CACHE/build-cpython}
SUITES=${CPYTHON_SUITES:-sid experimental forky}
if [ -n "${CPYTHON_MIRROR:-}" ]; then
    MIRROR=${CPYTHON_MIRROR%/}
elif [ -z "${CPYTHON_TARBALL:-}" ]; then
    MIRROR=$(system_mirror) ||
        die "found no Debian archive in this machine's apt sources; set CPYTHON_MIRROR"
else
    MIRROR=''                       # not needed: the tarball is given
fi
JOBS=${CPYTHON_JOBS:-$(nproc)}
SRCPKG="python$MINOR"
mkdir -p "$ROOT" "$WORK"/{apt/lists/partial,apt/cache/archives/partial,src,build,logs,locks}

# One build of one flavour at a time; a second caller waits and then finds it built.
exec 9>"$WORK/locks/$MINOR$FT.lock"
flock 9

# Prints the interpreter of a finished install under $1, or fails.
finished() {
    local exe="$1/bin/python$MINOR$FT"
    [ -f "$1/.build-cpython.done" ] && [ -x "$exe" ] && "$exe" -c 'pass' 2>/dev/null &&
        printf '%s\n' "$exe"
}

# ---- 1. which versions Debian has (a private apt state, apart from the system's) ----
APT_DIR="$WORK/apt"
if [ -n "$MIRROR" ]; then
    {
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$MIRROR" "$SUITES"
        printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    } >"$APT_DIR/sources.new"
    if ! cmp -s "$APT_DIR/sources.new" "$APT_DIR/debian.sources" 2>/dev/null; then
        mv "$APT_DIR/sources.new" "$APT_DIR/debian.sources"
        rm -f "$APT_DIR/updated"
    else
        rm -f "$APT_DIR/sources.new"
    fi
fi
APT=(-o "Dir::Etc::SourceList=$APT_DIR/debian.sources" -o Dir::Etc::SourceParts=/nonexistent
     -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
     -o APT::Sandbox::User=root -o Acquire::Retries=2)
max_age_min=$(( ${CPYTHON_APT_MAX_AGE:-24} * 60 ))
if [ -z "${CPYTHON_TARBALL:-}" ] &&
   { [ ! -f "$APT_DIR/updated" ] || [ -n "$(find "$APT_DIR/updated" -mmin +"$max_age_min")" ]; }; then
    say "refreshing the source lists of: $SUITES"
    apt-get "${APT[@]}" -qq update >&2 || die "apt-get update of $SUITES failed"
    touch "$APT_DIR/updated"
fi

# ---- 2. the source tarball -----------------------------------------------------------
TARBALL='' FULL=''
if [ -n "${CPYTHON_TARBALL:-}" ]; then
    [ -f "$CPYTHON_TARBALL" ] || die "CPYTHON_TARBALL=$CPYTHON_TARBALL: no such file"
    TARBALL=$(readlink -f "$CPYTHON_TARBALL")
    FULL=$(tar -xJOf "$TARBALL" --wildcards '*/Include/patchlevel.h' |
           sed -n 's/^#define PY_VERSION[[:space:]]*"\(.*\)".*/\1/p')
    [[ $FULL == "$MINOR".* ]] || die "$TARBALL holds Python '${FULL:-?}', not $MINOR"
    exe=$(finished "$ROOT/$FULL$FT") && { say "already built: $ROOT/$FULL$FT"; echo "$exe"; exit 0; }
else
    mapfile -t VERSIONS < <(apt-cache "${APT[@]}" showsrc "$SRCPKG" 2>/dev/null |
                            sed -n 's/^Version: //p' | sort -uVr)
    [ ${#VERSIONS[@]} -gt 0 ] || die "no source package $SRCPKG in $SUITES"
    say "$SRCPKG in the archive: ${VERSIONS[*]}"
    tried=()
    for v in "${VERSIONS[@]}"; do
        up=${v#*:}; up=${up%-*}                              # 3.14.10-1 -> 3.14.10
        [[ $up =~ ^${MINOR//./\\.}\.[0-9]+$ ]] || { say "skipping $v (not a release)"; continue; }
        exe=$(finished "$ROOT/$up$FT") && { say "already built: $ROOT/$up$FT"; echo "$exe"; exit 0; }
        dl="$WORK/src/$v"
        orig="$dl/${SRCPKG}_$up.orig.tar.xz"
        if [ ! -s "$orig" ]; then
            mkdir -p "$dl"
            # apt-get checks the files against the signed Sources index.
            if ! (cd "$dl" && apt-get "${APT[@]}" -qq source --download-only "$SRCPKG=$v") \
                   >"$WORK/logs/download-$v.log" 2>&1 || [ ! -s "$orig" ]; then
                why=$(sed -n 's/^E: Failed to fetch [^ ]* *\([0-9][0-9][0-9] [^[]*\).*/\1/p' \
                      "$WORK/logs/download-$v.log" | head -n1)
                say "cannot download $SRCPKG $v from the archive (${why:-see $WORK/logs/download-$v.log})"
                tried+=("$v")
                rm -rf "$dl"
                continue
            fi
        fi
        TARBALL=$orig FULL=$up
        break
    done
    [ -n "$TARBALL" ] || die "no source of $SRCPKG could be downloaded (tried: ${tried[*]});" \
                             "set CPYTHON_TARBALL to a Python-$MINOR.N.tar.xz to build anyway"
fi
PREFIX="$ROOT/$FULL$FT"
EXE="$PREFIX/bin/python$MINOR$FT"
say "building CPython $FULL${FT:+ (free-threaded)} from $TARBALL into $PREFIX with make -j$JOBS"

# ---- 3. build dependencies (bookworm's own packages) -----------------------------------
DEPS=(build-essential pkg-config xz-utils libffi-dev libssl-dev zlib1g-dev libbz2-dev
      liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev libgdbm-dev
      libgdbm-compat-dev uuid-dev tk-dev libexpat1-dev libzstd-dev)
missing=()
for p in "${DEPS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! { command -v sudo >/dev/null && sudo -n true 2>/dev/null; }; then
            die "missing build dependencies; as root: apt-get install ${missing[*]}"
        fi
        SUDO=(sudo -n env DEBIAN_FRONTEND=noninteractive)
    fi
    say "installing build dependencies: ${missing[*]}"
    { "${SUDO[@]}" apt-get -qq update &&
      "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
        >"$WORK/logs/apt-install.log" 2>&1 ||
        { tail -n 20 "$WORK/logs/apt-install.log" >&2; die "apt-get install of ${missing[*]} failed"; }
fi

# ---- 4. configure, make, install into a staging folder -----------------------------------
TAG="$FULL$FT"
BUILD="$WORK/build/$TAG"
STAGE="$WORK/build/$TAG.stage"
LOG="$WORK/logs/build-$TAG.log"
rm -rf "$BUILD" "$STAGE"
mkdir -p "$BUILD"
tar -xJf "$TARBALL" -C "$BUILD" --strip-components=1
CONF=(--prefix="$PREFIX" --with-ensurepip=install)
[ -z "$FT" ] || CONF+=(--disable-gil)
# Debian 12 has no libmpdec-dev; from 3.15 configure no longer falls back to the
# bundled copy by itself, so ask for it whenever the system library is missing.
pkg-config --exists libmpdec 2>/dev/null || CONF+=(--without-system-libmpdec)

t0=$(date +%s)
say "log: $LOG"
(
    cd "$BUILD"
    set -x
    ./configure "${CONF[@]}"
    make -j"$JOBS"
    make install DESTDIR="$STAGE"
) >"$LOG" 2>&1 || { tail -n 40 "$LOG" >&2; die "build of $TAG failed (log: $LOG)"; }
secs=$(( $(date +%s) - t0 ))

# Extension modules that configure could not build are listed by the build itself.
if grep -E -A3 'necessary bits to build these optional modules were not found|Failed to build these modules|Following modules built successfully but were removed' "$LOG" >&2; then
    say "note: see the modules listed above"
fi

# ---- 5. check the result in place, then move it there --------------------------------------
rm -rf "$PREFIX"
mv "$STAGE$PREFIX" "$PREFIX"
rm -rf "$STAGE"
"$EXE" - "$FT" <<'EOF' >&2 || { rm -rf "$PREFIX"; die "the new interpreter fails its checks"; }
import importlib, sys, sysconfig
import ctypes, ssl, sqlite3, venv, ensurepip, zlib, bz2, lzma  # these must work
ctypes.CDLL(None).getpid
assert bool(sysconfig.get_config_var("Py_GIL_DISABLED")) == (sys.argv[1] == "t"), "Py_GIL_DISABLED"
absent = []
for name in ["readline", "curses", "_uuid", "decimal", "dbm.gnu", "tkinter"] + (["_zstd"] if sys.version_info >= (3, 14) else []):
    try:
        importlib.import_module(name)
    except ImportError:
        absent.append(name)
print("ok:", sys.version.replace("\n", " "), "| ssl", ssl.OPENSSL_VERSION, "| sqlite", sqlite3.sqlite_version)
if absent:
    print("note: optional modules that do not import:", " ".join(absent))
EOF
VCHECK="$WORK/build/$TAG.venv-check"
rm -rf "$VCHECK"
if ! { "$EXE" -m venv "$VCHECK" && "$VCHECK/bin/python" -m pip --version >&2; }; then
    rm -rf "$PREFIX" "$VCHECK"
    die "venv/pip does not work with $EXE"
fi
rm -rf "$VCHECK" "$BUILD"
printf 'version=%s\nfree_threaded=%s\nsource=%s\njobs=%s\nseconds=%s\nbuilt=%s\n' \
    "$FULL" "${FT:-no}" "$TARBALL" "$JOBS" "$secs" "$(date -u +%FT%TZ)" >"$PREFIX/.build-cpython.done"
say "built $TAG in ${secs}s (configure + make -j$JOBS + install)"
echo "$EXE"
