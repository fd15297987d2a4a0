"""Broken providers, broken standard-library stand-ins and broken fields,
injected through the module's namespace and the instance: each gives a
clean Python error and a coherent `closed` state, never a crash."""

import builtins
import contextlib
import types

import pytest

import velsora._core.runtime.portal as m

RAISED = [ValueError("injected"), KeyboardInterrupt(), SystemExit(7)]
RAISED_IDS = ["Exception", "KeyboardInterrupt", "SystemExit"]


@pytest.mark.parametrize("raised", RAISED, ids=RAISED_IDS)
@pytest.mark.parametrize(
    ("step", "fields_left_unset"),
    [("start_raises", {"_cm", "_portal"}), ("enter_raises", {"_portal"})],
    ids=["start_blocking_portal", "__enter__"],
)
def test_construction_stops_at_a_failing_provider_step(fake, step, fields_left_unset, raised):
    setattr(fake, step, raised)
    p = m.Portal.__new__(m.Portal)
    with pytest.raises(type(raised)) as caught:
        p.__init__()
    assert caught.value is raised
    assert p.closed is False
    unset = {name for name in m.Portal.__slots__ if not hasattr(p, name)}
    assert unset == fields_left_unset
    assert fake.registered == []


@pytest.mark.parametrize("raised", RAISED, ids=RAISED_IDS)
def test_a_failing_provider_call(fake, raised):
    p = m.Portal()
    fake.call_raises = raised
    with pytest.raises(type(raised)) as caught:
        p.call(object)
    assert caught.value is raised
    closes = isinstance(raised, KeyboardInterrupt)
    assert p.closed is closes
    assert len(fake.exits) == closes


# close's two provider steps: what each raises is swallowed when it is an
# Exception and goes on to the caller otherwise; either way a failing stop
# never skips the exit, and the Portal is closed, once.
@pytest.mark.parametrize("stop_raises", [None, *RAISED], ids=["stop-returns", *(f"stop-{i}" for i in RAISED_IDS)])
@pytest.mark.parametrize("exit_raises", [None, *RAISED], ids=["exit-returns", *(f"exit-{i}" for i in RAISED_IDS)])
def test_close_with_failing_provider_steps(fake, stop_raises, exit_raises):
    p = m.Portal()
    fake.stop_raises, fake.exit_raises = stop_raises, exit_raises
    # The exit's own failure goes on over the stop's, as a raise inside an except block does.
    passed = next((raised for raised in (exit_raises, stop_raises) if isinstance(raised, BaseException)
                   and not isinstance(raised, Exception)), None)
    if passed is None:
        assert p.close() is None
    else:
        with pytest.raises(type(passed)) as caught:
            p.close()
        assert caught.value is passed
    assert p.closed is True
    assert p.close() is None
    assert len(fake.calls) == 1 and len(fake.exits) == 1


@pytest.mark.parametrize(
    ("name", "replacement", "error", "message"),
    [
        ("os", object(), AttributeError, "getpid"),
        ("threading", types.SimpleNamespace(), AttributeError, "Lock"),
        ("threading", types.SimpleNamespace(Lock=None), TypeError, "not callable"),
        ("atexit", types.SimpleNamespace(register=None), TypeError, "not callable"),
        ("start_blocking_portal", 5, TypeError, "not callable"),
        ("start_blocking_portal", lambda: object(), AttributeError, "__enter__"),
    ],
)
def test_construction_with_broken_names(fake, monkeypatch, name, replacement, error, message):
    monkeypatch.setattr(m, name, replacement)
    with pytest.raises(error, match=message):
        m.Portal()


class NotAContext:
    pass


@pytest.mark.parametrize(
    ("replacement", "error", "message"),
    [
        (types.SimpleNamespace(), AttributeError, "suppress"),
        (types.SimpleNamespace(suppress=lambda kind: NotAContext()), AttributeError, "^__exit__$"),
    ],
    ids=["no-suppress", "suppress-not-a-context"],
)
def test_close_with_a_broken_contextlib(fake, monkeypatch, replacement, error, message):
    p = m.Portal()
    monkeypatch.setattr(m, "contextlib", replacement)
    with pytest.raises(error, match=message):
        p.close()
    assert p.closed is True  # marked before the provider is touched
    assert fake.calls == [] and fake.exits == []
    monkeypatch.setattr(m, "contextlib", contextlib)
    assert p.close() is None and fake.exits == []


def test_a_builtins_lookup_that_fails_propagates_its_error(fake, monkeypatch):
    # A name missing from the namespace is looked up on the builtins module,
    # whose __getattr__ may fail otherwise than by not finding it.
    refused = LookupError("builtins refuses")

    def refuse(name):
        raise refused

    p = m.Portal()
    p.close()
    monkeypatch.delattr(m, "os")
    monkeypatch.setattr(builtins, "__getattr__", refuse, raising=False)
    with pytest.raises(LookupError) as caught:
        p.call(object)
    assert caught.value is refused


@pytest.mark.parametrize("field", ["_lock", "_closed", "_pid", "_cm", "_portal"])
def test_a_field_that_cannot_be_set_stops_construction_there(fake, field):
    refused = ValueError(f"no {field}")

    class Refusing(m.Portal):
        __slots__ = ()

        def __setattr__(self, name, value):
            if name == field:
                raise refused
            super().__setattr__(name, value)

    with pytest.raises(ValueError) as caught:
        Refusing()
    assert caught.value is refused
    assert fake.registered == [] and fake.fork_hooks == []
    started = [e for e in fake.events if e[0] == "start"]
    assert len(started) == (field in ("_cm", "_portal"))


@pytest.mark.parametrize("member", ["close", "_invalidate_after_fork"])
def test_a_closed_flag_that_cannot_be_set_fails_the_member(fake, member):
    refused = ValueError("no _closed")

    class Refusing(m.Portal):
        __slots__ = ("ready",)

        def __setattr__(self, name, value):
            if name == "_closed" and getattr(self, "ready", False):
                raise refused
            super().__setattr__(name, value)

    p = Refusing()
    p.ready = True
    with pytest.raises(ValueError) as caught:
        getattr(p, member)()
    assert caught.value is refused
    assert p.closed is False and fake.exits == []


@pytest.mark.parametrize(
    ("delete", "member", "error"),
    [
        ("_lock", "close", AttributeError),
        ("_pid", "close", AttributeError),
        ("_portal", "close", None),  # inside the suppressed stop step
        ("_cm", "close", None),
        ("_closed", "closed", AttributeError),
        ("_closed", "call", AttributeError),
        ("_portal", "call", AttributeError),
    ],
)
def test_deleted_fields(fake, delete, member, error):
    p = m.Portal()
    delattr(p, delete)
    attempt = {
        "close": p.close,
        "closed": lambda: p.closed,
        "call": lambda: p.call(object),
    }[member]
    if error is None:
        assert attempt() is None
    else:
        with pytest.raises(error, match=delete):
            attempt()


def test_fields_never_set():
    p = m.Portal.__new__(m.Portal)
    for attempt in (p.close, lambda: p.closed, lambda: p.call(object)):
        with pytest.raises(AttributeError):
            attempt()
    assert p._invalidate_after_fork() is None and p.closed is True
