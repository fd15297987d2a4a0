"""Interpreter exit, in fresh interpreters with real anyio: every Portal's
close runs as an exit handler, so a script that never closes its Portal
still exits at once."""

import os
import subprocess
import sys
import textwrap

import pytest
from support.processes import PORTAL_PRELUDE

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once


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
    script = PORTAL_PRELUDE + textwrap.dedent("""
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
