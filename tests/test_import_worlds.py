"""The import held to its reference in Python (reference_module.py): in every
world of import_worlds.py, by the import statement and by importlib's
recipe, the extension's attempts must come out as the reference's do, attempt
by attempt: the outcome (type, message, traceback entries, context and
cause), the namespace in its order, the table's entry for the module, the
modules of its name left alive, the reference counts of the world's objects
and what reached them.

Each attempt changes what the process keeps, so each world runs in fresh
interpreters, the two implementations side by side.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from support.processes import scaled

from import_worlds import WORLDS

pytestmark = pytest.mark.once

RUNNER = Path(__file__).resolve().with_name("import_worlds.py")


def reports(method: str, world: str) -> dict[str, list]:
    running = {implementation: subprocess.Popen(
        [sys.executable, str(RUNNER), implementation, method, world],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for implementation in ("extension", "reference")}
    # Both waited for before either is judged.
    finished = {implementation: (process.communicate(timeout=scaled(60)), process.returncode)
                for implementation, process in running.items()}
    for implementation, ((_, err), returncode) in finished.items():
        assert returncode == 0, f"{implementation}: {err}"
    return {implementation: json.loads(out) for implementation, ((out, _), _) in finished.items()}


@pytest.mark.parametrize("method", ["statement", "recipe"])
@pytest.mark.parametrize("world", WORLDS)
def test_each_attempt_comes_out_as_the_reference_s(method, world):
    found = reports(method, world)
    for number, (extension, reference) in enumerate(zip(found["extension"], found["reference"], strict=True)):
        assert extension == reference, f"attempt {number}:\n  extension {extension}\n  reference {reference}"
    assert found["extension"][-1]["outcome"] == ["returned"]
