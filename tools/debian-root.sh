#!/usr/bin/env bash
# tools/debian-root.sh: a Debian root folder of one suite and architecture, holding that
# suite's interpreters, and a way to run a command in it.
#
#   tools/debian-root.sh [ROOT OPTIONS] ensure
#           make the root (once), or a fresh one when it is older than --max-age days;
#           prints its path
#   tools/debian-root.sh [ROOT OPTIONS] run [--bind HOST[:INSIDE[:ro]]]... [--env NAME[=VALUE]]...
#                        [--cwd DIR] -- CMD [ARGS...]
#           run CMD inside (after an ensure); exits with CMD's status, or 125 when the
#           tool itself fails
#   tools/debian-root.sh [ROOT OPTIONS] emulate -- CMD [ARGS...]
#           (a root of another architecture) run CMD on this machine, not inside, in a
#           namespace where the root's programs run: QEMU_LD_PREFIX names the root, so
#           an interpreter of the root (ROOT/usr/bin/python3.X) finds its libraries there
#           and the tools of this machine (compilers, cmake) stay at hand; the cross
#           builds of the wheelhouse and the aarch64 step use it
#   tools/debian-root.sh [ROOT OPTIONS] interpreters
#           the python3.X executables inside (paths inside the root)
#   tools/debian-root.sh [ROOT OPTIONS] rebuild
#           make a fresh root now and put it in place of the old one
#
# ROOT OPTIONS (a root is made for one set of them; a call that wants packages the root
# lacks makes it anew, so every caller of one root passes the same set; .ci/lib.sh holds
# the project's):
#   --suite SUITE      Debian suite (default unstable)
#   --arch ARCH        Debian architecture (default this machine's); arm64 on an amd64
#                      machine runs through qemu-user (below)
#   --python "X.Y..."  interpreter versions: pythonX.Y, -dev and -venv of each (default 3.14 3.15)
#   --extra "PKG..."   packages beyond those (default none)
#   --max-age DAYS     make a fresh root when this one is older (default 7; 0 = at every ensure)
#
# A root of this machine's architecture also holds what a C++ extension build and a
# test run need (g++, make, cmake, ninja-build, pkg-config, git, ca-certificates). A
# root of another architecture holds no build tools: its interpreters and their headers
# (for a cross build on this machine), and this machine's CA certificates.
#
# The root is made with debootstrap (installed from this machine's own archive when
# missing). A fresh root is built beside the old one and swapped in only once its
# interpreters make a working venv, so a failed refresh leaves the old root in use; the
# marker ROOT/.debian-root.done records what it holds. `run` mounts /proc, /dev (with
# /dev/pts and /dev/shm) and /sys in a private mount namespace, so nothing stays mounted
# when the command ends, however it ends. Each `run` first copies in what makes apt and
# pip reach the same archives as on this machine: resolv.conf, hosts, apt's Acquire
# settings, the local CA certificates, the pip configuration files (system and user) and
# the PIP_*, proxy and CA variables; local folders and files that the pip configuration
# names (find-links, local indexes, constraints) are bound read-only at the same path.
# Runs side by side share a root (a shared lock while they use it); making one takes an
# exclusive lock, and a fresh root waits to go in until no run uses the old one.
#
# Another architecture: the root's programs run through qemu-user's static emulator
# (qemu-aarch64-static from Debian's qemu-user-static: the one on PATH, or else the
# package unpacked, never installed, into $KELVORA_TOOLS_CACHE/qemu, so that nothing
# registers it on the machine). Its binfmt_misc entry is registered only inside a user
# namespace of the command's own (with a mount and a pid namespace): the kernel gives
# that namespace a binfmt_misc instance of its own, the entry goes when the command
# ends, and the machine's own binfmt_misc is never written. The tool checks that it is
# not in the machine's own user namespace and that the instance it mounted is a fresh
# one (only `register` and `status` in it), and refuses to go on otherwise, so a kernel without instances per user namespace (before 6.7)
# fails here rather than registering anything machine-wide. Such a root is unpacked, not
# configured: debootstrap --foreign fetches its packages and every one is unpacked on
# this machine, natively, in half a minute; their maintainer scripts, which would take 4
# to 11 minutes under emulation, never run (see build_new). Its package list is
# ROOT/.debian-root.unpacked.
#
# Needs root (debootstrap, mount, chroot). Cache: $KELVORA_TOOLS_CACHE (default
# ~/.cache/kelvora-tools) holds the root as SUITE-root (this machine's architecture) or
# SUITE-ARCH-root, and beside it ROOT.state/ (locks and logs). Other knobs:
#   DEBIAN_ROOT            the root folder (instead of the one in the cache)
#   DEBIAN_ROOT_VARIANT    debootstrap variant: minbase or buildd (default minbase)
#   DEBIAN_ROOT_MIRROR     Debian archive (default: the one in this machine's apt sources)
#   DEBIAN_ROOT_QEMU_CPU   the CPU that qemu-user emulates (QEMU_CPU of the root's programs;
#                          default neoverse-n1, the core of common arm64 servers: qemu's
#                          default "max" computes pointer authentication codes the slow,
#                          architected way, and Debian unstable's interpreters, built with
#                          branch protection, then run some 30 times slower)
#   DEBIAN_ROOT_UNSHARE    1 (default): private mount namespace; 0: mount in this one and
#                          unmount on exit (for machines where unshare is not allowed;
#                          this machine's architecture only)
set -euo pipefail
export LC_ALL=C.UTF-8
PATH=$PATH:/usr/sbin:/sbin

ME=debian-root
DIE_RC=1
say() { printf '%s: %s\n' "$ME" "$*" >&2; }
die() { printf '%s: %s\n' "$ME" "$*" >&2; exit "$DIE_RC"; }

SELF=$(readlink -f -- "${BASH_SOURCE[0]}")
# shellcheck source=debian-lib.sh
. "$(dirname -- "$SELF")/debian-lib.sh"

