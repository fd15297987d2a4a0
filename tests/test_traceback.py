import functools
import re
import traceback
import types
from pathlib import Path

import pytest

from support import tracebacks
from support.tracebacks import ENTRY

import velsora._core.runtime.portal as m

PROJECT = Path(__file__).resolve().parents[1]
# What a line that adds an entry looks like in the C++ sources.
REPORTING = re.compile(r"\b(site\.(fail|add)|leave_raising)\(")


@functools.cache
def source_lines(path: Path) -> list[str]:
    # Read once, so that a leak hunt's repeats measure the module, not the
    # host's reading of files.
    return path.read_text(encoding="utf-8").splitlines()


def without_closed(p):
    del p._closed
    return p


def interrupted(p):
    p._portal.provider.call_raises = KeyboardInterrupt()
    return p


@pytest.mark.parametrize(
    ("fail", "error", "members"),
    [
        (lambda p: type(p)(1), TypeError, ["__init__"]),
        (lambda p: without_closed(p).closed, AttributeError, ["closed"]),
        # a failure inside the lock is caught to leave the lock, then raised again
        (lambda p: without_closed(p).close(), AttributeError, ["close", "close"]),
        (lambda p: without_closed(p).call(None), AttributeError, ["call"]),
        # caught where the provider raised it, raised again after closing
        (lambda p: interrupted(p).call(None), KeyboardInterrupt, ["call", "call"]),
    ],
    ids=["init", "closed", "close-inside-lock", "call", "call-interrupted"],
)
def test_failures_leaving_a_member_name_it(fake, fail, error, members):
    p = m.Portal()
    with pytest.raises(error) as caught:
        fail(p)
    entries = tracebacks.member_entries(caught.value)
    assert [e.name for e in entries] == [ENTRY + member for member in members]
    assert all(e.filename.endswith(".cpp") for e in entries)
    for e in entries:
        source = PROJECT / e.filename
        if source.is_file():  # not where only the tests were copied beside a wheel
            line = source_lines(source)[e.lineno - 1]
            assert REPORTING.search(line), f"{e.filename}:{e.lineno}: {line}"


def test_entries_sit_between_the_caller_and_what_the_member_called(fake, monkeypatch):
    def broken_lock():
        raise MemoryError("no locks")

    monkeypatch.setattr(m, "threading", types.SimpleNamespace(Lock=broken_lock))
    with pytest.raises(MemoryError) as caught:
        m.Portal()
    names = tracebacks.names(caught.value)
    assert names == [
        "test_entries_sit_between_the_caller_and_what_the_member_called",
        ENTRY + "__init__",
        "broken_lock",
    ]
    assert "Portal.__init__" in "".join(traceback.format_exception(caught.value))


def test_failures_from_one_site_share_their_entry_s_code_object(fake):
    def failure(action):
        p = m.Portal()
        del p._closed
        with pytest.raises(AttributeError) as caught:
            action(p)
        return caught.value

    first, again = failure(lambda p: p.call(None)), failure(lambda p: p.call(None))
    (code,), (same,) = tracebacks.member_codes(first), tracebacks.member_codes(again)
    assert code is same
    assert tracebacks.member_entries(first) == tracebacks.member_entries(again)
    # Each other site has a code object of its own: here the two of close,
    # one where the failure is caught inside the lock, one where it leaves.
    inside, leaving = tracebacks.member_codes(failure(lambda p: p.close()))
    assert len({id(code), id(inside), id(leaving)}) == 3
    assert (inside.co_name, leaving.co_name) == (ENTRY + "close", ENTRY + "close")
    assert inside.co_firstlineno != leaving.co_firstlineno


@pytest.mark.once
def test_each_site_keeps_its_own_code_object_whatever_came_first(run_ok):
    # A fresh interpreter, so that the sites are kept in the order below: the
    # refusal of a closed Portal is reported on a later line of the same file
    # than a failed read of its state, and comes first.
    out = run_ok(f"""
        import asyncio
        import velsora._core.runtime.portal as m

        def codes(action):
            try:
                action()
            except BaseException as e:
                found, tb = [], e.__traceback__
                while tb:
                    if tb.tb_frame.f_code.co_name.startswith({ENTRY!r}):
                        found.append(tb.tb_frame.f_code)
                    tb = tb.tb_next
                return found

        closed = m.Portal()
        closed.close()
        unreadable = m.Portal()
        del unreadable._closed
        (refused,) = codes(lambda: closed.call(asyncio.sleep, 0))
        (unread,) = codes(lambda: unreadable.call(asyncio.sleep, 0))
        print(refused.co_filename == unread.co_filename, refused.co_firstlineno > unread.co_firstlineno)
        print(codes(lambda: closed.call(asyncio.sleep, 0)) == [refused],
              codes(lambda: unreadable.call(asyncio.sleep, 0)) == [unread])
        print(codes(lambda: closed.call(asyncio.sleep, 0))[0] is refused,
              codes(lambda: unreadable.call(asyncio.sleep, 0))[0] is unread)
        unreadable._closed = False
        unreadable.close()
    """)
    assert out.stdout.split() == ["True"] * 6
