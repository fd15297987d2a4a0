"""The guide's patterns for servers, worker pools and test runners, run by
the real hosts: gunicorn and uvicorn on loopback, driven with a few hundred
requests whose every answer is checked, then stopped with SIGTERM; the
multiprocessing start methods; and pytest with xdist."""

import multiprocessing
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from collections import defaultdict
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager, suppress
from pathlib import Path

import pytest
from support.docs import doc_block
from support.processes import scaled
from support import texts

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

# The guide's blocks that these tests hand to a host, by the file name their fence gives.
HOST_FILES = {"gunicorn.conf.py", "app.py", "lazy_app.py", "asgi_app.py", "conftest.py"}

needs_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="the host forks its workers")
stops_by_sigterm = pytest.mark.skipif(sys.platform == "win32", reason="the server is stopped with SIGTERM")

# Answers say which process served them and which Portal it used, so that a
# test can count the Portals of each worker. `portal_of` reads it from the app.
REPORTING_WSGI = """
import os
from {module} import application as served

def application(environ, start_response):
    def reporting(status, headers):
        import {module}
        portal = {portal_of}
        return start_response(status, headers + [("X-Portal", f"{{os.getpid()}} {{id(portal)}}")])
    return served(environ, reporting)
"""

_no_proxy = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get(url: str) -> tuple[int, bytes, str | None]:
    try:
        with _no_proxy.open(url, timeout=30) as response:
            return response.status, response.read(), response.headers["X-Portal"]
    except urllib.error.HTTPError as error:
        return error.code, error.read(), None


def get_all(base: str, paths: list[str], threads: int = 16) -> list[tuple[int, bytes, str | None]]:
    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(lambda path: get(base + path), paths))


class Server:
    """A host started on loopback; `log` collects what it wrote to stderr."""

    def __init__(self, args: list[str], cwd: Path, ready: str) -> None:
        # gunicorn keeps a control socket under HOME; the test's own is a fresh one.
        env = dict(os.environ, HOME=str(cwd), PYTHONUNBUFFERED="1")
        # A session of its own, so that a host that does not stop can be ended with its workers.
        self.process = subprocess.Popen(
            args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, start_new_session=True,
        )
        self.log: list[str] = []
        self.last_line_at = time.monotonic()
        self._ready = re.compile(ready)
        self._found = threading.Event()
        self.base = ""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._found.wait(30):
            self._kill()
            self._reader.join(5)
            pytest.fail("the server did not start:\n" + "".join(self.log))

    def _read(self) -> None:
        for line in self.process.stdout:
            self.last_line_at = time.monotonic()
            self.log.append(line)
            found = self._ready.search(line)
            if found and not self._found.is_set():
                self.base = found.group(1)
                self._found.set()

    def stop(self) -> float:
        """SIGTERM, then the seconds the host took to exit."""
        # A gunicorn worker forked just before would miss the signal: until it
        # has installed its own handlers it has the master's, which only queue
        # it in the master's memory. Booting logs a line, so a second without
        # one means that no worker is still booting.
        while time.monotonic() - self.last_line_at < 1:
            time.sleep(0.1)
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self._kill()
        self._reader.join(5)
        return time.monotonic() - started

    def _kill(self) -> None:
        with suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def text(self) -> str:
        return "".join(self.log)

    def wait_for(self, line: str, count: int) -> None:
        deadline = time.monotonic() + 30
        while self.text().count(line) < count:
            assert time.monotonic() < deadline, self.text()
            time.sleep(0.05)


@contextmanager
def serving(args: list[str], cwd: Path, ready: str) -> Iterator[Server]:
    server = Server(args, cwd, ready)
    try:
        yield server
    finally:
        if server.process.poll() is None:
            server.stop()


def assert_quiet_prompt_stop(server: Server, *, allowed_errors: int = 0) -> None:
    seconds = server.stop()
    log = server.text()
    # uvicorn, once shut down, ends by the signal that stopped it, as a process without a handler would.
    assert server.process.returncode in (0, -signal.SIGTERM), log
    assert seconds < 10, log
    assert log.count("Traceback") == allowed_errors, log
    assert "Exception ignored" not in log, log


def gunicorn(*options: str) -> list[str]:
    # Workers are recycled along the way, so that fresh ones serve too.
    return [sys.executable, "-m", "gunicorn", "--bind", "127.0.0.1:0", "--workers", "2",
            "--max-requests", "100", *options]


