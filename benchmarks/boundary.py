"""Where an extension's instructions go, from two callgrind output files of
import_cost.py --instructions --keep DIR (the module's and L's):

    python benchmarks/boundary.py DIR/callgrind.X.Y.module DIR/callgrind.X.Y.limit [--top N]

For each file it sums the instructions executed in the extension's own code
(the object whose name starts with "constants" or "limit") and, per function
outside it that the extension's code calls directly (the C-API calls), the
calls and their inclusive instructions. It prints the extension's own
functions (self and inclusive) of the first file, and the API calls of both
side by side, largest difference first. Inclusive costs are those callgrind
records on each call edge, so recursion is not counted twice.
"""
import argparse
import collections
import os
import re

NAME = re.compile(r"^\((\d+)\)(?: (.*))?$")


def parse(path):
    """(self cost per (object, function), calls per (caller, callee) as
    [count, inclusive]) of a callgrind file with the single event Ir."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    self_cost = collections.Counter()
    calls = collections.defaultdict(lambda: [0, 0])
    ob = fn = cob = cfn = None
    pending = None  # the call count of a `calls=` line; its cost line follows

    def name(kind, text):
        m = NAME.match(text)
        if not m:
            return text
        ident, value = m.groups()
        if value is not None:
            names[kind][ident] = value
        return names[kind][ident]

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line[0] == "#":
                continue
            key, sep, value = line.partition("=")
            if sep and key in ("ob", "fl", "fi", "fe", "fn", "cob", "cfi", "cfl", "cfn", "calls"):
                if key == "ob":
                    ob = name("ob", value)
                elif key == "fn":
                    fn = (ob, name("fn", value))
                    cob = None
                elif key == "cob":
                    cob = name("ob", value)
                elif key == "cfn":
                    cfn = name("fn", value)
                elif key == "calls":
                    pending = int(value.split()[0])
                elif key in ("fi", "fe", "fl", "cfi", "cfl"):
                    name("fl", value)
                continue
            if line[0] in "0123456789+-*":
                cost = int(line.split()[-1]) if len(line.split()) > 1 else 0
                if pending is not None:
                    edge = calls[(fn, (cob or ob, cfn))]
                    edge[0] += pending
                    edge[1] += cost
                    pending = None
                    cob = None
                else:
                    self_cost[fn] += cost
    return self_cost, calls


def own(obj):
    return os.path.basename(obj or "").startswith(("constants", "limit"))


def summary(path):
    self_cost, calls = parse(path)
    own_self = sum(c for (ob, _), c in self_cost.items() if own(ob))
    api = collections.defaultdict(lambda: [0, 0])
    inclusive = collections.Counter()
    for (caller, callee), (n, cost) in calls.items():
        if own(caller[0]):
            if not own(callee[0]):
                api[callee[1]][0] += n
                api[callee[1]][1] += cost
    for (ob, fn), c in self_cost.items():
        if own(ob):
            inclusive[fn] += c
    for (caller, callee), (n, cost) in calls.items():
        if own(caller[0]) and caller != callee:
            inclusive[caller[1]] += cost
    return own_self, api, {fn: c for (ob, fn), c in self_cost.items() if own(ob)}, inclusive


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("module")
    parser.add_argument("limit")
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()
    m_self, m_api, m_fns, m_incl = summary(args.module)
    l_self, l_api, _, _ = summary(args.limit)
    print("own code: module %s, L %s" % (format(m_self, ","), format(l_self, ",")))
    print("C-API calls, inclusive: module %s, L %s" % (
        format(sum(c for _, c in m_api.values()), ","), format(sum(c for _, c in l_api.values()), ",")))
    print()
    print("| module function | self | inclusive (with what it calls) |")
    print("|---|---:|---:|")
    for fn, c in sorted(m_incl.items(), key=lambda kv: -kv[1])[:args.top]:
        print("| %s | %s | %s |" % (fn, format(m_fns.get(fn, 0), ","), format(c, ",")))
    print()
    print("| API function | module calls | module Ir | L calls | L Ir | difference |")
    print("|---|---:|---:|---:|---:|---:|")
    rows = []
    for fn in set(m_api) | set(l_api):
        mc, mi = m_api.get(fn, (0, 0))
        lc, li = l_api.get(fn, (0, 0))
        rows.append((mi - li, fn, mc, mi, lc, li))
    for diff, fn, mc, mi, lc, li in sorted(rows, key=lambda r: -abs(r[0]))[:args.top]:
        print("| %s | %d | %s | %d | %s | %s |" % (fn, mc, format(mi, ","), lc, format(li, ","), format(diff, "+,")))


if __name__ == "__main__":
    main()
