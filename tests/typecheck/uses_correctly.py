"""Correct uses of the module; mypy --strict must find nothing here."""

import os
import threading
from contextlib import AbstractContextManager

from anyio.from_thread import BlockingPortal, start_blocking_portal

import velsora._core.runtime.portal
from velsora._core.runtime.portal import Portal, PortalClosedError, T


async def fetch(code: str) -> bytes:
    return code.encode()


async def pair(number: int, text: str) -> tuple[int, str]:
    return number, text


async def nothing() -> None:
    return None


def plain(code: str) -> bytes:
    return code.encode()


def main() -> None:
    portal = Portal()
    data: bytes = portal.call(fetch, "AAA")
    both: tuple[int, str] = portal.call(pair, 1, "x")
    portal.call(nothing)
    portal.call(func=nothing)
    text: bytes = portal.call(plain, "x")  # a plain function runs on the loop's thread
    closed: bool = portal.closed
    portal._invalidate_after_fork()
    portal.close()
    try:
        portal.call(fetch, "BBB")
    except PortalClosedError as error:
        message: str = error.args[0]
        print(message, data, both, closed, text)


def as_runtime_error(error: PortalClosedError) -> RuntimeError:
    return error  # it is the RuntimeError it is at run time


def same(value: T) -> T:
    return value  # the module's type variable is a user's too


def doctest_entries() -> dict[str, object]:
    return velsora._core.runtime.portal.__test__


def fields(portal: Portal) -> tuple[object, ...]:
    # Each field read as the type it holds at run time, and written with a
    # value of that type, as a subclass or a test may: a wider type in the
    # stub fails the read, a narrower one the write (test_typing.py holds
    # these types to a real Portal's).
    provider: BlockingPortal = portal._portal
    context: AbstractContextManager[BlockingPortal] = portal._cm
    lock: threading.Lock = portal._lock
    closed: bool = portal._closed
    pid: int = portal._pid
    portal._cm = start_blocking_portal()
    portal._portal = portal._cm.__enter__()
    portal._lock = threading.Lock()
    portal._closed = False
    portal._pid = os.getpid()
    return provider, context, lock, closed, pid
