"""The differential harness: two worlds, the extension's and the reference's
(reference_portal.py), each with recording stand-ins for `os`, `atexit`,
`threading`, `contextlib` and the loop provider (which runs coroutines to
their end on the calling thread); the actions a sequence is made of, the
changes they make and the uses that meet them; and `same_outcomes`, which
runs one sequence in both worlds and says where they first differ.

After every action the two worlds must agree on:
- the result, or the exception: its type, args, traceback entries,
  `__context__`, `__cause__` and `__suppress_context__`, context and cause
  described the same way;
- every call that reached a stand-in since the last action, in order;
- the reference count of every object the action passed in, got back or
  saw raised, and of every Portal.

Where the two must differ, `entry_name` says so: it is the only place.
"""

import builtins
import dataclasses
import gc
import sys
import threading
import types
from collections.abc import Callable
from dataclasses import dataclass

from support import reference_portal
from support.forms import FORMS, VALUE_FORMS, Loud, Refuses, reformed, value_form
from support.recording import Recording
from support.tracebacks import ENTRY

MEMBERS = ("__init__", "_invalidate_after_fork", "call", "close", "closed")
NAMES = ("os", "atexit", "threading", "contextlib", "start_blocking_portal", "PortalClosedError", "cast", "T")


def entry_name(code) -> str | None:
    """How a traceback entry is shown, with the two sides' ways of writing
    them made one: the extension names each member's entries by its dotted
    name, and the reference's frames are named by the bare member name; the
    reference's helper functions have no counterpart and are left out (None).
    The extension adds one entry where a member caught an exception and one
    where it raised it again, the reference one frame for both: the reader
    counts a run of one name once. The file and line of an entry (C++ or
    Python) are not compared."""
    if code.co_filename == reference_portal.__file__:
        return ENTRY + code.co_name if code.co_name in MEMBERS else None
    return code.co_name


# ── the stand-ins, one set per world ──


class Outer(Exception):
    """What the caller is handling when an action runs inside an except block."""


class OwnBase(BaseException):
    pass


class OwnInterrupt(KeyboardInterrupt):
    pass


class NotAnError:
    def __init__(self, *args):
        self.args = args


class OddNew(RuntimeError):
    """An exception class whose call gives back something else."""

    def __new__(cls, *args):
        return 42


class Truthless:
    """A value whose truth cannot be told."""

    def __bool__(self):
        raise Loud("no truth")


class Uncomparable:
    def __ne__(self, other):
        raise Loud("no comparison")


class Numeric:
    """Compares to a number, not a bool: 1 where it differs, 0 where not."""

    def __init__(self, value):
        self.value = value

    def __ne__(self, other):
        return int(self.value != other)


class Vague:
    """Compares to a value that cannot say whether it is true."""

    def __ne__(self, other):
        return Truthless()


class Colliding(str):
    """A key of a namespace's dictionary with the hash of a name that the
    members look up, which compares with that name as `how` says: raising,
    equal (standing for the name) or unequal. Disarmed, it compares as the
    text it is, so that the namespace can be put back."""

    armed = True

    def __new__(cls, name, how, world):
        key = super().__new__(cls, f"{name} (colliding)")
        key.name, key.how, key.world = name, how, world
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not Colliding.armed:
            return str.__eq__(self, other)
        if self.how == "raises":
            raise self.world.label(Loud("compared"), "raised")
        return self.how == "equal"


class NeutralClosedError(RuntimeError):
    """The builtins' PortalClosedError, where a change puts one there."""


# What a change puts in builtins for a name, the same object for both worlds
# (which share builtins): only names whose host objects a member may use
# without touching the test process.
IN_BUILTINS = {"cast": lambda kind, value: value, "T": object(), "PortalClosedError": NeutralClosedError}


def placed(name, how, method):
    """An object whose special method `name` lives on the instance, or behind
    __getattr__, instead of on its type: what the host's own operations (a
    truth test, a comparison) never find there."""
    if how == "instance":
        found = type("OnInstance", (), {})()
        setattr(found, name, types.MethodType(method, found))
        return found
    return type("BehindGetattr", (), {
        "__getattr__": lambda self, wanted: types.MethodType(method, self) if wanted == name else None})()


async def returning(value, *more):
    # What a use passes beyond the value is passed in, not handed back.
    return value


async def raising(exc):
    raise exc


async def echoing(*args):
    return args


