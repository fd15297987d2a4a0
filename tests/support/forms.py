"""Every form in which the host's attribute protocol lets a lookup find a
callable, for the differential harnesses to draw from.

A member that looks up `obj.name` (or `name` on the type of `obj`, as a with
statement finds `__enter__` and `__exit__`) must behave as Python does,
whatever stands behind the name: a plain function of the class, a
staticmethod, a classmethod, a callable that has no `__get__` and is called
as it is found (a bound method, an object with `__call__`, a callable of the
host's own), a descriptor whose `__get__` hands back something else or
raises, a property, an attribute of the instance, or `__getattr__`; or
nothing at all. One list of forms, so that a form learnt here reaches every
lookup of every stand-in at once.
"""

import types
from collections.abc import Callable

# How an attribute of a stand-in is reached.
FORMS = ["function", "static", "class-method", "bound-method", "callable", "host-callable",
         "descriptor", "descriptor-raises", "property", "instance", "getattr", "missing"]
# How a module-level name's value is called: found in a dictionary, it is
# called as it is, and no descriptor applies.
VALUE_FORMS = ["function", "bound-method", "callable", "host-callable"]


class Loud(Exception):
    """Raised by a stand-in told to fail."""


class Other:
    """What a method of the bound-method form is bound to: not the stand-in."""


class Calls:
    """A callable without `__get__`: found on a type, it is called as it is."""

    def __init__(self, function):
        self.function = function

    def __call__(self, *args, **kwargs):
        return self.function(*args, **kwargs)


class Hands:
    """A descriptor whose `__get__` hands back a plain function, not a method
    bound to the instance it was read through."""

    def __init__(self, function):
        self.function = function

    def __get__(self, instance, owner=None):
        return self.function


class Refuses:
    """A descriptor whose `__get__` raises."""

    def __init__(self, raised: Callable[[], BaseException]):
        self.raised = raised

    def __get__(self, instance, owner=None):
        raise self.raised()


def host_callable(function):
    """A callable of the host's own (a method-wrapper, which has no `__get__`)
    that runs `function` with whatever it is given."""
    made = type("Made", (), {"__new__": lambda cls, *args, **kwargs: function(*args, **kwargs)})
    return type.__call__.__get__(made)


def value_form(label, function, form):
    """`function` as a module-level value of the form `form`."""
    if form == "function":
        return function
    if form == "bound-method":
        return types.MethodType(lambda other, *args, **kwargs: function(*args, **kwargs), label(Other(), "other"))
    if form == "callable":
        return label(Calls(function), "callable")
    if form == "host-callable":
        return host_callable(function)
    raise ValueError(form)


def standin(label, kind: str, methods: dict, forms: dict, default: str = "function"):
    """An object whose attribute `name` runs `methods[name](the object, *args,
    **kwargs)`, reached in the form that `forms` names for it (`default`
    otherwise). `label(obj, kind)` names what the object makes."""
    made: list = []

    def on_it(impl):
        return lambda *args, **kwargs: impl(made[0], *args, **kwargs)

    namespace: dict = {}
    on_instance: dict = {}
    behind_getattr: dict = {}
    for name, impl in methods.items():
        form = forms.get(name, default)
        if form == "function":
            namespace[name] = impl
        elif form == "static":
            namespace[name] = staticmethod(on_it(impl))
        elif form == "class-method":
            namespace[name] = classmethod(lambda cls, *args, _run=on_it(impl), **kwargs: _run(*args, **kwargs))
        elif form == "bound-method":
            namespace[name] = value_form(label, on_it(impl), "bound-method")
        elif form in ("callable", "host-callable"):
            namespace[name] = value_form(label, on_it(impl), form)
        elif form == "descriptor":
            namespace[name] = Hands(on_it(impl))
        elif form == "descriptor-raises":
            namespace[name] = Refuses(lambda name=name: label(Loud(f"__get__ of {name}"), "raised"))
        elif form == "property":
            namespace[name] = property(lambda self, _run=on_it(impl): _run)
        elif form == "instance":
            on_instance[name] = on_it(impl)
        elif form == "getattr":
            behind_getattr[name] = on_it(impl)
        elif form != "missing":
            raise ValueError(form)
    if behind_getattr:
        def __getattr__(self, wanted):
            if wanted in behind_getattr:
                return behind_getattr[wanted]
            raise AttributeError(wanted)

        namespace["__getattr__"] = __getattr__
    obj = type(kind, (), namespace)()
    made.append(obj)
    for name, function in on_instance.items():
        setattr(obj, name, function)
    return obj


def reformed(label, original, names: tuple[str, ...], forms: dict[str, str]):
    """A stand-in for `original` whose attributes `names` call the original's,
    each one of `forms` reached in the form it names there and the others as
    methods of its class."""
    def delegate(wanted):
        return lambda self, *args, **kwargs: getattr(original, wanted)(*args, **kwargs)

    kind = type(original).__name__ + "".join(f"In{form.title()}" for form in forms.values())
    return label(standin(label, kind, {n: delegate(n) for n in names}, forms), "reformed")
