"""Ctrl-C while a caller waits in call: the Portal closes, cancelling the
coroutine, and the same interrupt then reaches the caller. First as the
recording provider sees it; then with real anyio in fresh interpreters: a
call, a second Ctrl-C while close waits, blocking work in a worker thread,
the exit-time close, the loop's start and a slow HTTPS request."""

import os
import subprocess
import textwrap
import time
from importlib import metadata
from pathlib import Path

import pytest
from support.interpreter import needs_trustme
from support.processes import INTERRUPT_LATER, PORTAL_PRELUDE, ended, read_lines, scaled, start_python
from support import texts
from support import tracebacks

import velsora._core.runtime.portal as m

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
ANYIO = tuple(int(part) for part in metadata.version("anyio").split(".")[:2])


async def answer():
    return 42


def test_keyboard_interrupt_closes_then_reraises_the_same_object(fake):
    p = m.Portal()
    interrupt = fake.call_raises = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as caught:
        p.call(answer, 1)
    assert caught.value is interrupt
    assert p.closed is True
    assert len(fake.exits) == 1
    names = tracebacks.names(caught.value)
    # caught where the provider raised it, raised again after closing
    assert names.count(tracebacks.ENTRY + "call") == 2
    with pytest.raises(m.PortalClosedError, match=f"^{texts.CLOSED_MESSAGE}$"):
        p.call(answer)


def test_keyboard_interrupt_subclasses_count(fake):
    class Interrupt(KeyboardInterrupt):
        pass

    p = m.Portal()
    fake.call_raises = Interrupt()
    with pytest.raises(Interrupt):
        p.call(answer)
    assert p.closed is True


def test_a_failing_close_replaces_the_interrupt_and_chains_it(fake):
    class FailingClose(m.Portal):
        __slots__ = ()

        def close(self):
            raise OSError("cannot close")

    p = FailingClose()
    interrupt = fake.call_raises = KeyboardInterrupt()
    with pytest.raises(OSError, match="cannot close") as caught:
        p.call(answer)
    assert caught.value.__context__ is interrupt
    names = tracebacks.names(caught.value)
    assert names[1] == tracebacks.ENTRY + "call"


@pytest.mark.parametrize(
    "exit_raises", [None, ValueError("exit failed"), SystemExit(3)],
    ids=["exit-returns", "exit-raises-an-exception", "exit-raises-a-base-exception"],
)
@pytest.mark.parametrize("through", ["close", "call"])
def test_an_interrupted_stop_still_exits_the_provider_once(fake, through, exit_raises):
    # A second Ctrl-C while close waits for the cancellation: every call of
    # the provider's portal raises one. The Portal is marked closed by then,
    # so the exit must happen now or never.
    p = m.Portal()
    fake.call_raises, fake.stop_raises = KeyboardInterrupt("call"), KeyboardInterrupt("stop")
    fake.exit_raises = exit_raises
    with pytest.raises(BaseException) as caught:
        p.close() if through == "close" else p.call(answer)
    assert fake.exits == [("exit", (None, None, None))]
    if isinstance(exit_raises, SystemExit):
        assert caught.value is exit_raises and exit_raises.__context__ is fake.stop_raises
    else:
        assert caught.value is fake.stop_raises
    if through == "call":
        assert fake.stop_raises.__context__ is fake.call_raises
    assert p.closed is True
    assert p.close() is None and len(fake.exits) == 1


@pytest.mark.once  # a fresh interpreter
@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_during_a_call_closes_and_cancels_promptly(check):
    out = check("""
        p = Portal()
        seen = []
        interrupt_later(0.5)
        started = time.monotonic()
        try:
            p.call(sleep_noting_how_it_ends, seen)
        except KeyboardInterrupt:
            waited = time.monotonic() - started
        else:
            raise AssertionError("no interrupt")
        print(waited < 3, seen, p.closed)  # the coroutine alone would take 5 s
        try:
            p.call(sleep_noting_how_it_ends, seen)
        except PortalClosedError as e:
            print(e.args[0])
    """, timeout=20)
    assert out.splitlines() == ["True ['CancelledError'] True", texts.CLOSED_MESSAGE]


