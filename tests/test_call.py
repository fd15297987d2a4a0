import sys

import pytest
from support import texts
from support import tracebacks

import velsora._core.runtime.portal as m



@pytest.fixture(scope="module")
def real():
    p = m.Portal()
    yield p
    p.close()


async def answer():
    return 42


async def nothing():
    return None


async def add(a, b):
    return a + b


async def fail():
    raise ValueError("boom")


@pytest.mark.parametrize(
    ("func", "args", "expected"),
    [(answer, (), 42), (nothing, (), None), (add, (1, 2), 3), (add, ("a", "b"), "ab")],
)
def test_real_calls_return_the_coroutine_result(real, func, args, expected):
    assert real.call(func, *args) == expected


def test_result_is_the_same_object(real):
    token = object()

    async def give():
        return token

    assert real.call(give) is token
    assert real.call(func=answer) == 42


def test_coroutine_exception_propagates_with_its_frames_and_portal_stays_open(real):
    with pytest.raises(ValueError, match="boom") as caught:
        real.call(fail)
    names = tracebacks.names(caught.value)
    assert names[1] == tracebacks.ENTRY + "call"
    assert names[-1] == "fail"
    assert real.closed is False
    assert real.call(answer) == 42


def test_calls_run_on_one_loop(real):
    import asyncio

    async def loop():
        return asyncio.get_running_loop()

    assert real.call(loop) is real.call(loop)


@pytest.mark.parametrize("count", range(13))
def test_every_extra_argument_reaches_the_provider_in_order(fake, count):
    p = m.Portal()
    args = tuple(object() for _ in range(count))
    p.call(answer, *args)
    ((_, func, passed),) = fake.calls
    assert func is answer and passed == args


class RaisingTruth:
    def __bool__(self):
        raise LookupError("no truth")


@pytest.mark.parametrize("member", ["call", "close"])
@pytest.mark.parametrize("flag", [1, "x", RaisingTruth()], ids=["one", "text", "raising"])
def test_the_closed_flag_is_truth_tested(fake, member, flag):
    p = m.Portal()
    p._closed = flag
    attempt = (lambda: p.call(answer)) if member == "call" else p.close
    if isinstance(flag, RaisingTruth):
        with pytest.raises(LookupError, match="^no truth$"):
            attempt()
    elif member == "call":
        with pytest.raises(m.PortalClosedError, match=f"^{texts.CLOSED_MESSAGE}$"):
            attempt()
    else:
        assert attempt() is None
    assert fake.calls == [] and fake.exits == []


def test_closed_portal_refuses_without_touching_the_provider(fake):
    p = m.Portal()
    p.close()
    before = list(fake.events)
    with pytest.raises(m.PortalClosedError) as caught:
        p.call(answer)
    assert caught.value.args == (texts.CLOSED_MESSAGE,)
    assert fake.events == before
    assert tracebacks.names(caught.value)[-1] == tracebacks.ENTRY + "call"


def test_unset_portal_field(fake):
    p = m.Portal()
    del p._portal
    with pytest.raises(AttributeError, match="_portal"):
        p.call(answer)


class OtherError(Exception):
    pass


@pytest.mark.parametrize(
    ("replacement", "expected_type", "expected_args"),
    [
        (OtherError, OtherError, (texts.CLOSED_MESSAGE,)),
        (lambda message: OtherError, OtherError, ()),
        (lambda message: "not an exception", TypeError,
         (texts.BAD_RAISE,)),
    ],
    ids=["exception-class", "returns-a-class", "returns-a-string"],
)
def test_rebound_portal_closed_error(fake, monkeypatch, replacement, expected_type, expected_args):
    p = m.Portal()
    p.close()
    monkeypatch.setattr(m, "PortalClosedError", replacement)
    with pytest.raises(expected_type) as caught:
        p.call(answer)
    assert type(caught.value) is expected_type
    assert caught.value.args == expected_args


def test_a_changed_typing_cast_is_called(fake):
    import typing

    p = m.Portal()
    fake.result = 1
    assert p.call(answer) == 1
    original = typing.cast.__code__
    # Restored at once: the test runner itself relies on typing.cast.
    typing.cast.__code__ = (lambda typ, val: ("changed", val)).__code__
    try:
        outcome = p.call(answer)
    finally:
        typing.cast.__code__ = original
    assert outcome == ("changed", 1)