class World(Recording):
    """One side: its namespace, and what happened to its stand-ins."""

    entry_name = staticmethod(entry_name)

    def __init__(self, ns: types.ModuleType):
        super().__init__()
        self.ns = ns
        self.portals: list = []
        self.exit_handlers: list = []
        self.fork_hooks: list = []
        self.pid = 1000
        # Changes to make from inside a stand-in, while a member runs: the
        # change for an event is made once, when the event is next noted.
        self.meddles: dict = {}
        self.meddled: list = []
        self.label(ns.Portal, "Portal")
        self.closed_error = self.label(ns.PortalClosedError, "PortalClosedError")

    def note(self, *event):
        super().note(*event)
        change = self.meddles.pop(event[0], None)
        if change is not None:
            change.run(self, self.meddled)


# Stand-ins take their behaviour from a variant name, and the form of one of
# their attributes from `form`, "owner.name:form" (or "name:form" for a
# module-level value), so that both worlds can build the same one.


def aims(form: str) -> dict[str, str]:
    """What `form` aims at ("owner.name" or a module-level "name"), and how each
    is reached: "lock.__enter__:static,cast:callable" aims at two."""
    return dict(part.partition(":")[::2] for part in form.split(",") if part)


def reform(world: World, obj, owner: str, names: tuple[str, ...], form: str):
    """`obj`, or, where `form` aims at some of its attributes, a stand-in for it
    with those attributes reached in those forms."""
    forms = {aim.rpartition(".")[2]: how for aim, how in aims(form).items() if aim.rpartition(".")[0] == owner}
    return reformed(world.label, obj, names, forms) if forms else obj


def called_as(world: World, function, name: str, form: str):
    how = aims(form).get(name)
    return value_form(world.label, function, how) if how else function


LOCK = ("__enter__", "__exit__")


def make_lock(world: World, variant: str, form: str = ""):
    class Lock:
        def __enter__(self):
            world.note("lock.__enter__", self)
            if variant == "enter-raises":
                raise world.label(Loud("enter"), "raised")
            return "something" if variant == "enter-returns" else None

        def __exit__(self, *details):
            world.note("lock.__exit__", self, *details)
            if variant == "exit-raises":
                raise world.label(Loud("exit"), "raised")
            return {"exit-true": 1, "exit-truthless": Truthless()}.get(variant, False)

    if variant == "no-exit":
        del Lock.__exit__
    # A method on the instance or behind __getattr__, found by an ordinary
    # lookup but not on the type, where a with statement looks, is a form of
    # forms.py ("lock.__enter__:instance").
    return reform(world, world.label(Lock(), "lock"), "lock", LOCK, form)


def make_provider(world: World, variant: str, form: str = ""):
    def fail(step):
        if variant == step:
            raise world.label(Loud(step), "raised")
        if variant == step + "-interrupt":
            raise world.label(KeyboardInterrupt(step), "raised")

    class FakePortal:
        def call(self, func, *args):
            world.note("portal.call", func, args)
            fail("call")
            outcome = func(*args)
            if not hasattr(outcome, "send"):
                return outcome
            try:
                while True:
                    outcome.send(None)
            except StopIteration as finished:
                return finished.value

        async def stop(self, cancel_remaining=False):
            world.note("portal.stop", cancel_remaining)
            fail("stop")

    class FakeContext:
        def __init__(self):
            if variant == "class":
                world.note("start_blocking_portal")
                world.label(self, "context")

        def __enter__(self):
            world.note("context.__enter__", self)
            fail("enter")
            return reform(world, world.label(FakePortal(), "provider-portal"), "portal", ("call", "stop"), form)

        def __exit__(self, *details):
            world.note("context.__exit__", self, *details)
            fail("exit")
            return "ignored"

    if variant == "class":
        return world.label(FakeContext, "class")

    def start_blocking_portal():
        world.note("start_blocking_portal")
        fail("start")
        return reform(world, world.label(FakeContext(), "context"), "context", LOCK, form)

    return called_as(world, start_blocking_portal, "start_blocking_portal", form)


class Pid:
    """A process ID made by a class: compared by its value."""

    def __init__(self, value):
        self.value = value

    def __ne__(self, other):
        return self.value != getattr(other, "value", other)


