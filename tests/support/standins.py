"""Stand-ins for what the Portal uses: the plain recording provider, for the
tests whose behaviour is the order of the provider's calls."""

class FakeProvider:
    """Stands in for the loop provider and records what the Portal asks of it.

    `events` holds ("start",), ("enter",), ("call", func, args) and
    ("exit", details) in the order they happened. Set `start_raises`,
    `enter_raises`, `call_raises`, `stop_raises` or `exit_raises` to make
    that step fail.
    """

    def __init__(self) -> None:
        self.events: list[tuple] = []
        self.result: object = None
        self.start_raises: BaseException | None = None
        self.enter_raises: BaseException | None = None
        self.call_raises: BaseException | None = None
        self.stop_raises: BaseException | None = None
        self.exit_raises: BaseException | None = None
        self.registered: list[object] = []
        self.fork_hooks: list[object] = []

    def register_at_fork(self, *, after_in_child: object) -> None:
        self.fork_hooks.append(after_in_child)

    def start_blocking_portal(self) -> "FakeContext":
        self.events.append(("start",))
        if self.start_raises is not None:
            raise self.start_raises
        return FakeContext(self)

    @property
    def calls(self) -> list[tuple]:
        return [e for e in self.events if e[0] == "call"]

    @property
    def exits(self) -> list[tuple]:
        return [e for e in self.events if e[0] == "exit"]


class FakeContext:
    def __init__(self, provider: FakeProvider) -> None:
        self.provider = provider

    def __enter__(self) -> "FakePortal":
        self.provider.events.append(("enter",))
        if self.provider.enter_raises is not None:
            raise self.provider.enter_raises
        return FakePortal(self.provider)

    def __exit__(self, *details: object) -> None:
        self.provider.events.append(("exit", details))
        if self.provider.exit_raises is not None:
            raise self.provider.exit_raises


class FakePortal:
    def __init__(self, provider: FakeProvider) -> None:
        self.provider = provider

    def call(self, func, *args):
        self.provider.events.append(("call", func, args))
        if getattr(func, "__func__", None) is FakePortal.stop:
            if self.provider.stop_raises is not None:
                raise self.provider.stop_raises
            return None
        if self.provider.call_raises is not None:
            raise self.provider.call_raises
        return self.provider.result

    async def stop(self, cancel_remaining: bool = False) -> None:
        raise AssertionError("the fake never runs coroutines")
