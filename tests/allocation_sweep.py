"""Every allocation of a step failing once, as CPython tests its own modules.

For each step (the import, a Portal's construction, its calls, its close, the
fork hook and the exit handler) and each position n, a fresh interpreter
fails the n-th allocation from the start of the step and no other
(`_testcapi.set_nomemory(n, n + 1)`), then checks that the interpreter still
works: a later import, Portal and call. Every outcome must be the step's
success or a Python exception that a MemoryError caused. The same sweep runs
on the control, `tests/reference_portal.py` (the same steps in Python over
the same anyio), so that a crash or a hang that is the interpreter's or
anyio's shows there too.

Not a test module: `scripts/sweep-allocations` runs it over every step, and
`tests/test_allocation_failures.py` runs the import's steps.
usage: python tests/allocation_sweep.py [--jobs N] [--control] [STEP...]
Needs `_testcapi` (pyenv's and Debian's python3.13 have it).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

NAME = "velsora._core.runtime.portal"
REFERENCE = Path(__file__).resolve().parent / "reference_portal.py"

# What every step's interpreter has loaded before its sweep starts, so that
# the positions count the step's own allocations, not the first imports of
# what it uses.
PRELUDE = """
import asyncio, atexit, contextlib, importlib.util, json, os, sys, threading, typing
import collections.abc, anyio.from_thread, _testcapi

async def echo(value):
    return value

async def fail():
    raise ValueError("the coroutine's own")

# Found before the sweep: finding a module is the import machinery's work.
SPEC = importlib.util.spec_from_file_location(NAME, REFERENCE) if CONTROL else importlib.util.find_spec(NAME)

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


def program(step: str, position: int, control: bool) -> str:
    before, action, _ = STEPS[step]
    return "\n".join([
        f"NAME, REFERENCE, CONTROL = {NAME!r}, {str(REFERENCE)!r}, {control!r}",
        textwrap.dedent(PRELUDE),
        before,
        "def chain(e):",
        "    seen = []",
        "    while e is not None and len(seen) < 20:",
        "        seen.append(type(e).__name__)",
        "        e = e.__cause__ or e.__context__",
        "    return seen",
        "outcome = {'raised': []}",
        f"_testcapi.set_nomemory({position}, {position + 1})",
        "try:",
        textwrap.indent(action, "    "),
        "except BaseException as e:",
        "    _testcapi.remove_mem_hooks()",
        "    outcome['raised'] = chain(e)",
        "else:",
        "    _testcapi.remove_mem_hooks()",
        "print('outcome:', json.dumps(outcome), flush=True)",
        textwrap.dedent(AFTER),
    ])


def classify(result: subprocess.CompletedProcess, own: tuple[str, ...]) -> str:
    """ok, memory (a MemoryError, or one it caused other than a SystemError),
    or what went wrong."""
    if result.returncode < 0:
        return f"crash (signal {-result.returncode})"
    lines = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    if "outcome" not in lines:
        return "died before the step's outcome"
    raised = json.loads(lines["outcome"])["raised"]
    if "after" not in lines:
        return f"broken afterwards ({result.stderr.strip().splitlines()[-1:] or ['exit ' + str(result.returncode)]})"
    if not raised or raised[0] in own:
        return "ok"
    # A SystemError says that C code returned a result with an exception
    # set, or none without one: the error protocol broken, whatever caused it.
    if "MemoryError" in raised and "SystemError" not in raised:
        return "memory"
    return "unsound: " + " from ".join(raised)


def run(python: str, step: str, position: int, control: bool, timeout: float = 30) -> tuple[int, str, str]:
    try:
        result = subprocess.run(
            [python, "-X", "faulthandler", "-c", program(step, position, control)],
            capture_output=True, text=True, timeout=timeout,
            env={**os.environ, "PYTHONFAULTHANDLER": "1"},
        )
    except subprocess.TimeoutExpired:
        return position, "hang", ""
    return position, classify(result, STEPS[step][2]), result.stderr[-3000:]


def sweep(python: str, step: str, control: bool, jobs: int, timeout: float = 30, progress: bool = False) -> dict:
    """Positions by outcome, and the stderr of each that went wrong, until the
    last hundred positions of a batch all end untouched (the step made fewer
    allocations than that)."""
    outcomes: dict[str, list[int]] = {}
    details: dict[int, str] = {}
    start, batch = 0, 200
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        while True:
            results = list(pool.map(lambda n: run(python, step, n, control, timeout), range(start, start + batch)))
            for position, outcome, stderr in results:
                outcomes.setdefault(outcome, []).append(position)
                if outcome not in ("ok", "memory"):
                    details[position] = stderr
            if progress:
                print(f"  {step}: positions {start} to {start + batch - 1} done", file=sys.stderr, flush=True)
            if all(outcome == "ok" for _, outcome, _ in results[-100:]):
                break
            start += batch
    return {"outcomes": outcomes, "details": details}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("steps", nargs="*", default=list(STEPS))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--control", action="store_true", help="also sweep the reference model")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--json", type=Path, help="write every outcome and the stderr of each bad one here")
    options = parser.parse_args()
    report = {}
    bad = False
    for step in options.steps:
        for control in (False, True) if options.control else (False,):
            key = f"{step} ({'reference model' if control else 'module'})"
            report[key] = result = sweep(options.python, step, control, options.jobs, progress=True)
            summary = ", ".join(
                f"{len(positions)} {outcome}" + ("" if outcome in ("ok", "memory") else f" at {positions[:10]}")
                for outcome, positions in sorted(result["outcomes"].items(), key=lambda kv: -len(kv[1]))
            )
            print(f"{key}: {summary}", flush=True)
            bad |= not control and any(o not in ("ok", "memory") for o in result["outcomes"])
    if options.json:
        options.json.write_text(json.dumps(report, indent=1))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
