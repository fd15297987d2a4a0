"""Repeats each main path thousands of times: nothing may grow.

Three measures, so that a leak shows whichever allocator runs: the blocks
the interpreter's allocator holds, the objects the garbage collector tracks,
and the reference counts of the arguments, results and exceptions involved.
"""

import os
import sys
import types

import pytest

import velsora._core.runtime.portal as m
from support import growth

ROUNDS = 3000
WARM_UP = 300


class Sentinel:
    pass


ARG, RESULT = Sentinel(), Sentinel()
ERROR = ValueError("from the provider")
INTERRUPT = KeyboardInterrupt()


async def coroutine_function(*args):
    return args


def expect(kind, action):
    """What `action` raised, which must be a `kind`: a path that stopped
    raising would measure another path, and pass for it."""
    try:
        action()
    except kind as exc:
        return exc
    raise AssertionError(f"no {kind.__name__} raised")


def forget(exc):
    # Raising one instance again would grow its traceback on every round.
    exc.__traceback__ = exc.__context__ = None


def construct_and_close(fake):
    m.Portal().close()


def call_returning(fake):
    p = m.Portal()
    fake.result = RESULT
    assert p.call(coroutine_function, ARG, ARG) is RESULT
    assert p.call(func=coroutine_function) is RESULT


def provider_raising(error):
    def scenario(fake):
        p = m.Portal()
        fake.call_raises = error
        assert expect(type(error), lambda: p.call(coroutine_function, ARG)) is error
        forget(error)

    scenario.__name__ = f"provider_raising_{type(error).__name__}"
    return scenario


def refusals(fake):
    p = m.Portal()
    p.close()
    for pid in (p._pid, -1):
        p._pid = pid
        expect(m.PortalClosedError, lambda: p.call(coroutine_function, ARG))


def binding_errors(fake):
    p = m.Portal()
    for bind in (
        lambda: p.call(),
        lambda: p.call(coroutine_function, x=ARG),
        lambda: p.call(coroutine_function, func=ARG),
        lambda: m.Portal(ARG),
        lambda: p.close(self=p),
        lambda: m.Portal.call(self=p),
    ):
        expect(TypeError, bind)


def failures_inside_close(fake):
    p = m.Portal()
    del p._closed
    expect(AttributeError, p.close)
    p = m.Portal()
    del p._cm
    p.close()


SCENARIOS = [
    construct_and_close, call_returning, provider_raising(ERROR), refusals,
    binding_errors, provider_raising(INTERRUPT), failures_inside_close,
]


WATCHED = [ARG, RESULT, ERROR, INTERRUPT, coroutine_function]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.__name__)
def test_repeating_a_path_grows_nothing(fake, monkeypatch, scenario):
    # Fork hooks cannot be unregistered: leave them out, or they would pile up.
    monkeypatch.setattr(m, "os", types.SimpleNamespace(getpid=os.getpid))
    batches = iter([WARM_UP, ROUNDS])

    def run_batch():
        for _ in range(next(batches)):
            fake.call_raises = None
            fake.events.clear()
            fake.registered.clear()
            scenario(fake)
        return True

    (grown,) = growth.repeat_and_measure(run_batch, (1, 1), WATCHED, tracked=True)
    shown = dict(zip(growth.totals(tracked=True), grown))
    assert list(grown[-len(WATCHED):]) == [0] * len(WATCHED)
    assert shown["tracked objects"] < 20
    assert shown["allocated blocks"] < 50


def test_the_leak_hunt_sees_a_reference_kept_to_any_object():
    # A reference kept to a long-lived object allocates nothing, so only a
    # build that counts every reference sees it: a debug build, where the
    # hunt counts sys.gettotalrefcount() too.
    import ctypes

    import leak_hunt

    incref, decref = ctypes.pythonapi.Py_IncRef, ctypes.pythonapi.Py_DecRef
    incref.argtypes = decref.argtypes = [ctypes.py_object]
    kept = [0]  # counted, so that every reference can be given back

    def run_once():
        incref(os)
        kept[0] += 1
        return True

    try:
        report = leak_hunt.repeat_and_measure(run_once, (1, 3), [])
    finally:
        for _ in range(kept[0]):
            decref(os)
    if hasattr(sys, "gettotalrefcount"):
        assert report is not None and "total references grew by" in report, report
    else:
        assert report is None  # what a release build's hunt cannot see
