"""One import world of import_worlds.py, then the differential sequences:
the module imported in the world (and, where that fails, once more with the
world undone, as a program would), the world undone, and then every change
of a module-level name (rebound, deleted, or met through a colliding key)
followed by a use of each member, and the covering array of
support/dimensions.py over what an import can leave changed, held to the
reference as test_differential.py holds them. What an import leaves (a namespace without a dictionary watcher, a
failed attempt's leftovers) must change nothing of what follows. Prints
how the import went in the world, then each difference, if any.

usage: world_sequences.py WORLD
"""

import importlib
import sys
from pathlib import Path

if __name__ == "__main__":
    # Run as a script: the tests' folder comes first on the path, as it does
    # for the tests, rather than this one.
    sys.path[0] = str(Path(__file__).resolve().parents[1])

from support import import_worlds  # noqa: E402


def import_in(name: str) -> str:
    """Imports the module in world `name`; says how the first attempt ended."""
    import_worlds.preload()
    world = import_worlds.World()
    import_worlds.enter(world, name)
    try:
        importlib.import_module(import_worlds.NAME)
        first = "imported in the world"
    except Exception as exc:
        first = f"{type(exc).__name__} in the world"
    finally:
        for undo in reversed(world.undo):
            undo()
    if not isinstance(sys.modules.get(import_worlds.NAME), type(sys)):
        sys.modules.pop(import_worlds.NAME, None)
        importlib.import_module(import_worlds.NAME)
    return first


def main() -> int:
    print(import_in(sys.argv[1]), flush=True)
    # The module, as the world's import left it.
    from support import reference_portal
    import velsora._core.runtime.portal as extension
    from support import differential as harness
    from support import dimensions

    namespaces = (extension, reference_portal)
    # Each name is looked up by the first construction, then changed, then
    # looked up by the use and again by the aftermath: what the import left
    # shows there, whichever member looks.
    uses = [harness.Action(kind, how="returns" if kind == "call" else "") for kind in
            ("construct", "close", "call", "fork", "exit")]
    one_at_a_time = [[harness.Action("construct"), change, use, *harness.AFTERMATH]
                     for change in harness.CHANGES if change.kind in ("rebind", "delete", "collide", "in-builtins") for use in uses]
    # Then the covering array over every dimension that what the import left
    # can meet: each name's binding, every value, use, way and caller.
    differences = 0
    for steps in [*one_at_a_time, *dimensions.sequences(dimensions.AFTER_AN_IMPORT)]:
        difference = harness.same_outcomes(namespaces, steps)
        if difference is not None:
            print(difference, flush=True)
            differences += 1
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
