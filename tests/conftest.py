import importlib.util
import os
import signal
import subprocess
import sys
import sysconfig
import textwrap
import threading
import types
from pathlib import Path

import pytest
from pytest_examples import CodeExample, find_examples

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


# Time limits here tell a hang from a prompt outcome at native speed; under
# emulation, where everything runs several times slower, scripts/platforms
# multiplies them all by this.
TIME_SCALE = float(os.environ.get("VELSORA_TIME_SCALE", "1"))


def scaled(seconds: float) -> float:
    return seconds * TIME_SCALE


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


# A free-threaded CPython (3.13t): it re-enables the GIL to import the module,
# and shares objects between threads with reference counts that are not exact.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# trustme's cryptography has no wheel for every Python (3.13t, say).
needs_trustme = pytest.mark.skipif(
    importlib.util.find_spec("trustme") is None, reason="needs trustme, not installed here (no wheel of its cryptography)"
)

if FREE_THREADED:
    # The module re-enables the GIL when it is imported in any case; children
    # that start with it on are spared CPython's warning about that, which
    # would otherwise stand in every output that tests compare. The tests of
    # that warning set PYTHON_GIL themselves.
    os.environ.setdefault("PYTHON_GIL", "1")

PROJECT = Path(__file__).resolve().parents[1]
# Every page a reader may copy code from: the front page, the guide and the
# contributors' file.
DOCS = [PROJECT / "README.md", *sorted((PROJECT / "docs").glob("*.md")), PROJECT / "CONTRIBUTING.md"]


def doc_blocks() -> list[CodeExample]:
    """The Python blocks of every documentation page, in order."""
    return [block for page in DOCS for block in find_examples(page)]


def doc_block(host: str) -> str:
    """The block whose fence names the file a host runs it as (host="app.py")."""
    (block,) = (b for b in doc_blocks() if b.prefix_settings().get("host") == host)
    return block.source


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


class FakeProvider:
    """Stands in for the loop provider and records what the Portal asks of it.

    `events` holds ("start",), ("enter",), ("call", func, args) and
    ("exit", details) in the order they happened. Set `start_raises`,
    `enter_raises`, `call_raises`, `stop_raises` or `exit_raises` to make
    that step fail.
    """

    def __init__(self) -> None:
        self.events: list[tuple] = []
        self.result: object = None
        self.start_raises: BaseException | None = None
        self.enter_raises: BaseException | None = None
        self.call_raises: BaseException | None = None
        self.stop_raises: BaseException | None = None
        self.exit_raises: BaseException | None = None
        self.registered: list[object] = []
        self.fork_hooks: list[object] = []

    def register_at_fork(self, *, after_in_child: object) -> None:
        self.fork_hooks.append(after_in_child)

    def start_blocking_portal(self) -> "FakeContext":
        self.events.append(("start",))
        if self.start_raises is not None:
            raise self.start_raises
        return FakeContext(self)

    @property
    def calls(self) -> list[tuple]:
        return [e for e in self.events if e[0] == "call"]

    @property
    def exits(self) -> list[tuple]:
        return [e for e in self.events if e[0] == "exit"]


class FakeContext:
    def __init__(self, provider: FakeProvider) -> None:
        self.provider = provider

    def __enter__(self) -> "FakePortal":
        self.provider.events.append(("enter",))
        if self.provider.enter_raises is not None:
            raise self.provider.enter_raises
        return FakePortal(self.provider)

    def __exit__(self, *details: object) -> None:
        self.provider.events.append(("exit", details))
        if self.provider.exit_raises is not None:
            raise self.provider.exit_raises


class FakePortal:
    def __init__(self, provider: FakeProvider) -> None:
        self.provider = provider

    def call(self, func, *args):
        self.provider.events.append(("call", func, args))
        if getattr(func, "__func__", None) is FakePortal.stop:
            if self.provider.stop_raises is not None:
                raise self.provider.stop_raises
            return None
        if self.provider.call_raises is not None:
            raise self.provider.call_raises
        return self.provider.result

    async def stop(self, cancel_remaining: bool = False) -> None:
        raise AssertionError("the fake never runs coroutines")


@pytest.fixture
def fake(monkeypatch) -> FakeProvider:
    """A recording provider, bound in the module's namespace; exit handlers and
    fork hooks are recorded instead of registered, so that the test process
    stays clean (neither can be taken back once the host holds it)."""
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
