"""Threads: 32 threads released together import the module in a fresh process.

Every thread gets the same module object and the same push_pull_semaphore, the
body runs once (threading.RLock, which only the body's line 184 calls, is counted),
and nothing crashes. Many rounds, each in a fresh process; KELVORA_THREAD_ROUNDS
chooses how many.
"""
import json
import os
import sys

import support

CHILD = r"""
import json, sys, threading
sys.setswitchinterval(1e-6)
calls = []
real_rlock = threading.RLock
def counting_rlock(*args):
    calls.append(threading.get_ident())
    return real_rlock(*args)
threading.RLock = counting_rlock
N = 32
barrier = threading.Barrier(N)
seen = [None] * N
def work(i):
    barrier.wait()
    import kelvora.constants as k
    seen[i] = (id(k), id(k.push_pull_semaphore), len([n for n in vars(k) if not n.startswith("__")]))
threads = [threading.Thread(target=work, args=(i,)) for i in range(N)]
for t in threads:
    t.start()
for t in threads:
    t.join()
k = sys.modules["kelvora.constants"]
print(json.dumps({"modules": len({s[0] for s in seen}), "locks": len({s[1] for s in seen}),
                  "names": sorted({s[2] for s in seen}), "body_runs": len(calls),
                  "same": all(s[0] == id(k) and s[1] == id(k.push_pull_semaphore) for s in seen)}))
"""


def test_threads_released_together_share_one_module():
    rounds = int(os.environ.get("KELVORA_THREAD_ROUNDS", 10))
    for _ in range(rounds):
        out = json.loads(support.run_python(CHILD, timeout=120).stdout.strip().splitlines()[-1])
        assert out == {"modules": 1, "locks": 1, "names": [out["names"][0]], "body_runs": 1, "same": True}, out
        assert out["names"][0] == 39  # the 40 names but __test__
    print("\n[threads %d.%d] %d rounds of 32 threads released together: one module, one lock, "
          "the body ran once each round" % (sys.version_info[:2] + (rounds,)))