SUITE=unstable ARCH='' PYTHON_LIST="3.14 3.15" EXTRA_LIST='' MAX_AGE=7
ROOT_ARGS=()                              # the root options, for the tool's own calls of itself
while [ $# -gt 0 ]; do
    case $1 in
        --suite | --arch | --python | --extra | --max-age)
            [ $# -ge 2 ] || die "$1 needs a value"
            ROOT_ARGS+=("$1" "$2")
            case $1 in
                --suite) SUITE=$2 ;; --arch) ARCH=$2 ;; --python) PYTHON_LIST=$2 ;;
                --extra) EXTRA_LIST=$2 ;; --max-age) MAX_AGE=$2 ;;
            esac
            shift 2 ;;
        *) break ;;
    esac
done
HOST_ARCH=$(dpkg --print-architecture 2>/dev/null || echo amd64)
ARCH=${ARCH:-$HOST_ARCH}
FOREIGN=0
[ "$ARCH" = "$HOST_ARCH" ] || FOREIGN=1
[[ $SUITE =~ ^[a-z]+$ ]] || die "--suite: bad suite '$SUITE'"
CACHE=$(tool_cache)
if [ "$FOREIGN" = 1 ]; then NAME="$SUITE-$ARCH-root"; else NAME="$SUITE-root"; fi
ROOT=$(realpath -m -- "${DEBIAN_ROOT:-$CACHE/$NAME}")
STATE="$ROOT.state"
MARK=.debian-root.done                    # inside a root: written once it passed its checks
OLD_MARK=.unstable-root.done              # the same, written by an earlier tool of this cache
VARIANT=${DEBIAN_ROOT_VARIANT:-minbase}
USE_UNSHARE=${DEBIAN_ROOT_UNSHARE:-1}
read -ra PYTHONS <<<"$PYTHON_LIST"
WANT=()
for v in "${PYTHONS[@]}"; do
    [[ $v =~ ^3\.[0-9]+$ ]] || die "--python: bad version '$v' (want 3.N)"
    WANT+=("python$v" "python$v-dev" "python$v-venv")
done
read -ra EXTRA <<<"$EXTRA_LIST"
if [ "$FOREIGN" = 0 ]; then
    # The compiler, the build tools the project's build backend drives, git for versioned
    # checkouts, and CA certificates for pip over https.
    WANT+=(g++ make cmake ninja-build pkg-config git ca-certificates "${EXTRA[@]}")
else
    WANT+=("${EXTRA[@]}")
fi
[[ $MAX_AGE =~ ^[0-9]+$ ]] || die "--max-age must be a number of days"
[ "$ROOT" != / ] || die "DEBIAN_ROOT must not be /"

# The emulators for roots of another architecture: qemu-user's name for the CPU, and the
# ELF header (magic and mask of the binfmt_misc entry) of that architecture's programs.
case $ARCH in
    "$HOST_ARCH") ;;
    arm64)
        QEMU_CPU=aarch64
        BINFMT_MAGIC='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
        BINFMT_MASK='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
    *) die "--arch $ARCH: only this machine's architecture ($HOST_ARCH) and arm64 are supported" ;;
esac
BINFMT_NAME="kelvora-${QEMU_CPU:-}"
EMULATED_CPU=${DEBIAN_ROOT_QEMU_CPU:-neoverse-n1}

mirror() {
    if [ -n "${DEBIAN_ROOT_MIRROR:-}" ]; then printf '%s\n' "${DEBIAN_ROOT_MIRROR%/}"; else system_mirror; fi
}

