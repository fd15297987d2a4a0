import gc
import sys
import threading
import time
import types
import weakref

import pytest

import velsora._core.runtime.portal as m
from support.standins import FakePortal


class Recorded(m.Portal):
    """Records every field written, in order, through the ordinary protocol."""

    __slots__ = ()
    writes: list = []

    def __setattr__(self, name, value):
        Recorded.writes.append(("set", name))
        super().__setattr__(name, value)


def test_construction_order(fake, monkeypatch):
    log = []
    Recorded.writes = log
    fake.events = log

    def lock():
        log.append(("Lock",))
        return threading.Lock()

    def getpid():
        log.append(("getpid",))
        return 1234

    def register_at_fork(**kwargs):
        log.append(("register_at_fork", kwargs))

    monkeypatch.setattr(m, "threading", types.SimpleNamespace(Lock=lock))
    monkeypatch.setattr(m, "os", types.SimpleNamespace(getpid=getpid, register_at_fork=register_at_fork))
    monkeypatch.setattr(m, "atexit", types.SimpleNamespace(register=lambda f: log.append(("atexit", f))))

    p = Recorded()

    assert log == [
        ("Lock",), ("set", "_lock"),
        ("set", "_closed"),
        ("getpid",), ("set", "_pid"),
        ("start",), ("set", "_cm"),
        ("enter",), ("set", "_portal"),
        ("atexit", p.close),
        ("register_at_fork", {"after_in_child": p._invalidate_after_fork}),
    ]
    assert p._closed is False and p._pid == 1234 and p.closed is False
    assert isinstance(p._portal, FakePortal)


def test_failed_construction_keeps_what_was_set(fake, monkeypatch):
    def refuse():
        raise OSError("no loop today")

    monkeypatch.setattr(m, "start_blocking_portal", refuse)
    p = m.Portal.__new__(m.Portal)
    with pytest.raises(OSError, match="no loop today"):
        p.__init__()
    assert p._closed is False and isinstance(p._pid, int) and p._lock is not None
    with pytest.raises(AttributeError):
        p._cm
    assert fake.registered == []


class Wrapped:
    def __init__(self, inner):
        self.inner = inner

    def __enter__(self):
        return ("entered through", self.inner)


def test_construction_enters_the_context_it_reads_back(fake):
    class Sub(m.Portal):
        __slots__ = ("_stored",)
        _cm = property(lambda self: Wrapped(self._stored),
                       lambda self, value: setattr(self, "_stored", value))

    p = Sub()
    assert p._portal == ("entered through", p._stored)
    assert fake.events == [("start",)]


def test_close_reads_the_portal_again_for_its_stop(fake):
    class Sub(m.Portal):
        __slots__ = ("_reads",)

        @property
        def _portal(self):
            self._reads.append(FakePortal(fake))
            return self._reads[-1]

        @_portal.setter
        def _portal(self, value):
            self._reads = []

    p = Sub()
    p.close()
    reads = p._reads[:]
    (call,) = fake.calls
    assert len(reads) == 2 and call[1].__self__ is reads[1]


def test_close_stops_then_exits_the_provider_once(fake):
    p = m.Portal()
    fake.events.clear()
    assert p.close() is None
    assert p.closed is True
    (call,), (exit_,) = fake.calls, fake.exits
    assert call[1].__func__ is FakePortal.stop and call[1].__self__ is p._portal and call[2] == (True,)
    assert exit_ == ("exit", (None, None, None))
    assert fake.events == [call, exit_]

    assert p.close() is None
    assert fake.events == [call, exit_]
    # close writes no field but _closed
    assert isinstance(p._portal, FakePortal) and p._cm is not None


async def answer():
    return 42


def test_close_with_the_provider_context_deleted(fake):
    p = m.Portal()
    del p._cm
    assert p.close() is None
    assert p.closed is True and fake.exits == []


def test_concurrent_closes_exit_the_provider_once(fake):
    p = m.Portal()

    slow_exit = type(p._cm).__exit__

    def exit_slowly(self, *details):
        time.sleep(0.05)
        return slow_exit(self, *details)

    p._cm.__class__ = type("SlowContext", (type(p._cm),), {"__exit__": exit_slowly})
    start = threading.Barrier(8)
    errors = []

    def close():
        start.wait()
        try:
            p.close()
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=close) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert errors == [] and p.closed is True
    assert len(fake.exits) == 1


class NoExit:
    def __enter__(self):
        return self


class NoEnter:
    def __exit__(self, *details):
        return False


class Swallowing:
    def __init__(self):
        self.received = []

    def __enter__(self):
        return self

    def __exit__(self, *details):
        self.received.append(details)
        return True


@pytest.mark.parametrize(("lock", "missing"), [(NoExit(), "__exit__"), (NoEnter(), "__enter__")])
def test_close_needs_a_lock_with_both_context_methods(fake, lock, missing):
    p = m.Portal()
    p._lock = lock
    with pytest.raises(AttributeError) as caught:
        p.close()
    assert caught.value.args == (missing,)
    assert p.closed is False


def test_lock_methods_come_from_its_type(fake):
    p = m.Portal()
    lock = NoExit()
    lock.__exit__ = lambda *details: False  # an instance attribute is not a context method
    p._lock = lock
    with pytest.raises(AttributeError, match="__exit__"):
        p.close()


