"""Every allocation of a step failing once, as CPython tests its own modules.

For each step (the import, a Portal's construction, its calls, its close, the
fork hook and the exit handler) and each position n, a fresh interpreter
fails the n-th allocation that the calling thread makes from the start of the
step, and no other (`tests/failing_allocator.c`), then checks that the
interpreter still works: a later import, Portal and call, and a forked
child's refusal. Every outcome must be the step's success or a Python
exception that a MemoryError caused. The module runs its code on the calling
thread alone, and only that thread's allocations are counted, so each
position is the same allocation from run to run, whatever the loop thread
does beside it.

Where a position goes wrong, `FAULTS` may excuse its shape: each is a fault
of the interpreter's own, with a step of a few lines that shows it without
the module. Nothing else excuses anything. The same steps also run on anyio's
portal alone and on the reference model (`tests/support/reference_portal.py`), to
compare by hand.

Each position's interpreter is forked from one that has imported what every
step uses (and not the module), so a position costs milliseconds, not an
interpreter's start.

Not a test module: `tests/test_allocation_failures.py` runs the sweeps, and
`scripts/sweep-allocations` runs them by hand.
usage: python tests/allocation_sweep.py [--jobs N] [--control] [--json FILE] [STEP...]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dis
import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
from dataclasses import dataclass
from pathlib import Path

from support import texts

NAME = texts.MODULE_NAME
REFERENCE = Path(__file__).resolve().parent / "support" / "reference_portal.py"
ALLOCATOR = Path(__file__).resolve().parent / "failing_allocator.c"
SUBJECTS = ("module", "reference model", "anyio alone")

# What every step's interpreter has loaded before its sweep starts, so that
# the positions count the step's own allocations, not the first imports of
# what it uses. anyio's loop backend is imported by the first portal that
# starts, before any step's failure is armed, and each position would
# otherwise import it again.
PRELUDE = """
import asyncio, atexit, contextlib, importlib.util, json, os, signal, sys, threading, traceback, typing
import collections.abc, anyio.from_thread, anyio._backends._asyncio, failing_allocator, gc

async def echo(value):
    return value

async def fail():
    raise ValueError("the coroutine's own")
"""

# How each subject's Portal is loaded. The module's spec is found before the sweep:
# finding a module is the import machinery's work.
LOADERS = {
    "module": "SPEC = importlib.util.find_spec(NAME)",
    # The reference reads its texts from the support package it is part of.
    "reference model": "sys.path.insert(0, os.path.dirname(os.path.dirname(REFERENCE)))\n"
                       "SPEC = importlib.util.spec_from_file_location(NAME, REFERENCE)",
}
LOAD = """
def load(spec=SPEC):
    module = importlib.util.module_from_spec(spec)
    sys.modules[NAME] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(NAME, None)
        raise
    return module
"""
# anyio's blocking portal used as its documentation shows, and nothing more:
# what goes wrong here is anyio's or the interpreter's.
LOADERS["anyio alone"] = """
class PortalClosedError(RuntimeError):
    pass

class Portal:
    def __init__(self):
        self._closed = False
        self._cm = anyio.from_thread.start_blocking_portal()
        self._portal = self._cm.__enter__()
        atexit.register(self.close)

    def call(self, func, *args):
        if self._closed:
            raise PortalClosedError("closed")
        return self._portal.call(func, *args)

    def close(self):
        if not self._closed:
            self._closed = True
            with contextlib.suppress(Exception):
                self._portal.call(self._portal.stop, True)
            with contextlib.suppress(Exception):
                self._cm.__exit__(None, None, None)

    def _invalidate_after_fork(self):
        self._closed = True

    @property
    def closed(self):
        return self._closed

def load():
    sys.modules[NAME] = module = type(sys)(NAME)
    module.Portal, module.PortalClosedError = Portal, PortalClosedError
    return module
