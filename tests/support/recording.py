"""What a recording world keeps and how it describes what it saw, the same
way for every comparison of the extension with its reference: each object
that the world made is named by its label, plain values stand for
themselves, and everything else by its kind, so that two worlds that made
the same objects in the same order describe them alike."""

import sys
import types

from support import tracebacks


class Recording:
    """A world's labels, the objects it keeps alive, and its log of events.
    `entry_name` says how each traceback entry's code is shown (None leaves
    it out)."""

    def __init__(self):
        self.log: list = []
        self.labels: dict = {}
        self.kept: list = []

    def label(self, obj, kind):
        if id(obj) not in self.labels:
            self.labels[id(obj)] = f"{kind}#{len(self.kept)}"
            self.kept.append(obj)
        return obj

    def keep(self, obj):
        """`obj` kept alive with the world, unlabelled."""
        self.kept.append(obj)
        return obj

    def note(self, *event):
        self.log.append(tuple(self.describe(e) for e in event))

    def entry_name(self, code: types.CodeType) -> str | None:
        return code.co_name

    def describe(self, obj, depth=0):
        if id(obj) in self.labels:
            return self.labels[id(obj)]
        if obj is None or isinstance(obj, (bool, int, float)):
            return obj
        if isinstance(obj, str):
            return obj if len(obj) < 200 else f"text of {len(obj)} characters"
        if isinstance(obj, (tuple, list)):
            return tuple(self.describe(o, depth) for o in obj)
        if isinstance(obj, types.MethodType):
            return ("bound", obj.__func__.__name__, self.describe(obj.__self__, depth))
        if isinstance(obj, BaseException):
            return self.describe_exception(obj, depth)
        if isinstance(obj, types.TracebackType):
            return "traceback"
        if isinstance(obj, types.ModuleType):
            name = vars(obj).get("__name__", "(nameless)")
            return f"module {name}" + (" (loaded)" if sys.modules.get(name) is obj else "")
        if isinstance(obj, type):
            return f"class {obj.__qualname__}"
        if type(obj).__name__ == "TypeVar":
            return f"TypeVar {obj.__name__}"
        return f"a {type(obj).__qualname__}"

    def describe_exception(self, exc, depth=0):
        """Its class (or label), args, traceback entries, context, cause and
        whether the context is suppressed."""
        if exc is None:
            return None
        if depth > 4:
            return "..."
        head = self.labels[id(exc)] if id(exc) in self.labels else self.describe(type(exc))
        return (
            head, self.describe(exc.args, depth + 1), tuple(tracebacks.shown_names(exc, self.entry_name)),
            self.describe_exception(exc.__context__, depth + 1),
            self.describe_exception(exc.__cause__, depth + 1),
            exc.__suppress_context__,
        )