def make_os(world: World, variant: str, form: str = ""):
    lookups = {"register_at_fork": 0}

    def getpid():
        world.note("os.getpid")
        if variant == "getpid-raises":
            raise world.label(Loud("getpid"), "raised")
        return {"getpid-uncomparable": Uncomparable(), "getpid-vague": Vague(),
                "getpid-numeric": Numeric(world.pid)}.get(variant, world.pid)

    class GetPid(Pid):
        def __init__(self):
            world.note("os.getpid")
            super().__init__(world.pid)
            world.label(self, "pid")

    def register_at_fork(**hooks):
        world.note("os.register_at_fork", tuple(sorted(hooks.items())))
        if variant == "register-raises":
            raise world.label(Loud("register_at_fork"), "raised")
        world.fork_hooks.append(hooks["after_in_child"])
        return "odd" if variant == "register-returns" else None

    class RegisterAtFork:
        def __init__(self, **hooks):
            register_at_fork(**hooks)
            world.label(self, "registration")

    class Os:
        def __getattr__(self, name):
            if name == "getpid":
                if variant == "getpid-lookup-raises":
                    raise world.label(Loud("getpid lookup"), "raised")
                return world.label(GetPid, "class") if variant == "getpid-class" else getpid
            if name != "register_at_fork" or variant == "no-fork-hooks":
                raise AttributeError(name)
            lookups[name] += 1
            if variant == "probe-raises" or (variant == "register-lookup-raises" and lookups[name] > 1):
                raise world.label(Loud(f"lookup {lookups[name]}"), "raised")
            return world.label(RegisterAtFork, "class") if variant == "register-class" else register_at_fork

    return reform(world, Os(), "os", ("getpid", "register_at_fork"), form)


class Standin:
    """A stand-in module: its one name `name` is `value`, unless the lookup is
    told to raise."""

    def __init__(self, world, name, value, lookup_raises):
        self.world, self.name, self.value, self.lookup_raises = world, name, value, lookup_raises

    def __getattr__(self, wanted):
        if wanted != object.__getattribute__(self, "name"):
            raise AttributeError(wanted)
        if self.lookup_raises:
            raise self.world.label(Loud(f"{wanted} lookup"), "raised")
        return self.value


def make_atexit(world: World, variant: str, form: str = ""):
    def register(handler):
        world.note("atexit.register", handler)
        if variant == "raises":
            raise world.label(Loud("atexit"), "raised")
        world.exit_handlers.append(handler)
        return "odd" if variant == "returns" else handler

    class Register:
        def __init__(self, handler):
            register(handler)
            world.label(self, "registration")

    value = world.label(Register, "class") if variant == "class" else register
    return reform(world, Standin(world, "register", value, variant == "lookup-raises"), "atexit", ("register",), form)


def make_threading(world: World, variant: str, form: str = ""):
    def Lock():
        world.note("threading.Lock")
        if variant == "raises":
            raise world.label(Loud("Lock"), "raised")
        return make_lock(world, variant, form)

    if variant == "class":
        # The lock's class itself, called as threading.Lock.
        lock = make_lock(world, "plain")
        value = world.label(type(lock), "class")
        original_init = value.__init__
        value.__init__ = lambda self: (world.note("threading.Lock"), world.label(self, "lock"), None)[-1]
        del original_init
    else:
        value = Lock
    return reform(world, Standin(world, "Lock", value, variant == "lookup-raises"), "threading", ("Lock",), form)


def make_contextlib(world: World, variant: str, form: str = ""):
    import contextlib

    def suppress(*kinds):
        world.note("contextlib.suppress", *kinds)
        if variant == "raises":
            raise world.label(Loud("suppress"), "raised")
        return reform(world, contextlib.suppress(*kinds), "suppressing", LOCK, form)

    class Suppress:
        def __init__(self, *kinds):
            world.note("contextlib.suppress", *kinds)
            self.kinds = kinds
            world.label(self, "suppressing")

        def __enter__(self):
            return None

        def __exit__(self, kind, value, traceback):
            world.note("suppressing.__exit__", kind)
            dropped = kind is not None and issubclass(kind, self.kinds)
            # Answers that are no bool: a number, a text, one without truth.
            if variant == "exit-number":
                return 2 if dropped else 0
            if variant == "exit-text":
                return "dropped" if dropped else ""
            if variant == "exit-truthless" and kind is not None:
                return Truthless()
            return dropped

    answers = ("exit-number", "exit-text", "exit-truthless")
    value = world.label(Suppress, "class") if variant in ("class", *answers) else suppress
    return reform(world, Standin(world, "suppress", value, variant == "lookup-raises"), "contextlib", ("suppress",),
                  form)


def make_closed_error(world: World, variant: str, form: str = ""):
    base = world.closed_error
    if variant == "subclass":
        return world.label(type("Sub", (base,), {}), "class")
    # Classes of each world's own, so that each world's counts are its own.
    not_an_error = world.label(type("NotAnError", (NotAnError,), {}), "class")
    odd_new = world.label(type("OddNew", (OddNew,), {}), "class")
    if variant == "not-an-error":
        return not_an_error
    if variant == "odd-new":
        return odd_new

    def factory(message):
        world.note("PortalClosedError", message)
        if variant == "gives-instance":
            return world.label(base("other"), "made")
        if variant == "gives-class":
            return base
        if variant == "gives-odd-class":
            return odd_new
        if variant == "gives-not-an-error-class":
            return not_an_error
        if variant == "gives-other":
            return "not an exception"
        raise world.label(Loud("factory"), "raised")

    return called_as(world, factory, "PortalClosedError", form)


