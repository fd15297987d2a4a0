"""Wrong uses of the module. Each line marked `# error: CODE` must give that
mypy --strict error, and no other line may give one."""

from velsora._core.runtime.portal import Portal


async def fetch(code: str) -> bytes:
    return code.encode()


def not_a_coroutine_function(code: str) -> bytes:
    return code.encode()


def main() -> None:
    portal = Portal()
    portal.call(fetch, 1)  # error: arg-type
    portal.call(fetch)  # error: arg-type
    portal.call(fetch, "a", "b")  # error: arg-type
    number: int = portal.call(fetch, "AAA")  # error: assignment
    portal.call(not_a_coroutine_function, "x")  # error: arg-type
    portal.closed = True  # error: misc
    Portal(1)  # error: call-arg