need_root() { [ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap, mount and chroot need it)"; }

# ---- paths inside a root: never write or mount through a symlink that leaves it ------------

# inside R PATH: prints R/PATH with its symlinks resolved, failing if that is not in R.
inside() {
    local r p
    r=$(realpath -m -- "$1") p=$(realpath -m -- "$1/$2")
    case $p in "$r" | "$r"/*) printf '%s\n' "$p" ;; *) return 1 ;; esac
}
mkdir_inside() {  # mkdir_inside R DIR
    local d
    d=$(inside "$1" "$2") || die "$2 leads out of the root $1"
    mkdir -p -- "$d"
    inside "$1" "$2" >/dev/null || die "$2 leads out of the root $1"
}
CHANGED=0
put_file() {  # put_file R PATH MODE < content: replace R/PATH with a regular file if it differs
    local dir tmp
    mkdir_inside "$1" "$(dirname -- "$2")"
    dir=$(inside "$1" "$(dirname -- "$2")")
    tmp=$(mktemp "$dir/.$ME.XXXXXX")
    cat >"$tmp"
    chmod "$3" "$tmp"
    if [ ! -L "$dir/${2##*/}" ] && cmp -s "$tmp" "$dir/${2##*/}"; then
        rm -f -- "$tmp"
        chmod "$3" "$dir/${2##*/}"
    else
        mv -f -- "$tmp" "$dir/${2##*/}"      # rename replaces a symlink, never its target
        CHANGED=1
    fi
}
drop_file() {  # drop_file R PATH: remove R/PATH if it is there
    local dir
    dir=$(inside "$1" "$(dirname -- "$2")") || return 0
    if [ -e "$dir/${2##*/}" ] || [ -L "$dir/${2##*/}" ]; then rm -f -- "$dir/${2##*/}"; CHANGED=1; fi
}

mounts_under() {  # the mount points at or under a folder, in this mount namespace
    local d
    d=$(realpath -m -- "$1")
    awk -v d="$d" '{ p = $5; gsub(/\\040/, " ", p); if (p == d || index(p, d "/") == 1) print p }' /proc/self/mountinfo
}
safe_rm() {
    [ -e "$1" ] || [ -L "$1" ] || return 0
    [ -z "$(mounts_under "$1")" ] || die "refusing to delete $1: something is mounted under it"
    rm -rf --one-file-system -- "$1"
}

# ---- running a command in a root ---------------------------------------------------------

# The environment of a command inside: a clean one, plus what reaches the archives.
base_env() {
    local v
    ENVS=(HOME=/root USER=root LOGNAME=root SHELL=/bin/sh LANG=C.UTF-8
          PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
    [ -z "${TERM:-}" ] || ENVS+=("TERM=$TERM")
    [ "$FOREIGN" = 0 ] || ENVS+=("QEMU_CPU=$EMULATED_CPU")
    while IFS= read -r v; do
        case $v in
            PIP_* | http_proxy | https_proxy | ftp_proxy | all_proxy | no_proxy | \
            HTTP_PROXY | HTTPS_PROXY | FTP_PROXY | ALL_PROXY | NO_PROXY | \
            SSL_CERT_FILE | SSL_CERT_DIR | REQUESTS_CA_BUNDLE | CURL_CA_BUNDLE)
                ENVS+=("$v=${!v}") ;;
        esac
    done < <(compgen -e)
}


# ---- another architecture: the emulator and a namespace of its own -------------------------

# Prints the static emulator of the root's architecture: the one on PATH, or the one of
# Debian's qemu-user-static unpacked into the cache (with dpkg-deb, not installed: an
# installed package would register its binfmt_misc entries machine-wide).
QEMU_DIR="$CACHE/qemu"
qemu_static() {
    local exe deb
    if exe=$(command -v "qemu-$QEMU_CPU-static"); then printf '%s\n' "$exe"; return 0; fi
    exe="$QEMU_DIR/usr/bin/qemu-$QEMU_CPU-static"
    if [ -x "$exe" ]; then printf '%s\n' "$exe"; return 0; fi
    need_root
    mkdir -p "$QEMU_DIR.download"
    exec 5>>"$QEMU_DIR.lock"
    flock 5
    if [ ! -x "$exe" ]; then
        say "unpacking qemu-user-static (for qemu-$QEMU_CPU-static) into $QEMU_DIR"
        rm -f "$QEMU_DIR.download"/*.deb
        { apt-get -o DPkg::Lock::Timeout=600 -qq update &&
          (cd "$QEMU_DIR.download" && apt-get -o APT::Sandbox::User=root -qq download qemu-user-static); } >&2 ||
            die "could not download qemu-user-static from this machine's archive"
        deb=$(ls "$QEMU_DIR.download"/qemu-user-static_*.deb)
        rm -rf "$QEMU_DIR.new"
        dpkg-deb -x "$deb" "$QEMU_DIR.new"
        [ -x "$QEMU_DIR.new/usr/bin/qemu-$QEMU_CPU-static" ] || die "$deb has no qemu-$QEMU_CPU-static"
        # Only this architecture's emulator is kept (the package holds some 30, 370 MB).
        find "$QEMU_DIR.new" ! -type d ! -path "*/usr/bin/qemu-$QEMU_CPU-static" -delete
        rm -rf "$QEMU_DIR" && mv "$QEMU_DIR.new" "$QEMU_DIR"
        rm -f "$QEMU_DIR.download"/*.deb
    fi
    exec 5>&-
    printf '%s\n' "$exe"
}

# in_namespace CMD...: CMD as root of a new user namespace that maps every user and group
# to itself (dpkg and apt inside a root change owners), with a mount and a pid namespace
# of its own (what runs inside ends with it). The map is written from here, where root
# may write any; the command waits for it.
in_namespace() {
    local fifo pid me i rc=0
    fifo=$(mktemp -u "${TMPDIR:-/tmp}/$ME-ns.XXXXXX")
    mkfifo -m 600 "$fifo"
    # shellcheck disable=SC2016  # expanded by the shell inside
    unshare --user --mount --pid --fork --kill-child --propagation private -- "$BASH" -c \
        'exec 3<>"$1"; read -r -t 60 -u 3 go && [ "$go" = go ] || exit 125; exec 3<&-; shift; exec "$@"' \
        "$ME" "$fifo" "$@" <&0 &
    pid=$!
    # unshare ignores TERM and INT while it waits; the namespace's first process is what
    # ends everything in it.
    trap 'pkill -KILL -P "$pid" 2>/dev/null; kill -KILL "$pid" 2>/dev/null' HUP INT TERM
    me=$(readlink /proc/self/ns/user)
    for ((i = 0; i < 1000; i++)); do
        [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null || echo "$me")" = "$me" ] || break
        sleep 0.01
    done
    if printf '0 0 4294967295\n' >"/proc/$pid/uid_map" && printf '0 0 4294967295\n' >"/proc/$pid/gid_map"; then
        echo go >"$fifo"
    else
        echo no >"$fifo"
        say "could not map the users of a new user namespace"
    fi
    wait "$pid" || rc=$?
    trap - HUP INT TERM
    rm -f "$fifo"
    return "$rc"
}

# register_emulator: inside in_namespace, mounts this namespace's own binfmt_misc instance
# and registers the emulator there (F: the kernel opens it now, so it runs inside a chroot).
register_emulator() {
    local b=/proc/sys/fs/binfmt_misc entries
    # Never in the machine's own user namespace (the kernel's fixed number of the initial
    # one), where the instance, and so the entry, would be the whole machine's: an
    # internal entry of this tool called by hand must not register anything.
    [ "$(readlink /proc/self/ns/user)" != "user:[4026531837]" ] ||
        die "refusing to register an emulator in the machine's own user namespace"
    mount -t binfmt_misc binfmt_misc "$b" ||
        die "cannot mount a binfmt_misc of this user namespace's own (Linux 6.7 or newer gives one)"
    entries=$(ls -A "$b" | sort | paste -sd' ')
    [ "$entries" = "register status" ] ||
        die "the binfmt_misc mounted here holds entries ($entries): not a fresh instance of this namespace's own; registering nothing"
    printf ':%s:M::%s:%s:%s:F' "$BINFMT_NAME" "$BINFMT_MAGIC" "$BINFMT_MASK" "$(qemu_static)" >"$b/register"
}

enter() {
    local r=$1 cwd=$2 n=$3 i rc=0
    shift 3
    local binds=("${@:1:n*3}")
    shift $((n * 3))
    local m=$1
    shift
    local envs=("${@:1:m}")
    shift "$m"
    [ "${1:-}" = -- ] && shift
    MOUNTED=()
    trap unmount_all EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    if [ "$FOREIGN" = 1 ]; then
        register_emulator
        # The namespace, and every mount in it, goes when the command ends (a user
        # namespace cannot unmount the parts of /dev and /sys it was handed).
        trap - EXIT
    fi
    mount -t proc proc "$r/proc" 2>/dev/null || mount --rbind /proc "$r/proc"
    MOUNTED+=("$r/proc")
    for i in dev sys; do
        mount --rbind "/$i" "$r/$i"
        MOUNTED+=("$r/$i")
        mount --make-rslave "$r/$i"
    done
    for ((i = 0; i < n; i++)); do
        mount --bind "${binds[i*3]}" "${binds[i*3+1]}"
        MOUNTED+=("${binds[i*3+1]}")
        [ "${binds[i*3+2]}" != ro ] || mount -o remount,bind,ro "${binds[i*3+1]}"
    done
    # shellcheck disable=SC2016  # expanded by the shell inside
    chroot "$r" /usr/bin/env -i "${envs[@]}" /bin/sh -c 'cd "$1" || exit 125; shift; exec "$@"' \
        "$ME" "$cwd" "$@" || rc=$?
    exit "$rc"
}
unmount_all() {
    local i
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do
        umount -R "${MOUNTED[i]}" 2>/dev/null || umount -R -l "${MOUNTED[i]}" 2>/dev/null ||
            say "could not unmount ${MOUNTED[i]}"
    done
    MOUNTED=()
}

# in_root R CWD -- CMD...: run CMD in R with the binds in BINDS (SRC DST MODE triples) and
# the environment in ENVS; returns CMD's status.
in_root() {
    local r=$1 cwd=$2 rc=0
    shift 2
    [ "${1:-}" = -- ] && shift
    local args=("$r" "$cwd" $((${#BINDS[@]} / 3)) "${BINDS[@]}" "${#ENVS[@]}" "${ENVS[@]}" -- "$@")
    # The command gets no lock descriptors (a daemon it leaves behind must not hold the
    # root); this process keeps the shared lock until the command has ended.
    if [ "$FOREIGN" = 1 ]; then
        in_namespace "$BASH" "$SELF" "${ROOT_ARGS[@]}" __enter "${args[@]}" 6>&- 7>&- 8>&- || rc=$?
    elif [ "$USE_UNSHARE" = 1 ]; then
        unshare --mount --propagation private -- "$BASH" "$SELF" "${ROOT_ARGS[@]}" __enter "${args[@]}" 6>&- 7>&- 8>&- || rc=$?
    else
        "$BASH" "$SELF" "${ROOT_ARGS[@]}" __enter "${args[@]}" 6>&- 7>&- 8>&- || rc=$?
    fi
    return "$rc"
}

# chroot_plain R CMD...: a quick command in R (of this machine's architecture), with a
# clean environment and nothing mounted.
chroot_plain() {
    local r=$1
    shift
    chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# ---- what a root takes over from this machine ------------------------------------------

# Host paths that the pip configuration names (find-links, local indexes, constraints,
# certificates), one per line; a local index ".../simple" comes with its parent folder,
# where such indexes keep the files they link to.
pip_paths() {
    local f key val tok p toks
    {
        for f in /etc/pip.conf /etc/xdg/pip/pip.conf "${XDG_CONFIG_HOME:-$HOME/.config}/pip/pip.conf" \
                 "$HOME/.pip/pip.conf" ${PIP_CONFIG_FILE:+"$PIP_CONFIG_FILE"}; do
            [ -f "$f" ] || continue
            awk '/^[ \t]*([#;]|\[|$)/ { next }
                 /^[ \t]/ { if (key != "") print key "\t" $0; next }
                 { key = $0; sub(/[ \t]*[=:].*/, "", key); v = $0
                   if (sub(/^[^=:]*[=:]/, "", v)) print key "\t" v; else key = "" }' "$f"
        done
        while IFS= read -r f; do
            case $f in PIP_*) key=${f#PIP_}; key=${key//_/-}; printf '%s\t%s\n' "${key,,}" "${!f}" ;; esac
        done < <(compgen -e)
        [ -z "${PIP_CONFIG_FILE:-}" ] || printf 'config-file\t%s\n' "$PIP_CONFIG_FILE"
        for f in SSL_CERT_FILE SSL_CERT_DIR REQUESTS_CA_BUNDLE CURL_CA_BUNDLE; do
            [ -z "${!f:-}" ] || printf 'cert\t%s\n' "${!f}"
        done
    } | while IFS=$'\t' read -r key val; do
        read -ra toks <<<"$val"
        for tok in "${toks[@]}"; do
            case $tok in
                file://localhost/*) p=${tok#file://localhost} ;;
                file://*) p=${tok#file://} ;;
                file:/*) p=${tok#file:} ;;
                /*) p=$tok ;;
                *) continue ;;
            esac
            p=${p%%#*}
            case $key in
                index-url | extra-index-url) p=${p%/}; [ "${p##*/}" != simple ] || p=${p%/*} ;;
            esac
            if [ -e "$p" ]; then realpath -- "$p"; fi
        done
    done | sort -u
}

