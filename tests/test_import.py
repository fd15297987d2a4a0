"""The import guards: one interpreter per process, one module, a clean retry.

Each case changes process-wide state, so each runs in a fresh interpreter.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest
from support.interpreter import FREE_THREADED
from support.processes import ended, read_lines, run_python, scaled, start_python
from support import texts

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

NAME = texts.MODULE_NAME
# Where a fresh interpreter finds the tests' support package.
TESTS = Path(__file__).resolve().parent


REFUSE_ANYIO = """
import sys
class RefuseAnyio:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "anyio":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, RefuseAnyio())
"""


def test_reimport_after_removal_gives_the_same_module(run_ok):
    run_ok(f"""
        import importlib, sys
        import {NAME} as first
        portal_class = first.Portal
        del sys.modules["{NAME}"]
        second = importlib.import_module("{NAME}")
        assert second is first and second.Portal is portal_class
        assert sys.modules["{NAME}"] is first
    """)


@pytest.mark.skipif(FREE_THREADED, reason="a free-threaded build's reference counts of shared objects are not exact")
def test_the_module_outlives_every_name_for_it_and_its_members_report_their_references(run_ok):
    run_ok(f"""
        import gc, importlib, sys
        import velsora._core.runtime as package
        import {NAME} as first

        namespace = first.__dict__
        members = [first.Portal.__dict__[name]
                   for name in ("__init__", "_invalidate_after_fork", "call", "close")]
        members.append(first.Portal.closed.fget)
        for member in members:
            assert any(r is namespace for r in gc.get_referents(member)), member
        # every reference to the namespace is one that the collector is told of
        assert sys.getrefcount(namespace) == len(gc.get_referrers(namespace)) + 1
        del namespace, members, member

        module_id, portal_class_id = id(first), id(first.Portal)
        del sys.modules["{NAME}"], package.portal, first
        gc.collect()
        again = importlib.import_module("{NAME}")
        assert id(again) == module_id and id(again.Portal) == portal_class_id
        # besides the referrers the collector knows: the argument, and the
        # module's own record of itself
        assert sys.getrefcount(again) == len(gc.get_referrers(again)) + 2

        async def echo(value):
            return value

        p = again.Portal()
        assert p.call(echo, "still working") == "still working"
        p.close()
    """)


def test_exec_on_a_second_module_is_refused(run_ok):
    run_ok(f"""
        import importlib.util, sys
        spec = importlib.util.find_spec("{NAME}")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        assert sys.modules["{NAME}"] is first and hasattr(first, "Portal")
        spec.loader.exec_module(first)  # the same module again: nothing to do
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            assert str(e) == {texts.REINITIALISED!r}, e
        else:
            raise AssertionError("second module initialised")
        assert not hasattr(second, "Portal")
    """)


def test_failed_import_names_itself_and_a_later_import_succeeds(run_ok):
    run_ok(REFUSE_ANYIO + textwrap.dedent(f"""
        import importlib, sys, traceback
        assert "anyio" not in sys.modules
        try:
            import {NAME}
        except ModuleNotFoundError as e:
            assert e.name == "anyio", e
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            assert "init {NAME}" in names, names
        else:
            raise AssertionError("imported without anyio")
        assert "{NAME}" not in sys.modules
        sys.meta_path.pop(0)

        module = importlib.import_module("{NAME}")
        portal = module.Portal()
        async def answer():
            return 42
        assert portal.call(answer) == 42
        portal.close()
    """))


PORTAL_CALL = f"""
import asyncio
from {NAME} import Portal
print(Portal().call(asyncio.sleep, 0, "answered"), flush=True)
"""
# An exit handler registered after the Portal's close runs before it.
CLOSE_NEXT = """
import atexit
atexit.register(print, "the close is next", flush=True)
"""


def test_a_load_under_another_name_leaves_an_entry_of_the_module_s_name_alone(run_ok):
    result = run_ok(f"""
        import importlib.util, sys
        origin = importlib.util.find_spec("{NAME}").origin
        sys.modules["{NAME}"] = kept = object()
        spec = importlib.util.spec_from_file_location("portal", origin)
        spec.loader.exec_module(module := importlib.util.module_from_spec(spec))
        print(sys.modules["{NAME}"] is kept, module.__name__, module.Portal.__module__)
    """)
    # The module is named as its spec is; what it defines names the module's own name.
    assert result.stdout.strip() == f"True portal {NAME}"


# What the function type holds, as a fresh import leaves it.
FUNCTION_TYPE = f"""
import {NAME} as m
print(sorted((k, type(v).__name__) for k, v in vars(type(m.Portal.call)).items()))
"""


def test_an_import_repeated_hundreds_of_times_keeps_nothing_per_attempt(run_ok):
    # Each failed attempt runs the exec step up to the missing anyio (names,
    # constants, the function type, the watch of the module's globals), or up
    # to the `closed` property, once the members' functions exist; a failed
    # create step makes a module and drops it. Each import after removal from
    # sys.modules runs the create and exec steps again. What an attempt leaves
    # behind grows with their number: at least a block each (the allocator's
    # count, where the build has it), or its bytes (tracemalloc). The host's
    # own growth of one empty block per import after removal (the module's
    # state marker, dropped and made anew) is in the allowance.
    attempts = 300
    result = run_ok(REFUSE_ANYIO + textwrap.dedent(f"""
        import _imp, builtins, gc, importlib, importlib.util, tracemalloc

        def failed_import():
            try:
                importlib.import_module("{NAME}")
            except ModuleNotFoundError as e:
                assert e.name == "anyio", e
            else:
                raise AssertionError("imported without anyio")

        def refuse(self):
            raise LookupError("no loader")

        real = importlib.util.find_spec("{NAME}")
        Failing = type("Failing", (), {{"name": real.name, "origin": real.origin, "loader": property(refuse)}})

        def failed_create():
            try:
                _imp.create_dynamic(Failing())
            except LookupError:
                pass
            else:
                raise AssertionError("created with a spec whose loader raises")

        def refuse_getter(getter):
            raise LookupError("no property")

        def failed_late():
            try:
                importlib.import_module("{NAME}")
            except LookupError:
                pass
            else:
                raise AssertionError("imported without property")

        def import_after_removal():
            sys.modules.pop("{NAME}", None)
            importlib.import_module("{NAME}")

        def growth(attempt, times={attempts}):
            for _ in range(times):  # whatever is made once, made here
                attempt()
            gc.collect()
            blocks, (memory, _) = sys.getallocatedblocks(), tracemalloc.get_traced_memory()
            for _ in range(times):
                attempt()
            gc.collect()
            return sys.getallocatedblocks() - blocks, tracemalloc.get_traced_memory()[0] - memory

        tracemalloc.start()
        blocks, memory = growth(failed_import)
        print("failed:", blocks < {attempts} // 2, memory < 100 * {attempts}, blocks, memory)
        # Twice the attempts here too: the allocator's count after these moves
        # from run to run by as much as half the usual number (6 to 166 blocks
        # seen), whatever the create step keeps.
        blocks, memory = growth(failed_create, 2 * {attempts})
        print("failed create:", blocks < {attempts}, memory < 100 * {attempts}, blocks, memory)
        sys.meta_path.pop(0)
        import anyio.from_thread  # imported whole first: its own modules make properties
        kept, builtins.property = builtins.property, refuse_getter
        # Twice the attempts: what the host keeps of these (about a hundred
        # blocks, however many attempts) is as much as half the usual number.
        blocks, memory = growth(failed_late, 2 * {attempts})
        print("failed late:", blocks < {attempts}, memory < 100 * {attempts}, blocks, memory)
        builtins.property = kept
        references = sys.getrefcount(importlib.import_module("{NAME}"))
        blocks, memory = growth(import_after_removal)
        references = sys.getrefcount(importlib.import_module("{NAME}")) - references
        print("again:", blocks < {attempts} * 3 // 2, memory < 16 * {attempts}, references == 0, blocks, memory)
        tracemalloc.stop()
    """) + FUNCTION_TYPE + PORTAL_CALL, timeout=120)
    failed, failed_create, failed_late, again, function_type, answered = result.stdout.splitlines()
    assert failed.split()[:3] == ["failed:", "True", "True"], failed
    assert failed_create.split()[:4] == ["failed", "create:", "True", "True"], failed_create
    assert failed_late.split()[:4] == ["failed", "late:", "True", "True"], failed_late
    assert again.split()[:4] == ["again:", "True", "True", "True"], again
    assert function_type == run_ok(FUNCTION_TYPE).stdout.strip()
    assert answered == "answered"


@pytest.mark.parametrize("name", [NAME, "portal"], ids=["its-own-name", "another-name"])
def test_a_failed_load_by_importlib_s_recipe_leaves_nothing_half_built(run_ok, name):
    # module_from_spec, then exec_module, with no entry in sys.modules of the
    # loader's own: whatever the failed exec step entered must go with it.
    result = run_ok(f"""
        import importlib.util, sys
        import anyio.from_thread
        kept = anyio.from_thread.start_blocking_portal
        del anyio.from_thread.start_blocking_portal
        spec = importlib.util.spec_from_file_location("{name}", importlib.util.find_spec("{NAME}").origin)
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as e:
            print("failed:", e)
        print([key for key in sys.modules if key.endswith("portal")])
        anyio.from_thread.start_blocking_portal = kept
        from {NAME} import Portal
        print(Portal().call(anyio.sleep, 0) is None)
    """)
    assert result.stdout.splitlines() == [
        f"failed: {texts.CANNOT_IMPORT.format('start_blocking_portal')}", "[]", "True"]


def test_an_entry_that_the_caller_made_is_the_caller_s_to_remove_after_a_failed_load(run_ok):
    # importlib's own recipe: the caller enters the module before exec_module
    # and removes it in its own except. The failed exec step must leave that
    # entry to the caller, and a later import must still work.
    result = run_ok(f"""
        import importlib.util, sys
        import anyio.from_thread
        kept = anyio.from_thread.start_blocking_portal
        del anyio.from_thread.start_blocking_portal
        spec = importlib.util.find_spec("{NAME}")
        sys.modules["{NAME}"] = module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except ImportError as e:
            print("failed:", e, sys.modules.get("{NAME}") is module)
            del sys.modules["{NAME}"]
        anyio.from_thread.start_blocking_portal = kept
        from {NAME} import Portal
        print(Portal().call(anyio.sleep, 0) is None)
    """)
    assert result.stdout.splitlines() == [
        f"failed: {texts.CANNOT_IMPORT.format('start_blocking_portal')} True", "True"]


@pytest.mark.skipif(FREE_THREADED, reason="a free-threaded build warns that it re-enables the GIL (next test)")
def test_no_warning_under_the_matching_runtime(run_ok):
    result = run_ok("import warnings; warnings.simplefilter('error'); import " + NAME)
    assert result.stderr == ""


GIL_WARNING = f"RuntimeWarning: The global interpreter lock (GIL) has been enabled to load module '{NAME}'"


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build runs without the GIL")
@pytest.mark.parametrize(("setting", "gil", "warned"), [(None, True, True), ("0", False, False)],
                         ids=["default", "PYTHON_GIL=0"])
def test_a_free_threaded_build_re_enables_the_gil_unless_told_not_to(setting, gil, warned):
    # The module does not declare that it runs without the GIL, so CPython turns
    # it back on, and says so, unless the user overrides that at their own risk.
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    if setting is not None:
        env["PYTHON_GIL"] = setting
    result = run_python(f"import sys, {NAME}; print(sys._is_gil_enabled())", env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(gil)
    assert (GIL_WARNING in result.stderr) == warned, result.stderr


needs_subinterpreters = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi for sub-interpreters"
)

SUBINTERPRETER_IMPORT = f"""
try:
    import {NAME}
except ImportError as e:
    print("refused:", e, flush=True)
else:
    print("imported", flush=True)
"""


@needs_subinterpreters
def test_sub_interpreter_after_main_is_refused(run_ok):
    result = run_ok(f"""
        import _testcapi
        code = {SUBINTERPRETER_IMPORT!r}
        exec(code)
        _testcapi.run_in_subinterp(code)
        _testcapi.run_in_subinterp(code)
        exec(code)  # the main interpreter keeps its module
    """)
    refused = f"refused: {texts.INTERPRETER_CHANGED}"
    assert result.stdout.splitlines() == ["imported", refused, refused, "imported"]




@needs_subinterpreters
@pytest.mark.parametrize(
    ("prelude", "first_outcome"),
    [("", "imported"), (REFUSE_ANYIO, "refused: No module named 'anyio'")],
    ids=["sub-interpreter-succeeds", "sub-interpreter-fails"],
)
def test_main_after_sub_interpreter_is_refused(run_ok, prelude, first_outcome):
    # The first interpreter to create the module keeps it, even when its import failed.
    result = run_ok(f"""
        import _testcapi
        code = {SUBINTERPRETER_IMPORT!r}
        _testcapi.run_in_subinterp({prelude!r} + code)
        exec(code)
    """)
    assert result.stdout.splitlines() == [first_outcome, f"refused: {texts.INTERPRETER_CHANGED}"]


SUBINTERPRETER_CONFIGS = {
    "own-gil": dict(gil="own", use_main_obmalloc=False, check_multi_interp_extensions=True),
    "shared-gil-checked": dict(gil="shared", use_main_obmalloc=True, check_multi_interp_extensions=True),
    "shared-gil-unchecked": dict(gil="shared", use_main_obmalloc=True, check_multi_interp_extensions=False),
}
# The host's own refusal, before the module's create step runs at all.
NOT_FOR_SUBINTERPRETERS = f"refused: module {NAME} does not support loading in subinterpreters"


# A free-threaded build makes no sub-interpreter that skips the check of
# single-phase extension modules: creating one fails.
CHECKED_ONLY = pytest.mark.skipif(
    FREE_THREADED, reason="a free-threaded build refuses to make a sub-interpreter without the extension check"
)


@pytest.mark.skipif(importlib.util.find_spec("_interpreters") is None, reason="needs _interpreters")
@pytest.mark.parametrize(
    ("config", "first", "expected"),
    [
        ("own-gil", "main", ["imported", NOT_FOR_SUBINTERPRETERS, "imported"]),
        ("shared-gil-checked", "main", ["imported", f"refused: {texts.INTERPRETER_CHANGED}", "imported"]),
        pytest.param("shared-gil-unchecked", "main", ["imported", f"refused: {texts.INTERPRETER_CHANGED}", "imported"],
                     marks=CHECKED_ONLY),
        # Refused by the host, the sub-interpreter never ran the create step:
        # the main interpreter is still the first.
        ("own-gil", "sub-interpreter", [NOT_FOR_SUBINTERPRETERS, "imported"]),
        ("shared-gil-checked", "sub-interpreter", ["imported", f"refused: {texts.INTERPRETER_CHANGED}"]),
        pytest.param("shared-gil-unchecked", "sub-interpreter", ["imported", f"refused: {texts.INTERPRETER_CHANGED}"],
                     marks=CHECKED_ONLY),
    ],
)
def test_sub_interpreters_made_the_modern_way(run_ok, config, first, expected):
    result = run_ok(f"""
        import _interpreters
        code = {SUBINTERPRETER_IMPORT!r}
        if {first == "main"}:
            exec(code)
        interpreter = _interpreters.create(_interpreters.new_config("isolated", **{SUBINTERPRETER_CONFIGS[config]!r}))
        failure = _interpreters.run_string(interpreter, code)
        assert failure is None, failure
        _interpreters.destroy(interpreter)
        exec(code)
    """)
    assert result.stdout.splitlines() == expected


@pytest.mark.skipif(importlib.util.find_spec("_interpreters") is None, reason="needs _interpreters")
@CHECKED_ONLY
@pytest.mark.parametrize("alive", [False, True], ids=["ended-before-the-exit", "alive-at-the-exit-hangs"])
def test_a_portal_of_a_legacy_sub_interpreter_at_the_exit(alive):
    # The host stops daemon threads, the loop's among them, before it
    # finalises the sub-interpreters that are left, whose exit handlers then
    # wait for that loop for good; one ended before the exit closes its own.
    # Registered after the Portal, the sub-interpreter's last exit handler
    # runs first, and says that the Portal's close comes next: past it, a
    # close that did not hang would end the process in a moment.
    code = f"""
        import _interpreters
        interpreter = _interpreters.create(_interpreters.new_config("legacy"))
        failure = _interpreters.run_string(interpreter, {PORTAL_CALL + CLOSE_NEXT!r})
        assert failure is None, failure
        if {not alive}:
            _interpreters.destroy(interpreter)
    """
    if not alive:
        result = run_python(code, timeout=30)
        assert (result.returncode, result.stdout) == (0, "answered\nthe close is next\n"), result.stderr
        return
    process = start_python(code)
    try:
        assert read_lines(process, 2) == ["answered\n", "the close is next\n"]
        with pytest.raises(subprocess.TimeoutExpired):
            process.wait(timeout=scaled(3))
    finally:
        ended(process)


# What failing steps of the module body raise, and the innermost traceback
# entry (the module's own, or the Python function that raised): each sabotage
# runs before the first import, in a fresh interpreter.
INIT = texts.INIT_ENTRY
BODY_FAILURES = [
    pytest.param("import typing; del typing.cast", "ImportError", texts.CANNOT_IMPORT.format("cast"), INIT,
                 id="a-name-missing-from-a-loaded-module"),
    pytest.param("""
        import sys, types
        class Broken(types.ModuleType):
            def __getattr__(self, name):
                if name in ("BlockingPortal", "start_blocking_portal"):
                    raise ValueError(name)
                raise AttributeError(name)
        sys.modules["anyio.from_thread"] = Broken("anyio.from_thread")
        """, "ImportError", texts.CANNOT_IMPORT.format("BlockingPortal"), INIT, id="reading-a-name-raises"),
    pytest.param("""
        import sys
        class Nameless:
            pass
        sys.modules["anyio.from_thread"] = Nameless()
        """, "ImportError", texts.CANNOT_IMPORT.format("BlockingPortal"), INIT, id="a-source-without-a-module-name"),
    pytest.param("import builtins; del builtins.property", "NameError", texts.NAME_NOT_DEFINED.format("property"), INIT,
                 id="no-builtin-property"),
    pytest.param("""
        import typing
        def TypeVar(name):
            raise LookupError("no type variables today")
        typing.TypeVar = TypeVar
        """, "LookupError", "no type variables today", "TypeVar", id="TypeVar-raises"),
    pytest.param("""
        import sys, threading  # everything after contextlib loaded already
        class RefuseOnce:  # so that only the module's own import can fail
            refused = False
            def find_spec(self, name, path=None, target=None):
                if name == "contextlib" and not self.refused:
                    self.refused = True
                    raise ModuleNotFoundError("no contextlib here", name=name)
        sys.meta_path.insert(0, RefuseOnce())
        sys.modules.pop("contextlib", None)
        """, "ModuleNotFoundError", "no contextlib here", "find_spec", id="a-plain-import-fails"),
    pytest.param("""sys.modules["atexit"] = None""", "ModuleNotFoundError",
                 "import of atexit halted; None in sys.modules", INIT, id="a-plain-import-blocked"),
    # The probe of a loaded module that raises sends it through the import
    # machinery, which hands back the same module; reading the name then
    # raises again, and reads as the name missing.
    pytest.param("""
        import sys, types
        class Broken(types.ModuleType):
            def __getattr__(self, name):
                if name in ("Any", "TypeVar", "cast"):
                    raise LookupError(f"no {name} today")
                raise AttributeError(name)
        sys.modules["typing"] = Broken("typing")
        """, "ImportError", texts.CANNOT_IMPORT.format("Any"), INIT, id="probing-a-loaded-module-raises"),
    pytest.param("""
        import builtins
        del builtins.property
        def refuse(name):
            raise LookupError(f"no {name} here")
        builtins.__getattr__ = refuse
        """, "LookupError", "no property here", "refuse", id="looking-up-property-raises"),
]


# Imports that succeed only by the body's own rules: what each binds.
BODY_SOURCES = [
    # Names the loaded module lacks send it through the import machinery,
    # which imports them as submodules of a package.
    pytest.param("""
        import os, types
        package = "TMP_PATH"
        for name in ("BlockingPortal", "start_blocking_portal"):
            with open(os.path.join(package, name + ".py"), "w") as f:
                f.write("")
        fake = types.ModuleType("anyio.from_thread")
        fake.__path__ = [package]
        sys.modules["anyio.from_thread"] = fake
        """, "start_blocking_portal", "anyio.from_thread.start_blocking_portal",
                 id="missing-names-imported-as-submodules"),
]


@pytest.mark.parametrize(("arrange", "name", "bound"), BODY_SOURCES)
def test_what_the_body_binds_from_where(run_ok, tmp_path, arrange, name, bound):
    arrange = textwrap.dedent(arrange).replace("TMP_PATH", str(tmp_path))
    result = run_ok("import sys\n" + arrange + textwrap.dedent(f"""
        import {NAME} as m
        value = getattr(m, {name!r})
        print(value is sys.modules[{bound!r}])
    """))
    assert result.stdout.strip() == "True"


@pytest.mark.parametrize(("sabotage", "error", "message", "innermost"), BODY_FAILURES)
def test_a_failing_step_of_the_body_fails_the_import_and_names_it(run_ok, sabotage, error, message, innermost):
    result = run_ok("import sys\n" + textwrap.dedent(sabotage) + textwrap.dedent(f"""
        try:
            import {NAME}
        except BaseException as e:
            names, tb = [], e.__traceback__
            while tb:  # without the traceback module, which a sabotage may break
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            print(type(e).__name__, "|", e, "|", names.count("{INIT}"), "|", names[-1], "|", "{NAME}" in sys.modules)
        else:
            print("imported")
    """))
    assert result.stdout.strip() == f"{error} | {message} | 1 | {innermost} | False"


def test_a_wrapper_bound_as_typing_cast_at_import_is_called(run_ok):
    # functools.wraps gives it typing.cast's name, module and docstring: it is
    # still another function, and its result is the call's.
    result = run_ok(f"""
        import functools, typing
        import anyio.from_thread  # before the wrapper: anyio binds typing.cast too
        real_cast = typing.cast
        @functools.wraps(real_cast)
        def cast(typ, val):
            return ("through the stand-in", real_cast(typ, val))
        typing.cast = cast
        from {NAME} import Portal
        typing.cast = real_cast  # the module has bound its own
        portal = Portal()
        async def one():
            return 1
        print(portal.call(one))
        portal.close()
    """)
    assert result.stdout.strip() == "('through the stand-in', 1)"


def test_the_create_step_copies_the_spec(run_ok):
    # The create step alone, without the import machinery, which would fill
    # in the same attributes itself where the step left them out.
    result = run_ok(f"""
        import _imp, importlib.util, types
        real = importlib.util.find_spec("{NAME}")

        def created(spec):
            copied = ("__loader__", "__file__", "__package__", "__path__")
            module = _imp.create_dynamic(spec)
            return sorted((k, "ORIGIN" if v == real.origin else v) for k, v in vars(module).items() if k in copied)

        def fake_spec(**fields):
            return types.SimpleNamespace(name=real.name, origin=real.origin, **fields)

        print(created(real) == sorted([("__loader__", real.loader), ("__file__", "ORIGIN"),
                                       ("__package__", real.parent)]))
        print(created(fake_spec(loader="L", parent="P", submodule_search_locations=["S"])))
        print(created(fake_spec(loader="L", parent="P", submodule_search_locations=None)))
        print(created(fake_spec()))

        # Every attribute of the ModuleSpec whose lookup fails other than by AttributeError.
        for field in ("name", "loader", "origin", "parent", "submodule_search_locations"):
            def refuse(self, field=field):
                raise LookupError(f"no {{field}}")
            fields = dict(name=real.name, origin=real.origin, loader="L", parent="P",
                          submodule_search_locations=["S"])
            del fields[field]
            Failing = type("Failing", (), {{**fields, field: property(refuse)}})
            try:
                _imp.create_dynamic(Failing())
            except LookupError as e:
                print("failed:", e)
    """)
    assert result.stdout.splitlines() == [
        "True",
        "[('__file__', 'ORIGIN'), ('__loader__', 'L'), ('__package__', 'P'), ('__path__', ['S'])]",
        "[('__file__', 'ORIGIN'), ('__loader__', 'L'), ('__package__', 'P')]",
        # what the host's new module has of its own
        "[('__file__', 'ORIGIN'), ('__loader__', None), ('__package__', None)]",
        *(f"failed: no {field}" for field in ("name", "loader", "origin", "parent", "submodule_search_locations")),
    ]


def test_a_module_made_from_the_definition_directly(run_ok):
    # As an embedder or a custom loader does, with a spec of its own that has
    # no origin (a module from memory, say).
    result = run_ok(f"""
        import asyncio, ctypes, importlib.util, sys, types
        library = ctypes.PyDLL(importlib.util.find_spec("{NAME}").origin)
        library.PyInit_portal.restype = ctypes.c_void_p
        definition = library.PyInit_portal()
        api = ctypes.pythonapi
        api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
        api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        spec = types.SimpleNamespace(name="{NAME}", origin=None, loader=None, parent="velsora._core.runtime",
                                     submodule_search_locations=None)
        module = api.PyModule_FromDefAndSpec2(definition, spec, sys.api_version)
        print(module.__name__, module.__file__, module.__loader__, module.__package__, hasattr(module, "__path__"))
        print(api.PyModule_ExecDef(module, definition), sys.modules["{NAME}"] is module)
        print(module.Portal().call(asyncio.sleep, 0, "answered"))
        import {NAME} as imported
        print(imported is module)
    """)
    assert result.stdout.splitlines() == [
        f"{NAME} None None velsora._core.runtime False",
        "0 True",
        "answered",
        "True",
    ]


# A program that embeds the interpreter: it starts it, imports the module and
# makes a call, finalizes it, and then does it all again in the same process.
EMBEDDING_PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>

static const char *script =
    "import asyncio\n"
    "try:\n"
    "    import velsora._core.runtime.portal as m\n"
    "except ImportError as e:\n"
    "    print('ImportError:', e)\n"
    "else:\n"
    "    p = m.Portal()\n"
    "    print('call:', p.call(asyncio.sleep, 0, 42))\n"
    "    p.close()\n";

static void taken(void) {}

int main(void) {
    /* The runtime's own exit functions, all taken before it starts (as another
       embedded library might), leave the module none. */
    for (int slot = 0; slot < TAKEN_EXIT_SLOTS; ++slot) {
        if (Py_AtExit(taken) != 0) {
            return 2;
        }
    }
    for (int round = 1; round <= 2; ++round) {
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            Py_ExitStatusException(status);
        }
        int failed = PyRun_SimpleString(script);
        fflush(stdout);
        if (Py_FinalizeEx() < 0 || failed) {
            return 10 + round;
        }
    }
    return 0;
}
"""


def build_embedding_program(directory, taken_exit_slots=0):
    """The program, compiled and linked against this interpreter's libpython."""
    config = sysconfig.get_config_var
    compiler = shutil.which(os.environ.get("CC", config("CC") or "cc").split()[0]) or shutil.which("cc")
    if compiler is None or not config("INCLUDEPY"):
        pytest.skip("needs a C compiler and Python's headers")
    if config("Py_ENABLE_SHARED"):
        library = config("LDLIBRARY").removeprefix("lib").partition(".so")[0]
        link = [f"-L{config('LIBDIR')}", f"-l{library}", f"-Wl,-rpath,{config('LIBDIR')}"]
    else:
        static = os.path.join(config("LIBPL") or "", config("LIBRARY") or "")
        if not os.path.isfile(static):
            pytest.skip("needs libpython, which this Python does not ship")  # manylinux's, say
        link = [static, *config("LINKFORSHARED").split()]
    source = directory / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = directory / "embed"
    # The compiler is no business of the sanitizer pass's preloaded runtime.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
    subprocess.run(
        [compiler, str(source), f"-DTAKEN_EXIT_SLOTS={taken_exit_slots}", f"-I{config('INCLUDEPY')}", *link, *config("LIBS").split(),
         *config("SYSLIBS").split(), "-o", str(program)],
        check=True, capture_output=True, timeout=300, env=env,
    )
    return program


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="links the program as Linux does")
@pytest.mark.parametrize("taken_exit_slots", [0, 32], ids=["exit-slots-free", "every-exit-slot-taken"])
def test_an_embedded_interpreter_started_again_gets_a_clear_import_error(tmp_path, taken_exit_slots):
    program = build_embedding_program(tmp_path, taken_exit_slots)
    env = dict(
        os.environ,
        # The program's interpreter finds the module and anyio where this one does.
        PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
        ASAN_OPTIONS="detect_leaks=0",  # the program's own leaks at exit are not the module's
    )
    result = subprocess.run([str(program)], capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "call: 42",
        f"ImportError: {texts.RUNTIME_RESTARTED}",
    ]


def test_imports_take_one_dictionary_watcher_however_many_fail(run_ok):
    # The host has eight for the whole process, for every extension in it.
    result = run_ok(f"""
        import sys, anyio.from_thread
        sys.path.insert(0, {str(TESTS)!r})
        from support.watchers import left

        before = left()
        kept = anyio.from_thread.start_blocking_portal
        del anyio.from_thread.start_blocking_portal
        for _ in range(10):
            try:
                import {NAME}
            except ImportError:
                pass
            else:
                raise AssertionError("imported without start_blocking_portal")
        anyio.from_thread.start_blocking_portal = kept
        import {NAME}
        print(before - left())
    """)
    assert result.stdout.strip() == "1"
