"""The ways synchronous code can run a coroutine, each behind one interface.

A contender is opened once, called many times with a coroutine function and
its arguments, and closed.
"""

from __future__ import annotations

import asyncio
import functools
import threading
from collections.abc import Callable
from typing import Any

from anyio.from_thread import start_blocking_portal

import pure_portal
import velsora._core.runtime.portal as portal_module
from velsora._core.runtime.portal import Portal


class Contender:
    name = ""
    # Whether its loop runs on a thread of its own, which a benchmark can place.
    loop_thread = True

    def open(self) -> Callable[..., Any]:
        """Starts what the contender needs; returns its call(func, *args)."""
        raise NotImplementedError

    def close(self) -> None:
        pass


# Calls made again in every Portal.call, to show that the figures see a
# slowdown (the runner's --plant-calls); 0 for a true measurement. Each
# costs what the call itself costs, under whatever load the machine is under
# at that moment, so that no load hides it: busy work of a fixed length,
# however it was sized, was now and then lost in the spread of a busy
# machine.
planted_calls = 0


def repeated(call: Callable[..., Any], again: int) -> Callable[..., Any]:
    def call_again(func, *args):
        for _ in range(again):
            call(func, *args)
        return call(func, *args)

    return call_again


class ModulePortal(Contender):
    name = "Portal.call"

    def open(self):
        self.portal = Portal()
        return repeated(self.portal.call, planted_calls) if planted_calls else self.portal.call

    def close(self):
        self.portal.close()


class RawAnyio(Contender):
    name = "anyio BlockingPortal.call"

    def open(self):
        self.context = start_blocking_portal()
        return self.context.__enter__().call

    def close(self):
        self.context.__exit__(None, None, None)


class ThreadsafeFuture(Contender):
    name = "run_coroutine_threadsafe().result()"

    def open(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        loop = self.loop
        return lambda func, *args: asyncio.run_coroutine_threadsafe(func(*args), loop).result()

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


class RunPerCall(Contender):
    name = "asyncio.run() per call"
    loop_thread = False  # each call's loop runs on the caller's thread

    def open(self):
        return lambda func, *args: asyncio.run(func(*args))


class PurePythonPortal(Contender):
    name = "pure-Python Portal"

    def open(self):
        self.portal = pure_portal.Portal()
        return self.portal.call

    def close(self):
        self.portal.close()


class UvloopPortal(Contender):
    """A Portal whose provider was rebound to start a uvloop loop, as the
    guide shows; rebound only while it is made, so the others keep asyncio."""

    name = "Portal.call on uvloop"

    def open(self):
        default = portal_module.start_blocking_portal
        portal_module.start_blocking_portal = functools.partial(
            start_blocking_portal, backend_options={"use_uvloop": True}
        )
        try:
            self.portal = Portal()
        finally:
            portal_module.start_blocking_portal = default
        return self.portal.call

    def close(self):
        self.portal.close()


ALL = [ModulePortal, RawAnyio, ThreadsafeFuture, RunPerCall, PurePythonPortal]
try:
    import uvloop  # noqa: F401  (Windows has none)
except ImportError:
    pass
else:
    ALL.append(UvloopPortal)