# The pip paths to bind into R: not the trust store, which R has of its own (with this
# machine's local CA certificates), not a system folder, and not one inside another.
pip_binds() {
    local r=$1 p last=''
    while IFS= read -r p; do
        case $p in
            /etc/ssl/* | /usr/share/ca-certificates/* | /usr/local/share/ca-certificates/*)
                [ -e "$r$p" ] && continue ;;
        esac
        case $p in
            / | /bin | /boot | /dev | /dev/* | /etc | /home | /lib | /lib32 | /lib64 | /libx32 | /opt | \
            /proc | /proc/* | /root | /run | /sbin | /srv | /sys | /sys/* | /tmp | /usr | /var)
                say "not binding $p (named by the pip configuration): a system folder"; continue ;;
        esac
        if [ -n "$last" ] && [[ $p == "$last"/* ]]; then continue; fi
        last=$p
        printf '%s\n' "$p"
    done < <(pip_paths)
}

# add_bind R SRC DST MODE: make the mount point in R and queue the bind.
add_bind() {
    local t
    if [ -d "$2" ]; then
        mkdir_inside "$1" "$3"
    else
        mkdir_inside "$1" "$(dirname -- "$3")"
        t=$(inside "$1" "$3") || die "$3 leads out of the root $1"
        [ -e "$t" ] || : >"$t"
    fi
    t=$(inside "$1" "$3") || die "$3 leads out of the root $1"
    [ "$t" != "$(realpath -m -- "$1")" ] || die "cannot bind over the root itself"
    if [ -d "$2" ] && [ ! -d "$t" ]; then die "cannot bind folder $2 on file $3"; fi
    if [ ! -d "$2" ] && [ -d "$t" ]; then die "cannot bind file $2 on folder $3"; fi
    BINDS+=("$2" "$t" "$4")
}

# Copies in what makes apt and pip inside reach the same archives as this machine.
sync_host_config() {
    local r=$1 m f dst cas=/usr/local/share/ca-certificates
    exec 6>>"$STATE/sync.lock"
    flock 6
    CHANGED=0
    for f in /etc/resolv.conf /etc/hosts; do
        # shellcheck disable=SC2094  # reads the host's file, writes the root's
        [ ! -r "$f" ] || put_file "$r" "$f" 0644 <"$f"
    done
    if m=$(mirror); then
        printf 'deb %s %s main\n' "$m" "$SUITE" | put_file "$r" /etc/apt/sources.list 0644
    fi
    {
        echo "// This machine's Acquire settings (proxies, checks), copied by $ME."
        apt-config dump 2>/dev/null | grep -E '^Acquire::((https?|ftp)(::| )|(Check-Valid-Until|Check-Date|Retries|ForceIPv4|ForceIPv6|Max-ValidTime) )' |
            grep -v 'Proxy-Auto-Detect' || :
    } | put_file "$r" /etc/apt/apt.conf.d/90kelvora-root-host 0644
    # pip configuration: the system files at their own paths, the user's under /root.
    for f in /etc/pip.conf:/etc/pip.conf /etc/xdg/pip/pip.conf:/etc/xdg/pip/pip.conf \
             "${XDG_CONFIG_HOME:-$HOME/.config}/pip/pip.conf:/root/.config/pip/pip.conf" \
             "$HOME/.pip/pip.conf:/root/.pip/pip.conf"; do
        dst=${f##*:} f=${f%:*}
        if [ -f "$f" ]; then put_file "$r" "$dst" 0644 <"$f"; else drop_file "$r" "$dst"; fi
    done
    if [ "$FOREIGN" = 1 ]; then
        # A root of another architecture has no ca-certificates package (its update script,
        # a program run per certificate, takes minutes under emulation): it gets this
        # machine's trust store itself, local CA certificates included.
        for f in /etc/ssl/certs/ca-certificates.crt; do
            [ ! -f "$f" ] || put_file "$r" "$f" 0644 <"$f"
        done
        exec 6>&-
        return 0
    fi
    # This machine's local CA certificates join the root's trust store.
    local before=$CHANGED
    CHANGED=0
    if [ -d "$cas" ]; then
        while IFS= read -r -d '' f; do
            [ ! -f "$f" ] || put_file "$r" "$cas/${f#"$cas"/}" 0644 <"$f"
        done < <(find "$cas" -name '*.crt' -print0)
    fi
    if [ -d "$r$cas" ]; then
        while IFS= read -r -d '' f; do
            [ -f "$cas/${f#"$r$cas"/}" ] || drop_file "$r" "${f#"$r"}"
        done < <(find "$r$cas" -name '*.crt' -print0)
    fi
    if [ "$CHANGED" = 1 ] && [ -x "$r/usr/sbin/update-ca-certificates" ]; then
        chroot_plain "$r" update-ca-certificates >"$STATE/logs/update-ca-certificates.log" 2>&1 ||
            say "update-ca-certificates failed inside $r (log: $STATE/logs/update-ca-certificates.log)"
    fi
    CHANGED=$((before | CHANGED))
    exec 6>&-
}


# ---- making a root ---------------------------------------------------------------------

marker() {  # the marker of a finished root R, if it has one
    if [ -f "$1/$MARK" ]; then printf '%s\n' "$1/$MARK"; elif [ -f "$1/$OLD_MARK" ]; then printf '%s\n' "$1/$OLD_MARK"; else return 1; fi
}
root_ok() { marker "$1" >/dev/null && [ -x "$1/usr/bin/env" ] && [ -x "$1/bin/sh" ]; }

missing_packages() {  # the wanted packages that are not installed (or unpacked) in R
    local installed
    if [ "$FOREIGN" = 1 ]; then
        installed=$(sed 's/=.*//' "$1/.debian-root.unpacked" 2>/dev/null || :)
    else
        installed=$(awk '/^Package: / { p = $2 } /^Status: / { if ($0 == "Status: install ok installed") print p }' \
            "$1/var/lib/dpkg/status" 2>/dev/null || :)
    fi
    for p in "${WANT[@]}"; do
        grep -qx -- "$p" <<<"$installed" || printf '%s\n' "$p"
    done
}

