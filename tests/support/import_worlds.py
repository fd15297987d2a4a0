"""One import world, tried on the extension or on its reference in Python
(reference_module.py), in this fresh interpreter; prints what came of each
attempt as JSON, for test_import_worlds.py to compare.

usage: import_worlds.py {extension,reference} {statement,recipe} WORLD

A world changes what the import meets: an entry of the table of loaded
modules missing, None, not a module, a module answering through
`__getattr__`, a loaded package whose from-imported name is a submodule not
yet imported; a doctored `builtins`; a dependency whose body raises. The
import is attempted three times in it; where that fails, the world is undone
and the import attempted once more. Each attempt is described by its
outcome (the exception's type, message, traceback entries, context and
cause), the namespace and its order, what the table holds under the
module's name, how many modules of that name are still alive, the reference
counts of the world's own objects, and what reached them.
"""

import builtins
import gc
import importlib.util
import json
import sys
import tempfile
import types
from pathlib import Path

if __name__ == "__main__":
    # Run as a script: the tests' folder comes first on the path, as it does
    # for the tests, rather than this one.
    sys.path[0] = str(Path(__file__).resolve().parents[1])

from support import reference_module  # noqa: E402
from support import watchers  # noqa: E402
from support.recording import Recording  # noqa: E402

NAME = reference_module.NAME
INIT_ENTRY = reference_module.INIT_ENTRY
HERE = Path(__file__).resolve()
PLAIN = ("atexit", "contextlib", "os", "threading")
FROM = {"collections.abc": ("Callable", "Coroutine"), "typing": ("Any", "TypeVar", "cast"),
        "anyio.from_thread": ("BlockingPortal", "start_blocking_portal")}
# Every form an entry of the table may take, for the modules that the body
# imports by name, and for those it imports names from, and every form of a
# doctored builtins; each with the class of what an import attempted in that
# world raises, or None where it imports (by method, where the two differ).
PLAIN_FORMS = {"missing": None, "none": "ModuleNotFoundError", "object": None, "spec-raises": "LookupError"}
FROM_FORMS = {"missing": None, "none": "ModuleNotFoundError", "object": None, "object-lacking": "ImportError",
              "spec-raises": "LookupError", "getattr-module": None, "getattr-raises": "ImportError",
              "package-with-submodule": None, "loaded-submodule": None, "nameless": "ImportError",
              # A top-level module's parent is its own entry.
              "parent-none": None}
BUILTINS_FORMS = {"missing": "NameError", "object": "NameError", "no-property": "NameError",
                  "property-raises": "LookupError", "property-odd": None, "getattr-raises": "LookupError",
                  "import-replaced": None}
# What a row says where the outcome is the interpreter's to decide.
INTERPRETER_S = "the interpreter's"
WORLDS: dict[str, str | None | dict[str, str | None]] = {
    "plain": None,
    **{f"{form}:{name}": raised for name in PLAIN for form, raised in PLAIN_FORMS.items()},
    **{f"{form}:{name}": "ModuleNotFoundError" if form == "parent-none" and "." not in name else raised
       for name in FROM for form, raised in FROM_FORMS.items()},
    # Whether a module whose entry is gone can be loaded again is the
    # interpreter's: collections.abc has a file of its own in some 3.13
    # releases and in others is only an alias that collections sets.
    "missing:collections.abc": INTERPRETER_S,
    **{f"builtins-{form}": raised for form, raised in BUILTINS_FORMS.items()},
    "raising-dependency": "LookupError",
    "entry-replaced-by-a-dependency": "LookupError",
    "watchers-taken": None,
    # The statement finds the entry that another import put there; the recipe
    # runs a module of its own.
    "entry-taken": None,
    "entry-taken+builtins-no-property": {"statement": None, "recipe": "NameError"},
}


