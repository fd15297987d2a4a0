"""Correct uses of the module; mypy --strict must find nothing here."""

from velsora._core.runtime.portal import Portal, PortalClosedError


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
    portal.close()
    try:
        portal.call(fetch, "BBB")
    except PortalClosedError as error:
        message: str = error.args[0]
        print(message, data, both, closed, text)


def as_runtime_error(error: PortalClosedError) -> RuntimeError:
    return error  # it is the RuntimeError it is at run time
