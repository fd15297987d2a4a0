"""Every allocation of a step failing once, as CPython tests its own modules.

For each step (the import, a Portal's construction, its calls, its close, the
fork hook and the exit handler) and each position n, a fresh interpreter
fails the n-th allocation from the start of the step and no other
(`_testcapi.set_nomemory(n, n + 1)`), then checks that the interpreter still
works: a later import, Portal and call. Every outcome must be the step's
success or a Python exception that a MemoryError caused. The same steps run
on anyio's portal alone and on the reference model
(`tests/reference_portal.py`), and `FAULTS` holds the interpreter's own
faults, each with a step of a few lines that shows it, so that a crash, a
hang or an exception that is the interpreter's or anyio's shows without the
module too.

Not a test module: `tests/test_allocation_failures.py` runs the sweeps, and
`scripts/sweep-allocations` runs them by hand.
usage: python tests/allocation_sweep.py [--jobs N] [--control] [--json FILE] [STEP...]
Needs `_testcapi` (pyenv's and Debian's python3.13 have it).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

NAME = "velsora._core.runtime.portal"
REFERENCE = Path(__file__).resolve().parent / "reference_portal.py"
SUBJECTS = ("module", "reference model", "anyio alone")

# What every step's interpreter has loaded before its sweep starts, so that
# the positions count the step's own allocations, not the first imports of
# what it uses.
PRELUDE = """
import asyncio, atexit, contextlib, importlib.util, json, os, sys, threading, traceback, typing
import collections.abc, anyio.from_thread, _testcapi

async def echo(value):
    return value

async def fail():
    raise ValueError("the coroutine's own")
"""

# How each subject's Portal is loaded. The module's spec is found before the sweep:
# finding a module is the import machinery's work.
LOADERS = {
    "module": "SPEC = importlib.util.find_spec(NAME)",
    "reference model": "SPEC = importlib.util.spec_from_file_location(NAME, REFERENCE)",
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
IMPORT_STEPS = ("import", "import-again", "import-after-a-failure")
MEMBER_STEPS = tuple(step for step in STEPS if step not in IMPORT_STEPS)
# anyio's portal has no fork hook to sweep.
ANYIO_STEPS = tuple(step for step in MEMBER_STEPS if step != "fork-hook")

# After the step, whatever it did: the interpreter must still import, make a
# Portal and call through it, and the members must be whole.
AFTER = """
m = sys.modules.get(NAME) or load()
for member in (m.Portal.__init__, m.Portal.call, m.Portal.close, m.Portal._invalidate_after_fork, m.Portal.closed.fget):
    assert repr(member) and member.__qualname__ == "Portal." + member.__name__, member
    assert member.__module__ and member.__annotations__ is not None, member
q = m.Portal()
assert q.call(echo, "after") == "after"
q.close()
print("after: ok", flush=True)
"""

# Each exception of what the step raised, outermost first: its type, its
# text, and the innermost place of its traceback.
CHAIN = """
def chain(e):
    seen = []
    while e is not None and len(seen) < 20:
        last = traceback.extract_tb(e.__traceback__)[-1:]
        where = f"{os.path.basename(last[0].filename)}:{last[0].name}" if last else ""
        seen.append([type(e).__name__, str(e)[:200], where])
        e = e.__cause__ or e.__context__
    return seen
"""


# The references to what the step uses but never keeps: the Portal and the
# module's own names. The step may leave anyio holding more of them; fewer
# than before is a reference released that was never taken (unless the step
# is one that lets the Portal go).
HELD = """
def held():
    found = {"the Portal": globals().get("p")}
    if "m" in globals():
        found |= {f"the module's {name}": value for name, value in vars(m).items() if not name.startswith("__")}
    return {name: sys.getrefcount(value) for name, value in found.items()
            if value is not None and sys.getrefcount(value) < 1 << 30}