def make_cast(world: World, variant: str, form: str = ""):
    def cast(kind, value):
        world.note("cast", kind, value)
        if variant == "raises":
            raise world.label(Loud("cast"), "raised")
        return world.label(("cast", value), "cast-result")

    class Cast:
        def __init__(self, kind, value):
            world.note("cast", kind, value)
            world.label(self, "cast-result")

    return world.label(Cast, "class") if variant == "class" else called_as(world, cast, "cast", form)


MAKERS: dict[str, tuple[Callable, list[str]]] = {
    "os": (make_os, ["plain", "no-fork-hooks", "probe-raises", "register-raises", "register-returns",
                     "getpid-raises", "getpid-uncomparable", "getpid-vague", "getpid-numeric", "getpid-lookup-raises",
                     "register-lookup-raises", "getpid-class", "register-class"]),
    "atexit": (make_atexit, ["plain", "raises", "returns", "lookup-raises", "class"]),
    "threading": (make_threading, ["plain", "raises", "enter-raises", "enter-returns", "exit-raises",
                                   "exit-true", "exit-truthless", "no-exit", "lookup-raises", "class"]),
    "contextlib": (make_contextlib, ["plain", "raises", "lookup-raises", "class", "exit-number",
                                     "exit-text", "exit-truthless"]),
    "start_blocking_portal": (make_provider, ["plain", "start", "enter", "call", "stop", "exit",
                                              "start-interrupt", "enter-interrupt", "call-interrupt",
                                              "stop-interrupt", "exit-interrupt", "class"]),
    "PortalClosedError": (make_closed_error, ["subclass", "not-an-error", "odd-new", "gives-instance",
                                              "gives-class", "gives-odd-class", "gives-not-an-error-class",
                                              "gives-other", "raises"]),
    "cast": (make_cast, ["plain", "raises", "class"]),
    "T": (lambda world, variant, form="": world.label(object(), "T"), ["other"]),
}


def fresh_world(ns: types.ModuleType) -> World:
    world = World(ns)
    for name in ("os", "atexit", "threading", "contextlib", "start_blocking_portal"):
        make, _ = MAKERS[name]
        # Labelled, so that a reference kept to a stand-in module shows.
        setattr(ns, name, world.label(make(world, "plain"), name))
    return world


# ── the actions ──

BEHAVIOURS = {
    "returns": lambda w: (returning, w.label(object(), "result")),
    "returns-none": lambda w: (returning, None),
    # Results that a member must hand to cast as it hands any other: false
    # ones, one whose truth test or comparison raises, exceptions and an
    # interrupt as values, a class, a value too large for a machine word.
    "returns-false": lambda w: (returning, False),
    "returns-zero": lambda w: (returning, 0),
    "returns-empty": lambda w: (returning, ()),
    "returns-truthless": lambda w: (returning, w.label(Truthless(), "result")),
    "returns-uncomparable": lambda w: (returning, w.label(Uncomparable(), "result")),
    "returns-an-exception": lambda w: (returning, w.label(ValueError("a value"), "result")),
    "returns-an-interrupt": lambda w: (returning, w.label(KeyboardInterrupt("a value"), "result")),
    "returns-a-class": lambda w: (returning, KeyboardInterrupt),
    "returns-large": lambda w: (returning, 1 << 200),
    # ... and arguments of the same forms, passed on as they are.
    "odd-arguments": lambda w: (echoing, None, False, w.label(Truthless(), "arg"),
                                w.label(ValueError("an argument"), "arg"), KeyboardInterrupt, 1 << 200),
    "plain-function": lambda w: (w.label(lambda *a: w.label(object(), "result"), "function"),),
    "raises": lambda w: (raising, w.label(ValueError("inside"), "raised")),
    "interrupted": lambda w: (raising, w.label(KeyboardInterrupt(), "raised")),
    "own-interrupt": lambda w: (raising, w.label(OwnInterrupt(), "raised")),
    "exits": lambda w: (raising, w.label(SystemExit(3), "raised")),
    "own-base": lambda w: (raising, w.label(OwnBase("base"), "raised")),
}

def falsehood(self):
    raise Loud("a __bool__ that the truth test must not find")


def equal(self, other):
    raise Loud("a __ne__ that the comparison must not find")


