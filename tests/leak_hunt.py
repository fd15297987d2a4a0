"""Leak hunting over the whole suite.

With --hunt-leaks WARMUPS:RUNS, every test that can run again in the same process runs
WARMUPS + RUNS times, the way CPython's own refleak runs do it. The warm-up
runs fill caches and first-use state; the test then fails if every one of
the later runs grew the interpreter allocator's blocks, the interpreter's
total reference count (on a debug build, which keeps one: so a reference
kept to any object shows), or the reference count of one of the objects
that the test hands to the module: its parameters, its module's objects and
the module's own namespace. Tests that start subprocesses or fork are marked
`once` and run once.
"""

import array
import itertools
import types

import pytest
from _pytest.runner import runtestprotocol  # as pytest-rerunfailures does: no public way to rerun an item

import velsora._core.runtime.portal as portal_module
from support import growth


HUNT = pytest.StashKey[tuple[int, int]]()


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--hunt-leaks", metavar="WARMUPS:RUNS", default=None,
        help="run each repeatable test WARMUPS+RUNS times and fail it if all of the "
             "last RUNS runs grew memory blocks or reference counts (CPython uses 3:3)",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "once: starts subprocesses or forks, so it cannot repeat in one process")
    plan = config.getoption("hunt_leaks")
    if plan is not None:
        try:
            warmups, runs = (int(part) for part in plan.split(":"))
        except ValueError:
            raise pytest.UsageError(f"--hunt-leaks wants WARMUPS:RUNS, not {plan!r}") from None
        if warmups < 0 or runs < 1:
            raise pytest.UsageError("--hunt-leaks wants WARMUPS >= 0 and RUNS >= 1")
        config.stash[HUNT] = (warmups, runs)


def handed_over(item: pytest.Item) -> list[object]:
    """The long-lived objects a test can pass to the module: what a fresh run
    makes anew shows in the allocator's blocks instead."""
    found: list[object] = []

    def add(value: object, depth: int = 0) -> None:
        if isinstance(value, types.ModuleType):
            return
        found.append(value)
        if depth == 0 and isinstance(value, (tuple, list, frozenset, set)):
            for element in value:
                add(element, 1)

    for value in getattr(getattr(item, "callspec", None), "params", {}).values():
        add(value)
    for namespace in (vars(item.module), vars(portal_module)) if item.module else ():
        for value in list(namespace.values()):
            add(value)
    return found


def forget_raisings(watched: list[object]) -> None:
    """An exception instance raised again keeps the traceback of each earlier
    raise and adds to it: the host's way, not a leak."""
    for value in watched:
        if isinstance(value, BaseException):
            value.__traceback__ = value.__context__ = None


def growth_report(deltas: list[array.array], watched: list[object]) -> str | None:
    """CPython's rule: a leak is a growth in every measured run, so that a
    cache filled once, or a count that moves back and forth, is not one."""
    grew = [i for i in range(len(deltas[0])) if all(run[i] >= 1 for run in deltas)]
    if not grew:
        return None
    lines = [f"{growth.what(i, watched)} grew by {[run[i] for run in deltas]} in the last {len(deltas)} runs"
             for i in grew]
    return "leak hunt: " + "; ".join(lines)


def repeat_and_measure(run_once, plan: tuple[int, int], watched: list[object]) -> str | None:
    """Runs `run_once` WARMUPS+RUNS times, or until it returns False, and
    judges the growth: what grew, or None."""
    deltas = growth.repeat_and_measure(run_once, plan, watched, before_each=lambda: forget_raisings(watched))
    return None if deltas is None else growth_report(deltas, watched)


# One example in this many of a property-based test is hunted: each hunted
# example repeats on its own, with a full collection per run.
HUNTED_EXAMPLE_STRIDE = 8


def hunt_examples(inner, plan: tuple[int, int], watched: list[object]):
    """Hypothesis keeps growing its own caches from one test run to the next,
    so its tests are hunted example by example instead: the very same
    arguments repeat, with none of its machinery between the runs, and a
    leaking example fails there, to be shrunk like any other failure."""
    seen = itertools.count()

    def hunted(*args, **kwargs):
        if next(seen) % HUNTED_EXAMPLE_STRIDE:
            return inner(*args, **kwargs)
        arguments = [*args, *kwargs.values()]

        def run_once():
            inner(*args, **kwargs)
            return True

        report = repeat_and_measure(run_once, plan, watched + arguments)
        if report is not None:
            raise AssertionError(report)

    return hunted


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item: pytest.Item, nextitem: pytest.Item | None) -> bool | None:
    plan = item.config.stash.get(HUNT, None)
    if plan is None or item.get_closest_marker("once"):
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    watched = handed_over(item)
    handle = getattr(getattr(item, "obj", None), "hypothesis", None)
    if handle is not None:
        inner = handle.inner_test
        handle.inner_test = hunt_examples(inner, plan, watched)
        try:
            reports, report = runtestprotocol(item, nextitem=nextitem, log=False), None
        finally:
            handle.inner_test = inner
    else:
        reports = []

        def run_once():
            item._report_sections.clear()  # captured output would pile up on the item
            reports[:] = runtestprotocol(item, nextitem=nextitem, log=False)
            # A failure, a skip or an expected failure says all there is to say.
            return all(r.passed for r in reports)

        report = repeat_and_measure(run_once, plan, watched)
    if report is not None:
        call = next(r for r in reports if r.when == "call")
        call.outcome = "failed"
        call.longrepr = report
    for each in reports:
        item.ihook.pytest_runtest_logreport(report=each)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


