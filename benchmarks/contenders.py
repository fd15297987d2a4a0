"""The ways synchronous code can run a coroutine, each behind one interface.

A contender is opened once, called many times with a coroutine function and
its arguments, and closed.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable
from typing import Any

from anyio.from_thread import start_blocking_portal

import pure_portal
from velsora._core.runtime.portal import Portal


class Contender:
    name = ""

    def open(self) -> Callable[..., Any]:
        """Starts what the contender needs; returns its call(func, *args)."""
        raise NotImplementedError

    def close(self) -> None:
        pass


class ModulePortal(Contender):
    name = "Portal.call"

    def open(self):
        self.portal = Portal()
        return self.portal.call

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

    def open(self):
        return lambda func, *args: asyncio.run(func(*args))


class PurePythonPortal(Contender):
    name = "pure-Python Portal"

    def open(self):
        self.portal = pure_portal.Portal()
        return self.portal.call

    def close(self):
        self.portal.close()


ALL = [ModulePortal, RawAnyio, ThreadsafeFuture, RunPerCall, PurePythonPortal]
