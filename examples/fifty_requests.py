"""Fifty requests from synchronous code: one Portal against a loop per call.

(a) One Portal, and one httpx.AsyncClient created on its loop and reused by
    every call: its connection pool survives from one call to the next.
(b) The asyncio.run()-per-call pattern, with a fresh client each time: every
    call closes its loop, and with it the client and its connections.

A local HTTPS server counts the TCP connections and TLS handshakes each way
costs. Expected: (a) 1 and 1, (b) 50 and 50.
"""

from __future__ import annotations

import asyncio
import sys
import time
from dataclasses import dataclass

import httpx

from local_https import CountingHTTPSServer
from velsora._core.runtime.portal import Portal

CODES = [f"C{i:03d}" for i in range(50)]


@dataclass
class Outcome:
    way: str
    requests: int
    connections: int
    handshakes: int
    seconds: float


async def fetch(client: httpx.AsyncClient, code: str) -> dict:
    response = await client.get(f"/codes/{code}")
    response.raise_for_status()
    return response.json()


def measure(way: str, server: CountingHTTPSServer, run_all) -> Outcome:
    connections, handshakes = server.counts()
    started = time.perf_counter()
    documents = run_all()
    seconds = time.perf_counter() - started
    if [d["code"] for d in documents] != CODES:
        raise RuntimeError(f"{way}: wrong answers")
    after = server.counts()
    return Outcome(way, len(documents), after[0] - connections, after[1] - handshakes, seconds)


def through_one_portal(server: CountingHTTPSServer) -> list[dict]:
    portal = Portal()
    try:
        async def open_client() -> httpx.AsyncClient:
            return httpx.AsyncClient(base_url=server.base_url, verify=server.client_ssl_context())

        client = portal.call(open_client)
        try:
            return [portal.call(fetch, client, code) for code in CODES]
        finally:
            portal.call(client.aclose)
    finally:
        portal.close()


def loop_per_call(server: CountingHTTPSServer) -> list[dict]:
    context = server.client_ssl_context()

    async def fetch_with_fresh_client(code: str) -> dict:
        async with httpx.AsyncClient(base_url=server.base_url, verify=context) as client:
            return await fetch(client, code)

    return [asyncio.run(fetch_with_fresh_client(code)) for code in CODES]


def print_table(outcomes: list[Outcome]) -> None:
    print("| way | requests | TCP connections | TLS handshakes | wall time |")
    print("|---|---:|---:|---:|---:|")
    for o in outcomes:
        print(f"| {o.way} | {o.requests} | {o.connections} | {o.handshakes} | {o.seconds:.3f} s |")


def main() -> int:
    try:
        with CountingHTTPSServer() as server:
            outcomes = [
                measure("one Portal, one reused client", server, lambda: through_one_portal(server)),
                measure("asyncio.run() per call, fresh client", server, lambda: loop_per_call(server)),
            ]
    except Exception as exc:  # the demo's one place to turn a failure into a message
        print(f"fifty_requests failed: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    print_table(outcomes)
    reused, fresh = outcomes
    if (reused.connections, reused.handshakes) != (1, 1) or fresh.connections != len(CODES):
        print("unexpected connection counts", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
