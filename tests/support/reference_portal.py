"""Portal and PortalClosedError written out in Python, step by step, as the
extension is meant to behave: the reference that the differential test
holds the extension to.

Every module-level name is read from this module's namespace (then
builtins) at the moment of use, as the extension reads its own. Where a
Python statement would do a step differently (the order of a with
statement's lookups, what a raise statement says of an object that is not an
exception), the step is spelled out instead.
"""

import atexit
import contextlib
import os
import threading
from typing import Any, TypeVar, cast

from anyio.from_thread import start_blocking_portal

from support import texts

T = TypeVar("T")

_THREE_NONES = (None, None, None)
# The host's own classes, whatever the namespace says of these names.
_KEYBOARD_INTERRUPT = KeyboardInterrupt
_EXCEPTION = Exception


class PortalClosedError(RuntimeError):
    __doc__ = texts.CLOSED_ERROR_DOC
    __module__ = texts.MODULE_NAME


def _special_method(manager: object, name: str) -> Any:
    """`name` looked up on the type of `manager` along its MRO, as the host
    finds special methods (instance and metaclass left out), then bound."""
    kind = type(manager)
    for klass in kind.__mro__:
        if name in vars(klass):
            found = vars(klass)[name]
            break
    else:
        raise AttributeError(name)
    for klass in type(found).__mro__:
        if "__get__" in vars(klass):
            return vars(klass)["__get__"](found, manager, kind)
    return found


def _enter(manager: object) -> Any:
    """A with statement's entry, with __exit__ looked up before __enter__;
    returns the bound __exit__."""
    exit = _special_method(manager, "__exit__")
    enter = _special_method(manager, "__enter__")
    enter()
    return exit


def _raise(raised: object) -> None:
    """As a raise statement raises the object, in the extension's words."""
    if isinstance(raised, BaseException):
        raise raised
    if not (isinstance(raised, type) and issubclass(raised, BaseException)):
        raise TypeError(texts.BAD_RAISE)
    instance = raised()
    if not isinstance(instance, BaseException):
        raise TypeError(texts.BAD_EXCEPTION_INSTANCE.format(repr(raised), repr(type(instance))))
    raise instance


class Portal:
    __doc__ = texts.PORTAL_DOC
    __module__ = texts.MODULE_NAME
    __slots__ = ("_portal", "_cm", "_lock", "_closed", "_pid")

    def __init__(self) -> "None":
        self._lock = threading.Lock()
        self._closed = False
        self._pid = os.getpid()
        self._cm = start_blocking_portal()
        self._portal = self._cm.__enter__()
        atexit.register(self.close)
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._invalidate_after_fork)

    def _invalidate_after_fork(self) -> "None":
        self._closed = True

    _invalidate_after_fork.__doc__ = texts.INVALIDATE_DOC

    def call(self, func: texts.FUNC_ANNOTATION, *args: "Any") -> "T":
        if self._closed:
            message = texts.FORKED_MESSAGE if os.getpid() != self._pid else texts.CLOSED_MESSAGE
            _raise(PortalClosedError(message))
        try:
            return cast(T, self._portal.call(func, *args))
        except _KEYBOARD_INTERRUPT:
            self.close()
            raise

    call.__doc__ = texts.CALL_DOC

    def close(self) -> "None":
        exit = _enter(self._lock)
        try:
            already = bool(self._closed)
            if not already:
                self._closed = True
        except BaseException as raised:
            if not exit(type(raised), raised, raised.__traceback__):
                raise
            already = False
        else:
            exit(*_THREE_NONES)
        if already:
            return
        # In a forked child the loop thread does not exist, and the inherited
        # provider objects must not be touched.
        if os.getpid() != self._pid:
            return
        # Stopping with cancellation first ends what still runs on the loop,
        # which the context's exit alone would wait for; each step on its own,
        # inside contextlib.suppress(Exception) entered and left by explicit
        # calls. Each step's failure is caught here, in close's own frame, as
        # the extension catches it: an exception that the suppression's exit
        # meets has this frame in its traceback already.
        try:
            exit = _enter(contextlib.suppress(_EXCEPTION))
            try:
                self._portal.call(self._portal.stop, True)
            except BaseException as raised:
                if not exit(type(raised), raised, raised.__traceback__):
                    raise
            else:
                exit(*_THREE_NONES)
        except BaseException:
            # Marked closed already: no later close would exit the context.
            exit = _enter(contextlib.suppress(_EXCEPTION))
            try:
                self._cm.__exit__(*_THREE_NONES)
            except BaseException as raised:
                if not exit(type(raised), raised, raised.__traceback__):
                    raise
            else:
                exit(*_THREE_NONES)
            raise
        exit = _enter(contextlib.suppress(_EXCEPTION))
        try:
            self._cm.__exit__(*_THREE_NONES)
        except BaseException as raised:
            if not exit(type(raised), raised, raised.__traceback__):
                raise
        else:
            exit(*_THREE_NONES)

    def closed(self) -> "bool":
        return self._closed

    closed = property(closed)