LOCK_VARIANTS = [v for v in MAKERS["threading"][1] if v not in ("raises", "lookup-raises", "class")]
# The attributes of every stand-in that a member looks up, by the name of
# the stand-in that brings them: each may be reached in every form. Those
# without an owner are module-level values, called as they are found.
FORM_TARGETS = {
    "os": ["os.getpid", "os.register_at_fork"],
    "atexit": ["atexit.register"],
    "threading": ["threading.Lock", "lock.__enter__", "lock.__exit__"],
    "contextlib": ["contextlib.suppress", "suppressing.__enter__", "suppressing.__exit__"],
    "start_blocking_portal": ["start_blocking_portal", "context.__enter__", "context.__exit__", "portal.call",
                              "portal.stop"],
    "PortalClosedError": ["PortalClosedError"],
    "cast": ["cast"],
}
# The variant that each form is tried on: the one that behaves plainly.
PLAIN = {"PortalClosedError": "gives-instance"}


def forms_of(target: str) -> list[str]:
    return [f"{target}:{form}" for form in (FORMS if "." in target else VALUE_FORMS)]

FIELD_VALUES = {
    "_closed": {"true": lambda w: True, "false": lambda w: False, "one": lambda w: 1, "empty": lambda w: "",
                "truthless": lambda w: Truthless(),
                "bool-on-instance": lambda w: placed("__bool__", "instance", falsehood),
                "bool-behind-getattr": lambda w: placed("__bool__", "getattr", falsehood)},
    "_pid": {"other": lambda w: w.pid + 1, "uncomparable": lambda w: Uncomparable(),
             "vague": lambda w: Vague(), "by-class": lambda w: w.label(Pid(w.pid), "pid"),
             "ne-on-instance": lambda w: placed("__ne__", "instance", equal),
             "ne-behind-getattr": lambda w: placed("__ne__", "getattr", equal)},
    "_lock": {**{v: (lambda v: lambda w: make_lock(w, v))(v) for v in LOCK_VARIANTS},
              **{form: (lambda form: lambda w: make_lock(w, "plain", form))(form)
                 for target in ("lock.__enter__", "lock.__exit__") for form in forms_of(target)}},
    "_cm": {"exit-raises": lambda w: make_context_only(w, "exit"),
            **{form: (lambda form: lambda w: make_context_only(w, "plain", form))(form)
               for form in forms_of("context.__exit__")},
            "exit-interrupt": lambda w: make_context_only(w, "exit-interrupt"),
            "no-exit": lambda w: w.label(object(), "no-exit")},
    "_portal": {"call-raises": lambda w: make_portal_only(w, "call"),
                **{form: (lambda form: lambda w: make_portal_only(w, "plain", form))(form)
                   for target in ("portal.call", "portal.stop") for form in forms_of(target)},
                "stop-interrupt": lambda w: make_portal_only(w, "stop-interrupt"),
                "no-call": lambda w: w.label(object(), "no-call")},
}


def portal_class(world: World, how: str):
    """Portal, or a subclass of it: one that refuses to set one field (`_closed`
    only to True, for "_closed=True"), as a subclass may; one that overrides
    a field or a method in one of the forms the attribute protocol admits
    ("override:_closed:property"); a plain one ("subclass"); or one that has
    run out of type version tags ("exhausted"), whose tag then stays 0
    through every later change."""
    if not how:
        return world.ns.Portal
    base = world.ns.Portal
    if how.startswith("override:"):
        _, name, form = how.split(":")
        return world.label(overriding(world, name, form), "class")
    if how in ("subclass", "exhausted"):
        made = type("Sub", (base,), {"__slots__": ()})
        if how == "exhausted":
            exhaust(made)
        return world.label(made, "class")
    name, _, only = how.partition("=")

    class Refusing(base):
        __slots__ = ()

        def __setattr__(self, field, value):
            if field == name and (not only or repr(value) == only):
                raise world.label(Loud(f"no {field}"), "raised")
            super().__setattr__(field, value)

    return world.label(Refusing, "class")


def exhaust(kind: type) -> None:
    """Uses up the type version tags that the host gives one class: each change
    clears the tag, and the next lookup takes a new one, until none is left
    and the tag stays 0 through every later change."""
    for number in range(1100):
        kind.changes = number
        getattr(kind, "not_there", None)
    del kind.changes


REFUSED = ["_lock", "_closed", "_closed=True", "_pid", "_cm", "_portal"]
FIELDS = ("_portal", "_cm", "_lock", "_closed", "_pid")
METHODS = ("close", "_invalidate_after_fork")
FIELD_FORMS = ["property", "class-attribute", "descriptor", "getattribute", "getattr"]
METHOD_FORMS = ["function", "static", "class-method", "bound-method", "callable", "host-callable", "descriptor",
                "descriptor-raises", "property", "not-callable"]


