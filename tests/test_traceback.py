import traceback
import types

import pytest

import velsora._core.runtime.portal as m

ENTRY = "velsora._core.runtime.portal.Portal."


def own_entries(exc):
    return [
        (e.name, e.filename)
        for e in traceback.extract_tb(exc.__traceback__)
        if e.name.startswith(ENTRY)
    ]


def without_closed(p):
    del p._closed
    return p


@pytest.mark.parametrize(
    ("fail", "error", "members"),
    [
        (lambda p: type(p)(1), TypeError, ["__init__"]),
        (lambda p: without_closed(p).closed, AttributeError, ["closed"]),
        # a failure inside the lock is caught to leave the lock, then raised again
        (lambda p: without_closed(p).close(), AttributeError, ["close", "close"]),
        (lambda p: without_closed(p).call(None), AttributeError, ["call"]),
    ],
    ids=["init", "closed", "close-inside-lock", "call"],
)
def test_failures_leaving_a_member_name_it(fake, fail, error, members):
    p = m.Portal()
    with pytest.raises(error) as caught:
        fail(p)
    entries = own_entries(caught.value)
    assert [name for name, _ in entries] == [ENTRY + member for member in members]
    assert all(filename.endswith(".cpp") for _, filename in entries)


def test_entries_sit_between_the_caller_and_what_the_member_called(fake, monkeypatch):
    def broken_lock():
        raise MemoryError("no locks")

    monkeypatch.setattr(m, "threading", types.SimpleNamespace(Lock=broken_lock))
    with pytest.raises(MemoryError) as caught:
        m.Portal()
    names = [e.name for e in traceback.extract_tb(caught.value.__traceback__)]
    assert names == [
        "test_entries_sit_between_the_caller_and_what_the_member_called",
        ENTRY + "__init__",
        "broken_lock",
    ]
    assert "Portal.__init__" in "".join(traceback.format_exception(caught.value))
