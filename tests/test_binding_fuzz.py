"""Random argument lists for every member, checked against the binding rules
written out in Python."""

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velsora._core.runtime.portal as m

MEMBERS = {
    "__init__": lambda: m.Portal.__init__,
    "_invalidate_after_fork": lambda: m.Portal._invalidate_after_fork,
    "call": lambda: m.Portal.call,
    "close": lambda: m.Portal.close,
    "closed": lambda: m.Portal.closed.fget,
}
KEYWORDS = ["self", "func", "args", "x", "kwargs", "closed"]


def expected_error(member: str, nargs: int, keywords: list[str]) -> str | None:
    """What binding must say, or None when the arguments bind."""
    params = ["self", "func"] if member == "call" else ["self"]
    required = len(params)

    def wrong_count(given: int) -> str:
        quantity = "at least" if member == "call" else "exactly"
        plural = "" if required == 1 else "s"
        return f"{member}() takes {quantity} {required} positional argument{plural} ({given} given)"

    if nargs > required and member != "call":
        return wrong_count(nargs)
    positional = min(nargs, required)
    for i in range(positional, required):
        if params[i] not in keywords:
            return wrong_count(i)
    for keyword in keywords:
        if keyword not in params:
            return f"{member}() got an unexpected keyword argument '{keyword}'"
        if params.index(keyword) < positional:
            return f"{member}() got multiple values for keyword argument '{keyword}'"
    return None


async def coroutine_function(*args):
    return args


@settings(max_examples=400, suppress_health_check=[HealthCheck.function_scoped_fixture], deadline=None)
@given(
    member=st.sampled_from(sorted(MEMBERS)),
    nargs=st.integers(min_value=0, max_value=4),
    keywords=st.lists(st.sampled_from(KEYWORDS), unique=True, max_size=3),
)
def test_binding_follows_the_rules(fake, member, nargs, keywords):
    p = m.Portal()
    # One provider serves every example: nothing may pile up in it.
    fake.events.clear()
    fake.registered.clear()
    fake.fork_hooks.clear()
    fake.result = "ran"
    values = {"self": p, "func": coroutine_function}
    positional = [p, coroutine_function, "a", "b"][:nargs]
    kwargs = {k: values.get(k, 1) for k in keywords}
    message = expected_error(member, nargs, keywords)
    try:
        outcome = MEMBERS[member]()(*positional, **kwargs)
    except TypeError as exc:
        assert str(exc) == message
        assert fake.events == []
        return
    assert message is None
    if member == "call":
        assert outcome == "ran"
        assert fake.calls == [("call", coroutine_function, tuple(positional[2:]))]
    elif member == "closed":
        assert outcome is False
    else:
        assert outcome is None