def overriding(world: World, name: str, form: str):
    """A subclass of Portal whose field or method `name` is reached in `form`."""
    base = world.ns.Portal
    namespace: dict = {"__slots__": ()}
    if name in FIELDS:
        slot = vars(base)[name]

        def read(self):
            world.note("read", name)
            return slot.__get__(self, type(self))

        if form == "property":
            namespace[name] = property(read, slot.__set__, slot.__delete__)
        elif form == "class-attribute":
            namespace[name] = world.label(object(), "class-attribute")
        elif form == "descriptor":
            namespace[name] = type("Reads", (), {"__get__": lambda d, instance, owner=None: read(instance)})()
        elif form == "getattribute":
            def __getattribute__(self, wanted):
                if wanted == name:
                    world.note("read", name)
                return object.__getattribute__(self, wanted)

            namespace["__getattribute__"] = __getattribute__
        elif form == "getattr":
            # Answers only for a field that is unset.
            namespace["__getattr__"] = lambda self, wanted: world.label(object(), "answered")
        else:
            raise ValueError(form)
        return type("Overriding", (base,), namespace)

    inherited = vars(base)[name]

    def on(instance):
        def run(*args):
            world.note("override", name, *args)
            return inherited(instance, *args)

        return run

    def unbound(*args):
        world.note("override", name, *args)

    if form == "function":
        namespace[name] = lambda self, *args: on(self)(*args)
    elif form == "static":
        namespace[name] = staticmethod(unbound)
    elif form == "class-method":
        namespace[name] = classmethod(lambda cls, *args: unbound(*args))
    elif form in ("bound-method", "callable", "host-callable"):
        namespace[name] = value_form(world.label, unbound, form)
    elif form == "descriptor":
        namespace[name] = type("Binds", (), {"__get__": lambda d, instance, owner=None: on(instance)})()
    elif form == "descriptor-raises":
        namespace[name] = Refuses(lambda: world.label(Loud(name), "raised"))
    elif form == "property":
        namespace[name] = property(on)
    elif form == "not-callable":
        namespace[name] = None
    else:
        raise ValueError(form)
    return type("Overriding", (base,), namespace)


OVERRIDES = [*(f"override:{name}:{form}" for name in FIELDS for form in FIELD_FORMS),
             *(f"override:{name}:{form}" for name in METHODS for form in METHOD_FORMS)]


def make_context_only(world, variant, form=""):
    return make_provider(world, variant, form)()


def make_portal_only(world, variant, form=""):
    return make_provider(world, variant, form)().__enter__()


@dataclass(frozen=True)
class Action:
    kind: str
    portal: int = 0
    what: str = ""
    how: str = ""
    nargs: int = 0
    in_except: bool = False
    form: str = ""
    # For "meddle": the change to make when the stand-in event `what` is next noted.
    change: "Action | None" = None
    # For "changes": the changes to make, in order.
    changes: tuple["Action", ...] = ()
    # How the caller reaches the member (see `reach`), and on which thread.
    way: str = "instance"
    thread: str = "caller"

    def run(self, world: World, inputs: list):
        """Does the action; fills `inputs` with what it passes in."""
        if self.kind in ("rebind", "delete"):
            if self.kind == "delete":
                vars(world.ns).pop(self.what, None)
            else:
                make, _ = MAKERS[self.what]
                inputs.append(make(world, self.how, self.form))
                setattr(world.ns, self.what, inputs[-1])
            return None
        if self.kind == "collide":
            # The name itself gone, so that its lookup meets the colliding key;
            # with form "builtins", found in builtins too, where a lookup that
            # took the collision's error for a miss would go on.
            vars(world.ns).pop(self.what, None)
            make, _ = MAKERS[self.what]
            inputs.append(make(world, PLAIN.get(self.what, "plain") if self.what != "T" else "other", ""))
            vars(world.ns)[Colliding(self.what, self.how, world)] = inputs[-1]
            if self.form == "builtins":
                setattr(builtins, self.what, IN_BUILTINS[self.what])
            return None
        if self.kind == "in-builtins":
            # Found in builtins only ("only"), or there as well as in the
            # namespace ("also"), where it must not be used.
            if self.how == "only":
                vars(world.ns).pop(self.what, None)
            setattr(builtins, self.what, IN_BUILTINS[self.what])
            return None
        if self.kind == "meddle":
            world.meddles[self.what] = self.change
            return None
        if self.kind == "changes":
            # Each one made whatever the others met (a subclass refusing a
            # field, a stand-in that raises): what each came to is the result.
            outcomes = []
            for change in self.changes:
                try:
                    change.run(world, inputs)
                    outcomes.append(None)
                except BaseException as exc:
                    outcomes.append(world.describe_exception(exc))
                    # Its own frames only: made from inside a stand-in, it has
                    # for context what the member is handling, which is the
                    # member's to raise on.
                    exc.__traceback__ = None
                    del exc
            return tuple(outcomes)
        if self.kind == "construct":
            kind = portal_class(world, self.how)
            if self.how not in REFUSED:
                portal = kind()
                world.label(portal, "portal")
                world.portals.append(portal)
                return None
            # Kept before its construction fails, as a subclass's __init__
            # that goes on past a failed super().__init__() keeps it: every
            # later use then meets the Portal half-built.
            portal = kind.__new__(kind)
            world.label(portal, "portal")
            world.portals.append(portal)
            return portal.__init__()
        if self.kind == "fork":
            world.pid += 1
            return tuple(run_hook(world, hook) for hook in list(world.fork_hooks))
        if self.kind == "exit":
            return tuple(run_hook(world, hook) for hook in reversed(world.exit_handlers))
        if not world.portals:
            return None
        portal = world.portals[self.portal % len(world.portals)]
        if self.kind == "exhaust":
            if type(portal) is not world.ns.Portal:
                exhaust(type(portal))
            return None
        if self.kind == "retype":
            # The class of a Portal changed under it: a field read through a
            # property of the subclass from now on, or the property gone again.
            kind = type(portal)
            if kind is world.ns.Portal:
                return None
            if self.how == "restore":
                if self.what in vars(kind):
                    delattr(kind, self.what)
                return None
            value = FIELD_VALUES[self.what][self.how](world)
            inputs.append(value)
            setattr(kind, self.what, property(lambda self: value))
            return None
        if self.kind == "set":
            value = FIELD_VALUES[self.what][self.how](world)
            inputs.append(value)
            setattr(portal, self.what, value)
            return None
        if self.kind == "unset":
            delattr(portal, self.what)
            return None
        if self.kind == "closed":
            return reach(world, portal, "closed", self.way)
        member = reach(world, portal, {"reinit": "__init__", "close": "close", "invalidate": "_invalidate_after_fork",
                                       "call": "call"}[self.kind], self.way)
        if self.kind != "call":
            return member()
        func, *first = BEHAVIOURS[self.how](world)
        args = first + [world.label(object(), "arg") for _ in range(self.nargs)]
        inputs.extend([func, *args])
        if self.what == "by-keyword" and not args:
            return member(func=func)
        return member(func, *args)