class World(Recording):
    """What the world changed, to be undone, and what it keeps: its objects,
    whose reference counts each attempt reports, and its log of events."""

    def __init__(self):
        super().__init__()
        self.undo: list = []
        self.folder = Path(tempfile.mkdtemp())

    @staticmethod
    def entry_name(code):
        """The import machinery's own frames, this runner's and the
        reference's steps left out, but for the entry named for the import."""
        filename = code.co_filename
        skipped = (filename.startswith("<frozen importlib") or filename == str(HERE)
                   or (filename == reference_module.__file__ and code.co_name != INIT_ENTRY))
        return None if skipped else code.co_name

    def put(self, key, value):
        """sys.modules[key] = value, undone with the world; MISSING deletes."""
        before = sys.modules.get(key, MISSING)
        self.undo.append(lambda: restore(key, before))
        if value is MISSING:
            sys.modules.pop(key, None)
        else:
            sys.modules[key] = value

    def set(self, owner, name, value):
        before = getattr(owner, name, MISSING)
        self.undo.append(lambda: setattr(owner, name, before) if before is not MISSING else delattr(owner, name))
        if value is MISSING:
            delattr(owner, name)
        else:
            setattr(owner, name, value)

    def files(self, files: dict, on_path: bool):
        """These files in a folder of their own; the folder first on sys.path
        where `on_path` says so."""
        root = self.folder / f"path{len(self.undo)}"
        for relative, text in files.items():
            path = root / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        if on_path:
            sys.path.insert(0, str(root))
            self.undo.append(lambda: sys.path.remove(str(root)))
        importlib.invalidate_caches()
        return root


MISSING = object()


def restore(key, before):
    if before is MISSING:
        sys.modules.pop(key, None)
    else:
        sys.modules[key] = before


class SpecRaises:
    """A stand-in whose every missing attribute, `__spec__` among them, raises."""

    def __getattr__(self, name):
        raise LookupError(f"no {name} here")


def enter(world: World, name: str):
    """Sets up the world `name`."""
    if name == "plain":
        return
    if name in ("raising-dependency", "entry-replaced-by-a-dependency"):
        # anyio unloaded, and a package of that name first on the path whose
        # from_thread raises in its body, after putting something else in the
        # module's own entry where the world says so.
        for key in [k for k in sys.modules if k == "anyio" or k.startswith("anyio.")]:
            world.put(key, MISSING)
        world.put(NAME, MISSING)
        replace = f"import sys, types\nsys.modules[{NAME!r}] = types.SimpleNamespace()\n"
        world.files({"anyio/__init__.py": "", "anyio/from_thread.py": (
            (replace if name.startswith("entry-replaced") else "")
            + "def fails():\n    raise LookupError('from the body of anyio.from_thread')\n\nfails()\n")},
            on_path=True)
        world.undo.append(lambda: [sys.modules.pop(k) for k in list(sys.modules)
                                   if k == "anyio" or k.startswith("anyio.")])
        return
    if name == "watchers-taken":
        take_every_watcher(world)
        return
    if name.startswith("entry-taken"):
        world.put(NAME, world.keep(types.SimpleNamespace(taken=True)))
        name = name.partition("+")[2]
        if not name:
            return
    if name.startswith("builtins-"):
        return enter_builtins(world, name.removeprefix("builtins-"))
    form, _, key = name.partition(":")
    names = FROM.get(key, ())
    real = importlib.import_module(key)
    last = names[-1] if names else None
    if form == "missing":
        world.put(key, MISSING)
    elif form == "none":
        world.put(key, None)
    elif form == "parent-none":
        world.put(key.partition(".")[0], None)
    elif form == "object":
        world.put(key, world.keep(types.SimpleNamespace(**{n: getattr(real, n) for n in names})))
    elif form == "object-lacking":
        world.put(key, world.keep(types.SimpleNamespace(**{n: getattr(real, n) for n in names[:-1]})))
    elif form == "spec-raises":
        standin = world.keep(SpecRaises())
        vars(standin).update({n: getattr(real, n) for n in names})
        world.put(key, standin)
    elif form in ("getattr-module", "getattr-raises"):
        module = world.keep(types.ModuleType(key))

        def module_getattr(wanted):
            world.note("module __getattr__", wanted)
            if wanted in names and not (form == "getattr-raises" and wanted == last):
                return getattr(real, wanted)
            if wanted == last:
                raise LookupError(f"{wanted} refused")
            raise AttributeError(wanted)

        module.__getattr__ = module_getattr
        world.put(key, module)
    elif form == "package-with-submodule":
        # A loaded package without `last`, which is a submodule of it that
        # nothing has imported yet.
        root = world.files({f"{key.replace('.', '/')}/{last}.py": "made_by = 'the submodule'\n"}, on_path=False)
        module = world.keep(types.ModuleType(key))
        vars(module).update({n: getattr(real, n) for n in names[:-1]})
        module.__path__ = [str(root / key.replace(".", "/"))]
        world.put(key, module)
        world.undo.append(lambda: sys.modules.pop(f"{key}.{last}", None))
    elif form == "loaded-submodule":
        module = world.keep(types.ModuleType(key))
        vars(module).update({n: getattr(real, n) for n in names[:-1]})
        world.put(key, module)
        world.put(f"{key}.{last}", world.keep(types.SimpleNamespace(submodule=True)))
    elif form == "nameless":
        module = world.keep(types.ModuleType(key))
        vars(module).update({n: getattr(real, n) for n in names[:-1]})
        del vars(module)["__name__"]
        world.put(key, module)
    else:
        raise ValueError(name)


