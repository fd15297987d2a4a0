"""The import held to its reference in Python (support/reference_module.py): in
every world of support/import_worlds.py, by the import statement and by importlib's
recipe, the extension's attempts must come out as the reference's do, attempt
by attempt: the outcome (type, message, traceback entries, context and
cause), the namespace in its order, the table's entry for the module, the
modules of its name left alive, the reference counts of the world's objects
and what reached them.

Each attempt changes what the process keeps, so each world runs in fresh
interpreters, the two implementations side by side.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from support.processes import scaled

from support.import_worlds import INTERPRETER_S, WORLDS

pytestmark = pytest.mark.once

RUNNER = Path(__file__).resolve().with_name("support") / "import_worlds.py"
SEQUENCES = RUNNER.with_name("world_sequences.py")
# Worlds whose import binds other objects than a plain import does (typing's
# cast a submodule, an odd property): what they bind is held to the
# reference's import above, and no member's sequence could be held to the
# reference Portal, which was imported in the plain world.
OTHER_OBJECTS = {"loaded-submodule:typing", "package-with-submodule:typing", "builtins-property-odd"}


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
    # In the world, each of the three attempts raises what the world's row
    # says (or the first imports); with the world undone, the import succeeds.
    raised = WORLDS[world]
    if isinstance(raised, dict):
        raised = raised[method]
    outcomes = [attempt["outcome"] for attempt in found["extension"]]
    if raised == INTERPRETER_S:
        assert outcomes[-1] == ["returned"]
    elif raised is None:
        assert outcomes == [["returned"]]
    else:
        assert [outcome[1][0] for outcome in outcomes[:3]] == [f"class {raised}"] * 3
        assert outcomes[3:] == [["returned"]]


@pytest.fixture(scope="module")
def sequences_after(request) -> dict[str, concurrent.futures.Future]:
    """world_sequences.py of every selected world, all under way from the
    first of their tests on, as many at once as there are CPUs."""
    worlds = [item.callspec.params["world"] for item in request.session.items
              if getattr(item, "originalname", None) == test_what_follows_an_import_in_each_world.__name__]

    def run(world: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(SEQUENCES), world], capture_output=True, text=True,
                              timeout=scaled(120))

    with concurrent.futures.ThreadPoolExecutor(os.process_cpu_count() or 2) as pool:
        yield {world: pool.submit(run, world) for world in worlds}


@pytest.mark.parametrize("world", [world for world in WORLDS if world not in OTHER_OBJECTS])
def test_what_follows_an_import_in_each_world(world, sequences_after):
    # Whatever the import met (no dictionary watcher left, a doctored
    # builtins that failed it before it succeeded), the members then read
    # every name at its moment of use, as the reference does.
    result = sequences_after[world].result()
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