"""

# anyio imports its loop's backend on the first portal it starts: started
# and stopped once before a step that starts a Portal, so that the step's
# positions count the Portal's own allocations, not that import's.
WARM = "with anyio.from_thread.start_blocking_portal():\n    pass\n"

# Each step: what runs before the sweep's failing allocation, the step, and
# the exception types that are the step's own success.
STEPS = {
    "import": ("", "m = load()", ()),
    "import-again": ("m = load()\nsys.modules.pop(NAME)", "m = load()", ()),
    "import-after-a-failure": (
        "kept = anyio.from_thread.start_blocking_portal\n"
        "del anyio.from_thread.start_blocking_portal\n"
        "try:\n    load()\nexcept ImportError:\n    pass\n"
        "anyio.from_thread.start_blocking_portal = kept",
        "m = load()",
        (),
    ),
    # The exec step alone, its module made before: between the emptied free
    # lists and the constants the exec step builds, no Python code of the
    # import machinery runs to leave a small tuple there for them to reuse.
    "exec": ("module = importlib.util.module_from_spec(SPEC)\nsys.modules[NAME] = module",
             "try:\n    SPEC.loader.exec_module(module)\nexcept BaseException:\n    sys.modules.pop(NAME, None)\n"
             "    raise", ()),
    "Portal()": (WARM + "m = load()", "p = m.Portal()", ()),
    "call": ("m = load(); p = m.Portal(); p.call(echo, 0)", "p.call(echo, 1)", ()),
    "call-error": ("m = load(); p = m.Portal(); p.call(echo, 0)", "p.call(fail)", ("ValueError",)),
    "call-refused": ("m = load(); p = m.Portal(); p.close()", "p.call(echo, 1)", ("PortalClosedError",)),
    "close": ("m = load(); p = m.Portal(); p.call(echo, 0)", "p.close()", ()),
    "fork-hook": ("m = load(); p = m.Portal()", "p._invalidate_after_fork()", ()),
    "exit-handler": ("m = load(); p = m.Portal(); p.call(echo, 0)", "atexit._run_exitfuncs()", ()),
}
# atexit lets go of the bound close that it held once it has run it.
RELEASES = {"exit-handler": ("the Portal",)}
IMPORT_STEPS = ("import", "import-again", "import-after-a-failure", "exec")
MEMBER_STEPS = tuple(step for step in STEPS if step not in IMPORT_STEPS)
# anyio's portal has no fork hook to sweep.
ANYIO_STEPS = tuple(step for step in MEMBER_STEPS if step != "fork-hook")

# After the step, whatever it did: the interpreter must still import, make a
# Portal, call through it and close it, and a child forked from it must be
# refused with the fork's message; the members must be whole.
AFTER = """
m = sys.modules.get(NAME) or load()
for member in (m.Portal.__init__, m.Portal.call, m.Portal.close, m.Portal._invalidate_after_fork, m.Portal.closed.fget):
    assert repr(member) and member.__qualname__ == "Portal." + member.__name__, member
    assert member.__module__ and member.__annotations__ is not None, member
q = m.Portal()
assert q.call(echo, "after") == "after"
if hasattr(os, "fork") and FORKED:
    import select, time, warnings

    def forked_call(wait):
        # The exit status of a child forked here that calls through q, or
        # None (the child killed) where it has not ended within `wait`.
        with warnings.catch_warnings(action="ignore", category=DeprecationWarning):  # forking beside threads
            child = os.fork()
        if child == 0:
            signal.alarm(30)
            try:
                q.call(echo, "in the child")
            except m.PortalClosedError as e:
                os._exit(0 if str(e) == FORKED else 3)
            except BaseException:
                os._exit(4)
            os._exit(5)
        deadline = time.monotonic() + wait
        watch = os.pidfd_open(child) if hasattr(os, "pidfd_open") else None  # Linux: woken as it ends
        while not (ended := os.waitpid(child, os.WNOHANG))[0] and (left := deadline - time.monotonic()) > 0:
            if watch is None:
                time.sleep(min(left, 0.005))
            else:
                select.select([watch], [], [], left)
        if watch is not None:
            os.close(watch)
        if ended[0]:
            return os.waitstatus_to_exitcode(ended[1])
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        return None

    # A child forked beside the loop threads inherits every lock that one of
    # them held at that instant, and may wait on it for ever: seen under
    # AddressSanitizer on a busy machine, rarely and in any step, where
    # neither the same position run again nor the steps around it hang.
    # That hang is the fork's timing, not the step's, and a second child,
    # forked at another instant, is refused; a step that broke the fork hook
    # or left a lock for the child to take fails both.
    status = forked_call(HANG / 4)
    if status is None:
        status = forked_call(HANG / 2)
    assert status is not None, "both forked children hung"
    assert status == 0, f"the forked child's call ended with {status}, not the fork's refusal"
q.close()
print("after: ok", flush=True)
"""

# Each exception of what the step raised, outermost first: its type, its
# text, and the innermost place of its traceback (file:function, then the
# file and the line).
CHAIN = """
def chain(e):
    seen = []
    while e is not None and len(seen) < 20:
        last = traceback.extract_tb(e.__traceback__)[-1:]
        where = f"{os.path.basename(last[0].filename)}:{last[0].name}" if last else ""
        seen.append([type(e).__name__, str(e)[:200], where, *([last[0].filename, last[0].lineno] if last else [])])
        e = e.__cause__ or e.__context__
    return seen
"""


# The references to what the step uses but never keeps: the Portal, its
# fields and the module's own names. The step may leave anyio holding more of
# them; fewer than before is a reference released that was never taken
# (unless the step is one that lets them go). The provider's portal is left
# out: the loop thread's frames take and drop references to it on their own
# timing, so its count says nothing certain.
HELD = """
def held():
    found = {"the Portal": globals().get("p")}
    if "p" in globals():
        fields = getattr(type(p), "__slots__", None) or list(vars(p))
        found |= {f"the Portal's {name}": getattr(p, name) for name in fields if name != "_portal" and hasattr(p, name)}
    if "m" in globals():
        found |= {f"the module's {name}": value for name, value in vars(m).items() if not name.startswith("__")}
    return {name: sys.getrefcount(value) for name, value in found.items()
            if value is not None and sys.getrefcount(value) < 1 << 30}