def take_every_watcher(world: World):
    """Every dictionary watcher that the host has left, taken as another
    extension would take them."""
    _, give_back = watchers.take_every()
    world.undo.append(give_back)


def enter_builtins(world: World, form: str):
    if form == "missing":
        world.put("builtins", MISSING)
    elif form == "object":
        world.put("builtins", world.keep(types.SimpleNamespace(property=property)))
    elif form == "no-property":
        copy = world.keep(types.ModuleType("builtins"))
        vars(copy).update({k: v for k, v in vars(builtins).items() if k != "property"})
        world.put("builtins", copy)
    elif form == "getattr-raises":
        copy = world.keep(types.ModuleType("builtins"))
        vars(copy).update({k: v for k, v in vars(builtins).items() if k != "property"})

        def module_getattr(wanted):
            world.note("builtins __getattr__", wanted)
            raise LookupError(f"{wanted} refused")

        copy.__getattr__ = module_getattr
        world.put("builtins", copy)
    elif form == "property-raises":
        def property_refused(getter):
            world.note("property", getter.__name__)
            raise LookupError("property refused")

        world.set(builtins, "property", world.keep(property_refused))
    elif form == "property-odd":
        world.set(builtins, "property", world.keep(lambda getter: world.note("property", getter.__name__)))
    elif form == "import-replaced":
        original = builtins.__import__

        def noting_import(name, *args, **kwargs):
            world.note("__import__", name)
            return original(name, *args, **kwargs)

        world.set(builtins, "__import__", world.keep(noting_import))
    else:
        raise ValueError(form)


# Where the two implementations differ by design: their loaders, and the
# reference's docstring, which is not the module's.
SHOWN_AS = {"__loader__": lambda loader: "the loader" if loader is not None else None,
            "__doc__": lambda doc: type(doc).__name__}


def attempt(world: World, method: str, spec) -> tuple[list, object]:
    module = None
    try:
        if method == "statement":
            exec(f"import {NAME}", {})
            module = sys.modules.get(NAME)
        else:
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        return ["returned"], module
    except BaseException as exc:
        outcome = ["raised", world.describe_exception(exc)]
        # What the exception holds of the frames it passed is the host's.
        while exc is not None:
            exc.__traceback__ = None
            exc = exc.__context__
        return outcome, module if method == "recipe" else None


def alive() -> int:
    gc.collect()
    return sum(1 for o in gc.get_objects()
               if isinstance(o, types.ModuleType) and vars(o).get("__name__") == NAME)


def preload() -> None:
    """What the body imports, loaded before a world changes anything, as it
    would be in a program that has used it: the worlds are about what the
    module's import does."""
    for loaded in ("atexit", "contextlib", "os", "threading", "collections.abc", "typing", "anyio.from_thread"):
        importlib.import_module(loaded)


def main() -> None:
    implementation, method, world_name = sys.argv[1:]
    if implementation == "reference":
        reference_module.install()
    spec = importlib.util.find_spec(NAME)
    preload()
    world = World()
    enter(world, world_name)
    report = []
    for number in range(5):
        if number == 3:
            for undo in reversed(world.undo):
                undo()
            world.undo.clear()
        module = None
        outcome, module = attempt(world, method, spec)
        namespace = [[key, SHOWN_AS.get(key, world.describe)(value)] for key, value in vars(module).items()
                     ] if isinstance(module, types.ModuleType) else None
        if outcome[0] == "raised" and module is not None:
            # Kept through the later attempts, and counted with the world's
            # objects: what else holds it shows in its count.
            world.keep(module)
        del module
        events, world.log[:] = list(world.log), []
        report.append({
            "outcome": outcome,
            "namespace": namespace,
            "entry": world.describe(sys.modules.get(NAME, "missing")),
            "alive": alive(),
            "counts": [sys.getrefcount(o) for o in world.kept],
            "events": events,
        })
        if outcome[0] == "returned":
            break
    # The host's exit reads some of the table (threading's entry, say).
    for undo in reversed(world.undo):
        undo()
    # A failed attempt's namespace changed, and then freed, once another
    # import has taken its place: whatever watches it must take that quietly.
    for kept in world.kept:
        if isinstance(kept, types.ModuleType) and vars(kept).get("__name__") == NAME:
            vars(kept)["changed"] = True
    world.kept.clear()
    gc.collect()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
