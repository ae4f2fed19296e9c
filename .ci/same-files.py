"""Whether the running interpreter's environment holds a wheel's files byte for byte.

    VENV/bin/python .ci/same-files.py WHEEL

Every file of WHEEL but its .dist-info folder (the extension, the stubs, the console
script's module) is looked up under the environment's site-packages and compared with
the wheel's copy. Prints "holds the N files of WHEEL byte for byte" and exits 0, or
"does not hold ..." with the files that differ or are missing and exits 1. CI uses it where a module built from source
(the README's test command, the sdist) stands in for the wheel of the same interpreter:
an install that holds the wheel's files is the wheel's module, and the suite run on one
is the suite run on the other.
"""
import os
import sys
import sysconfig
import zipfile


def main():
    (wheel,) = sys.argv[1:]
    paths = sysconfig.get_paths()
    sites = sorted({paths["platlib"], paths["purelib"]})
    z = zipfile.ZipFile(wheel)
    names = [n for n in z.namelist() if not n.endswith("/") and not n.split("/", 1)[0].endswith(".dist-info")]
    bad = []
    for name in names:
        found = [os.path.join(site, name) for site in sites if os.path.isfile(os.path.join(site, name))]
        if not found:
            bad.append("%s: not installed" % name)
            continue
        with open(found[0], "rb") as f:
            if f.read() != z.read(name):
                bad.append("%s: differs from the wheel's" % name)
    wheel_name = os.path.basename(wheel)
    if not names:
        print("does not hold the files of %s: it has none outside its .dist-info" % wheel_name)
        return 1
    if bad:
        print("does not hold %d of the %d files of %s: %s" % (len(bad), len(names), wheel_name, "; ".join(bad)))
        return 1
    print("holds the %d files of %s byte for byte" % (len(names), wheel_name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
