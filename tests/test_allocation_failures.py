"""Allocations failing one at a time, as CPython tests its own modules
(tests/allocation_sweep.py): every allocation of the import failing once,
and what the interpreter itself does wrong there, shown without the module."""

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


@pytest.mark.parametrize("step", ["import", "import-again", "import-after-a-failure"])
def test_every_allocation_of_the_import_failing_once(step):
    # Each position in a fresh interpreter: the import must succeed or raise
    # what a MemoryError caused, and the interpreter must then import the
    # module, make a Portal and call through it. No crash, no hang.
    result = allocation_sweep.sweep(sys.executable, step, control=False, jobs=os.cpu_count() or 2,
                                    timeout=scaled(60))
    wrong = {outcome: positions for outcome, positions in result["outcomes"].items() if outcome not in ("ok", "memory")}
    assert wrong == {}, "\n".join(f"{n}: {stderr}" for n, stderr in sorted(result["details"].items())[:3])
    assert result["outcomes"].get("memory"), "no allocation of the step failed"
