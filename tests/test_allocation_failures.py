"""Allocations failing one at a time, as CPython tests its own modules
(tests/allocation_sweep.py): every allocation of the import, of Portal()
and of its members failing once, and what the interpreter and anyio do wrong
there, shown without the module."""

import concurrent.futures
import os
import sys
from collections.abc import Iterator

import allocation_sweep
import pytest
from support.processes import run_python, scaled

pytestmark = [
    pytest.mark.once,
    pytest.mark.skipif(not hasattr(os, "fork"), reason="each position's interpreter is forked from a warmed one"),
]

# Hung positions wait without using a core: more of them than cores.
JOBS = 2 * (os.process_cpu_count() or 2) + 2
# Long enough for a step and the checks after it on a busy machine.
HANG = scaled(10)

# A dict whose next insertion must grow its table, and that growth failing:
# dict.setdefault (PyDict_SetDefaultRef in C, which PyType_Ready uses to
# fill a type's dict) must raise the MemoryError and leave the dict as it was.
SETDEFAULT = """
import sys
sys.path.insert(0, {folder!r})
import failing_allocator
for position in range(4):
    d = {{f"key{{i}}": i for i in range(5)}}
    failing_allocator.fail(position)
    try:
        d.setdefault("key5", 5)
    except MemoryError:
        outcome = "MemoryError"
    except SystemError as e:
        outcome = f"SystemError: {{e}}"
    else:
        outcome = "set"
    failing_allocator.stop()
    if outcome != "set":
        break
print(outcome, len(d), flush=True)
for i in range(6, 40):  # the next growths of its table
    d[f"key{{i}}"] = i
print("grew to", len(d))
"""


@pytest.mark.xfail(
    reason="CPython 3.13 (3.13.0 and 3.13.5 seen): dict_setdefault_ref_lock_held goes on after insert_combined_dict "
           "fails, counting an entry it never stored, and reports success with the MemoryError set; the next growth "
           "of the table meets the missing key and crashes. PyType_Ready and type() fill a type's dictionary so; the "
           "module hands them dictionaries with room for every entry, and its import never meets this.",
    strict=False,
)
def test_dict_setdefault_reports_a_failed_growth_and_keeps_the_dict_whole():
    result = run_python(SETDEFAULT.format(folder=str(allocation_sweep.allocator(sys.executable))))
    assert (result.returncode, result.stdout) == (0, "MemoryError 5\ngrew to 39\n"), result.stdout + result.stderr


@pytest.fixture(scope="module")
def under_way(request) -> Iterator[tuple[concurrent.futures.Future, dict[str, concurrent.futures.Future]]]:
    """The faults' steps and the sweep of every step that this run selects,
    all under way at once from the first sweep's test on, sharing the JOBS:
    a hang then waits beside the other steps' positions, not before them.
    The faults' future gives the shapes of the interpreter's and anyio's own
    faults that their steps, without the module, show on this interpreter:
    only these excuse a position gone wrong."""
    steps = [item.callspec.params["step"] for item in request.session.items
             if getattr(item, "originalname", None) == test_every_allocation_of_a_step_failing_once.__name__]
    with (allocation_sweep.Servers(sys.executable, HANG, JOBS) as servers,
          concurrent.futures.ThreadPoolExecutor(len(steps) + 1) as pool):
        faults = pool.submit(lambda: {allocation_sweep.FAULTS[name].shape
                                      for name, shown in allocation_sweep.faults_shown(servers).items() if shown})
        try:
            yield faults, {step: pool.submit(allocation_sweep.sweep, servers, step, "module") for step in steps}
        finally:
            servers.stop()  # a run stopped early (-x) leaves no test to judge what is still under way


def test_the_faults_are_kept_under_what_could_change_them():
    # What the faults' steps show is kept from run to run: a key that missed
    # what changes it would excuse a shape by what another interpreter, anyio
    # or sanitizer showed; one that took in what does not would find it anew
    # on every pass.
    environment = allocation_sweep.server_environment()

    def changed(name: str, value: str) -> dict[str, str]:
        # Set to `value`, or unset where a pass of the test command has set it so.
        if environment.get(name) == value:
            return {k: v for k, v in environment.items() if k != name}
        return environment | {name: value}

    key = allocation_sweep.faults_key(sys.executable, HANG, environment)
    assert allocation_sweep.faults_key(sys.executable, HANG, environment | {"PYTEST_CURRENT_TEST": "another"}) == key
    keys = [allocation_sweep.faults_key(sys.executable, HANG + 1, environment),
            *(allocation_sweep.faults_key(sys.executable, HANG, changed(name, value))
              for name, value in (("PYTHONMALLOC", "malloc"), ("LD_PRELOAD", ""), ("ASAN_OPTIONS", "x=1"),
                                  ("PYTHONPATH", str(allocation_sweep.REFERENCE.parent))))]
    assert key not in keys and len(set(keys)) == len(keys)


def positions_of(shapes: dict[str, list[int]], outcomes: dict[int, allocation_sweep.Outcome]) -> str:
    return "\n".join(f"{shape} at {positions[:10]}:\n{outcomes[positions[0]].stderr[-3000:]}"
                     for shape, positions in shapes.items())


@pytest.mark.timeout(900)
@pytest.mark.parametrize("step", allocation_sweep.STEPS)
def test_every_allocation_of_a_step_failing_once(step, under_way):
    # Each position in an interpreter of its own, its calling thread's n-th
    # allocation failing: the step must succeed or raise what a MemoryError
    # caused, and the interpreter must then import the module, make a Portal,
    # call through it and refuse a forked child. A crash, a hang or an
    # unsound exception passes only where a fault's step shows the same
    # shape without the module, and is then reported as an expected failure.
    faults, sweeps = under_way
    outcomes = sweeps[step].result()
    left, known = allocation_sweep.excused(allocation_sweep.by_shape(outcomes), faults.result())
    assert left == {}, "shown by no fault without the module:\n" + positions_of(left, outcomes)
    assert any(outcome.kind == "memory" for outcome in outcomes.values()) or step in ("fork-hook", "exit-handler"), (
        "no allocation of the step failed")
    # The import is the module's alone: nothing of anyio's runs in it.
    assert step not in allocation_sweep.IMPORT_STEPS or known == {}, positions_of(known, outcomes)
    if known:
        pytest.xfail("the interpreter's or anyio's, as their faults' steps show without the module: " + "; ".join(
            f"{shape} at {positions[:5]}" for shape, positions in known.items()))
