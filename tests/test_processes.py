"""Fork, interpreter exit and Ctrl-C, each in a fresh interpreter with real anyio."""

import os
import subprocess
import sys
import textwrap
import time
from importlib import metadata

import pytest
from support.processes import INTERRUPT_LATER, ended, read_lines, scaled, start_python
from support import texts

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

PRELUDE = INTERRUPT_LATER + """
import os, sys, threading, time, asyncio
from velsora._core.runtime.portal import Portal, PortalClosedError

async def sleep_noting_how_it_ends(seen, seconds=5):
    try:
        await asyncio.sleep(seconds)
    except BaseException as e:
        seen.append(type(e).__name__)
        raise
"""

needs_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
ANYIO = tuple(int(part) for part in metadata.version("anyio").split(".")[:2])


@pytest.fixture
def check(run_ok):
    """Runs `code` after the common imports; returns what it printed."""
    return lambda code, timeout=30: run_ok(PRELUDE + textwrap.dedent(code), timeout).stdout


@needs_fork
@pytest.mark.parametrize("closed_before_fork", [False, True], ids=["open", "closed"])
def test_forked_child_sees_the_portal_closed(check, closed_before_fork):
    out = check(f"""
        p = Portal()
        async def answer():
            return 42
        assert p.call(answer) == 42
        if {closed_before_fork}:
            p.close()
        pid = os.fork()
        if pid == 0:
            try:
                assert p.closed is True
                try:
                    p.call(answer)
                except PortalClosedError as e:
                    assert e.args == ({texts.FORKED_MESSAGE!r},), e.args
                else:
                    raise AssertionError("no refusal")
                started = time.monotonic()
                assert p.close() is None and time.monotonic() - started < 1
            except BaseException:
                import traceback; traceback.print_exc()
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        # the parent keeps its own state
        assert p.closed is {closed_before_fork}
        if not p.closed:
            assert p.call(answer) == 42
        print("ok")
    """)
    assert out.strip() == "ok"


def test_interpreter_exit_closes_open_portals(check):
    out = check("""
        import atexit
        def report():
            # exit handlers run last-registered first: this one after every close
            print(all(p.closed for p in portals), [t.name for t in threads if t.is_alive()])
        atexit.register(report)
        async def answer():
            return 1
        portals = [Portal() for _ in range(3)]
        threads = [t for t in threading.enumerate() if t is not threading.main_thread()]
        worker = threading.Thread(target=lambda: portals[0].call(answer))
        worker.start(); worker.join()
        for p in portals:
            p.call(answer)
    """, timeout=20)
    assert out.strip() == "True []"


def test_scripts_ending_while_daemon_threads_wait_exit_promptly():
    # The host ends such threads while they wake up from their cancelled
    # calls, at any point of the module's code: several runs at once give
    # that race its chances.
    script = PRELUDE + textwrap.dedent("""
        p = Portal()
        async def poll():
            while True:
                await asyncio.sleep(0.01)
        outcome = []
        def wait():
            try:
                p.call(poll)
            except BaseException as e:
                outcome.append(type(e).__name__)
        for _ in range(3):
            threading.Thread(target=wait, daemon=True).start()
        time.sleep(0.2)
        print("done")
    """)
    # What the threads held when they were ended is the host's to leak.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    runs = [
        subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, env=env)
        for _ in range(12)
    ]
    for run in runs:
        out, _ = run.communicate(timeout=20)
        assert (run.returncode, out.strip()) == (0, "done"), out


def test_the_exit_waits_for_a_non_daemon_thread_s_call_to_end(check):
    # Python joins such threads before it runs the exit-time close.
    out = check("""
        p = Portal()
        def wait():
            print("answered", p.call(asyncio.sleep, 1, "late"), flush=True)
        threading.Thread(target=wait).start()
        time.sleep(0.2)
        print("main ends", flush=True)
    """, timeout=20)
    assert out.splitlines() == ["main ends", "answered late"]


def test_a_base_exception_from_a_coroutine_ends_the_loop(check):
    # anyio's behaviour, as the README's known limits describe it.
    out = check("""
        p = Portal()
        class Own(BaseException):
            pass
        async def fail():
            raise Own
        try:
            p.call(fail)
        except Own:
            print("re-raised")
        time.sleep(0.2)
        try:
            p.call(asyncio.sleep, 0)
        except RuntimeError as e:
            print(type(e).__name__, e, p.closed)
    """, timeout=20)
    assert out.splitlines() == ["re-raised", "RuntimeError This portal is not running False"]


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


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_during_the_exit_time_close_is_reported_and_the_exit_stays_prompt(run):
    # The interrupted close leaves the loop thread running at exit: what it
    # holds then is the host's to leak.
    leaks_unchecked = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    started = time.monotonic()
    result = run(PRELUDE + textwrap.dedent("""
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


@pytest.mark.usefixtures("ctrl_c")
@anyio_fails_the_interrupted_start
def test_ctrl_c_while_the_loop_starts():
    # The loop's start goes on only once the interrupt has been raised in the
    # waiting caller; from there, a start that did not hang would end the
    # process in a moment.
    process = start_python(PRELUDE + textwrap.dedent("""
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