WAYS = ["instance", "class", "descriptor", "unbound", "rebound"]


def reach(world: World, portal, name: str, way: str):
    """Member `name` of `portal` as a caller reaches it: through the instance,
    through its class, by the descriptor of Portal's own called directly
    (for the instance, or for None and the class, which hands back what is
    then called with the instance), or as a method rebuilt from that
    descriptor; for the property `closed`, its value read each of those ways."""
    if way == "instance":
        return getattr(portal, name)
    kind, own = type(portal), vars(world.ns.Portal)[name]
    if name == "closed":
        found = {"class": getattr(kind, name), "descriptor": own, "unbound": own.__get__(None, kind),
                 "rebound": own}[way]
        return found.__get__(portal) if way == "rebound" else found.__get__(portal, kind)
    if way == "class":
        return lambda *args, **kwargs: getattr(kind, name)(portal, *args, **kwargs)
    if way == "descriptor":
        return own.__get__(portal, kind)
    if way == "unbound":
        return lambda *args, **kwargs: own.__get__(None, kind)(portal, *args, **kwargs)
    return types.MethodType(own, portal)


def on_thread(run):
    """What `run()` gives back or raises, run on a thread of its own."""
    ended: dict = {}

    def body():
        try:
            ended["returned"] = run()
        except BaseException as exc:
            ended["raised"] = exc

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "raised" in ended:
        raise ended.pop("raised")
    return ended.pop("returned")


def run_hook(world, hook):
    """As the host runs its hooks: each one's failure reported, the rest run."""
    try:
        return ("returned", world.describe(hook()))
    except BaseException as exc:
        outcome = ("raised", world.describe_exception(exc))
        forget(exc)
        return outcome


def forget(exc, depth=0):
    """Drops what an exception holds of the frames it passed, on both sides
    alike, so that reference counts tell what the implementations keep. An
    AttributeError's `obj` goes too: the host's own attribute lookup sets it
    or not by how far it has specialized the reference's bytecode."""
    while exc is not None and depth < 8:
        exc.__traceback__ = None
        if isinstance(exc, AttributeError):
            exc.obj = None
        forget(exc.__cause__, depth + 1)
        exc, depth = exc.__context__, depth + 1


def run(world: World, action: Action, inputs: list):
    if action.thread == "another":
        return on_thread(lambda: action.run(world, inputs))
    return action.run(world, inputs)