def test_the_host_s_cast_is_called_on_every_call(fake):
    # As a profiler, a tracer or a breakpoint in typing.cast would see it.
    import typing

    assert m.cast is typing.cast
    p = m.Portal()
    fake.result = 1
    entered = []
    sys.setprofile(lambda frame, event, _: entered.append(frame.f_code) if event == "call" else None)
    try:
        outcomes = [p.call(answer) for _ in range(3)]
    finally:
        sys.setprofile(None)
    assert outcomes == [1, 1, 1]
    assert entered.count(typing.cast.__code__) == 3


class Elsewhere:
    def call(self, func, *args):
        return "elsewhere"


class Foreign:
    """Slots of the same names, whose descriptors do not apply to a Portal."""

    __slots__ = ("_closed", "_portal")


def read_elsewhere_portal(self, name):
    return Elsewhere() if name == "_portal" else object.__getattribute__(self, name)


def read_closed_as_true(self, name):
    return True if name == "_closed" else object.__getattribute__(self, name)


@pytest.mark.parametrize(
    ("change", "expected"),
    [
        (lambda cls, p: setattr(cls, "__getattribute__", read_elsewhere_portal), "elsewhere"),
        (lambda cls, p: setattr(cls, "__getattribute__", read_closed_as_true), m.PortalClosedError),
        (lambda cls, p: (setattr(cls, "__getattr__", lambda self, name: Elsewhere()),
                         delattr(p, "_portal")), "elsewhere"),
        (lambda cls, p: setattr(cls, "_portal", Foreign.__dict__["_portal"]), "doesn't apply to a 'Sub' object"),
        (lambda cls, p: setattr(cls, "_closed", Foreign.__dict__["_closed"]), "doesn't apply to a 'Sub' object"),
        (lambda cls, p: setattr(cls, "_portal", property(lambda self: Elsewhere())), "elsewhere"),
        (lambda cls, p: setattr(cls, "_closed", property(lambda self: True)), m.PortalClosedError),
    ],
    ids=["getattribute-portal", "getattribute-closed", "getattr", "foreign-slot-portal",
         "foreign-slot-closed", "property-portal", "property-closed"],
)
def test_field_reads_follow_later_changes_to_the_class(fake, change, expected):
    class Sub(m.Portal):
        __slots__ = ()

    p = Sub()
    fake.result = "from the provider"
    for _ in range(3):  # the fast field reads are set up for Sub
        assert p.call(answer) == "from the provider"
    change(Sub, p)
    if isinstance(expected, str) and expected.startswith("doesn't apply"):
        with pytest.raises(TypeError, match=expected):  # the descriptor's own refusal
            p.call(answer)
    elif isinstance(expected, str):
        assert p.call(answer) == expected
    else:
        with pytest.raises(expected):
            p.call(answer)


@pytest.mark.parametrize("field", ["_portal", "_closed"])
def test_a_field_whose_slot_descriptor_was_deleted_from_the_class(fake, monkeypatch, field):
    p = m.Portal()
    fake.result = "from the provider"
    for _ in range(3):  # the fast field reads are set up for Portal
        assert p.call(answer) == "from the provider"
    monkeypatch.delattr(m.Portal, field)
    with pytest.raises(AttributeError, match=field):
        p.call(answer)


@pytest.mark.once  # a fresh interpreter
def test_a_base_exception_from_a_coroutine_ends_the_loop(check):
    # anyio's behaviour, as the README's known limits describe it.
    out = check("""
        p = Portal()
        class Own(BaseException):
            pass
        async def fail():
            raise Own
        try:
            p.call(fail)
        except Own:
            print("re-raised")
        time.sleep(0.2)
        try:
            p.call(asyncio.sleep, 0)
        except RuntimeError as e:
            print(type(e).__name__, e, p.closed)
    """, timeout=20)
    assert out.splitlines() == ["re-raised", "RuntimeError This portal is not running False"]
