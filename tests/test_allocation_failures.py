"""Allocations failing one at a time, as CPython tests its own modules
(tests/allocation_sweep.py): every allocation of the import, of Portal()
and of its members failing once, and what the interpreter and anyio do wrong
there, shown without the module."""

import importlib.util
import os
import sys

import allocation_sweep
import pytest
from conftest import run_python, scaled

pytestmark = [
    pytest.mark.once,
    pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                       reason="needs _testcapi, which this Python was built without"),
]

# A dict whose next insertion must grow its table, and that growth failing:
# dict.setdefault (PyDict_SetDefaultRef in C, which PyType_Ready uses to
# fill a type's dict) must raise the MemoryError and leave the dict as it was.
SETDEFAULT = """
import _testcapi
for position in range(4):
    d = {f"key{i}": i for i in range(5)}
    _testcapi.set_nomemory(position, position + 1)
    try:
        d.setdefault("key5", 5)
    except MemoryError:
        outcome = "MemoryError"
    except SystemError as e:
        outcome = f"SystemError: {e}"
    else:
        outcome = "set"
    _testcapi.remove_mem_hooks()
    if outcome != "set":
        break
print(outcome, len(d), flush=True)
for i in range(6, 40):  # the next growths of its table
    d[f"key{i}"] = i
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
    result = run_python(SETDEFAULT)
    assert (result.returncode, result.stdout) == (0, "MemoryError 5\ngrew to 39\n"), result.stdout + result.stderr


@pytest.mark.parametrize("step", allocation_sweep.IMPORT_STEPS)
def test_every_allocation_of_the_import_failing_once(step):
    # Each position in a fresh interpreter: the import must succeed or raise
    # what a MemoryError caused, and the interpreter must then import the
    # module, make a Portal and call through it. No crash, no hang.
    outcomes = allocation_sweep.sweep(sys.executable, step, "module", os.process_cpu_count() or 2, scaled(60))
    wrong = allocation_sweep.by_shape(outcomes)
    assert wrong == {}, "\n".join(f"{n}: {outcomes[n].stderr}" for positions in wrong.values() for n in positions[:2])
    assert any(outcome.kind == "memory" for outcome in outcomes.values()), "no allocation of the step failed"


# Hung children wait without using a core: more of them than cores.
JOBS = 2 * (os.process_cpu_count() or 2) + 2
# Long enough for a step and the checks after it on a busy machine; a
# position that seems to hang unexplained is run again with more time.
HANG = scaled(12)

members = pytest.mark.skipif(
    os.environ.get("VELSORA_SWEEP_MEMBERS") != "1",
    reason="sweeping Portal() and its members takes minutes: the test command runs it once, after the wheel's pass "
           "(VELSORA_SWEEP_MEMBERS=1)",
)


@pytest.fixture(scope="module")
def shown_without_the_module() -> set[str]:
    """Every shape of a position gone wrong that anyio's portal alone gives
    in the same steps, and those of the interpreter's faults that their own
    steps show here."""
    shapes = {fault.shape for fault in allocation_sweep.FAULTS.values()
              if allocation_sweep.reproduce(sys.executable, fault, JOBS, HANG)}
    for step in allocation_sweep.ANYIO_STEPS:
        alone = allocation_sweep.sweep(sys.executable, step, "anyio alone", JOBS, HANG)
        shapes |= set(allocation_sweep.by_shape(alone))
    return shapes


@members
@pytest.mark.timeout(3600)  # the first one sweeps anyio's portal alone, for every step, as well
@pytest.mark.parametrize("step", allocation_sweep.MEMBER_STEPS)
def test_every_allocation_of_a_member_failing_once(step, shown_without_the_module):
    # Each position in a fresh interpreter, as for the import. A crash, a
    # hang or an unsound exception passes only where the same shape shows
    # without the module (anyio's portal alone, or a fault of the
    # interpreter's own that its reproducer shows here; where threads race,
    # near the same position), and is then reported as an expected failure.
    outcomes = allocation_sweep.sweep(sys.executable, step, "module", JOBS, HANG)
    for position in [n for positions in allocation_sweep.unexplained(
            allocation_sweep.by_shape(outcomes), shown_without_the_module).values() for n in positions]:
        if outcomes[position].kind == "hang":
            outcomes[position] = allocation_sweep.run(sys.executable, step, position, "module", 5 * HANG)[1]
    shapes = allocation_sweep.by_shape(outcomes)
    unexplained = allocation_sweep.unexplained(shapes, shown_without_the_module)
    left = {shape: positions for shape, positions in unexplained.items()
            if not allocation_sweep.shown_near(sys.executable, step, shape, positions[0], JOBS, HANG)}
    assert left == {}, "shown by nothing without the module:\n" + "\n".join(
        f"{shape} at {positions[:10]}:\n{outcomes[positions[0]].stderr[-3000:]}" for shape, positions in left.items())
    if shapes:
        pytest.xfail("anyio's or the interpreter's, as without the module: " + "; ".join(
            f"{shape} at {positions[:5]}" for shape, positions in shapes.items()))