versions_of() {  # R PKG...: PKG=VERSION of each installed (or unpacked) one
    local r=$1
    shift
    if [ "$FOREIGN" = 1 ]; then
        grep -E "^($(IFS='|'; echo "$*"))=" "$r/.debian-root.unpacked"
        return
    fi
    awk -v want=" $* " '/^Package: / { p = $2 } /^Version: / { v = $2 }
        /^$/ { if (index(want, " " p " ")) print p "=" v; p = v = "" }' "$r/var/lib/dpkg/status"
}

age_days_over() {  # the root's marker is older than MAX_AGE days
    local t m
    m=$(marker "$ROOT") || return 0
    t=$(stat -c %Y "$m" 2>/dev/null) || return 0
    [ $(($(date +%s) - t)) -ge $((MAX_AGE * 86400)) ]
}

ensure_debootstrap() {
    command -v debootstrap >/dev/null && return 0
    say "debootstrap is missing: installing it from this machine's archive (apt-get install debootstrap)"
    { apt-get -q update && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap; } \
        >"$STATE/logs/install-debootstrap.log" 2>&1 ||
        { tail -n 20 "$STATE/logs/install-debootstrap.log" >&2
          die "could not install debootstrap; install it (apt-get install debootstrap) and run again"; }
    command -v debootstrap >/dev/null || die "debootstrap is still missing"
}