"""


def watched(before: str, action: str, position: int, hang: float, counts: bool = False) -> list[str]:
    """`action` with the position-th allocation from its start failing, and
    its outcome printed; a hang dumps every thread's stack and ends the
    interpreter. With `counts`, the outcome names what the step left with
    fewer references (for a step that keeps the module and the Portal it
    starts with)."""
    return [
        textwrap.dedent(CHAIN),
        textwrap.dedent(HELD),
        before,
        f"import faulthandler; faulthandler.dump_traceback_later({hang}, exit=True)",
        "outcome = {'raised': []}",
        f"counted = held() if {counts} else {{}}",
        f"_testcapi.set_nomemory({position}, {position + 1})",
        "try:",
        textwrap.indent(action, "    "),
        "except BaseException as e:",
        "    _testcapi.remove_mem_hooks()",
        "    outcome['raised'] = chain(e)",
        "else:",
        "    _testcapi.remove_mem_hooks()",
        "outcome['fewer'] = sorted(name for name, count in held().items() if count < counted.get(name, 0))",
        "print('outcome:', json.dumps(outcome), flush=True)",
    ]


def program(step: str, position: int, subject: str = "module", hang: float = 10) -> str:
    before, action, _ = STEPS[step]
    return "\n".join([
        f"NAME, REFERENCE = {NAME!r}, {str(REFERENCE)!r}",
        textwrap.dedent(PRELUDE),
        textwrap.dedent(LOADERS[subject]),
        textwrap.dedent(LOAD) if subject != "anyio alone" else "",
        *watched(before, action, position, hang, counts=step in MEMBER_STEPS),
        textwrap.dedent(AFTER),
    ])


@dataclass(frozen=True)
class Outcome:
    """What one position gave: `kind` is ok, memory (a MemoryError, or one
    it caused other than a SystemError), unsound, crash, hang or broken
    (the step was sound, the interpreter not afterwards); `shape` says where
    it went wrong, in terms that do not move with the position."""
    kind: str
    shape: str = ""
    stderr: str = ""

    @property
    def sound(self) -> bool:
        return self.kind in ("ok", "memory")


def stacks(stderr: str) -> list[tuple[bool, list[str]]]:
    """The thread stacks that faulthandler dumped: (is the current thread,
    its Python frames innermost first, each file:function)."""
    found = []
    for block in re.split(r"\n(?=(?:Current thread|Thread) 0x)", stderr):
        head = re.match(r"(Current thread|Thread) 0x\w+ \(most recent call first\):\n", block)
        if head:
            body = block[head.end():].split("\n\n")[0]
            # Whether a collection was running when the dump was taken
            # ("Garbage-collecting") is left out: it varies from run to run.
            frames = [f"{os.path.basename(file)}:{function}"
                      for file, function in re.findall(r'  File "([^"]+)", line \S+ in (\S+)', body)]
            found.append((head[1] == "Current thread", frames))
    return found


def on_loop_thread(frames: list[str]) -> bool:
    return "from_thread.py:run_blocking_portal" in frames


def crash_shape(stderr: str) -> str:
    current = next((frames for is_current, frames in stacks(stderr) if is_current), [])
    # The module runs none of its code on the loop thread.
    if on_loop_thread(current):
        return "on the loop thread"
    # Which of the two threads meets the interpreter's own crash first
    # varies, and so does the frame of anyio's or asyncio's it meets it in;
    # the step's own code is told apart.
    if not current:
        return "on the calling thread in no Python frame"
    if current[0].startswith("<string>:"):
        return f"on the calling thread in {current[0]}"
    return "on the calling thread in a library's code"


def hang_shape(stderr: str) -> str:
    """Where the calling thread waits, past the threading module's own frames."""
    calling = [frames for _, frames in stacks(stderr) if "threading.py:_bootstrap" not in frames]
    frames = [frame for frame in calling[0] if not frame.startswith("threading.py:")] if calling else []
    return f"the calling thread waits in {frames[0] if frames else 'no Python frame'}"


