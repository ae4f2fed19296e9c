#!/usr/bin/env bash
# Distribution: a wheel per interpreter of the matrix (pip wheel . --no-deps, warnings
# as errors), each checked for its tag, its files and its metadata; then an sdist
# (python -m build --sdist), checked for what a build needs, installed into a fresh
# venv on the oldest interpreter (which also proves the settings work with the
# scikit-build-core that Python 3.7 resolves), and the suite run from the sdist's own
# copy of the tests against that install.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${KELVORA_CI_DIR:?}" "${KELVORA_VENVS:?no venvs from the matrix}"
WORK="$KELVORA_CI_DIR/dist"
rm -rf "$WORK" && mkdir -p "$WORK"
START=$(date +%s)
say() { printf '[dist] %s\n' "$*"; }
base_python() {  # venv -> the interpreter it was made from
    local home
    home=$(sed -n 's/^home *= *//p' "$1/pyvenv.cfg")
    echo "$home/python3"
}

# ---- wheels -------------------------------------------------------------------
read -r -a VENVS <<<"$KELVORA_VENVS"
for venv in "${VENVS[@]}"; do
    py="$venv/bin/python"
    ver=$("$py" -c 'import platform; print(platform.python_version())')
    out="$WORK/wheels-$ver"
    t0=$(date +%s)
    if ! KELVORA_WERROR=ON "$py" -m pip wheel -q --no-deps -w "$out" "$ROOT" >"$WORK/wheel-$ver.log" 2>&1; then
        tail -n 40 "$WORK/wheel-$ver.log" | sed 's/^/    /'
        say "$ver: FAIL pip wheel"; exit 1
    fi
    "$py" - "$out" <<'PY'
import glob, sys, zipfile
(path,) = glob.glob(sys.argv[1] + "/*.whl")
tag = "cp%d%d" % sys.version_info[:2]
name = path.rsplit("/", 1)[1]
assert name.startswith("kelvora_constants-0.1.0-%s-%s" % (tag, tag)), name
files = set(zipfile.ZipFile(path).namelist())
ours = sorted(f for f in files if not f.startswith("kelvora_constants-0.1.0.dist-info/"))
so = [f for f in ours if f.startswith("kelvora/constants.") and f.endswith(".so")]
assert len(so) == 1, ours
expected = sorted(so + ["kelvora/constants.pyi", "kelvora/constants_cli.py",
                        "kelvora-stubs/constants.pyi", "kelvora-stubs/py.typed"])
assert ours == expected, ours
meta = zipfile.ZipFile(path).read("kelvora_constants-0.1.0.dist-info/METADATA").decode()
for line in ("License: MIT", "Classifier: Programming Language :: Python :: %d.%d" % sys.version_info[:2],
             "Classifier: Programming Language :: C++", "Requires-Python: >=3.7"):
    assert line in meta.splitlines(), line
eps = zipfile.ZipFile(path).read("kelvora_constants-0.1.0.dist-info/entry_points.txt").decode()
assert "kelvora-constants = kelvora.constants_cli:main" in eps, eps
print("[dist] %s: %s (%d files)" % (sys.version.split()[0], name, len(files)))
PY
    say "$ver: wheel built and checked in $(( $(date +%s) - t0 ))s"
done

# ---- sdist --------------------------------------------------------------------
NEWEST=${VENVS[${#VENVS[@]}-1]}
OLDEST=${VENVS[0]}
t0=$(date +%s)
"$(base_python "$NEWEST")" -m venv "$WORK/build-venv"
"$WORK/build-venv/bin/pip" install -q build >"$WORK/build-venv.log" 2>&1
(cd "$ROOT" && "$WORK/build-venv/bin/python" -m build --sdist --outdir "$WORK/sdist" .) >"$WORK/sdist.log" 2>&1 ||
    { tail -n 40 "$WORK/sdist.log"; say "FAIL: sdist build"; exit 1; }
SDIST=$(ls "$WORK"/sdist/kelvora_constants-*.tar.gz)
# Everything git tracks under the build and test inputs must be in it; no build output.
(cd "$ROOT" && git ls-files CMakeLists.txt pyproject.toml README.md LICENSE src kelvora kelvora-stubs tests) \
    >"$WORK/tracked.txt"
"$WORK/build-venv/bin/python" - "$SDIST" "$WORK/tracked.txt" <<'PY'
import sys, tarfile
names = tarfile.open(sys.argv[1]).getnames()
prefix = names[0].split("/")[0] + "/"
inside = {n[len(prefix):] for n in names if n.startswith(prefix)}
tracked = [l for l in open(sys.argv[2]).read().splitlines() if l]
missing = [f for f in tracked if f not in inside]
assert not missing, "missing from the sdist: %s" % missing
for f in ("CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "PKG-INFO", "src/module/exports.map",
          "kelvora/constants.pyi", "kelvora-stubs/py.typed", "tests/support.py"):
    assert f in inside, f
stray = [f for f in inside if f.endswith((".so", ".pyc", ".whl")) or f.startswith(("build/", "dist/"))]
assert not stray, stray
print("[dist] sdist %s: %d files, all %d tracked build and test inputs present"
      % (sys.argv[1].rsplit("/", 1)[1], len(inside), len(tracked)))
PY
say "sdist built and checked in $(( $(date +%s) - t0 ))s"

# ---- install from the sdist and run the suite -----------------------------------
t0=$(date +%s)
FRESH="$WORK/sdist-venv"
"$(base_python "$OLDEST")" -m venv "$FRESH"
ver=$("$FRESH/bin/python" -c 'import platform; print(platform.python_version())')
if ! KELVORA_WERROR=ON "$FRESH/bin/pip" install -v "$SDIST[test]" >"$WORK/sdist-install.log" 2>&1; then
    tail -n 40 "$WORK/sdist-install.log" | sed 's/^/    /'
    say "FAIL: installing the sdist on $ver"; exit 1
fi
skbuild=$(sed -n 's/.*\*\*\* scikit-build-core \([0-9.]*\).*/\1/p' "$WORK/sdist-install.log" | head -n1)
mkdir -p "$WORK/unpacked"
tar -C "$WORK/unpacked" -xzf "$SDIST"
SRC=$(ls -d "$WORK"/unpacked/kelvora_constants-*)
where=$(cd / && "$FRESH/bin/python" -c 'import kelvora.constants as c; print(c.__file__)')
case "$where" in "$FRESH"/*) ;; *) say "FAIL: module imports from $where"; exit 1 ;; esac
say "sdist installed on $ver with scikit-build-core ${skbuild:-?}; running its tests"
rc=0
(cd "$SRC" && "$FRESH/bin/pytest" -q -p no:cacheprovider) >"$WORK/sdist-tests.log" 2>&1 || rc=$?
tail -n 3 "$WORK/sdist-tests.log" | sed 's/^/    /'
if [ "$rc" -ne 0 ]; then
    grep -E '^(FAILED|ERROR)' "$WORK/sdist-tests.log" | head -n 30 | sed 's/^/    /'
    say "FAIL: the suite from the sdist exited $rc (log: $WORK/sdist-tests.log)"; exit 1
fi
say "suite from the sdist passed on $ver in $(( $(date +%s) - t0 ))s"
say "done in $(( $(date +%s) - START ))s"
