import atexit
import builtins
import collections.abc
import contextlib
import inspect
import os
import re
import threading
import typing

import anyio.from_thread
import pytest
from support import texts

import velsora._core.runtime.portal as m

# Taken before any test rebinds a name (and so moves it to the end).
NAMES_AT_IMPORT = list(vars(m))

BOUND_IN_ORDER = [
    ("atexit", atexit),
    ("contextlib", contextlib),
    ("os", os),
    ("threading", threading),
    ("Callable", collections.abc.Callable),
    ("Coroutine", collections.abc.Coroutine),
    ("Any", typing.Any),
    ("TypeVar", typing.TypeVar),
    ("cast", typing.cast),
    ("BlockingPortal", anyio.from_thread.BlockingPortal),
    ("start_blocking_portal", anyio.from_thread.start_blocking_portal),
]


def test_namespace_is_bound_in_order_with_the_real_objects():
    names = NAMES_AT_IMPORT
    body = names[names.index("atexit"):]
    assert body == [n for n, _ in BOUND_IN_ORDER] + ["T", "PortalClosedError", "Portal", "__test__"]
    for name, value in BOUND_IN_ORDER:
        assert getattr(m, name) is value, name
    assert m.__builtins__ is builtins
    assert not hasattr(m, "__all__")
    assert m.__name__ == "velsora._core.runtime.portal"
    assert m.__package__ == "velsora._core.runtime"
    assert m.__file__ == m.__spec__.origin and m.__loader__ is m.__spec__.loader
    assert not hasattr(m, "__path__")


def test_module_docstring_has_its_first_line_and_three_sections():
    lines = m.__doc__.splitlines()
    assert lines[0] == texts.MODULE_DOC.splitlines()[0]
    assert lines[1] == ""
    bar = "═" * 8
    headings = [line for line in lines if line.startswith(bar)]
    assert headings == [
        f"{bar} VI SAO KHONG PHAI `asyncio.run()` MOI LOI GOI {bar}",
        f"{bar} VI SAO LUONG RIENG THI AN TOAN TRONG NOTEBOOK {bar}",
        f"{bar} BA CAI BAY VE VONG DOI {bar}",
    ]
    for heading in headings:
        at = lines.index(heading)
        assert lines[at - 1] == "" and lines[at + 1] == ""
    assert all(ch.isascii() or ch == "═" for ch in m.__doc__)
    # Each section's body carries what its outline names, in words of its own.
    sections = [" ".join("\n".join(part).split()) for part in split_at(lines, headings)]
    why_not, why_a_thread, traps = sections[1:]
    for expected in ["chi mang", "1. `asyncio.run()`", "`httpx.AsyncClient`", "50", "TCP + TLS", "2. Trong Jupyter",
                     "RuntimeError: asyncio.run() cannot be called from a running event loop", "`nest_asyncio`"]:
        assert expected in why_not, expected
    assert "luong chinh" in why_a_thread and "luong rieng" in why_a_thread
    for expected in ["loi da gap that", "- **atexit**", "non-daemon", "terminal treo", "- **fork**", "`multiprocessing`",
                     "`joblib`",
                     "thua huong doi tuong portal", "treo vinh vien", "- **KeyboardInterrupt**", "Ctrl-C", "`.result()`"]:
        assert expected in traps, expected


def split_at(lines, headings):
    parts, part = [], []
    for line in lines:
        if line in headings:
            parts.append(part)
            part = []
        else:
            part.append(line)
    return [*parts, part]


def test_type_variable_and_test_dictionary():
    assert isinstance(m.T, typing.TypeVar) and m.T.__name__ == "T"
    assert type(m.__test__) is dict and m.__test__ == {}


def test_portal_closed_error_is_a_plain_runtime_error():
    E = m.PortalClosedError
    assert type(E) is type
    assert E.__mro__ == (E, RuntimeError, Exception, BaseException, object)
    assert (E.__module__, E.__qualname__, E.__name__) == (
        "velsora._core.runtime.portal", "PortalClosedError", "PortalClosedError")
    assert E.__doc__ == texts.CLOSED_ERROR_DOC
    assert set(vars(E)) <= {"__module__", "__doc__", "__dict__", "__weakref__"}
    with pytest.raises(RuntimeError):
        raise E("x")


