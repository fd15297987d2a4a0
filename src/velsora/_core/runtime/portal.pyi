# The names the module imports for its own use are attributes of the module
# too, but not its interface: imported here without "as", they are not
# re-exported, and stubtest passes over imported names.
import threading
from collections.abc import Callable, Coroutine
from contextlib import AbstractContextManager
from typing import Any, TypeVar, TypeVarTuple, Unpack, overload

from anyio.from_thread import BlockingPortal

T = TypeVar("T")
_Ts = TypeVarTuple("_Ts")

__test__: dict[str, Any]

class PortalClosedError(RuntimeError):
    """Raised by `Portal.call` on a closed Portal.

    Its only argument is the message: "Client đã đóng." ("the client is
    closed") in the process that made the Portal, or, in a forked child, a
    message saying that the client was made before the fork and that each
    child process must make its own.
    """

class Portal:
    """Owns one asyncio event loop, running on a background thread of its own
    from construction until `close()`, so that clients bound to that loop
    (an HTTP client and its connection pool) live from one call to the next.

    Closes itself at interpreter exit, reads as closed in a forked child, and
    closes when Ctrl-C interrupts a caller waiting in `call`.
    """

    __slots__ = ("_portal", "_cm", "_lock", "_closed", "_pid")
    _portal: BlockingPortal
    _cm: AbstractContextManager[BlockingPortal]
    _lock: threading.Lock
    _closed: bool
    _pid: int
    def __init__(self) -> None:
        """Start the loop on a new thread (anyio's blocking portal, asyncio
        backend), and register `close` to run at interpreter exit and the
        fork hook. Takes no arguments."""
    def _invalidate_after_fork(self) -> None:
        """The fork hook: mark the Portal closed in a forked child, whose
        loop thread was not copied. Takes no lock."""
    # More precise than the runtime annotation: the arguments are checked
    # against the function's parameters. A coroutine function gives what its
    # coroutine returns; a plain function, which runs on the loop's thread,
    # gives what it returns.
    @overload
    def call(self, func: Callable[[Unpack[_Ts]], Coroutine[Any, Any, T]], *args: Unpack[_Ts]) -> T:
        """Run `func(*args)` on the Portal's loop and wait for its result.

        Positional arguments only; use `functools.partial` for keywords. A
        plain function is called on the loop's thread. Any thread but the
        loop's own may call, several at once. An exception from the
        coroutine is raised here with its traceback; the Portal stays open.
        Ctrl-C while waiting closes the Portal, cancelling the coroutine,
        then raises the KeyboardInterrupt. Raises `PortalClosedError` once
        closed.
        """
    @overload
    def call(self, func: Callable[[Unpack[_Ts]], T], *args: Unpack[_Ts]) -> T: ...
    def close(self) -> None:
        """Cancel what still runs on the loop and stop it. Safe to call again,
        and from several threads at once: only the first call stops the
        loop. In a forked child it only marks the Portal closed."""
    @property
    def closed(self) -> bool:
        """Whether the Portal is closed (or was inherited through a fork)."""