class Refusing(Swallowing):
    def __exit__(self, *details):
        self.received.append(details)
        raise LookupError("exit refused")


@pytest.mark.parametrize("exit_kind", [Swallowing, Refusing], ids=["swallowing", "raising"])
@pytest.mark.parametrize("context", ["lock", "suppress"])
def test_a_context_exit_receives_what_was_raised_inside(fake, monkeypatch, context, exit_kind):
    p = m.Portal()
    exit_ = exit_kind()
    if context == "lock":
        p._lock = exit_
        del p._closed
    else:
        monkeypatch.setattr(m, "contextlib", types.SimpleNamespace(suppress=lambda kind: exit_))
        del p._portal  # the first step inside the suppressing context fails
    if exit_kind is Swallowing:
        assert p.close() is None
        assert len(fake.exits) == 1  # closing went on
    else:
        with pytest.raises(LookupError, match="exit refused") as caught:
            p.close()
        # A failure past the lock, in the stop step, does not skip the
        # provider's exit, whose own suppressing context refuses again.
        first = caught.value if context == "lock" else caught.value.__context__
        assert first.__context__ is exit_.received[0][1]
        assert len(fake.exits) == (0 if context == "lock" else 1)
    kind, value, traceback = exit_.received[0]
    assert kind is AttributeError and type(value) is AttributeError
    assert traceback is not None and traceback is value.__traceback__


class Marker(Exception):
    """Raised by the cases below; unlike the built-in classes, weakly referenceable."""

    made: list = []

    def __init__(self, *args):
        super().__init__(*args)
        Marker.made.append(weakref.ref(self))


class Interrupt(Marker, KeyboardInterrupt):
    pass


def raise_marker(*args):
    raise Marker("injected")


class FalseUntilTested:
    def __bool__(self):
        raise Marker("injected")


class InterruptedPortal:
    def __init__(self, every_call=False):
        self.every_call = every_call

    def call(self, func, *args):
        if self.every_call or func != self.stop:
            raise Interrupt("injected")

    async def stop(self, cancel_remaining=False):
        pass


def break_truth(p):
    p._closed = FalseUntilTested()
    return p.close


def break_provider_exit(p):
    p._cm = types.SimpleNamespace(__exit__=raise_marker)
    return p.close


def interrupt_close(p):
    p._portal = InterruptedPortal(every_call=True)
    return p.close


def interrupt_call(p):
    p._portal = InterruptedPortal()
    return lambda: p.call(raise_marker)


@pytest.mark.parametrize("frame", ["caller", "generator"])
@pytest.mark.parametrize(
    "arrange", [break_truth, break_provider_exit, interrupt_close, interrupt_call],
    ids=["close-inside-the-lock", "close-with-a-failing-provider-exit", "close-with-an-interrupted-stop",
         "call-interrupted"],
)
def test_the_exception_being_handled_is_restored_and_released(fake, arrange, frame):
    act = arrange(m.Portal())
    Marker.made = []

    def attempt():
        try:
            act()
        except Marker:
            pass

    def in_a_generator():
        # A generator frame has no handled exception of its own; the caller's
        # must not be written into it.
        attempt()
        yield
        yield sys.exception()

    try:
        raise OSError("being handled")
    except OSError as handled:
        if frame == "caller":
            attempt()
        else:
            resumed = in_a_generator()
            next(resumed)
        assert sys.exception() is handled
    assert sys.exception() is None
    if frame == "generator":
        assert next(resumed) is None
    gc.collect()
    assert len(Marker.made) == 1 and Marker.made[0]() is None


def test_instances_have_slots_only(fake):
    p = m.Portal()
    with pytest.raises(AttributeError, match="no setter"):
        p.closed = True
    with pytest.raises(AttributeError):
        p.other = 1
    with pytest.raises(TypeError):
        weakref.ref(p)
    assert not hasattr(p, "__dict__")
    p._pid = "anything"  # fields are ordinary attributes
    del p._pid
    with pytest.raises(AttributeError):
        p._pid


def test_unset_fields_raise_attribute_error():
    p = m.Portal.__new__(m.Portal)
    with pytest.raises(AttributeError, match="_closed"):
        p.closed
    with pytest.raises(AttributeError, match="_lock"):
        p.close()


def test_subclass_overrides_are_registered_and_used(fake):
    class Custom(m.Portal):
        __slots__ = ("closes",)

        def close(self):
            self.closes = getattr(self, "closes", 0) + 1
            return super().close()

        def _invalidate_after_fork(self):
            return super()._invalidate_after_fork()

    p = Custom()
    (handler,) = fake.registered
    assert handler.__func__ is Custom.close and handler.__self__ is p
    (hook,) = fake.fork_hooks
    assert hook.__func__ is Custom._invalidate_after_fork and hook.__self__ is p
    fake.call_raises = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        p.call(lambda: None)
    assert p.closes == 1 and p.closed is True


def test_construction_again_reopens(fake):
    p = m.Portal()
    p.close()
    first_cm = p._cm
    p.__init__()
    assert p.closed is False and p._cm is not first_cm
    assert fake.registered == [p.close, p.close]
