"""A forked child: it inherits the Portal but not its loop's thread, so the
fork hook marks the Portal closed there, a call is refused with the fork's
message, and close leaves the provider alone. As the recording provider sees
it, then with real anyio in a fresh interpreter."""

import os
import types

import pytest
from support import texts

import velsora._core.runtime.portal as m

needs_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")


async def answer():
    return 42


def test_without_fork_hooks_only_the_exit_handler_is_registered(fake, monkeypatch):
    monkeypatch.setattr(m, "os", types.SimpleNamespace(getpid=lambda: 1))
    p = m.Portal()
    assert fake.registered == [p.close]


def test_a_failing_fork_hook_probe_propagates(fake, monkeypatch):
    raised = ZeroDivisionError("register_at_fork")
    registered = []

    class FailsOnce:
        getpid = staticmethod(lambda: 1)
        failed = False

        def __getattr__(self, name):
            if not self.failed:
                FailsOnce.failed = True
                raise raised
            return lambda **hooks: registered.append(hooks)

    monkeypatch.setattr(m, "os", FailsOnce())
    with pytest.raises(ZeroDivisionError) as caught:
        m.Portal()
    assert caught.value is raised and registered == []


def test_fork_hook_marks_closed_without_taking_the_lock(fake):
    p = m.Portal()
    with p._lock:  # held as by a thread that did not survive the fork
        assert p._invalidate_after_fork() is None
    assert p.closed is True
    assert p.close() is None and fake.exits == []


def test_close_in_another_process_leaves_the_provider_alone(fake, monkeypatch):
    p = m.Portal()
    monkeypatch.setattr(m, "os", types.SimpleNamespace(getpid=lambda: p._pid + 1))
    fake.events.clear()
    assert p.close() is None
    assert p.closed is True and fake.events == []


@pytest.mark.parametrize("offset", [1, -1], ids=["larger-pid", "smaller-pid"])
def test_portal_closed_in_another_process_gives_the_fork_message(fake, monkeypatch, offset):
    p = m.Portal()
    p._invalidate_after_fork()
    monkeypatch.setattr(m, "os", types.SimpleNamespace(getpid=lambda: p._pid + offset))
    with pytest.raises(m.PortalClosedError) as caught:
        p.call(answer)
    assert caught.value.args == (texts.FORKED_MESSAGE,)
    assert fake.calls == []


@pytest.mark.once  # a fresh interpreter
@needs_fork
@pytest.mark.parametrize("closed_before_fork", [False, True], ids=["open", "closed"])
def test_forked_child_sees_the_portal_closed(check, closed_before_fork):
    out = check(f"""
        p = Portal()
        async def answer():
            return 42
        assert p.call(answer) == 42
        if {closed_before_fork}:
            p.close()
        pid = os.fork()
        if pid == 0:
            try:
                assert p.closed is True
                try:
                    p.call(answer)
                except PortalClosedError as e:
                    assert e.args == ({texts.FORKED_MESSAGE!r},), e.args
                else:
                    raise AssertionError("no refusal")
                started = time.monotonic()
                assert p.close() is None and time.monotonic() - started < 1
            except BaseException:
                import traceback; traceback.print_exc()
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        # the parent keeps its own state
        assert p.closed is {closed_before_fork}
        if not p.closed:
            assert p.call(answer) == 42
        print("ok")
    """)
    assert out.strip() == "ok"