GUNICORN_READY = r"Listening at: (http://127\.0\.0\.1:\d+)"
WORKERS = {"sync": [], "gthread": ["--worker-class", "gthread", "--threads", "8"]}


def check_squares(server: Server, count: int = 300) -> dict[str, set[str]]:
    """`count` requests for squares; every answer must be right. Returns the Portals seen per worker."""
    numbers = list(range(count))
    answers = get_all(server.base, [f"/?{n}" for n in numbers])
    assert [(status, body) for status, body, _ in answers] == [(200, b"%d\n" % (n * n)) for n in numbers]
    portals = defaultdict(set)
    for _, _, reported in answers:
        pid, portal = reported.split()
        portals[pid].add(portal)
    return portals


@needs_fork
@pytest.mark.parametrize("workers", WORKERS)
@pytest.mark.parametrize("preload", [False, True], ids=["", "preload"])
@pytest.mark.parametrize("pattern", ["post_fork", "lazy"])
def test_gunicorn_workers_each_make_one_portal(tmp_path, pattern, workers, preload):
    if pattern == "post_fork":
        (tmp_path / "gunicorn.conf.py").write_text(doc_block("gunicorn.conf.py"))
        (tmp_path / "app.py").write_text(doc_block("app.py"))
        wsgi = REPORTING_WSGI.format(module="app", portal_of="app.portal")
    else:
        app = doc_block("lazy_app.py")
        if preload:
            # Code run at import, in the master, that already needs the Portal:
            # each worker inherits it closed and must make its own.
            app += "\nget_portal()\n"
        (tmp_path / "lazy_app.py").write_text(app)
        wsgi = REPORTING_WSGI.format(module="lazy_app", portal_of="lazy_app._portal")
    (tmp_path / "wsgi.py").write_text(wsgi)
    options = [*WORKERS[workers], *(["--preload"] if preload else [])]
    with serving(gunicorn(*options, "wsgi:application"), tmp_path, GUNICORN_READY) as server:
        portals = check_squares(server)
        assert len(portals) > 2  # recycled workers served too
        assert all(len(made) == 1 for made in portals.values()), portals
        assert_quiet_prompt_stop(server)


@needs_fork
@pytest.mark.parametrize("workers", WORKERS)
def test_gunicorn_preload_refuses_a_portal_made_at_import(tmp_path, workers):
    (tmp_path / "app.py").write_text(doc_block("app.py") + "\nportal = Portal()\n")
    with serving(gunicorn(*WORKERS[workers], "--preload", "app:application"), tmp_path, GUNICORN_READY) as server:
        started = time.monotonic()
        answers = get_all(server.base, [f"/?{n}" for n in range(200)])
        assert time.monotonic() - started < 20  # refused at once, not after a wait
        assert {status for status, _, _ in answers} == {500}
        assert_quiet_prompt_stop(server, allowed_errors=200)
    assert server.text().count(f"PortalClosedError: {texts.FORKED_MESSAGE}") == 200


UVICORN_READY = r"Uvicorn running on (http://127\.0\.0\.1:\d+)"
# The endpoint of the same app, calling the Portal straight from its loop.
BLOCKING_ENDPOINT = """
async def square(request):
    return PlainTextResponse(str(blocking_square(int(request.query_params["n"]))))


"""


def ping_while_squaring(base: str, calls: int) -> tuple[list[tuple[int, bytes]], float]:
    """`calls` slow squares at once, and one /ping while they run: the answers and the ping's wait."""
    with ThreadPoolExecutor(calls + 1) as pool:
        squares = [pool.submit(get, f"{base}/square?n={n}") for n in range(calls)]
        time.sleep(0.2)
        started = time.monotonic()
        assert get(base + "/ping")[:2] == (200, b"pong")
        waited = time.monotonic() - started
        return [future.result()[:2] for future in squares], waited


@stops_by_sigterm
@pytest.mark.parametrize("workers", ["1", "2"])
def test_uvicorn_calls_the_portal_from_its_thread_pool(tmp_path, workers):
    (tmp_path / "asgi_app.py").write_text(doc_block("asgi_app.py"))
    args = [sys.executable, "-m", "uvicorn", "--host", "127.0.0.1", "--port", "0", "--workers", workers,
            "--no-access-log", "asgi_app:app"]
    with serving(args, tmp_path, UVICORN_READY) as server:
        # With several workers the address is printed before they listen.
        server.wait_for("Application startup complete.", int(workers))
        squares, waited = ping_while_squaring(server.base, 8)
        assert squares == [(200, str(n * n).encode()) for n in range(8)]
        assert waited < 2  # eight 0.5 s calls in turn on the server's loop would take 4 s
        answers = get_all(server.base, [f"/square?n={n}" for n in range(300)], threads=32)
        assert [answer[:2] for answer in answers] == [(200, str(n * n).encode()) for n in range(300)]
        assert_quiet_prompt_stop(server)


