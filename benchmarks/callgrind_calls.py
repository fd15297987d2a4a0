"""Run under callgrind by the benchmark runner: N calls through one portal.

usage: callgrind_calls.py {module,pure,stub,raw,real} WARM_UP CALLS

`module` and `pure` use a stub provider bound in their namespaces, whose
portal `call` is a C-level builtin: no loop thread runs, so the instruction
count repeats exactly. `stub` calls that stub portal directly, the floor that
both share. `raw` is anyio's BlockingPortal.call and `real` the module with
the real provider, all threads counted.
"""

import sys

import anyio.from_thread

import pure_portal
import velsora._core.runtime.portal as module


async def trivial():
    return None


class StubPortal(dict):
    # A method of a builtin type: looked up and called at C level, allocating
    # nothing. The runs call with `func` alone; the answer is None.
    __slots__ = ()
    call = dict.get
    stop = None


class StubContext:
    portal = StubPortal()

    def __enter__(self):
        return self.portal

    def __exit__(self, *details):
        return None


def main() -> None:
    kind, warm_up, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if kind == "raw":
        context = anyio.from_thread.start_blocking_portal()
        call = context.__enter__().call
    elif kind == "stub":
        call = StubContext.portal.call
    elif kind == "real":
        portal = module.Portal()
        call = portal.call
    else:
        namespace = module if kind == "module" else pure_portal
        namespace.start_blocking_portal = StubContext
        call = namespace.Portal().call
    for _ in range(warm_up + calls):
        call(trivial)
    if kind == "raw":
        context.__exit__(None, None, None)
    elif kind == "real":
        portal.close()


if __name__ == "__main__":
    main()