"""


def watched(before: str, action: str, position: int, hang: float, counts: bool = False) -> list[str]:
    """`action` with the position-th allocation of this thread from its start
    failing, and its outcome printed; a hang dumps every thread's stack and
    ends the interpreter. With `counts`, the outcome names what the step left
    with fewer references (for a step that keeps the module and the Portal it
    starts with)."""
    return [
        textwrap.dedent(CHAIN),
        textwrap.dedent(HELD),
        before,
        f"import faulthandler; faulthandler.dump_traceback_later({hang}, exit=True)",
        "outcome = {'raised': []}",
        # Counted once what `before` left to the collector is gone.
        "gc.collect()",
        f"counted = held() if {counts} else {{}}",
        # A full collection empties the interpreter's free lists, so that the
        # step's small tuples and frames come from the allocator, where a
        # failure can reach them; with the collector off, no collection runs
        # other objects' finalizers at a position that moves with the loop
        # thread's allocations. An empty type cache sends each attribute
        # lookup down the path where a debug build checks that no exception
        # is pending: a hit skips that check, and which lookups hit depends
        # on where the objects happen to lie in memory.
        "gc.collect(); gc.disable(); sys._clear_internal_caches()",
        f"failing_allocator.fail({position})",
        "try:",
        textwrap.indent(action, "    "),
        "except BaseException as e:",
        "    outcome['touched'], outcome['counted'] = failing_allocator.stop()",
        "    outcome['raised'] = chain(e)",
        "else:",
        "    outcome['touched'], outcome['counted'] = failing_allocator.stop()",
        "gc.unfreeze(); gc.enable()",
        "outcome['fewer'] = sorted(name for name, count in held().items() if count < counted.get(name, 0))",
        "print('outcome:', json.dumps(outcome), flush=True)",
    ]


def program(step: str, position: int, subject: str = "module", hang: float = 10) -> str:
    before, action, _ = STEPS[step]
    # anyio's portal alone has no fork hook to refuse a forked child's call.
    forked = texts.FORKED_MESSAGE if subject != "anyio alone" else ""
    return "\n".join([
        f"NAME, REFERENCE, FORKED, HANG = {NAME!r}, {str(REFERENCE)!r}, {forked!r}, {hang!r}",
        textwrap.dedent(PRELUDE),
        textwrap.dedent(LOADERS[subject]),
        textwrap.dedent(LOAD) if subject != "anyio alone" else "",
        *watched(before, action, position, hang, counts=step in MEMBER_STEPS),
        textwrap.dedent(AFTER),
    ])


def allocator(python: str) -> Path:
    """The folder of failing_allocator built for `python`: built once per
    interpreter and source, in the temporary directory."""
    said = subprocess.run(
        [python, "-c", "import json, sys, sysconfig; print(json.dumps("
         "[sys.executable, sys.version, sysconfig.get_paths()['include'], sysconfig.get_config_var('EXT_SUFFIX')]))"],
        capture_output=True, text=True, check=True).stdout
    executable, _, include, suffix = json.loads(said)
    key = hashlib.sha256(said.encode() + ALLOCATOR.read_bytes()).hexdigest()[:16]
    folder = Path(tempfile.gettempdir()) / f"velsora-failing-allocator-{key}"
    built = folder / f"failing_allocator{suffix}"
    if not built.exists():
        folder.mkdir(exist_ok=True)
        compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or "cc"
        # Renamed into place whole, since sweeps run side by side.
        partial = folder / f".partial-{os.getpid()}-{threading.get_ident()}{suffix}"
        # An extension module as the interpreter loads one: macOS resolves
        # its symbols against the interpreter at load time.
        shared = ["-bundle", "-undefined", "dynamic_lookup"] if sys.platform == "darwin" else ["-shared", "-fPIC"]
        # The compiler runs without what a sanitized test run preloads: its
        # own allocations are no business of the leak check.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
        made = subprocess.run([compiler, *shared, "-O1", "-std=c11", f"-I{include}", str(ALLOCATOR),
                               "-o", str(partial)], capture_output=True, text=True, env=env)
        if made.returncode != 0:
            raise RuntimeError(f"{compiler} could not build {ALLOCATOR.name} for {executable}:\n{made.stderr}")
        partial.replace(built)
    return folder


# The interpreter that each position's interpreter is forked from: it has
# imported what every step uses, and then takes batches of programs, one JSON
# line each on its stdin, each program's output in files of its own. It
# forks one position at a time; one still running after SETTLE seconds (a
# hang, all but always) is left to wait beside the next ones, so that a
# batch's hangs cost one wait, not one each. A position that outlives its
# time is killed, though faulthandler should have ended it first.
SERVER = """
import gc, json, os, select, signal, sys, time
sys.path.insert(0, sys.argv[1])
out, timeout, settle = sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
exec(json.loads(sys.stdin.readline()), {})
gc.collect()
# Out of the children's collections: each would otherwise walk the whole of
# what the prelude made, and copy every page of it on the way. A child
# thaws them once its step is done, so that only the step and its set-up
# run with them frozen (and with the collector off in the step).
gc.freeze()
running = {}

