import traceback

import pytest

import velsora._core.runtime.portal as m

P = m.Portal


async def f(*args):
    return args


@pytest.fixture
def p(fake):
    fake.result = "ran"
    return P()


@pytest.mark.parametrize(
    ("bind", "message"),
    [
        (lambda p: P(1), "__init__() takes exactly 1 positional argument (2 given)"),
        (lambda p: P(x=1), "__init__() got an unexpected keyword argument 'x'"),
        (lambda p: P.__init__(), "__init__() takes exactly 1 positional argument (0 given)"),
        (lambda p: p.close(1), "close() takes exactly 1 positional argument (2 given)"),
        (lambda p: p.close(1, x=2), "close() takes exactly 1 positional argument (2 given)"),
        (lambda p: P.close(), "close() takes exactly 1 positional argument (0 given)"),
        (lambda p: P.close(x=1), "close() takes exactly 1 positional argument (0 given)"),
        (lambda p: p.close(x=1), "close() got an unexpected keyword argument 'x'"),
        (lambda p: p.close(self=p), "close() got multiple values for keyword argument 'self'"),
        (lambda p: p._invalidate_after_fork(1),
         "_invalidate_after_fork() takes exactly 1 positional argument (2 given)"),
        (lambda p: P.closed.fget(), "closed() takes exactly 1 positional argument (0 given)"),
        (lambda p: P.closed.fget(p, p), "closed() takes exactly 1 positional argument (2 given)"),
        (lambda p: p.call(), "call() takes at least 2 positional arguments (1 given)"),
        (lambda p: P.call(), "call() takes at least 2 positional arguments (0 given)"),
        (lambda p: P.call(self=p), "call() takes at least 2 positional arguments (1 given)"),
        (lambda p: P.call(func=f), "call() takes at least 2 positional arguments (0 given)"),
        # A missing parameter is reported before an unknown keyword.
        (lambda p: P.call(self=p, x=1), "call() takes at least 2 positional arguments (1 given)"),
        (lambda p: p.call(f, x=1), "call() got an unexpected keyword argument 'x'"),
        (lambda p: p.call(func=f, x=1), "call() got an unexpected keyword argument 'x'"),
        (lambda p: p.call(f, func=f), "call() got multiple values for keyword argument 'func'"),
        (lambda p: p.call(f, 1, 2, func=f), "call() got multiple values for keyword argument 'func'"),
        (lambda p: p.call(f, self=p), "call() got multiple values for keyword argument 'self'"),
        # Keywords are checked in the order they were passed.
        (lambda p: p.call(f, y=1, self=p), "call() got an unexpected keyword argument 'y'"),
        (lambda p: p.call(f, self=p, y=1), "call() got multiple values for keyword argument 'self'"),
    ],
)
def test_binding_errors(p, fake, bind, message):
    before = list(fake.events)
    with pytest.raises(TypeError) as caught:
        bind(p)
    assert str(caught.value) == message
    assert fake.events == before
    name = message.split("()")[0]
    entries = [e.name for e in traceback.extract_tb(caught.value.__traceback__)]
    assert entries[-1] == f"velsora._core.runtime.portal.Portal.{name}"


@pytest.mark.parametrize(
    ("bind", "func_args"),
    [
        (lambda p: p.call(f), (f, ())),
        (lambda p: p.call(f, 1, 2), (f, (1, 2))),
        (lambda p: p.call(func=f), (f, ())),
        (lambda p: P.call(p, func=f), (f, ())),
        (lambda p: P.call(self=p, func=f), (f, ())),
        (lambda p: P.call(p, f, "a", None), (f, ("a", None))),
        (lambda p: p.call(*[f, 1], **{}), (f, (1,))),
    ],
)
def test_call_binds_func_and_args(p, fake, bind, func_args):
    assert bind(p) == "ran"
    assert fake.calls == [("call", *func_args)]


def test_self_by_keyword(p, fake):
    assert P.closed.fget(self=p) is False
    assert P.__init__(self=p) is None
    assert fake.events.count(("start",)) == 2
    assert P._invalidate_after_fork(self=p) is None
    assert p.closed is True
    p._closed = False
    assert P.close(self=p) is None
    assert p.closed is True and len(fake.exits) == 1


def test_keywords_of_a_dictionary_must_be_strings(p):
    with pytest.raises(TypeError, match="keywords must be strings"):
        p.call(f, **{1: 2})