def test_portal_class_layout():
    P = m.Portal
    assert type(P) is type and P.__bases__ == (object,)
    assert (P.__module__, P.__qualname__) == ("velsora._core.runtime.portal", "Portal")
    assert P.__doc__ == texts.PORTAL_DOC
    assert P.__slots__ == ("_portal", "_cm", "_lock", "_closed", "_pid")
    assert list(vars(P))[:8] == [
        "__module__", "__doc__", "__slots__",
        "__init__", "_invalidate_after_fork", "call", "close", "closed",
    ]
    assert "__dict__" not in vars(P) and "__weakref__" not in vars(P)
    assert isinstance(vars(P)["closed"], property)
    assert P.closed.fset is None and P.closed.fdel is None


@pytest.mark.parametrize(
    ("member", "doc", "annotations", "signature"),
    [
        (m.Portal.__init__, None, {"return": "None"}, "(self)"),
        (m.Portal._invalidate_after_fork, texts.INVALIDATE_DOC, {"return": "None"}, "(self)"),
        (m.Portal.call, texts.CALL_DOC, {"func": texts.FUNC_ANNOTATION, "args": "Any", "return": "T"},
         "(self, func, *args)"),
        (m.Portal.close, None, {"return": "None"}, "(self)"),
        (m.Portal.closed.fget, None, {"return": "bool"}, "(self)"),
    ],
    ids=["__init__", "_invalidate_after_fork", "call", "close", "closed"],
)
def test_member_metadata(member, doc, annotations, signature):
    name = member.__name__
    assert member.__qualname__ == f"Portal.{name}"
    assert member.__module__ == "velsora._core.runtime.portal"
    assert member.__doc__ == doc
    assert member.__annotations__ == annotations
    assert list(member.__annotations__) == list(annotations)
    assert str(inspect.signature(member)) == signature
    member.__doc__ = "assignable, as on a Python function"
    try:
        assert member.__doc__ == "assignable, as on a Python function"
    finally:
        member.__doc__ = doc


def test_members_bind_as_methods_through_instances(fake):
    p = m.Portal()
    bound = p.close
    assert bound.__self__ is p and bound.__func__ is m.Portal.close
    assert m.Portal.call is m.Portal.__dict__["call"]  # the function itself, as a Python function reads
    assert typing.get_type_hints(m.Portal.call)["return"] is m.T


def test_names_resolve_in_the_namespace_at_the_moment_of_use(fake, monkeypatch):
    p = m.Portal()
    fake.result = 5
    seen = []
    monkeypatch.setattr(m, "cast", lambda typ, value: seen.append((typ, value)) or "cast!")
    assert p.call(object) == "cast!"
    assert seen == [(m.T, 5)]

    # Missing from the namespace, a name falls back to builtins ...
    monkeypatch.delattr(m, "cast")
    monkeypatch.setattr(builtins, "cast", lambda typ, value: ("builtin", value), raising=False)
    assert p.call(object) == ("builtin", 5)

    # ... and missing there too, it is a NameError (the table below).


# Where each module-level name is needed: deleted from the namespace (and
# absent from builtins), it is a NameError there, before the provider is
# touched; a member that marks the Portal closed first has done so.
NEEDED = [
    *((name, "construct", None) for name in ("threading", "os", "start_blocking_portal", "atexit")),
    ("os", "close", True),
    ("contextlib", "close", True),
    ("os", "call on a closed Portal", True),  # which message: the caller's process or another
    ("cast", "call", False),
    ("T", "call", False),
]


@pytest.mark.parametrize(("name", "member", "closed"), NEEDED)
def test_a_deleted_name_is_a_name_error_where_a_member_needs_it(fake, monkeypatch, name, member, closed):
    p = None if member == "construct" else m.Portal()
    if member == "call on a closed Portal":
        p.close()
    calls, exits = len(fake.calls), len(fake.exits)
    monkeypatch.delattr(m, name)
    use = {"construct": m.Portal, "close": getattr(p, "close", None),
           "call": lambda: p.call(object), "call on a closed Portal": lambda: p.call(object)}[member]
    with pytest.raises(NameError, match=f"^{re.escape(texts.NAME_NOT_DEFINED.format(name))}$"):
        use()
    if p is not None:
        assert p.closed is closed
        assert (len(fake.calls), len(fake.exits)) == (calls, exits)