def classify(result: subprocess.CompletedProcess, own: tuple[str, ...], released: tuple[str, ...] = ()) -> Outcome:
    stderr = result.stderr
    # The stack dump of a hang may itself crash, reading a frame that the
    # running thread changes under it: still a hang.
    if "\nTimeout (" in "\n" + stderr:
        return Outcome("hang", hang_shape(stderr), stderr)
    if result.returncode < 0:
        return Outcome("crash", f"signal {-result.returncode} {crash_shape(stderr)}", stderr)
    lines = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    if "outcome" not in lines:
        return Outcome("broken", "died before the step's outcome", stderr)
    raised = json.loads(lines["outcome"])["raised"]
    if "after" not in lines:
        last = stderr.strip().splitlines()[-1:] or [f"exit {result.returncode}"]
        return Outcome("broken", f"afterwards: {last[0]}", stderr)
    fewer = [name for name in json.loads(lines["outcome"])["fewer"] if name not in released]
    if fewer:
        return Outcome("unsound", f"fewer references to {', '.join(fewer)} than before", stderr)
    names = [name for name, _, _ in raised]
    if not names or names[0] in own:
        return Outcome("ok")
    # A SystemError says that C code returned a result with an exception
    # set, or none without one: the error protocol broken, whatever caused it.
    if "MemoryError" in names and "SystemError" not in names:
        return Outcome("memory")
    # Where it was raised varies with the frame that the allocation failed
    # in; so do the addresses in its text.
    name, text, where = next((e for e in raised if e[0] == "SystemError"), raised[0])
    return Outcome("unsound", f"{name}: {re.sub('0x[0-9a-f]+', '0x…', text)}", f"raised in {where}\n{stderr}")


