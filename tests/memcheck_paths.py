"""The main paths once each, for a run under valgrind's memcheck.

Not a test module: `scripts/memcheck` runs it under valgrind.
"""

import asyncio
import os
import signal
import sys
import threading

import velsora._core.runtime.portal as m


async def answer(x):
    return x


async def fail():
    raise ValueError("inside")


async def slow():
    await asyncio.sleep(30)


def expect(error, attempt):
    try:
        attempt()
    except error:
        return
    raise AssertionError(f"no {error.__name__}")


def main() -> None:
    p = m.Portal()
    assert p.call(answer, 1) == 1
    assert p.call(answer, None) is None
    expect(ValueError, lambda: p.call(fail))
    expect(TypeError, lambda: p.call())
    expect(TypeError, lambda: p.call(answer, x=1))
    expect(TypeError, lambda: m.Portal(1))
    p.close()
    expect(m.PortalClosedError, lambda: p.call(answer, 2))

    # Ctrl-C while waiting: closes, cancels, re-raises.
    q = m.Portal()
    threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
    expect(KeyboardInterrupt, lambda: q.call(slow))
    assert q.closed

    r = m.Portal()
    pid = os.fork()
    if pid == 0:
        try:
            r.call(answer, 3)
        except m.PortalClosedError:
            os._exit(0)
        os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    del r._cm
    r.close()
    print("memcheck paths done", file=sys.stderr)


if __name__ == "__main__":
    main()