@pytest.mark.once  # a fresh interpreter
@pytest.mark.usefixtures("ctrl_c")
def test_a_second_ctrl_c_while_close_waits_still_exits_the_provider_once(check):
    # The first Ctrl-C reaches the waiting call; the second comes while its
    # close waits for the cancellation, which a loop held by blocking code
    # cannot run yet. The Portal is marked closed by then: its context is
    # exited now or never.
    out = check("""
        import signal
        started, stopping, released = threading.Event(), threading.Event(), threading.Event()

        async def hold_the_loop():
            started.set()
            released.wait(20)  # blocking code: the loop thread itself waits

        p = Portal()
        provider_portal, provider_context = p._portal, p._cm

        class SpyPortal:
            def __getattr__(self, name):
                return getattr(provider_portal, name)

            def call(self, func, *args):
                if func == provider_portal.stop:
                    stopping.set()
                return provider_portal.call(func, *args)

        exits = []

        class SpyContext:
            def __exit__(self, *details):
                exits.append(details)
                return provider_context.__exit__(*details)

        p._portal, p._cm = SpyPortal(), SpyContext()

        def interrupt_twice():
            main = threading.main_thread().ident
            for waited in (started, stopping):
                waited.wait(20)
                signal.pthread_kill(main, signal.SIGINT)
            time.sleep(0.5)  # the second interrupt reaches the stop's wait first
            released.set()

        threading.Thread(target=interrupt_twice, daemon=True).start()
        try:
            p.call(hold_the_loop)
        except KeyboardInterrupt as interrupt:
            print(type(interrupt.__context__).__name__, exits, p.closed)
        p.close()
        print(exits, [t.name for t in threading.enumerate() if t is not threading.current_thread()
                      and not t.daemon])
    """, timeout=30)
    assert out.splitlines() == ["KeyboardInterrupt [(None, None, None)] True", "[(None, None, None)] []"]


@pytest.mark.once  # a fresh interpreter
@pytest.mark.usefixtures("ctrl_c")
@pytest.mark.parametrize(("abandon", "prompt"), [(False, False), (True, True)],
                         ids=["waits-for-the-worker-thread", "abandons-it"])
def test_ctrl_c_with_blocking_work_in_a_worker_thread(check, abandon, prompt):
    # A worker thread frees the loop, but the cancellation still waits for the
    # thread's function unless the call abandons it; the abandoned thread runs
    # on, as a daemon thread that does not hold up the exit. The function
    # blocks until the interrupt has reached the caller, so a caller that got
    # it while the function still blocked was not held up by it; a caller
    # held up is let go after a while, by which a prompt one has long been
    # reached.
    out = check(f"""
        import anyio.to_thread
        started, reached, released = threading.Event(), threading.Event(), threading.Event()

        def blocking():
            started.set()
            released.wait(30)

        def interrupt_then_release():
            started.wait(30)
            interrupt()
            reached.wait(20 if {abandon} else 2)
            released.set()

        p = Portal()
        async def block():
            await anyio.to_thread.run_sync(blocking, abandon_on_cancel={abandon})
        threading.Thread(target=interrupt_then_release, daemon=True).start()
        try:
            p.call(block)
        except KeyboardInterrupt:
            held_up = released.is_set()
            reached.set()
        # An idle worker thread may outlive a call that waited for it; the
        # abandoned one is still running its function.
        abandoned = [t.daemon for t in threading.enumerate() if t.name == "AnyIO worker thread"]
        print(not held_up, p.closed, abandoned if {abandon} else None, flush=True)
        # The interpreter never frees the handle of a thread still running at
        # its exit, which the sanitizer pass's leak check would report. Older
        # anyio ends its workers with their loop; newer anyio keeps idle ones
        # for 10 s in a pool of the process's, which its shutdown ends at once.
        import anyio._backends._asyncio as backend
        if hasattr(backend, "_threadpool"):
            backend._threadpool.shutdown()
        for t in threading.enumerate():
            if t.name == "AnyIO worker thread":
                t.join(20)
    """, timeout=60)
    assert out.strip() == f"{prompt} True {[True] if abandon else None}"