def outcome_of(python: str, code: str, timeout: float, own: tuple[str, ...] = (),
               released: tuple[str, ...] = ()) -> Outcome:
    try:
        result = subprocess.run([python, "-X", "faulthandler", "-c", code],
                                capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return Outcome("hang", "no stack dumped")
    return classify(result, own, released)


def run(python: str, step: str, position: int, subject: str, timeout: float = 30) -> tuple[int, Outcome]:
    code = program(step, position, subject, hang=timeout / 3)
    return position, outcome_of(python, code, timeout, STEPS[step][2], RELEASES.get(step, ()))


def sweep(python: str, step: str, subject: str, jobs: int, timeout: float = 30,
          progress: bool = False) -> dict[int, Outcome]:
    """Each position's outcome, until the last hundred positions of a batch
    all end untouched (the step made fewer allocations than that)."""
    outcomes: dict[int, Outcome] = {}
    start, batch = 0, 200
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        while start < 5000:
            results = list(pool.map(lambda n: run(python, step, n, subject, timeout), range(start, start + batch)))
            outcomes.update(results)
            if progress:
                print(f"  {step}: positions {start} to {start + batch - 1} done", file=sys.stderr, flush=True)
            if all(outcome.kind == "ok" for _, outcome in results[-100:]):
                return outcomes
            start += batch
    raise RuntimeError(f"{step} ({subject}): positions past {start} still go wrong; the sweep has no end")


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
    it gives, and a step (what runs before, and the step) that shows it."""
    shape: str
    cause: str
    before: str
    action: str


FAULTS = {
    "lock": Fault(
        "unsound (RuntimeError: can't allocate lock)",
        "CPython's _thread raises RuntimeError(\"can't allocate lock\"), not a MemoryError, when a lock's "
        "allocation fails",
        "", "threading.Lock()",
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
    "future": Fault(
        "hang (the calling thread waits in _base.py:result)",
        "CPython's concurrent.futures: Future.set_result marks the future finished before it wakes its waiters; "
        "where an allocation of that wakeup fails, a second try is refused (InvalidStateError) and the waiters "
        "sleep for ever (and threading.Condition's __exit__, in Python, leaves its lock held where calling the "
        "release fails). anyio's thread calls meet both, and asyncio's callbacks that die of a MemoryError "
        "(logged, never raised) leave their futures unset as well",
        "import concurrent.futures\n"
        "f, ready = concurrent.futures.Future(), threading.Event()\n"
        "def finish():\n"
        "    while True:  # as a sound future would let it: until the result is set\n"
        "        try:\n"
        "            ready.wait()\n"
        "            f.set_result(1)\n"
        "            return\n"
        "        except MemoryError:\n"
        "            continue\n"
        "        except concurrent.futures.InvalidStateError:\n"
        "            return\n"
        "threading.Thread(target=finish, daemon=True).start()\n"
        "ready.set()",
        "f.result()",
    ),
}


def reproduce(python: str, fault: Fault, jobs: int, timeout: float = 30, positions: int = 60) -> list[int]:
    """The positions at which `fault`'s step, without the module, shows its shape."""
    def one(position: int) -> tuple[int, Outcome]:
        code = "\n".join([textwrap.dedent(PRELUDE), *watched(fault.before, fault.action, position, timeout / 3),
                          "print('after: ok', flush=True)"])
        return position, outcome_of(python, code, timeout)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return [position for shape, found in by_shape(dict(pool.map(one, range(positions)))).items()
                if shape.startswith(fault.shape) for position in found]


def shown_near(python: str, step: str, shape: str, position: int, jobs: int, timeout: float = 30,
               span: int = 12, rounds: int = 3) -> bool:
    """Whether anyio's portal alone gives `shape` in `step` near `position`:
    for a shape that comes only now and then (where threads race), the
    positions around it are tried a few times over."""
    def one(n: int) -> bool:
        return any(f"{o.kind} ({o.shape})".startswith(shape) for o in
                   (run(python, step, n, "anyio alone", timeout)[1] for _ in range(rounds)))

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return any(pool.map(one, range(max(0, position - span), position + span + 1)))


def unexplained(shapes: dict[str, list[int]], shown_without: set[str]) -> dict[str, list[int]]:
    """The shapes of `shapes` that nothing without the module showed."""
    return {shape: positions for shape, positions in shapes.items()
            if not any(shape.startswith(known) for known in shown_without)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("steps", nargs="*", default=list(STEPS))
    parser.add_argument("--jobs", type=int, default=os.process_cpu_count() or 2)
    parser.add_argument("--control", action="store_true",
                        help="also sweep the reference model and anyio's portal alone, and run the faults' steps")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--json", type=Path, help="write every position that went wrong, with its stderr, here")
    options = parser.parse_args()
    report: dict[str, dict] = {}
    shown_without: set[str] = set()
    if options.control:
        for name, fault in FAULTS.items():
            found = reproduce(options.python, fault, options.jobs)
            print(f"fault {name} without the module: " + (f"shown at {found[:10]}" if found else "not shown"))
            if found:
                shown_without.add(fault.shape)
    module_shapes = {}
    for step in options.steps:
        for subject in SUBJECTS if options.control else SUBJECTS[:1]:
            if subject == "anyio alone" and step not in ANYIO_STEPS:
                continue
            outcomes = sweep(options.python, step, subject, options.jobs, progress=True)
            shapes = by_shape(outcomes)
            counts = ", ".join(f"{kind} {sum(o.kind == kind for o in outcomes.values())}" for kind in ("ok", "memory"))
            print(f"{step} ({subject}): {counts}" + "".join(
                f"\n    {len(positions)} {shape} at {positions[:10]}" for shape, positions in shapes.items()),
                flush=True)
            report[f"{step} ({subject})"] = {
                str(position): {"kind": o.kind, "shape": o.shape, "stderr": o.stderr}
                for position, o in outcomes.items() if not o.sound}
            if subject == "module":
                module_shapes[step] = shapes
            elif subject == "anyio alone":
                shown_without |= set(shapes)
    bad = False
    for step, shapes in module_shapes.items():
        left = shapes
        if options.control:
            left = {shape: positions for shape, positions in unexplained(shapes, shown_without).items()
                    if not shown_near(options.python, step, shape, positions[0], options.jobs)}
        for shape, positions in left.items():
            bad = True
            unshown = ", shown by nothing without the module" if options.control else ""
            print(f"{step}: {shape} at {positions[:10]}{unshown}")
    if options.json:
        options.json.write_text(json.dumps(report, indent=1))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
