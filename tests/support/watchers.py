"""The host's dictionary watchers, of which it has eight for the whole
process and every extension in it: taken as another extension would take
them, and given back."""

import ctypes
from collections.abc import Callable

CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
_ADD, _CLEAR = ctypes.pythonapi.PyDict_AddWatcher, ctypes.pythonapi.PyDict_ClearWatcher
_ADD.argtypes, _ADD.restype = [CALLBACK], ctypes.c_int
_CLEAR.argtypes, _CLEAR.restype = [ctypes.c_int], ctypes.c_int
# Alive as long as a watcher may call it.
_IGNORING = CALLBACK(lambda *details: 0)


def take_every() -> tuple[list[int], Callable[[], None]]:
    """Every watcher left, and what gives them back."""
    taken = []
    while True:
        try:
            taken.append(_ADD(_IGNORING))
        except RuntimeError:  # none left
            break
    return taken, lambda: [_CLEAR(watcher) for watcher in taken] and None


def left() -> int:
    """How many watchers the host has left."""
    taken, give_back = take_every()
    give_back()
    return len(taken)
