"""Synchronous code driving several async calls through one Portal.

The stand-in client below is bound to the event loop it was created on, as an
async HTTP client and its connection pool are: with a fresh loop per call
(the ``asyncio.run()`` pattern) it could not be reused, while through one
Portal every call finds it alive on the same loop.
"""

import asyncio
import sys
import time

from velsora._core.runtime.portal import Portal


class LoopBoundClient:
    """Keeps per-loop state, like a connection pool; refuses any other loop."""

    def __init__(self) -> None:
        self.loop = asyncio.get_running_loop()
        self.requests = 0

    async def fetch(self, code: str) -> str:
        if asyncio.get_running_loop() is not self.loop:
            raise RuntimeError("client used on a loop other than its own")
        await asyncio.sleep(0.01)
        self.requests += 1
        return f"{code}: ok"


async def open_client() -> LoopBoundClient:
    return LoopBoundClient()


async def fetch_all(client: LoopBoundClient, codes: list[str]) -> list[str]:
    return await asyncio.gather(*(client.fetch(code) for code in codes))


def main() -> int:
    portal = Portal()
    try:
        client = portal.call(open_client)
        for code in ("AAA", "BBB", "CCC"):
            print(portal.call(client.fetch, code))

        codes = [f"C{i:02d}" for i in range(50)]
        started = time.perf_counter()
        results = portal.call(fetch_all, client, codes)
        elapsed = time.perf_counter() - started
        print(f"{len(results)} codes fetched concurrently in {elapsed:.3f} s")
        print(f"one client on one loop served {client.requests} requests")
    finally:
        portal.close()
    print(f"portal closed: {portal.closed}")
    return 0 if client.requests == 53 else 1


if __name__ == "__main__":
    sys.exit(main())