# build_new: a complete, checked root in $ROOT.new (the caller holds the build lock).
build_new() {
    local new="$ROOT.new" m t0 log="$STATE/logs/build.log" v exe check
    safe_rm "$new"
    ensure_debootstrap
    m=$(mirror) || die "found no Debian archive in this machine's apt sources; set DEBIAN_ROOT_MIRROR"
    t0=$(date +%s)
    say "making a Debian $SUITE $ARCH root in $new ($VARIANT, from $m); log: $log"
    mkdir -p "$new"
    : >"$log"
    # A private mount namespace, so that what debootstrap mounts inside goes with it.
    local ns=()
    [ "$USE_UNSHARE" != 1 ] || ns=(unshare --mount --propagation private --)
    BINDS=()
    base_env
    ENVS+=(DEBIAN_FRONTEND=noninteractive)
    if [ "$FOREIGN" = 1 ]; then
        qemu_static >/dev/null
        # debootstrap's first stage fetches the packages (checked against the archive's
        # signed index) and unpacks the base system, natively; the other packages are
        # unpacked here the same way. Their maintainer scripts are not run: under
        # emulation the second stage takes 4 to 11 minutes on 2 cores (dpkg, perl and
        # every standard library byte-compiled, one emulated process at a time), and the
        # interpreters need nothing of it but the users and groups, copied from
        # base-passwd's tables below, and the byte compilation, done by the checks.
        "${ns[@]}" debootstrap --foreign --arch="$ARCH" --variant="$VARIANT" --components=main \
            --include="$(IFS=,; echo "${WANT[*]}")" "$SUITE" "$new" "$m" >>"$log" 2>&1 ||
            { tail -n 30 "$log" >&2; die "debootstrap --foreign failed (log: $log)"; }
        local deb
        while read -r _ deb; do
            dpkg-deb -x "$new$deb" "$new" || die "cannot unpack $deb"
        done <"$new/debootstrap/debpaths"
        # The package list (name=version, from the files' names) stands in for dpkg's
        # status, which records nothing of an unpacked package.
        sed -n 's|^[^ ]* .*/\([^_/]*\)_\([^_]*\)_[^_]*\.deb$|\1=\2|p' "$new/debootstrap/debpaths" |
            sed 's/%3a/:/' | sort >"$new/.debian-root.unpacked"
        safe_rm "$new/debootstrap"
        rm -f "$new"/var/cache/apt/archives/*.deb
        put_file "$new" /etc/passwd 0644 <"$new/usr/share/base-passwd/passwd.master"
        put_file "$new" /etc/group 0644 <"$new/usr/share/base-passwd/group.master"
        nodoc_config "$new"
        sync_host_config "$new"
        say "unpacked in $(($(date +%s) - t0))s"
        check="import ssl, sqlite3, ctypes, venv, ensurepip, sysconfig; ctypes.CDLL(None)"
    else
        "${ns[@]}" debootstrap --variant="$VARIANT" --components=main --include=ca-certificates \
            "$SUITE" "$new" "$m" >>"$log" 2>&1 ||
            { tail -n 30 "$log" >&2; die "debootstrap failed (log: $log)"; }
        # debootstrap leaves its index uncompressed; apt fetches it again and keeps it compressed.
        find "$new/var/lib/apt/lists" -maxdepth 1 -type f ! -name lock -delete
        say "debootstrap done in $(($(date +%s) - t0))s; installing: ${WANT[*]}"
        nodoc_config "$new"
        sync_host_config "$new"
        {
            in_root "$new" / -- apt-get update &&
            in_root "$new" / -- apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
                full-upgrade &&
            in_root "$new" / -- apt-get -y install "${WANT[@]}" &&
            in_root "$new" / -- apt-get clean
        } >>"$log" 2>&1 || { tail -n 30 "$log" >&2; die "installing the packages failed (log: $log)"; }
        check="import ssl, sqlite3, ctypes, venv, ensurepip, sysconfig; ctypes.CDLL(None)"
    fi
    [ -z "$(missing_packages "$new")" ] ||
        die "the new root lacks: $(missing_packages "$new" | paste -sd' ') (log: $log)"
    # Every interpreter must start, load its core modules and make a venv (with a working
    # pip on this machine's architecture; under emulation the venv without it, which the
    # wheelhouse makes anyway).
    for v in "${PYTHONS[@]}"; do
        exe=/usr/bin/python$v
        if [ "$FOREIGN" = 1 ]; then
            # With the byte compilation of the standard library that the interpreter's
            # maintainer scripts would have made (every emulated start reads it).
            in_root "$new" / -- /bin/sh -c "set -e; rm -rf /tmp/$ME-check; $exe -c '$check'; $exe -m compileall -q -j0 -x '/test/|/lib2to3/tests/' /usr/lib/python$v; $exe -m venv --without-pip /tmp/$ME-check; /tmp/$ME-check/bin/python -c 'import sys; assert sys.prefix != sys.base_prefix'; rm -rf /tmp/$ME-check" \
                >>"$log" 2>&1 || { tail -n 20 "$log" >&2; die "python$v fails its checks in the new root (log: $log)"; }
        else
            in_root "$new" / -- /bin/sh -c "set -e; rm -rf /tmp/$ME-check; $exe -c '$check'; $exe -m venv /tmp/$ME-check; /tmp/$ME-check/bin/python -m pip --version; rm -rf /tmp/$ME-check" \
                >>"$log" 2>&1 || { tail -n 20 "$log" >&2; die "python$v fails its checks in the new root (log: $log)"; }
        fi
    done
    {
        printf 'suite=%s\narch=%s\nvariant=%s\nmirror=%s\nbuilt=%s\nseconds=%s\npackages=%s\n' "$SUITE" "$ARCH" \
            "$VARIANT" "$m" "$(date -u +%FT%TZ)" "$(($(date +%s) - t0))" "${WANT[*]}"
        versions_of "$new" "${PYTHONS[@]/#/python}"
    } >"$new/$MARK"
    say "new root ready in $(($(date +%s) - t0))s ($(du -sh --one-file-system "$new" | cut -f1))"
}

# nodoc_config R: no services start inside; no documentation, manuals or translations; no
# recommends.
nodoc_config() {
    printf '#!/bin/sh\nexit 101\n' | put_file "$1" /usr/sbin/policy-rc.d 0755
    printf '%s\n' 'path-exclude=/usr/share/doc/*' 'path-include=/usr/share/doc/*/copyright' \
        'path-exclude=/usr/share/man/*' 'path-exclude=/usr/share/info/*' \
        'path-exclude=/usr/share/locale/*' 'path-include=/usr/share/locale/locale.alias' |
        put_file "$1" /etc/dpkg/dpkg.cfg.d/90kelvora-root-nodoc 0644
    printf '%s\n' 'APT::Install-Recommends "false";' 'APT::Install-Suggests "false";' \
        'Acquire::Languages "none";' 'Acquire::GzipIndexes "true";' 'Dpkg::Use-Pty "false";' 'quiet "1";' |
        put_file "$1" /etc/apt/apt.conf.d/90kelvora-root 0644
}

# swap_in: put $ROOT.new in place of $ROOT (the caller holds the root lock exclusively).
swap_in() {
    safe_rm "$ROOT.old"
    if [ -e "$ROOT" ]; then mv -- "$ROOT" "$ROOT.old"; fi
    mv -- "$ROOT.new" "$ROOT"
    rm -f "$STATE/refresh-failed"
    say "the fresh root is in place ($(sed -n 's/^built=//p' "$(marker "$ROOT")"))"
}

new_ready() { root_ok "$ROOT.new" && [ -z "$(missing_packages "$ROOT.new")" ]; }

# ensure: leaves fd 8 holding a shared lock on a complete root ($ROOT.state/root.lock).
# When there is no root, it lacks a wanted package, or it is older than MAX_AGE days, a
# fresh one is made beside it (others go on using the old one meanwhile) and swapped in;
# a refresh does not wait for the runs in progress: its root goes in at a later ensure.
ensure() {
    local why='' swapped=0
    need_root
    mkdir -p "$(dirname -- "$ROOT")" "$STATE/logs"
    exec 8>>"$STATE/root.lock"
    flock -s 8
    if ! root_ok "$ROOT"; then
        why=missing
    elif [ -n "$(missing_packages "$ROOT")" ]; then
        why="packages $(missing_packages "$ROOT" | paste -sd' ')"
    elif new_ready; then
        why=pending                           # a fresh root made earlier waits to go in
    elif age_days_over && [ -z "$(find "$STATE/refresh-failed" -mmin -60 2>/dev/null)" ]; then
        why=age                               # (not again within an hour of a failed refresh)
    fi
    if [ -z "$why" ]; then
        sync_host_config "$ROOT"
        return 0
    fi
    flock -u 8
    exec 7>>"$STATE/build.lock"
    flock 7
    if new_ready; then
        :                                     # made earlier, or meanwhile by another run
    elif [ "$why" = pending ] ||
         { root_ok "$ROOT" && [ -z "$(missing_packages "$ROOT")" ] &&
           { [ "$why" != age ] || ! age_days_over; }; }; then
        :                                     # made and swapped in meanwhile by another run
    else
        case $why in
            age) say "the root is older than $MAX_AGE days: making a fresh one" ;;
            packages*) say "the root lacks wanted packages: ${why#packages }" ;;
        esac
        # A process of its own, so that any failing step of the build stops it.
        if ! "$BASH" "$SELF" "${ROOT_ARGS[@]}" __build; then
            safe_rm "$ROOT.new"
            [ "$why" = age ] || die "could not make the root (log: $STATE/logs/build.log)"
            touch "$STATE/refresh-failed"
            say "making a fresh root failed; going on with the old one (log: $STATE/logs/build.log)"
        fi
    fi
    if new_ready; then
        if [ "$why" = missing ] || [[ $why == packages* ]] || flock -n -x 8; then
            flock -x 8                        # (already held after a successful flock -n)
            swap_in
            swapped=1
        else
            say "the root is in use by another run: the fresh one goes in at a later ensure"
        fi
    fi
    flock -s 8
    exec 7>&-
    if [ "$swapped" = 1 ]; then safe_rm "$ROOT.old"; fi
    root_ok "$ROOT" || die "no usable root at $ROOT"
    sync_host_config "$ROOT"
}

# emulated_view: inside the namespace of `emulate`. The emulator looks every path up in
# the root first (QEMU_LD_PREFIX) and takes this machine's only where the root has none,
# so a folder that the root holds too (/tmp, /dev, /opt, a mount point that a `run --bind`
# left) would hide this machine's. Every top-level folder of the root but its system
# ones (usr, etc, var and the links into usr, proc, sys) gets this machine's folder
# bound over it: the root gives the libraries and configuration, this machine the rest.
emulated_view() {
    local d name
    for d in "$ROOT"/*/; do
        name=$(basename -- "$d")
        case $name in bin | boot | etc | lib | lib32 | lib64 | libx32 | sbin | usr | var | proc | sys) continue ;; esac
        [ ! -L "$ROOT/$name" ] && [ -d "/$name" ] || continue
        mount --rbind "/$name" "$ROOT/$name" || die "cannot bind /$name over the root's"
    done
}

