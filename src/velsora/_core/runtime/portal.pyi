import atexit as atexit
import contextlib as contextlib
import os as os
import threading as threading
from collections.abc import Callable as Callable
from collections.abc import Coroutine as Coroutine
from contextlib import AbstractContextManager
from typing import Any as Any
from typing import TypeVar as TypeVar
from typing import TypeVarTuple, Unpack
from typing import cast as cast

from anyio.from_thread import BlockingPortal as BlockingPortal
from anyio.from_thread import start_blocking_portal as start_blocking_portal

T = TypeVar("T")
_Ts = TypeVarTuple("_Ts")

__test__: dict[str, Any]

class PortalClosedError(RuntimeError): ...

class Portal:
    __slots__ = ("_portal", "_cm", "_lock", "_closed", "_pid")
    _portal: BlockingPortal
    _cm: AbstractContextManager[BlockingPortal]
    _lock: threading.Lock
    _closed: bool
    _pid: int
    def __init__(self) -> None: ...
    def _invalidate_after_fork(self) -> None: ...
    # More precise than the runtime annotation: the arguments are checked
    # against the coroutine function's parameters.
    def call(self, func: Callable[[Unpack[_Ts]], Coroutine[Any, Any, T]], *args: Unpack[_Ts]) -> T: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
