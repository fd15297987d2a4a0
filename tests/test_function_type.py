"""The members' function type held to Python's own: every attribute of a
plain function read, written and deleted, and repr, garbage-collector
referents, copy, pickle, weak references, equality and hashing, each
compared with the same member written in Python (reference_portal.py).

A row either matches the Python function or is listed in DIFFERENCES with
what the member does instead and why.
"""

import copy
import functools
import gc
import inspect
import pickle
import re
import weakref

import pytest

from support import reference_portal
import velsora._core.runtime.portal as m

MEMBERS = ["__init__", "_invalidate_after_fork", "call", "close", "closed"]
ATTRIBUTES = [
    "__annotations__", "__builtins__", "__class__", "__closure__", "__code__", "__defaults__", "__dict__",
    "__doc__", "__globals__", "__kwdefaults__", "__module__", "__name__", "__qualname__", "__text_signature__",
    "__type_params__",
]


def member(portal_class, name):
    found = vars(portal_class)[name]
    return found.fget if isinstance(found, property) else found


def outcome(action):
    try:
        value = action()
    except Exception as exc:
        return type(exc).__name__
    return "ok" if value is None else type(value).__name__


def probe(function, attribute, how):
    """What `how` does to the attribute, the function left as it was."""
    missing = object()
    before = getattr(function, attribute, missing)
    try:
        if how == "read":
            return outcome(lambda: getattr(function, attribute))
        if how == "write back":
            return outcome(lambda: setattr(function, attribute, before))
        if how == "write an int":
            return outcome(lambda: setattr(function, attribute, 1))
        # delete, then read
        return outcome(lambda: delattr(function, attribute)) + ", then " + outcome(lambda: getattr(function, attribute))
    finally:
        after = getattr(function, attribute, missing)
        if before is not missing and (after is missing or after != before):
            setattr(function, attribute, before)


def other_property(function, how):
    if how == "repr":
        return re.sub(r"0x[0-9a-f]+", "0x…", repr(function))
    if how == "referents":
        # What the collector sees is what it can free: the namespace above all.
        # Each is read first: a Python function makes its __annotations__ on
        # the first read, and the rows must not depend on which ran before.
        shared = ["__annotations__", "__doc__", "__globals__", "__module__", "__name__", "__qualname__"]
        values = {a: getattr(function, a) for a in shared}
        referents = {id(r) for r in gc.get_referents(function)}
        return [a for a in shared if values[a] is not None and id(values[a]) in referents]
    if how == "copy":
        return outcome(lambda: copy.copy(function) is function and None)
    if how == "deepcopy":
        return outcome(lambda: copy.deepcopy(function) is function and None)
    if how == "pickle":
        return outcome(lambda: pickle.loads(pickle.dumps(function)) is function and None)
    if how == "weak reference":
        return outcome(lambda: weakref.ref(function)() is function and None)
    if how == "equality and hash":
        return (function == function, function != other_property, hash(function) == object.__hash__(function))
    if how == "binding":
        portal_class = m.Portal if function in {member(m.Portal, n) for n in MEMBERS} else reference_portal.Portal
        instance = object.__new__(portal_class)
        bound = function.__get__(instance, portal_class)
        return (function.__get__(None, portal_class) is function, bound.__func__ is function,
                bound.__self__ is instance)
    if how == "inspect.isfunction":
        return inspect.isfunction(function)
    if how == "subclassing its type":
        return outcome(lambda: type("Sub", (type(function),), {}))
    if how == "its type's repr and module":
        return repr(type(function)), type(function).__module__
    raise AssertionError(how)


ATTRIBUTE_ROWS = [(attribute, how) for attribute in ATTRIBUTES
                  for how in ("read", "write back", "write an int", "delete")]
OTHER_ROWS = [("-", how) for how in ("repr", "referents", "copy", "deepcopy", "pickle", "weak reference",
                                     "equality and hash", "binding", "inspect.isfunction", "subclassing its type",
                                     "its type's repr and module")]

NO_CODE = "built in C++: no Python code object, closure, defaults or type parameters behind it"
NO_DICT = "fixed layout: no per-function dictionary for attributes of one's own, as built-in functions have"
FIXED = "fixed texts of the module, like the names its binding messages and traceback entries give the member"
NOT_BUILT = ("not built: copying a function gives the function itself only for the host's own function "
             "type, and pickling by reference or a weak reference would need slots of their own")
# The Python function writes such attributes to its dictionary.
COMPUTED = "computed from the member's parameters, for inspect.signature; a Python function has its code instead"