def perform(world: World, action: Action):
    inputs: list = []
    raised = result = None
    try:
        if action.in_except:
            outer = world.label(Outer("handled by the caller"), "outer")
            inputs.append(outer)
            try:
                raise outer
            except Outer:
                result = run(world, action, inputs)
        else:
            result = run(world, action, inputs)
        outcome = ("returned", world.describe(result))
    except BaseException as exc:
        raised = exc
        outcome = ("raised", world.describe_exception(exc))
    events, world.log[:] = list(world.log), []
    forget(raised)
    for kept in world.kept:
        if isinstance(kept, BaseException):
            forget(kept)
    # Everything that a stand-in made and gave back is labelled in
    # world.kept, after the two classes that each side defines its own way.
    # Classes are left out: what refers to a class (its instances, the
    # host's caches) is no reference that either side keeps.
    made = [o for o in world.kept[2:] if not isinstance(o, type)]
    seen = [*inputs, result, raised, *world.portals, *made]
    del result, raised
    counts = [sys.getrefcount(o) for o in seen]
    return outcome, events, counts


# Every way of changing what the members will meet...
CHANGES = [
    *(Action("rebind", what=name, how=how) for name in NAMES for how in MAKERS[name][1]),
    *(Action("delete", what=name) for name in NAMES),
    # ... or its dictionary holding a key of the name's hash that compares oddly ...
    *(Action("collide", what=name, how=how, form=form) for name in NAMES for how in ("raises", "equal", "unequal")
      for form in ("", *(["builtins"] if name in IN_BUILTINS else []))),
    # ... or found in builtins, only there or there too ...
    *(Action("in-builtins", what=name, how=how) for name in IN_BUILTINS for how in ("only", "also")),
    *(Action("set", what=name, how=how) for name in FIELD_VALUES for how in FIELD_VALUES[name]),
    *(Action("unset", what=name) for name in FIELD_VALUES),
]
# ... every form in which a stand-in's attribute can be found...
FORM_CHANGES = [Action("rebind", what=name, how=PLAIN.get(name, "plain"), form=form)
                for name, targets in FORM_TARGETS.items() for target in targets for form in forms_of(target)]
# ... and every way of meeting it, outside and inside a caller's except block.
ONE_USE_EACH = [
    Action("construct"),
    *(Action("construct", how=refused) for refused in REFUSED),
    *(Action(kind) for kind in ("reinit", "close", "closed", "invalidate", "fork", "exit")),
    *(Action("call", how=how, nargs=1) for how in BEHAVIOURS),
    Action("call", what="by-keyword", how="plain-function"),
    Action("call", how="returns", nargs=9),  # more arguments than fit on the stack
]
USES = [*ONE_USE_EACH, *(dataclasses.replace(use, in_except=True) for use in ONE_USE_EACH)]
FIELD_CHANGES = [change for change in CHANGES if change.kind in ("set", "unset") and ":" not in change.how]
# What a use left behind shows in these.
AFTERMATH = [Action("closed"), Action("call", how="returns"), Action("close"), Action("call", how="returns")]
# Every event of a stand-in, where a change may come while a member runs.
EVENTS = ["threading.Lock", "lock.__enter__", "lock.__exit__", "os.getpid", "os.register_at_fork",
          "atexit.register", "start_blocking_portal", "context.__enter__", "context.__exit__", "portal.call",
          "portal.stop", "contextlib.suppress", "PortalClosedError", "cast"]
# The uses that meet every event, once the aftermath has run.
MEDDLED_USES = [Action("construct"), Action("close"), Action("call", how="returns"),
                Action("call", how="interrupted"), Action("reinit")]


def same_outcomes(namespaces, steps):
    saved = [{name: getattr(ns, name) for name in NAMES} for ns in namespaces]
    # The collector, run at a moment that allocations decide, would free a
    # cycle (an instance and a method bound to it, say) in one world and not
    # yet in the other, and the reference counts of what the cycle holds
    # would differ by chance; with it off, both keep every cycle alike.
    collecting = gc.isenabled()
    gc.disable()
    try:
        worlds = [fresh_world(ns) for ns in namespaces]
        for number, action in enumerate(steps):
            seen = [perform(world, action) for world in worlds]
            if seen[0] != seen[1]:
                return f"steps {steps}: after step {number}, {action}:\n  extension {seen[0]}\n  reference {seen[1]}"
        return None
    finally:
        if collecting:
            gc.enable()
        Colliding.armed = False
        for ns, names in zip(namespaces, saved):
            for key in [key for key in vars(ns) if isinstance(key, Colliding)]:
                del vars(ns)[key]
            for name, value in names.items():
                setattr(ns, name, value)
        Colliding.armed = True
        for name, value in IN_BUILTINS.items():
            if vars(builtins).get(name) is value:
                delattr(builtins, name)
