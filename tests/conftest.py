"""The suite's fixtures and hooks, and nothing else: what tests share lives
in the support package (tests/support/), one module per job.

Hooks: the leak hunt (--hunt-leaks, leak_hunt.py), the wheel's path
(--wheel), time limits stretched under emulation (VELSORA_TIME_SCALE).
Fixtures: `wheel`, `ctrl_c`, `fake` (the recording provider bound in the
module's namespace), `run`, `run_ok` and `check` (a fresh interpreter).
"""

import os
import signal
import subprocess
import textwrap
import types
from pathlib import Path

import pytest
from support.interpreter import FREE_THREADED
from support.processes import INTERRUPT_LATER, PORTAL_PRELUDE, TIME_SCALE, run_python, scaled
from support.standins import FakeProvider

import velsora._core.runtime.portal as portal_module

# The leak-hunting mode, --hunt-leaks.
pytest_plugins = ["leak_hunt"]

# A shell that starts the suite in the background (`bash scripts/test &`, a
# CI runner) has it ignore SIGINT, and every interpreter it starts would
# inherit that: the Ctrl-C tests' interpreters would never see their Ctrl-C.
# A handler of Python's own goes back to the default across exec, as an
# interactive shell leaves it.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

if FREE_THREADED:
    # The module re-enables the GIL when it is imported in any case; children
    # that start with it on are spared CPython's warning about that, which
    # would otherwise stand in every output that tests compare. The tests of
    # that warning set PYTHON_GIL themselves.
    os.environ.setdefault("PYTHON_GIL", "1")


def pytest_addoption(parser: pytest.Parser) -> None:
    # An option, not an environment variable set on the command line, so that
    # a test command reads the same in every shell, Windows' cmd included.
    parser.addoption("--wheel", help="the wheel that was installed for this run, to check what it holds")


@pytest.fixture(scope="session")
def wheel(request) -> Path:
    path = request.config.getoption("--wheel")
    if path is None:
        pytest.skip("only where a wheel was built (--wheel)")
    return Path(path)


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if TIME_SCALE == 1:
        return
    default = float(config.getini("timeout") or 0)
    for item in items:
        marker = item.get_closest_marker("timeout")
        kwargs = dict(marker.kwargs) if marker else {}
        seconds = marker.args[0] if marker and marker.args else kwargs.pop("timeout", default)
        # First among the item's own markers, so that it is the closest.
        item.add_marker(pytest.mark.timeout(scaled(float(seconds)), **kwargs), append=False)


@pytest.fixture(scope="session")
def ctrl_c() -> None:
    """Skips where Ctrl-C does not wake a thread blocked in a lock (as reported
    for Windows), so that the wait for the loop cannot be interrupted at all."""
    if hasattr(signal, "pthread_kill"):
        return
    probe = run_python(INTERRUPT_LATER + """
import threading, time
lock = threading.Lock()
lock.acquire()
threading.Timer(5, lock.release).start()
interrupt_later(0.2)
started = time.monotonic()
try:
    lock.acquire()
    time.sleep(0.1)  # a late interrupt is raised here instead
except KeyboardInterrupt:
    print(time.monotonic() - started < 2)
""")
    if probe.stdout.strip() != "True":
        pytest.skip("Ctrl-C does not wake a thread blocked in a lock on this platform")


@pytest.fixture
def fake(monkeypatch) -> FakeProvider:
    """A recording provider, bound in the module's namespace; exit handlers and
    fork hooks are recorded instead of registered, so that the test process
    stays clean (neither can be taken back once the host holds it). It binds
    through the test's own monkeypatch, so that every binding is undone in
    the reverse order of all: a test puts a name back by setting it, never
    by monkeypatch.undo(), which would unbind the fake too."""
    provider = FakeProvider()
    monkeypatch.setattr(portal_module, "start_blocking_portal", provider.start_blocking_portal)
    monkeypatch.setattr(portal_module, "atexit", types.SimpleNamespace(register=provider.registered.append))
    monkeypatch.setattr(
        portal_module, "os", types.SimpleNamespace(getpid=os.getpid, register_at_fork=provider.register_at_fork)
    )
    return provider


@pytest.fixture
def run():
    return run_python


@pytest.fixture
def run_ok():
    """run_python, failing the test with the child's output unless it exits 0."""

    def run_ok(code: str, timeout: float = 30) -> subprocess.CompletedProcess:
        result = run_python(code, timeout=timeout)
        assert result.returncode == 0, result.stdout + result.stderr
        return result

    return run_ok


@pytest.fixture
def check(run_ok):
    """Runs `code` after PORTAL_PRELUDE in a fresh interpreter, which must exit
    0; returns what it printed."""
    return lambda code, timeout=30: run_ok(PORTAL_PRELUDE + textwrap.dedent(code), timeout).stdout
