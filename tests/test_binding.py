import functools
import operator
import types

import pytest

from support import tracebacks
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
    assert tracebacks.names(caught.value)[-1] == tracebacks.ENTRY + name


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


class PythonPortal:
    """The members as Python defines them, to hold each way of passing
    arguments to: what binds for one must bind, the same, for the other."""

    def __init__(self):
        pass

    def call(self, func, *args):
        return ("call", func, args)

    def close(self):
        return None


class StrKey(str):
    """A keyword given by a string that is not a plain str."""


def unshared(text: str) -> str:
    """The same text in a string object of its own, not the interned one."""
    return "".join([text[:1], text[1:]])


class Sub(P):
    __slots__ = ()

    def call(self, *args, **kwargs):
        return super().call(*args, **kwargs)


class PySub(PythonPortal):
    def call(self, *args, **kwargs):
        return super().call(*args, **kwargs)


def echoing(portal):
    """The Portal with a provider portal that hands back what it was given,
    as the Python method returns its arguments."""
    if isinstance(portal, P):
        portal._portal = types.SimpleNamespace(call=lambda func, *args: ("call", func, args))
    return portal


# Each way takes the class, an instance of it and the coroutine function.
WAYS = {
    "call, by position": lambda C, o, f: o.call(f, 1),
    "call, unbound": lambda C, o, f: C.call(o, f, 1),
    "call, unpacked": lambda C, o, f: o.call(*(f, 1)),
    "call, func by keyword": lambda C, o, f: o.call(func=f),
    "call, both by keyword": lambda C, o, f: C.call(self=o, func=f),
    "call, both by keyword, func first": lambda C, o, f: C.call(func=f, self=o),
    "call, both from a dictionary, func first": lambda C, o, f: C.call(**{"func": f, "self": o}),
    "call, both of their own strings, func first": lambda C, o, f: C.call(**{unshared("func"): f, unshared("self"): o}),
    "call, an unknown keyword before both": lambda C, o, f: C.call(x=1, func=f, self=o),
    "call, func by keyword after an argument": lambda C, o, f: o.call(1, func=f),
    "call, func by keyword, unbound without self": lambda C, o, f: C.call(func=f),
    "call, self by position and func by keyword": lambda C, o, f: C.call(o, func=f),
    "call, func from a dictionary": lambda C, o, f: o.call(**{"func": f}),
    "call, a keyword of its own string": lambda C, o, f: o.call(**{unshared("func"): f}),
    "call, self of its own string": lambda C, o, f: C.call(**{unshared("self"): o, "func": f}),
    "call, a keyword of a str subclass": lambda C, o, f: o.call(**{StrKey("func"): f}),
    "call, func twice": lambda C, o, f: o.call(f, **{unshared("func"): f}),
    "call, an unknown keyword of its own string": lambda C, o, f: o.call(f, **{unshared("funk"): f}),
    "call, args by keyword": lambda C, o, f: o.call(f, args=(1,)),
    "call, through functools.partial": lambda C, o, f: functools.partial(C.call, o)(func=f),
    "call, through operator.methodcaller": lambda C, o, f: operator.methodcaller("call", f, 1)(o),
    "call, through map": lambda C, o, f: list(map(o.call, [f])),
    "call, bound by __get__": lambda C, o, f: vars(C)["call"].__get__(o)(f, 1),
    "call, through super()": lambda C, o, f: echoing(Sub() if C is P else PySub()).call(f, 1),
    "close, by position": lambda C, o, f: C.close(o),
    "close, self by keyword": lambda C, o, f: C.close(self=o),
    "close, self of its own string": lambda C, o, f: C.close(**{unshared("self"): o}),
    "close, self of a str subclass": lambda C, o, f: C.close(**{StrKey("self"): o}),
    "close, self twice": lambda C, o, f: C.close(o, self=o),
    "close, through operator.methodcaller": lambda C, o, f: operator.methodcaller("close")(o),
    "constructor, no arguments": lambda C, o, f: isinstance(C(), C),
    "constructor, a keyword": lambda C, o, f: C(self=o),
    "__init__, self by keyword": lambda C, o, f: C.__init__(self=o),
    "__init__, self of its own string": lambda C, o, f: C.__init__(**{unshared("self"): o}),
    "__init__, self twice": lambda C, o, f: C.__init__(o, **{unshared("self"): o}),
    "__init__, through type.__call__": lambda C, o, f: isinstance(type.__call__(C), C),
}


def outcome(way, C, o):
    try:
        return ("returned", way(C, echoing(o), f))
    except TypeError:
        return ("TypeError",)


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_every_way_of_passing_arguments_binds_as_a_python_method(p, way):
    # The messages differ by design (the module's are C's); what binds, and
    # to what, may not.
    assert outcome(way, P, p) == outcome(way, PythonPortal, PythonPortal())