@stops_by_sigterm
def test_uvicorn_blocks_its_loop_when_the_portal_is_called_from_an_async_endpoint(tmp_path):
    app = doc_block("asgi_app.py")
    head, tail = app.index("async def square"), app.index("async def ping")
    (tmp_path / "asgi_app.py").write_text(app[:head] + BLOCKING_ENDPOINT + app[tail:])
    args = [sys.executable, "-m", "uvicorn", "--host", "127.0.0.1", "--port", "0", "--no-access-log", "asgi_app:app"]
    with serving(args, tmp_path, UVICORN_READY) as server:
        squares, waited = ping_while_squaring(server.base, 4)
        assert squares == [(200, str(n * n).encode()) for n in range(4)]
        assert waited > 1  # the ping waited behind calls that held the loop
        assert_quiet_prompt_stop(server)


# A module that makes its Portal at import, and a script that uses it from a
# pool's workers: each says whether its Portal answered or refused.
SERVICE = f"""
import os
from velsora._core.runtime.portal import Portal, PortalClosedError

portal = Portal()

async def square(x):
    return x * x

def work(x):
    try:
        return "answered" if portal.call(square, x) == x * x else "wrong"
    except PortalClosedError as e:
        return "refused" if e.args[0].startswith({texts.FORKED_MESSAGE!r}) else "other"
"""
POOL_SCRIPT = """
import multiprocessing, sys
from concurrent.futures import ProcessPoolExecutor
import service

if __name__ == "__main__":
    method, preload = sys.argv[1:]
    context = None if method == "default" else multiprocessing.get_context(method)
    if preload == "preload":
        context.set_forkserver_preload(["service"])
    with ProcessPoolExecutor(2, mp_context=context) as pool:
        print(sorted(set(pool.map(service.work, range(20)))))
"""


@pytest.mark.parametrize(
    ("method", "preload", "outcome"),
    [
        ("spawn", "", "answered"),
        ("forkserver", "", "answered"),
        ("forkserver", "preload", "refused"),
        ("fork", "", "refused"),
        pytest.param("default", "", "refused", marks=pytest.mark.skipif(
            not sys.platform.startswith("linux"), reason="fork is the default start method on Linux only")),
    ],
)
def test_a_portal_made_at_import_by_start_method(tmp_path, method, preload, outcome):
    if method not in ("default", *multiprocessing.get_all_start_methods()):
        pytest.skip(f"no {method} start method here")
    (tmp_path / "service.py").write_text(SERVICE)
    (tmp_path / "main.py").write_text(POOL_SCRIPT)
    result = subprocess.run(
        [sys.executable, "main.py", method, preload], capture_output=True, text=True, timeout=scaled(120), cwd=tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == str([outcome])


# Tests that use the guide's session fixture and note which process and Portal served them.
SESSION_TESTS = """
import os

async def square(x):
    return x * x

def record(portal, x):
    assert portal.call(square, x) == x * x
    with open(os.environ["SEEN"], "a") as seen:
        seen.write(f"{{os.getpid()}} {{id(portal)}}\\n")

{tests}
""".format(tests="\n".join(f"def test_{n}(portal):\n    record(portal, {n})\n" for n in range(16)))


@pytest.mark.parametrize("workers", [[], ["-n", "4"]], ids=["one process", "xdist"])
def test_pytest_session_fixture_gives_each_process_one_portal(tmp_path, workers):
    if workers:
        pytest.importorskip("xdist")
    (tmp_path / "conftest.py").write_text(doc_block("conftest.py"))
    (tmp_path / "test_squares.py").write_text(SESSION_TESTS)
    seen = tmp_path / "seen"
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *workers],
        capture_output=True, text=True, timeout=scaled(120), cwd=tmp_path, env=dict(os.environ, SEEN=str(seen)),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "16 passed" in result.stdout
    portals = defaultdict(set)
    for line in seen.read_text().splitlines():
        pid, portal = line.split()
        portals[pid].add(portal)
    assert len(portals) == (4 if workers else 1)
    assert all(len(made) == 1 for made in portals.values()), portals
