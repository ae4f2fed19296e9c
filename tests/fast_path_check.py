"""Which of the seven compiled patterns of kelvora.constants went through re.compile.

re.compile files every pattern it makes in re's caches (`_cache`; from 3.12 also
`_cache2`) under (type, text, flag argument); the module's fast path makes the
pattern with the engine's constructor and leaves the caches alone. So, right
after the first import in a process, the patterns found in the caches are those
that re.compile made.

Importable (``through_re``, ``pattern_names``) and runnable in a fresh interpreter:

    python tests/fast_path_check.py [--expect fast|slow] [--json]

imports kelvora.constants, prints one line (with --json: a JSON object with the
names that went through re.compile and those that did not) and, with --expect,
exits 1 unless all seven were made without re.compile (fast) or all seven went
through it (slow).
"""
import json
import re
import sys

from definitions import NAMES as BOUND_NAMES

_PATTERN_TYPE = type(re.compile(""))


def pattern_names(module):
    """The names that `module` binds to compiled patterns, in binding order: the
    seven, read off the module itself, so that the check needs no source tree."""
    return [name for name in BOUND_NAMES if isinstance(getattr(module, name, None), _PATTERN_TYPE)]


def through_re(module, re_module=None):
    """The names of the seven patterns of `module` that re's caches hold, in
    binding order. Meaningful right after the module's first import."""
    if re_module is None:
        import re as re_module
    unicode = int(re_module.RegexFlag.UNICODE)  # re.UNICODE itself may have been rebound
    keys = set()
    for name, cache in vars(re_module).items():
        if name.startswith("_cache") and isinstance(cache, dict):
            for key in cache:
                if isinstance(key, tuple) and len(key) == 3 and type(key[1]) is str:
                    keys.add((key[1], int(key[2]) | unicode))
    # A str pattern's flags hold UNICODE whether or not the call passed it.
    return [name for name in pattern_names(module)
            if (getattr(module, name).pattern, getattr(module, name).flags) in keys]


def main(argv):
    expect = None
    as_json = False
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--expect" and args and args[0] in ("fast", "slow"):
            expect = args.pop(0)
        elif arg == "--json":
            as_json = True
        else:
            print("usage: fast_path_check.py [--expect fast|slow] [--json]", file=sys.stderr)
            return 2
    if "kelvora.constants" in sys.modules:
        print("fast_path_check: kelvora.constants was imported before the check", file=sys.stderr)
        return 2
    import kelvora.constants as module

    names = pattern_names(module)
    compiled = through_re(module)
    made = [n for n in names if n not in compiled]
    if as_json:
        print(json.dumps({"through_re": compiled, "fast": made}))
    elif not compiled:
        print("fast path: all %d patterns made without re.compile" % len(names))
    elif not made:
        print("fast path off: all %d patterns went through re.compile" % len(names))
    else:
        print("fast path for %d of %d patterns; through re.compile: %s" % (len(made), len(names), ", ".join(compiled)))
    if expect == "fast":
        return 0 if len(names) == 7 and not compiled else 1
    if expect == "slow":
        return 0 if len(names) == 7 and not made else 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
