"""Fresh interpreters, for the scenarios that could hang or that must not
touch the test process: fork, interpreter exit, signals, import tricks.
Every wait has a bound, which emulation stretches (TIME_SCALE)."""

import os
import subprocess
import sys
import textwrap
import threading

# Time limits here tell a hang from a prompt outcome at native speed; under
# emulation, where everything runs several times slower, scripts/platforms
# multiplies them all by this.
TIME_SCALE = float(os.environ.get("VELSORA_TIME_SCALE", "1"))


def scaled(seconds: float) -> float:
    return seconds * TIME_SCALE


def run_python(code: str, timeout: float = 30, **kwargs) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter; a hang fails the test instead of stalling it."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=scaled(timeout),
        **kwargs,
    )


def start_python(code: str, **kwargs) -> subprocess.Popen:
    """Starts `code` in a fresh interpreter, which runs on while the test reads
    what it prints; the test kills it in the end (`ended`)."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def read_lines(process: subprocess.Popen, count: int, timeout: float = 30) -> list[str]:
    """The next `count` lines that `process` prints, or fewer, where it ends
    or `timeout` passes first."""
    assert process.stdout is not None
    lines: list[str] = []

    def read() -> None:
        while len(lines) < count and (line := process.stdout.readline()):
            lines.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(scaled(timeout))
    return lines[:]


def ended(process: subprocess.Popen) -> tuple[str, str]:
    """What `process` printed besides what was read, once it has been killed."""
    process.kill()
    return process.communicate(timeout=scaled(30))


# Ctrl-C as a terminal delivers it, for scripts run by run_python: SIGINT to the
# main thread, where it wakes a blocked wait (a process-wide kill may reach
# another thread on some systems). Windows has no pthread_kill; there
# interrupt_main does what the console's Ctrl-C handler does.
INTERRUPT_LATER = """
def interrupt():
    import signal, threading, _thread
    if hasattr(signal, "pthread_kill"):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    else:
        _thread.interrupt_main()

def interrupt_later(delay):
    import threading
    timer = threading.Timer(delay, interrupt)
    timer.daemon = True  # a pending interrupt does not hold up the exit
    timer.start()
"""


# What a scenario of the Portal with real anyio starts with: the imports, and
# a coroutine that notes how it ended.
PORTAL_PRELUDE = INTERRUPT_LATER + """
import os, sys, threading, time, asyncio
from velsora._core.runtime.portal import Portal, PortalClosedError

async def sleep_noting_how_it_ends(seen, seconds=5):
    try:
        await asyncio.sleep(seconds)
    except BaseException as e:
        seen.append(type(e).__name__)
        raise
"""
