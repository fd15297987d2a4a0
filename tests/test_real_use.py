"""The module against real software: forked worker pools, a real HTTPS
server and client, and the demo itself. Each case runs in a fresh interpreter."""

import multiprocessing
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from support.interpreter import needs_trustme
from support.processes import INTERRUPT_LATER
from support import texts

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

needs_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs the fork start method")


@needs_fork
def test_pool_workers_refuse_a_portal_made_in_the_parent(run_ok):
    out = run_ok("""
        import multiprocessing
        from velsora._core.runtime.portal import Portal, PortalClosedError

        portal = Portal()

        async def square(x):
            return x * x

        def work(x):
            try:
                return ("result", portal.call(square, x))
            except PortalClosedError as e:
                return ("refused", e.args[0])

        assert portal.call(square, 3) == 9
        with multiprocessing.get_context("fork").Pool(4) as pool:
            outcomes = pool.map_async(work, range(8)).get(timeout=20)
        print(sorted({kind for kind, _ in outcomes}), {text for _, text in outcomes} == {%r})
        portal.close()
    """ % texts.FORKED_MESSAGE, timeout=60).stdout
    assert out.strip() == "['refused'] True"


@needs_fork
def test_pool_workers_with_their_own_portal_get_results(run_ok):
    out = run_ok("""
        import multiprocessing, os
        from velsora._core.runtime.portal import Portal

        portal = None

        def make_portal():
            global portal
            portal = Portal()

        async def square(x):
            return x * x, os.getpid()

        def work(x):
            return portal.call(square, x)

        with multiprocessing.get_context("fork").Pool(3, initializer=make_portal) as pool:
            outcomes = pool.map_async(work, range(10)).get(timeout=20)
        print([value for value, _ in outcomes], os.getpid() not in {pid for _, pid in outcomes})
    """, timeout=60).stdout
    assert out.strip() == f"{[x * x for x in range(10)]} True"


@pytest.mark.parametrize(
    ("backend", "failure", "cause"),
    [
        # loky pickles each task, and with it the parent's Portal; which of
        # the objects inside anyio's portal it names depends on anyio's version
        ("loky", "PicklingError", "TypeError: cannot pickle '"),
        pytest.param("multiprocessing", "PortalClosedError", texts.FORKED_MESSAGE, marks=pytest.mark.skipif(
            multiprocessing.get_start_method() != "fork", reason="needs the fork start method")),
    ],
)
# Seconds natively; under emulation joblib's workers take minutes to start.
@pytest.mark.timeout(600)
def test_joblib_workers_need_a_portal_of_their_own(run_ok, backend, failure, cause):
    out = run_ok(f"""
        from joblib import Parallel, delayed
        from velsora._core.runtime.portal import Portal

        async def double(x):
            return 2 * x

        portal = None

        def with_its_own_portal(x):
            global portal
            if portal is None:
                portal = Portal()
            return portal.call(double, x)

        parent = Portal()

        def with_the_parents_portal(x):
            return parent.call(double, x)

        run = Parallel(n_jobs=2, backend={backend!r})
        print(run(delayed(with_its_own_portal)(x) for x in range(6)))
        try:
            run(delayed(with_the_parents_portal)(x) for x in range(6))
        except Exception as e:
            print(type(e).__name__, {cause!r} in str(e.__cause__))
    """, timeout=540).stdout
    assert out.splitlines() == [str([2 * x for x in range(6)]), f"{failure} True"]


@needs_fork
@pytest.mark.usefixtures("ctrl_c")
def test_a_portal_on_uvloop_keeps_the_three_traps(run_ok):
    # The guide's way to a faster loop: the provider rebound to start uvloop.
    pytest.importorskip("uvloop", reason="needs uvloop, not installed here (no wheel for Windows or CPython 3.13t)")
    out = run_ok(INTERRUPT_LATER + f"FORKED_MESSAGE = {texts.FORKED_MESSAGE!r}\n" + textwrap.dedent("""
        import asyncio, atexit, functools, os, signal, time
        from anyio.from_thread import start_blocking_portal
        import velsora._core.runtime.portal as m

        signal.signal(signal.SIGINT, signal.default_int_handler)  # a background shell ignores it
        m.start_blocking_portal = functools.partial(start_blocking_portal, backend_options={"use_uvloop": True})

        async def loop_module():
            return type(asyncio.get_running_loop()).__module__

        forked = m.Portal()
        print(forked.call(loop_module), flush=True)  # or the child would print it again
        child = os.fork()
        if child == 0:
            try:
                forked.call(loop_module)
            except m.PortalClosedError as e:
                print("child:", forked.closed, e.args == (FORKED_MESSAGE,), flush=True)
            os._exit(0)
        os.waitpid(child, 0)

        interrupt_later(0.3)
        started = time.monotonic()
        try:
            forked.call(asyncio.sleep, 30)
        except KeyboardInterrupt:
            print("ctrl-c:", time.monotonic() - started < 5, forked.closed)

        # Exit handlers run last in, first out: this one sees the Portal
        # after the exit-time close that its construction registered.
        atexit.register(lambda: print("exit:", left_open.closed))
        left_open = m.Portal()
        print(left_open.call(loop_module))
    """), timeout=60).stdout
    assert out.splitlines() == ["uvloop", "child: True True", "ctrl-c: True True", "uvloop", "exit: True"]


def run_example(name: str, cwd: Path) -> subprocess.CompletedProcess:
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / name)], capture_output=True, text=True, timeout=120, cwd=cwd
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_the_small_example_runs(tmp_path):
    out = run_example("several_calls.py", tmp_path).stdout
    assert "one client on one loop served 53 requests" in out


@needs_trustme
def test_the_demo_reuses_one_connection(tmp_path):
    result = run_example("fifty_requests.py", tmp_path)
    rows = [line.split("|")[1:-1] for line in result.stdout.splitlines()[2:]]
    counts = [[cell.strip() for cell in row[1:4]] for row in rows]
    assert counts == [["50", "1", "1"], ["50", "50", "50"]]
