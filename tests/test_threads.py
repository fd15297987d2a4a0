"""Many threads calling, and some closing, one real Portal at random."""

import asyncio
import concurrent.futures
import os
import random
import threading
import time
import types

import pytest
from anyio.from_thread import start_blocking_portal

import velsora._core.runtime.portal as m


class CountedExits:
    """The real provider context, counting how often the Portal exits it."""

    def __init__(self, inner):
        self.inner = inner
        self.exits = 0

    def __enter__(self):
        return self.inner.__enter__()

    def __exit__(self, *details):
        self.exits += 1
        return self.inner.__exit__(*details)


@pytest.mark.timeout(60)
def test_calls_and_closes_from_many_threads(monkeypatch):
    contexts = []

    def counted():
        contexts.append(CountedExits(start_blocking_portal()))
        return contexts[-1]

    monkeypatch.setattr(m, "start_blocking_portal", counted)
    # The host never gives back a Portal it holds as a registration.
    monkeypatch.setattr(m, "atexit", types.SimpleNamespace(register=lambda handler: None))
    monkeypatch.setattr(m, "os", types.SimpleNamespace(getpid=os.getpid))
    portal = m.Portal()

    async def echo(token):
        await asyncio.sleep(random.random() / 1000)
        return token

    # Once the Portal is closed, a call that got past the closed check meets
    # a provider that is shutting down, and reports that its own way.
    allowed = (m.PortalClosedError, concurrent.futures.CancelledError, RuntimeError)
    problems, outcomes = [], {"result": 0, "refused": 0}
    close_after = time.monotonic() + 1.5
    stop_at = close_after + 1.0
    lock = threading.Lock()

    def worker(index: int):
        rng = random.Random(index)
        count = 0
        while time.monotonic() < stop_at:
            if time.monotonic() > close_after and rng.random() < 0.01:
                portal.close()
                continue
            token = (index, count)
            count += 1
            try:
                result = portal.call(echo, token)
            except allowed:
                kind = "refused"
            except BaseException as exc:  # reported below
                with lock:
                    problems.append(repr(exc))
                return
            else:
                kind = "result"
                if result != token:
                    with lock:
                        problems.append(f"{token} got {result}")
            with lock:
                outcomes[kind] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert not any(t.is_alive() for t in threads)
    assert problems == []
    assert outcomes["result"] > 100 and outcomes["refused"] > 0
    portal.close()
    assert portal.closed is True
    assert [c.exits for c in contexts] == [1]


@pytest.mark.once  # a fresh interpreter
def test_close_while_another_thread_waits_cancels_its_call(check):
    out = check("""
        p = Portal()
        seen, outcome = [], []
        def wait():
            try:
                p.call(sleep_noting_how_it_ends, seen)
            except BaseException as e:
                outcome.append((f"{type(e).__module__}.{type(e).__qualname__}", str(e)))
        t = threading.Thread(target=wait)
        t.start()
        time.sleep(0.3)
        started = time.monotonic()
        p.close()
        t.join(5)
        print(time.monotonic() - started < 1, outcome, seen, p.closed)
    """, timeout=20)
    # The caller gets anyio's cancelled future: an exception without a message.
    assert out.strip() == "True [('concurrent.futures._base.CancelledError', '')] ['CancelledError'] True"
