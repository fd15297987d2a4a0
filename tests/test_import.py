"""The import guards: one interpreter per process, one module, a clean retry.

Each case changes process-wide state, so each runs in a fresh interpreter.
"""

import importlib.util
import textwrap

import pytest

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

NAME = "velsora._core.runtime.portal"
INTERPRETER_CHANGED = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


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
            assert str(e) == (
                "Module 'portal' has already been imported. Re-initialisation is not supported."
            ), e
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


def test_no_warning_under_the_matching_runtime(run_ok):
    result = run_ok("import warnings; warnings.simplefilter('error'); import " + NAME)
    assert result.stderr == ""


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
    refused = f"refused: {INTERPRETER_CHANGED}"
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
    assert result.stdout.splitlines() == [first_outcome, f"refused: {INTERPRETER_CHANGED}"]
