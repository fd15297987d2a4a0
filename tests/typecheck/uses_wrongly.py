"""Wrong uses of the module. Each line marked `# error: CODE` must give that
mypy --strict error, and no other line may give one."""

import velsora._core.runtime.portal
from velsora._core.runtime.portal import Portal, PortalClosedError
from velsora._core.runtime.portal import os  # error: attr-defined


async def fetch(code: str) -> bytes:
    return code.encode()


def plain(code: str) -> bytes:
    return code.encode()


def main() -> None:
    portal = Portal()
    portal.call(fetch, 1)  # error: arg-type
    portal.call(fetch)  # error: call-arg, arg-type
    portal.call(fetch, "a", "b")  # error: call-arg, arg-type
    number: int = portal.call(fetch, "AAA")  # error: assignment
    portal.call(plain, 1)  # error: arg-type
    text: str = portal.call(plain, "x")  # error: assignment
    velsora._core.runtime.portal.threading.Lock()  # error: attr-defined
    portal.closed = True  # error: misc
    Portal(1)  # error: call-arg
    closed = portal.close()  # error: func-returns-value
    portal.call(fetch, code="x")  # error: call-overload
    invalidated = portal._invalidate_after_fork()  # error: func-returns-value
    portal._invalidate_after_fork(1)  # error: call-arg
    not_a_value_error: ValueError = PortalClosedError("closed")  # error: assignment
    entries: list[str] = velsora._core.runtime.portal.__test__  # error: assignment


def fields(portal: Portal) -> None:
    # A field typed Any in the stub (or a context manager of Any) would let each of these through.
    provider: str = portal._portal  # error: assignment
    context: str = portal._cm  # error: assignment
    entered: str = portal._cm.__enter__()  # error: assignment
    lock: str = portal._lock  # error: assignment
    closed: str = portal._closed  # error: assignment
    pid: str = portal._pid  # error: assignment
    print(provider, context, entered, lock, closed, pid)
