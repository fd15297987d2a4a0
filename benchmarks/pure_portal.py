"""The baseline a user would otherwise write: Portal's behaviour in pure Python.

Same fields, same order of steps, same lookups of module-level names at the
moment of use, same messages; only the argument-binding texts and traceback
entries of the extension are left to the interpreter.
"""

import atexit
import contextlib
import os
import threading
from collections.abc import Callable, Coroutine
from typing import Any, TypeVar, cast

from anyio.from_thread import BlockingPortal, start_blocking_portal

T = TypeVar("T")


class PortalClosedError(RuntimeError):
    """Goi vao mot portal da dong."""


class Portal:
    """So huu mot event loop chay tren luong nen."""

    __slots__ = ("_portal", "_cm", "_lock", "_closed", "_pid")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._closed = False
        self._pid = os.getpid()
        self._cm = start_blocking_portal()
        self._portal: BlockingPortal = self._cm.__enter__()
        atexit.register(self.close)
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._invalidate_after_fork)

    def _invalidate_after_fork(self) -> None:
        self._closed = True

    def call(self, func: Callable[..., Coroutine[Any, Any, T]], *args: Any) -> T:
        if self._closed:
            if os.getpid() != self._pid:
                raise PortalClosedError(
                    "Client này được tạo TRƯỚC khi tiến trình fork. Mỗi tiến trình con phải tự "
                    "tạo client của nó — ví dụ trong `initializer` của Pool, hoặc ở đầu mỗi worker."
                )
            raise PortalClosedError("Client đã đóng.")
        try:
            return cast(T, self._portal.call(func, *args))
        except KeyboardInterrupt:
            self.close()
            raise

    def close(self) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
        if os.getpid() != self._pid:
            return
        with contextlib.suppress(Exception):
            self._portal.call(self._portal.stop, True)
        with contextlib.suppress(Exception):
            self._cm.__exit__(None, None, None)

    @property
    def closed(self) -> bool:
        return self._closed