# ---- commands ----------------------------------------------------------------------------

cmd_run() {
    local cwd=/ arg src dst mode name p
    DIE_RC=125
    BIND_ARGS=() ENV_ARGS=()
    while [ $# -gt 0 ]; do
        case $1 in
            --bind) [ $# -ge 2 ] || die "--bind needs HOST[:INSIDE[:ro]]"; BIND_ARGS+=("$2"); shift 2 ;;
            --bind=*) BIND_ARGS+=("${1#--bind=}"); shift ;;
            --env) [ $# -ge 2 ] || die "--env needs NAME[=VALUE]"; ENV_ARGS+=("$2"); shift 2 ;;
            --env=*) ENV_ARGS+=("${1#--env=}"); shift ;;
            --cwd) [ $# -ge 2 ] || die "--cwd needs a folder"; cwd=$2; shift 2 ;;
            --cwd=*) cwd=${1#--cwd=}; shift ;;
            --) shift; break ;;
            *) die "run: unknown option '$1' (the command goes after --)" ;;
        esac
    done
    [ $# -gt 0 ] || die "run: no command (usage: ${0##*/} run [--bind HOST[:INSIDE[:ro]]]... -- CMD [ARGS...])"
    [[ $cwd == /* ]] || die "--cwd wants an absolute folder inside the root"
    ensure
    BINDS=()
    while IFS= read -r p; do
        add_bind "$ROOT" "$p" "$p" ro
    done < <(pip_binds "$ROOT")
    for arg in "${BIND_ARGS[@]}"; do
        IFS=: read -r src dst mode <<<"$arg"
        [ -e "$src" ] || die "--bind $arg: $src does not exist"
        src=$(realpath -- "$src")
        dst=${dst:-$src} mode=${mode:-rw}
        [[ $dst == /* ]] || die "--bind $arg: the folder inside must be absolute"
        case $mode in ro | rw) ;; *) die "--bind $arg: the mode is ro or rw" ;; esac
        add_bind "$ROOT" "$src" "$dst" "$mode"
    done
    base_env
    for arg in "${ENV_ARGS[@]}"; do
        name=${arg%%=*}
        [[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || die "--env $arg: bad name"
        if [[ $arg == *=* ]]; then ENVS+=("$arg"); elif [ -n "${!name+x}" ]; then ENVS+=("$name=${!name}"); fi
    done
    local rc=0
    in_root "$ROOT" "$cwd" -- "$@" || rc=$?
    exit "$rc"
}

# emulate -- CMD...: CMD on this machine with the root's programs running (see the header).
cmd_emulate() {
    DIE_RC=125
    [ "${1:-}" = -- ] && shift
    [ $# -gt 0 ] || die "emulate: no command (usage: ${0##*/} --arch ARCH emulate -- CMD [ARGS...])"
    [ "$FOREIGN" = 1 ] || die "emulate: the root is of this machine's architecture; run its programs with run"
    ensure
    local rc=0
    in_namespace "$BASH" "$SELF" "${ROOT_ARGS[@]}" __emulate "$@" 6>&- 7>&- 8>&- || rc=$?
    exit "$rc"
}