@pytest.mark.once  # a fresh interpreter
@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_during_the_exit_time_close_is_reported_and_the_exit_stays_prompt(run):
    # The interrupted close leaves the loop thread running at exit: what it
    # holds then is the host's to leak.
    leaks_unchecked = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    started = time.monotonic()
    result = run(PORTAL_PRELUDE + textwrap.dedent("""
        import anyio

        p = Portal()

        async def slow_to_cancel():
            try:
                await anyio.sleep(60)
            finally:
                with anyio.CancelScope(shield=True):  # the exit-time close waits for this
                    await anyio.sleep(20)

        threading.Thread(target=lambda: p.call(slow_to_cancel), daemon=True).start()
        time.sleep(0.3)
        interrupt_later(0.5)  # while the interpreter's exit handlers run
    """), timeout=30, env=leaks_unchecked)
    assert time.monotonic() - started < 10
    assert result.returncode == 0, result.stderr
    assert "Exception ignored in atexit callback" in result.stderr
    assert "Portal.close" in result.stderr and "KeyboardInterrupt" in result.stderr


# How anyio's start_blocking_portal fails an interrupt that comes while its loop starts.
if ANYIO >= (4, 13):
    anyio_fails_the_interrupted_start = pytest.mark.xfail(
        raises=subprocess.TimeoutExpired, strict=True,
        reason="anyio's start_blocking_portal, interrupted while its loop starts, then joins "
        "the loop thread, which nothing stops",
    )
else:
    anyio_fails_the_interrupted_start = pytest.mark.xfail(
        raises=AssertionError, strict=True,
        reason="anyio's start_blocking_portal before 4.13 swallows the interrupt and starts the loop",
    )


@pytest.mark.once  # a fresh interpreter
@pytest.mark.usefixtures("ctrl_c")
@anyio_fails_the_interrupted_start
def test_ctrl_c_while_the_loop_starts():
    # The loop's start goes on only once the interrupt has been raised in the
    # waiting caller; from there, a start that did not hang would end the
    # process in a moment.
    process = start_python(PORTAL_PRELUDE + textwrap.dedent("""
        import anyio.from_thread, signal

        raised = threading.Event()

        def raise_it(*details):
            print("raised", flush=True)
            raised.set()
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, raise_it)

        class SlowToStart(anyio.from_thread.BlockingPortal):
            async def __aenter__(self):
                interrupt()
                raised.wait(20)  # holds the loop thread meanwhile
                return await super().__aenter__()

        anyio.from_thread.BlockingPortal = SlowToStart
        try:
            Portal()
        except KeyboardInterrupt:
            print("interrupted")
    """))
    try:
        assert read_lines(process, 1) == ["raised\n"]
        process.wait(timeout=scaled(3))
    finally:
        out, err = ended(process)
    assert out.strip() == "interrupted", err


@pytest.mark.once  # a fresh interpreter
@needs_trustme
@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_during_a_slow_https_request(run_ok):
    out = run_ok(INTERRUPT_LATER + textwrap.dedent(f"""
        import asyncio, sys, time
        sys.path.insert(0, {str(EXAMPLES)!r})
        import httpx
        from local_https import CountingHTTPSServer
        from velsora._core.runtime.portal import Portal, PortalClosedError

        with CountingHTTPSServer() as server:
            portal = Portal()
            async def open_client():
                return httpx.AsyncClient(base_url=server.base_url, verify=server.client_ssl_context())
            client = portal.call(open_client)
            seen = []
            async def slow():
                try:
                    return await client.get("/slow/10", timeout=30)
                except asyncio.CancelledError:
                    seen.append("cancelled")
                    raise
            interrupt_later(0.5)
            started = time.monotonic()
            try:
                portal.call(slow)
            except KeyboardInterrupt:
                waited = time.monotonic() - started
            deadline = time.monotonic() + 5
            while not server.dropped and time.monotonic() < deadline:
                time.sleep(0.05)
            print(waited < 3, seen, server.dropped, portal.closed)  # the response alone takes 10 s
            try:
                portal.call(slow)
            except PortalClosedError as e:
                print(e.args[0])
    """), timeout=30).stdout
    assert out.splitlines() == ["True ['cancelled'] 1 True", texts.CLOSED_MESSAGE]