def end(child, status, killed=False):
    position, _, watch = running.pop(child)
    if watch is not None:
        os.close(watch)
    print(json.dumps([position, os.waitstatus_to_exitcode(status), killed]), flush=True)

def wait(until, child=None):
    # Until `until`, or until `child` has ended: ends every child that ends
    # meanwhile, and kills every child past its deadline.
    while running and (child is None or child in running):
        now = time.monotonic()
        for late in [c for c, (_, deadline, _) in running.items() if deadline <= now]:
            os.kill(late, signal.SIGKILL)
            end(late, os.waitpid(late, 0)[1], killed=True)
        if not running or now >= until or (child is not None and child not in running):
            return
        wake = min(until, *(deadline for _, deadline, _ in running.values()))
        watches = [watch for _, _, watch in running.values()]
        if None in watches:
            time.sleep(min(0.002, max(0.0, wake - now)))
        else:  # Linux: woken the moment a child ends
            select.select(watches, [], [], max(0.0, wake - now))
        for c in list(running):
            ended, status = os.waitpid(c, os.WNOHANG)
            if ended:
                end(c, status)

for line in sys.stdin:
    for position, code in json.loads(line):
        sys.stdout.flush()
        child = os.fork()
        if child == 0:
            for fd, kind in ((1, "out"), (2, "err")):
                os.dup2(os.open(os.path.join(out, f"{position}.{kind}"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC), fd)
            exec(compile(code, "<string>", "exec"), {"__name__": "__main__"})
            # Up through this program, so that the interpreter ends as a fresh one
            # would, its exit handlers and finalization included.
            sys.exit(0)
        watch = os.pidfd_open(child) if hasattr(os, "pidfd_open") else None
        running[child] = (position, time.monotonic() + timeout, watch)
        wait(time.monotonic() + settle, child)
    wait(float("inf"))
    print("batch done", flush=True)
"""
SERVER_FILE = "sweep_server.py"
# How long a position runs alone before the next one starts beside it: far
# past a step's usual milliseconds, and far short of a hang's wait.
SETTLE = 0.5


def server_environment() -> dict[str, str]:
    """This process's environment, with freed memory filled where
    AddressSanitizer runs: it checks the reads of the code it instruments,
    which the interpreter's are not, and by default leaves a freed block as
    it was. A read of a freed object by the interpreter would then find its
    old contents and go on, where a plain build, whose allocator reuses the
    block, crashes."""
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "max_free_fill_size=65536"]))
    return env


class Servers:
    """Up to `jobs` servers for `python`, started as they are needed and kept
    for every batch of positions that follows, one batch on each at a time:
    sweeps that run side by side share them, and so share the `jobs`."""

    def __init__(self, python: str, hang: float, jobs: int) -> None:
        self.python, self.hang, self.jobs = python, hang, jobs
        self.idle: queue.SimpleQueue[Server] = queue.SimpleQueue()
        self.slots = threading.BoundedSemaphore(jobs)
        self.started: list[Server] = []
        self.lock = threading.Lock()
        self.stopped = threading.Event()

    def __enter__(self) -> Servers:
        return self

    def __exit__(self, *details: object) -> None:
        self.stop()
        for server in self.started:
            server.close()

    def stop(self) -> None:
        """Refuses every batch from now on: a sweep still under way then ends
        at its next batch, with an error that no one waits for."""
        self.stopped.set()

    def run(self, programs: dict[int, str]) -> dict[int, subprocess.CompletedProcess | None]:
        """Each program's result, its interpreter forked from one that
        imported PRELUDE; None for one that was killed with no stack dumped."""
        with self.slots:
            if self.stopped.is_set():
                raise RuntimeError("the sweep's servers were stopped")
            try:
                server = self.idle.get_nowait()
            except queue.Empty:
                server = Server(self.python, self.hang)
                with self.lock:
                    self.started.append(server)
            try:
                return server.run(programs)
            finally:
                self.idle.put(server)


class Server:
    """One server process, and the folder of its positions' output."""

    def __init__(self, python: str, hang: float) -> None:
        self.hang = hang
        self.folder = tempfile.TemporaryDirectory(prefix="velsora-sweep-")
        script = Path(self.folder.name) / SERVER_FILE
        script.write_text(SERVER)
        self.errors = open(Path(self.folder.name) / "server.err", "w+")
        # Each position may take its time twice over: the dump's, then the kill's.
        self.process = subprocess.Popen(
            [python, "-X", "faulthandler", str(script), str(allocator(python)), self.folder.name, str(2 * hang),
             str(SETTLE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
            env=server_environment())
        self.send(textwrap.dedent(PRELUDE))

    def send(self, value: object) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(json.dumps(value) + "\n")
        self.process.stdin.flush()

    def run(self, programs: dict[int, str]) -> dict[int, subprocess.CompletedProcess | None]:
        assert self.process.stdout is not None
        try:
            self.send([[str(n), code] for n, code in programs.items()])
        except BrokenPipeError:
            pass  # the server has ended: reported below, with what it said
        done = {}
        for line in self.process.stdout:
            if line == "batch done\n":
                break
            position, returncode, killed = json.loads(line)
            outputs = [Path(self.folder.name, f"{position}.{kind}") for kind in ("out", "err")]
            stdout, stderr = (output.read_text(errors="replace") for output in outputs)
            for output in outputs:
                output.unlink()
            done[int(position)] = None if killed else subprocess.CompletedProcess([], returncode, stdout, stderr)
        if len(done) != len(programs):
            self.errors.seek(0)
            raise RuntimeError(f"the sweep's server ended early ({self.process.poll()}):\n{self.errors.read()[-3000:]}")
        return done

    def close(self) -> None:
        if self.process.stdin is not None:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=2 * self.hang + 60)
        finally:
            self.process.kill()
            self.errors.close()
            self.folder.cleanup()


@dataclass(frozen=True)
class Outcome:
    """What one position gave: `kind` is ok, memory (a MemoryError, or one
    it caused other than a SystemError), unsound, crash, hang or broken
    (the step was sound, the interpreter not afterwards); `shape` says where
    it went wrong, in terms that do not move with the position; `touched`
    whether the step made as many allocations as the position, `counted` how
    many it made."""
    kind: str
    shape: str = ""
    stderr: str = ""
    touched: bool = True
    counted: int = 0

    @property
    def sound(self) -> bool:
        return self.kind in ("ok", "memory")


def stacks(stderr: str) -> list[tuple[bool, list[tuple[str, int, str]]]]:
    """The thread stacks that faulthandler dumped: (is the current thread,
    its Python frames innermost first, each (file, line, function)), without
    the server's own."""
    found = []
    for block in re.split(r"\n(?=(?:Current thread|Thread) 0x)", stderr):
        head = re.match(r"(Current thread|Thread) 0x\w+ \(most recent call first\):\n", block)
        if head:
            body = block[head.end():].split("\n\n")[0]
            # Whether a collection was running when the dump was taken
            # ("Garbage-collecting") is left out: it varies from run to run.
            frames = [(file, int(line), function)
                      for file, line, function in re.findall(r'  File "([^"]+)", line (\d+) in (\S+)', body)
                      if os.path.basename(file) != SERVER_FILE]
            found.append((head[1] == "Current thread", frames))
    return found


def named(frame: tuple[str, int, str]) -> str:
    return f"{os.path.basename(frame[0])}:{frame[2]}"


def on_loop_thread(frames: list[tuple[str, int, str]]) -> bool:
    return "from_thread.py:run_blocking_portal" in map(named, frames)


def failed_in(stderr: str) -> str:
    """The instruction that the failing allocation came in, as the failing
    allocator said, or nothing."""
    said = re.search(r"^failing_allocator: failed at .*, opcode (\d+)$", stderr, re.MULTILINE)
    return dis.opname[int(said[1])] if said and int(said[1]) < len(dis.opname) else ""


def crash_shape(stderr: str) -> str:
    current = next((frames for is_current, frames in stacks(stderr) if is_current), [])
    # The module runs none of its code on the loop thread.
    if on_loop_thread(current):
        return "on the loop thread"
    if not current:
        return "on the calling thread in no Python frame"
    return f"on the calling thread in {named(current[0])}"


def exception_shape(name: str, text: str) -> str:
    """An exception's type and text, without what varies from run to run:
    addresses, and which of a library's Python functions a C caller names
    (the module's own members are named)."""
    text = re.sub(r"<function (?!Portal\.)\S+ at 0x[0-9a-f]+>", "<a Python function>", text)
    return f"{name}: {re.sub('0x[0-9a-f]+', '0x…', text)}"


def debug_stop(stderr: str) -> str:
    """The SystemError that a release build raises where a debug build,
    checking the error protocol as it goes, stopped instead; or nothing."""
    if "Assertion `_PyErr_Occurred(tstate)' failed" in stderr:
        return "SystemError: error return without exception set"
    if "Fatal Python error: _Py_CheckFunctionResult: " in stderr:
        said = re.search(r"^SystemError: (.*)$", stderr, re.MULTILINE)
        return exception_shape("SystemError", said[1]) if said else ""
    return ""


def hang_shape(stderr: str) -> str:
    """Where the calling thread waits, past the threading module's own frames."""
    calling = [list(map(named, frames)) for _, frames in stacks(stderr)
               if "threading.py:_bootstrap" not in map(named, frames)]
    frames = [frame for frame in calling[0] if not frame.startswith("threading.py:")] if calling else []
    return f"the calling thread waits in {frames[0] if frames else 'no Python frame'}"


def classify(result: subprocess.CompletedProcess | None, own: tuple[str, ...] = (),
             released: tuple[str, ...] = ()) -> Outcome:
    if result is None:
        return Outcome("hang", "no stack dumped")
    stderr = result.stderr
    # The stack dump of a hang may itself crash, reading a frame that the
    # running thread changes under it: still a hang.
    if "\nTimeout (" in "\n" + stderr:
        return Outcome("hang", hang_shape(stderr), stderr)
    lines = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    outcome = json.loads(lines["outcome"]) if "outcome" in lines else None
    # Under the sanitizers, a fault that a plain build crashes on is reported
    # and the process ends with an exit code of the sanitizer's.
    sanitizer = re.search(r"^==\d+==ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer)", stderr, re.MULTILINE)
    if result.returncode < 0 or sanitizer:
        how = sanitizer[1] if sanitizer else f"signal {-result.returncode}"
        # Wherever the freed memory is next read, the crash is the failed
        # instruction's.
        if failed_in(stderr) == "MAKE_FUNCTION":
            return Outcome("crash", f"after MAKE_FUNCTION's allocation failed, {how}", stderr)
        # The same fault as the release build's SystemError, and shown or not
        # by the same fault's step on this interpreter.
        if stopped := debug_stop(stderr):
            return Outcome("unsound", stopped, f"a debug build's stop\n{stderr}")
        return Outcome("crash", f"{how} {crash_shape(stderr)}", stderr)
    if outcome is None:
        return Outcome("broken", "died before the step's outcome", stderr)
    raised, touched, counted = outcome["raised"], outcome["touched"], outcome["counted"]
    if "after" not in lines:
        last = stderr.strip().splitlines()[-1:] or [f"exit {result.returncode}"]
        return Outcome("broken", f"afterwards: {last[0]}", stderr, touched, counted)
    fewer = [name for name in outcome["fewer"] if name not in released]
    if fewer:
        return Outcome("unsound", f"fewer references to {', '.join(fewer)} than before", stderr, touched, counted)
    names = [name for name, *_ in raised]
    if not names or names[0] in own:
        return Outcome("ok", touched=touched, counted=counted)
    # A SystemError says that C code returned a result with an exception
    # set, or none without one: the error protocol broken, whatever caused it.
    if "MemoryError" in names and "SystemError" not in names:
        return Outcome("memory", touched=touched, counted=counted)
    # Where it was raised varies with the frame that the allocation failed in.
    name, text, where, *_ = next((e for e in raised if e[0] == "SystemError"), raised[0])
    return Outcome("unsound", exception_shape(name, text), f"raised in {where}\n{stderr}", touched, counted)


def outcomes_of(servers: Servers, programs: dict[int, str], own: tuple[str, ...] = (),
                released: tuple[str, ...] = ()) -> dict[int, Outcome]:
    return {n: classify(result, own, released) for n, result in servers.run(programs).items()}


# Positions a server runs in one go.
CHUNK = 8
# Past the last allocation of one run of the step: the loop thread's timing
# may add a few on the calling thread (a wait that another run skips).
MARGIN = CHUNK


def sweep(servers: Servers, step: str, subject: str, progress: bool = False) -> dict[int, Outcome]:
    """Each position's outcome, from the first allocation of the step to
    past its last, as long as positions are still reached."""
    own, released, hang = STEPS[step][2], RELEASES.get(step, ()), servers.hang

    def chunk(start: int) -> dict[int, Outcome]:
        return outcomes_of(servers, {n: program(step, n, subject, hang) for n in range(start, start + CHUNK)},
                           own, released)

    untouched = program(step, 1 << 40, subject, hang)
    whole = classify(servers.run({0: untouched})[0], own, released)
    if not whole.sound:
        raise RuntimeError(f"{step} ({subject}) goes wrong with no allocation failing: {whole.shape}\n{whole.stderr}")
    outcomes: dict[int, Outcome] = {}
    start, end = 0, whole.counted + MARGIN
    with concurrent.futures.ThreadPoolExecutor(servers.jobs) as pool:
        while start < end:
            for found in pool.map(chunk, range(start, end, CHUNK)):
                outcomes.update(found)
            if progress:
                print(f"  {step}: positions {start} to {end - 1} done", file=sys.stderr, flush=True)
            start = max(outcomes) + 1
            reached = [n for n, outcome in outcomes.items() if outcome.touched]
            end = max(end, max(reached, default=0) + MARGIN + 1)
    return outcomes


def by_shape(outcomes: dict[int, Outcome]) -> dict[str, list[int]]:
    """The positions that went wrong, by kind and shape."""
    shapes: dict[str, list[int]] = {}
    for position, outcome in sorted(outcomes.items()):
        if not outcome.sound:
            shapes.setdefault(f"{outcome.kind} ({outcome.shape})", []).append(position)
    return shapes


@dataclass(frozen=True)
class Fault:
    """A fault of the interpreter's own, shown without the module: the shape
    it gives, and a step (what runs before, the step, and what shows its
    harm afterwards) that shows it."""
    shape: str
    cause: str
    before: str
    action: str
    after: str = ""


FAULTS = {
    "lock": Fault(
        "unsound (RuntimeError: can't allocate lock)",
        "CPython's _thread raises RuntimeError(\"can't allocate lock\"), not a MemoryError, when a lock's "
        "allocation fails: an RLock's on every 3.13 seen, a Lock's on 3.13.0 too (3.13.5's Lock allocates none)",
        "", "threading.RLock()",
    ),
    "thread": Fault(
        "unsound (RuntimeError: can't start new thread)",
        "CPython's _thread raises RuntimeError(\"can't start new thread\"), not a MemoryError, when an "
        "allocation for the new thread fails",
        "", "threading.Thread(target=int).start()",
    ),
    "reraise": Fault(
        "unsound (SystemError: error return without exception set)",
        "CPython 3.13: an allocation failing while an exception leaves a frame (Future.result's `raise "
        "self._exception`, os.environ.get's KeyError) loses the exception, and the frame returns NULL with "
        "none set",
        "import concurrent.futures\nf = concurrent.futures.Future()\nf.set_exception(ValueError('stored'))",
        "f.result()",
    ),
    "reraise-to-c": Fault(
        "unsound (SystemError: <a Python function> returned NULL without setting an exception)",
        "the same, where the frame that loses the exception was called from C (the module's call of anyio's "
        "BlockingPortal.call): the C caller reports the NULL",
        "import concurrent.futures, operator\nf = concurrent.futures.Future()\nf.set_exception(ValueError('stored'))\n"
        "def result():\n    return f.result()",
        "operator.call(result)",
    ),
    "closure": Fault(
        "crash (after MAKE_FUNCTION's allocation failed",
        "CPython 3.13 (3.13.0 and 3.13.5 seen): where the allocation of a closure's function object fails "
        "(MAKE_FUNCTION of a nested function that captures a variable), MemoryError is raised, but the code "
        "object loses a reference that it still needs; the next call that makes the same closure reads freed "
        "memory and crashes. anyio makes such closures on the calling thread (start_blocking_portal's, "
        "run_sync_from_thread's), so a later Portal or call crashes there",
        "def outer(value):\n"
        "    def inner():\n"
        "        return value\n"
        "    return inner\n"
        "outer(0)",
        "outer(1)",
        "for i in range(3):\n    outer(i)()",
    ),
    "portal-start": Fault(
        "hang (the calling thread waits in from_thread.py:start_blocking_portal)",
        "anyio's start_blocking_portal: where the calling thread's wait for the new loop's portal fails "
        "(future.result() raising a MemoryError), its `finally` joins the loop's thread, which nothing asks "
        "to stop, and waits for ever",
        WARM,
        "anyio.from_thread.start_blocking_portal().__enter__()",
    ),
}




def reproduce(servers: Servers, fault: Fault, positions: int = 120) -> list[int]:
    """The positions at which `fault`'s step, without the module, shows its
    shape: those of the first batch of positions that shows it at all."""
    def chunk(start: int) -> dict[int, Outcome]:
        programs = {n: "\n".join([textwrap.dedent(PRELUDE), *watched(fault.before, fault.action, n, servers.hang),
                                  fault.after, "print('after: ok', flush=True)"])
                    for n in range(start, min(start + CHUNK, positions))}
        return outcomes_of(servers, programs)

    batch = max(servers.jobs, 2) * CHUNK
    with concurrent.futures.ThreadPoolExecutor(servers.jobs) as pool:
        for start in range(0, positions, batch):
            outcomes = {n: o for found in pool.map(chunk, range(start, min(start + batch, positions), CHUNK))
                        for n, o in found.items()}
            shown = [n for shape, found in by_shape(outcomes).items() if shape.startswith(fault.shape) for n in found]
            if shown:
                return shown
    return []


# What decides whether a fault's step shows its shape, beyond the interpreter
# and every file that its steps load: the variables that change how the
# interpreter, its allocator or a sanitizer preloaded into it behaves.
FINGERPRINTED_VARIABLES = re.compile(r"(PYTHON|LD_|ASAN_|LSAN_|UBSAN_|MSAN_|TSAN_|MALLOC|GLIBC_TUNABLES|VELSORA_)")
# Run by the interpreter under test: what it is, and what its faults' steps load.
FINGERPRINT = """
import hashlib, json, os, sys, sysconfig
sys.path.insert(0, sys.argv[2])
exec(sys.argv[1], {})
import concurrent.futures, operator
files = {os.path.realpath(sys.executable)}
if sysconfig.get_config_var("Py_ENABLE_SHARED"):
    files.add(os.path.join(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")))
files |= {m.__file__ for m in list(sys.modules.values()) if isinstance(getattr(m, "__file__", None), str)}
digest = hashlib.sha256(sys.version.encode())
for name in sorted(files):
    if os.path.isfile(name):
        digest.update(name.encode() + b"\\0" + open(name, "rb").read())
print(digest.hexdigest())
"""


def faults_key(python: str, hang: float, environment: dict[str, str]) -> str:
    """What `faults_shown` is kept under: everything that could change what
    the faults' steps show, run by `python` in `environment`."""
    interpreter = subprocess.run(
        [python, "-c", FINGERPRINT, textwrap.dedent(PRELUDE), str(allocator(python))],
        capture_output=True, text=True, check=True, env=environment).stdout
    variables = {k: v for k, v in sorted(environment.items()) if FINGERPRINTED_VARIABLES.match(k)}
    sources = b"".join(path.read_bytes() for path in (Path(__file__), ALLOCATOR))
    return hashlib.sha256(json.dumps([interpreter, variables, hang]).encode() + sources).hexdigest()[:16]


def faults_shown(servers: Servers) -> dict[str, list[int]]:
    """`reproduce` of every fault, by name; found once for each interpreter,
    each set of files its steps load, each sweep and each environment that
    could change what they show, and kept in the temporary directory. A
    fault's steps never load the module, so nothing of the module's can
    change it, and each run of the suite (and each mutant's) would only
    find it again."""
    key = faults_key(servers.python, servers.hang, server_environment())
    cached = Path(tempfile.gettempdir()) / f"velsora-faults-shown-{key}.json"
    if cached.exists():
        return json.loads(cached.read_text())
    shown = {name: reproduce(servers, fault) for name, fault in FAULTS.items()}
    # Written whole, then renamed into place: sweeps run side by side.
    partial = cached.with_name(f".partial-{os.getpid()}-{threading.get_ident()}-{cached.name}")
    partial.write_text(json.dumps(shown))
    partial.replace(cached)
    return shown


def excused(shapes: dict[str, list[int]], faults: set[str]) -> tuple[dict[str, list[int]], dict[str, list[int]]]:
    """`shapes` split into those that no shown fault excuses, and those that one does."""
    left = {shape: positions for shape, positions in shapes.items() if not any(shape.startswith(f) for f in faults)}
    return left, {shape: positions for shape, positions in shapes.items() if shape not in left}


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="steps: " + ", ".join(STEPS) + ". Exits 1 where a shape is left that no fault's step shows without "
               "the module (the faults' steps run first), 0 otherwise.",
    )
    parser.add_argument("steps", nargs="*", metavar="STEP", help="the steps to sweep (all by default)")
    parser.add_argument("--jobs", type=int, default=os.process_cpu_count() or 2)
    parser.add_argument("--control", action="store_true",
                        help="also sweep the reference model and anyio's portal alone, to compare by hand")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--json", type=Path, help="write every position that went wrong, with its stderr, here")
    options = parser.parse_args()
    unknown = [step for step in options.steps if step not in STEPS]
    if unknown:
        parser.error(f"no step {', '.join(map(repr, unknown))}; the steps are {', '.join(STEPS)}")
    with Servers(options.python, hang=10, jobs=options.jobs) as servers:
        return run_sweeps(servers, options)


def run_sweeps(servers: Servers, options: argparse.Namespace) -> int:
    faults: set[str] = set()
    for name, found in faults_shown(servers).items():
        print(f"fault {name} without the module: " + (f"shown at {found[:10]}" if found else "not shown"), flush=True)
        if found:
            faults.add(FAULTS[name].shape)
    report: dict[str, dict] = {}
    bad = False
    for step in options.steps or STEPS:
        for subject in SUBJECTS if options.control else SUBJECTS[:1]:
            if subject == "anyio alone" and step not in ANYIO_STEPS:
                continue
            outcomes = sweep(servers, step, subject, progress=True)
            left, known = excused(by_shape(outcomes), faults)
            counts = ", ".join(f"{kind} {sum(o.kind == kind for o in outcomes.values())}" for kind in ("ok", "memory"))
            print(f"{step} ({subject}): {counts}" + "".join(
                f"\n    {len(positions)} {shape} at {positions[:10]}{note}"
                for group, note in ((known, ", a fault's without the module"), (left, ", shown by no fault"))
                for shape, positions in group.items()), flush=True)
            report[f"{step} ({subject})"] = {
                str(position): {"kind": o.kind, "shape": o.shape, "stderr": o.stderr}
                for position, o in outcomes.items() if not o.sound}
            bad |= subject == "module" and bool(left)
    if options.json:
        options.json.write_text(json.dumps(report, indent=1))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