cmd_interpreters() {
    local f name
    if [ "$(id -u)" -eq 0 ]; then
        ensure
    else
        root_ok "$ROOT" || die "no root at $ROOT that this user can read: run '${0##*/} interpreters' as root"
    fi
    for f in "$ROOT"/usr/bin/python3.*; do
        name=${f##*/}
        [[ $name =~ ^python3\.[0-9]+t?$ ]] || continue
        if [ -f "$f" ] || [ -L "$f" ]; then printf '/usr/bin/%s\n' "$name"; fi
    done | sort -V
}

cmd_rebuild() {
    need_root
    mkdir -p "$(dirname -- "$ROOT")" "$STATE/logs"
    exec 7>>"$STATE/build.lock"
    flock 7
    build_new
    exec 8>>"$STATE/root.lock"
    say "waiting for the runs that use the old root"
    flock -x 8
    swap_in
    flock -s 8
    safe_rm "$ROOT.old"
    sync_host_config "$ROOT"
}

case ${1:-} in
    ensure) [ $# -eq 1 ] || die "usage: ${0##*/} [ROOT OPTIONS] ensure"; ensure; printf '%s\n' "$ROOT" ;;
    run) shift; cmd_run "$@" ;;
    emulate) shift; cmd_emulate "$@" ;;
    interpreters) [ $# -eq 1 ] || die "usage: ${0##*/} [ROOT OPTIONS] interpreters"; cmd_interpreters ;;
    rebuild) [ $# -eq 1 ] || die "usage: ${0##*/} [ROOT OPTIONS] rebuild"; cmd_rebuild; printf '%s\n' "$ROOT" ;;
    __enter) shift; enter "$@" ;;
    __emulate) shift; register_emulator; emulated_view; export QEMU_LD_PREFIX="$ROOT" QEMU_CPU="$EMULATED_CPU"; exec "$@" ;;
    __build) need_root; mkdir -p "$STATE/logs"; build_new ;;
    *) die "usage: ${0##*/} [--suite SUITE] [--arch ARCH] [--python \"X.Y...\"] [--extra \"PKG...\"] [--max-age DAYS] ensure | run [--bind HOST[:INSIDE[:ro]]]... [--env NAME[=VALUE]]... [--cwd DIR] -- CMD [ARGS...] | emulate -- CMD [ARGS...] | interpreters | rebuild" ;;
esac