# (attribute, probe) -> (what the member does, why it differs from the Python function)
DIFFERENCES = {
    ("__annotations__", "write back"): ("AttributeError", FIXED),
    ("__annotations__", "write an int"): ("AttributeError", FIXED),
    ("__annotations__", "delete"): ("AttributeError, then dict", FIXED),
    ("__builtins__", "read"): ("AttributeError", "names not in the namespace come from the builtins module itself"),
    ("__builtins__", "delete"): ("AttributeError, then AttributeError", "no such attribute, as above"),
    ("__closure__", "read"): ("AttributeError", NO_CODE),
    ("__closure__", "delete"): ("AttributeError, then AttributeError", NO_CODE),
    **{(attribute, how): (seen, NO_CODE)
       for attribute in ("__code__", "__defaults__", "__kwdefaults__", "__type_params__")
       for how, seen in (("read", "AttributeError"), ("write back", "AttributeError"),
                         ("write an int", "AttributeError"), ("delete", "AttributeError, then AttributeError"))},
    ("__dict__", "read"): ("AttributeError", NO_DICT),
    ("__dict__", "write back"): ("AttributeError", NO_DICT),
    ("__dict__", "write an int"): ("AttributeError", NO_DICT),
    ("__dict__", "delete"): ("AttributeError, then AttributeError", NO_DICT),
    ("__doc__", "delete"): ("ok, then AttributeError", "deleted, the docstring is absent rather than None"),
    ("__module__", "delete"): ("ok, then AttributeError", "deleted, the module name is absent rather than None"),
    ("__name__", "write back"): ("AttributeError", FIXED),
    ("__name__", "write an int"): ("AttributeError", FIXED),
    ("__name__", "delete"): ("AttributeError, then str", FIXED),
    ("__qualname__", "write back"): ("AttributeError", FIXED),
    ("__qualname__", "write an int"): ("AttributeError", FIXED),
    ("__qualname__", "delete"): ("AttributeError, then str", FIXED),
    ("__text_signature__", "read"): ("str", COMPUTED),
    ("__text_signature__", "write back"): ("AttributeError", COMPUTED),
    ("__text_signature__", "write an int"): ("AttributeError", COMPUTED),
    ("__text_signature__", "delete"): ("AttributeError, then str", COMPUTED),
    ("-", "copy"): ("TypeError", NOT_BUILT),
    ("-", "deepcopy"): ("TypeError", NOT_BUILT),
    ("-", "pickle"): ("TypeError", NOT_BUILT),
    ("-", "weak reference"): ("TypeError", NOT_BUILT),
    ("-", "inspect.isfunction"): (False, "not a Python function; inspect reads its signature from __text_signature__"),
    ("-", "its type's repr and module"): (("<class 'portal_function'>", "builtins"),
                                         "a type of its own, which no isinstance check takes for the host's"),
}


@functools.cache
def python_function_does(name, attribute, how):
    # Once per row: the host's own failing pickle of a Python function keeps a
    # little memory each time, which a leak hunt would count against the row.
    python = member(reference_portal.Portal, name)
    return other_property(python, how) if attribute == "-" else probe(python, attribute, how)


@pytest.mark.parametrize("name", MEMBERS)
@pytest.mark.parametrize(("attribute", "how"), ATTRIBUTE_ROWS + OTHER_ROWS, ids=lambda v: v.replace(" ", "-"))
def test_a_member_behaves_as_a_python_function(name, attribute, how):
    ours = member(m.Portal, name)
    seen = other_property(ours, how) if attribute == "-" else probe(ours, attribute, how)
    expected = python_function_does(name, attribute, how)
    if (attribute, how) in DIFFERENCES:
        recorded, reason = DIFFERENCES[(attribute, how)]
        assert seen == recorded, reason
        assert seen != expected, f"no longer differs from Python ({reason}): take it off the list"
    else:
        assert seen == expected


@pytest.mark.once
@pytest.mark.parametrize("field", ["__doc__", "__module__", "__annotations__"])
def test_a_member_left_in_a_cycle_is_freed(run_ok, field):
    # The collector frees a cycle through anything a member holds: it must see
    # each (traverse) and be able to break the cycle there (clear). A tuple
    # can do neither of the latter, so the member must. In a process of its
    # own: the member leaves its class for good.
    run_ok(f"""
        import gc, sys
        import velsora._core.runtime.portal as m

        class Marker:
            pass

        marker = Marker()
        member = vars(m.Portal)["close"]
        if {field!r} == "__annotations__":
            member.__annotations__["cycle"] = (member, marker)
        else:
            setattr(member, {field!r}, (member, marker))
        held = sys.getrefcount(marker)
        delattr(m.Portal, "close")
        del member
        gc.collect()
        assert sys.getrefcount(marker) == held - 1, (held, sys.getrefcount(marker))
    """)
