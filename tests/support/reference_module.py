"""The module's create and exec steps, and the module body, written out in
Python step by step as the extension is meant to take them: the reference
that the import worlds of test_import_worlds.py hold the extension to.

`install()` puts a finder first on sys.meta_path that serves this loader
for the module's name, with the extension's own origin, so that an import
statement or importlib's recipe reaches these steps where it would reach the
extension's. Every step uses the host's own machinery as the extension
does: the table of loaded modules that the interpreter keeps (whatever
`sys.modules` is rebound to), the import function the interpreter started
with (whatever `builtins.__import__` is rebound to), and the metaclass
`type` itself.
"""

import builtins
import importlib.abc
import importlib.machinery
import importlib.util
import sys
import types

from support import texts

NAME = texts.MODULE_NAME
INIT_ENTRY = texts.INIT_ENTRY
SLOTS = ("_portal", "_cm", "_lock", "_closed", "_pid")

# The host's own, taken before any world changes them.
_MODULES = sys.modules
_IMPORT = builtins.__import__
_TYPE = type
_RUNTIME_ERROR = RuntimeError
_MISSING = object()


class _Records:
    """Process-wide, as the extension's: the module whose exec step runs or has
    succeeded, and the builtins module that the last exec step found, which
    the members' name lookups fall back to."""

    module = None
    builtins = None


def _raise_as_init(raised):
    raise raised


# The traceback entry that a failed exec step adds under the import's name.
_raise_as_init.__code__ = _raise_as_init.__code__.replace(co_name=INIT_ENTRY)


def _get_module(key):
    """The entry of the table of loaded modules, or None: as the host looks
    one up, with a look at its `__spec__` (an error there is the lookup's)."""
    module = _MODULES.get(key)
    if module is not None:
        spec = getattr(module, "__spec__", _MISSING)
        if spec is not _MISSING and spec is not None and getattr(spec, "_initializing", False):
            importlib._bootstrap._lock_unlock_module(key)
    return module


def _import_plain(namespace, name):
    module = _get_module(name)
    if module is None:  # missing, or None, which the machinery reports
        module = _IMPORT(name, namespace, None, None, 0)
    namespace[name] = module


def _loaded_with(key, names):
    """The loaded module if it has every name; any failure on the way means no."""
    try:
        module = _get_module(key)
        if module is None:
            return _MISSING
        for name in names:
            if not hasattr(module, name):
                return _MISSING
        return module
    except BaseException:
        return _MISSING


def _import_name(source, name):
    found = _MISSING
    submodule = False
    try:
        found = getattr(source, name)
    except AttributeError:
        submodule = True
    except BaseException:
        pass
    if submodule:
        source_name = vars(source).get("__name__") if isinstance(source, types.ModuleType) else None
        full = f"{source_name}.{name}" if isinstance(source_name, str) else None
        if full is not None and full in _MODULES:
            found = _get_module(full)
    if found is _MISSING:
        raise ImportError(texts.CANNOT_IMPORT.format(name))
    return found


def _import_from(namespace, key, names):
    source = _loaded_with(key, names)
    if source is _MISSING:
        source = _IMPORT(key, namespace, None, names, 0)
    for name in names:
        namespace[name] = _import_name(source, name)


def _lookup(namespace, name):
    if name in namespace:
        return namespace[name]
    found = getattr(_Records.builtins, name, _MISSING)
    if found is _MISSING:
        raise NameError(texts.NAME_NOT_DEFINED.format(name))
    return found


def _member(name):
    def member(self, *args):
        raise NotImplementedError(name)

    member.__name__ = name
    member.__qualname__ = f"Portal.{name}"
    return member


def _run_body(namespace, property_type):
    for name in ("atexit", "contextlib", "os", "threading"):
        _import_plain(namespace, name)
    _import_from(namespace, "collections.abc", ("Callable", "Coroutine"))
    _import_from(namespace, "typing", ("Any", "TypeVar", "cast"))
    _import_from(namespace, "anyio.from_thread", ("BlockingPortal", "start_blocking_portal"))
    namespace["T"] = _lookup(namespace, "TypeVar")("T")
    namespace["PortalClosedError"] = _TYPE("PortalClosedError", (_RUNTIME_ERROR,), {
        "__module__": NAME, "__qualname__": "PortalClosedError", "__doc__": texts.CLOSED_ERROR_DOC})
    body = {"__module__": NAME, "__qualname__": "Portal", "__doc__": texts.PORTAL_DOC,
            "__slots__": SLOTS}
    for name in ("__init__", "_invalidate_after_fork", "call", "close"):
        body[name] = _member(name)
    body["closed"] = property_type(_member("closed"))
    namespace["Portal"] = _TYPE("Portal", (), body)
    namespace["__test__"] = {}


def _add_module(name):
    """As the host adds a module: the loaded one, or a new empty one put in
    its place where the entry is missing or no module."""
    module = _MODULES.get(name)
    if isinstance(module, types.ModuleType):
        return module
    module = types.ModuleType(name)
    _MODULES[name] = module
    return module


class ReferenceLoader(importlib.abc.Loader):
    def create_module(self, spec):
        if _Records.module is not None:
            return _Records.module
        module = types.ModuleType(spec.name)
        # The host puts the definition's docstring in after the create step.
        module.__doc__ = texts.MODULE_DOC
        for attribute, entry, none_allowed in (("loader", "__loader__", True), ("origin", "__file__", True),
                                               ("parent", "__package__", True),
                                               ("submodule_search_locations", "__path__", False)):
            value = getattr(spec, attribute, _MISSING)
            if value is not _MISSING and (none_allowed or value is not None):
                vars(module)[entry] = value
        return module

    def exec_module(self, module):
        if _Records.module is not None:
            if _Records.module is module:
                return
            raise RuntimeError(texts.REINITIALISED)
        _Records.module = module
        strings_built = entered = False
        try:
            namespace = vars(module)
            builtins_module = _add_module("builtins")
            module.__builtins__ = builtins_module
            _Records.builtins = builtins_module
            strings_built = True
            entered = NAME not in _MODULES
            if entered:
                _MODULES[NAME] = module
            property_type = getattr(builtins_module, "property", _MISSING)
            if property_type is _MISSING:
                raise NameError(texts.NAME_NOT_DEFINED.format("property"))
            _run_body(namespace, property_type)
        except BaseException as failure:
            _Records.module = None
            if entered and _MODULES.get(NAME) is module:
                del _MODULES[NAME]
            if strings_built:
                _raise_as_init(failure)
            raise


class ReferenceFinder(importlib.abc.MetaPathFinder):
    def __init__(self, origin):
        self.origin = origin

    def find_spec(self, name, path=None, target=None):
        if name != NAME:
            return None
        spec = importlib.machinery.ModuleSpec(NAME, ReferenceLoader(), origin=self.origin)
        spec.has_location = True  # as an extension's spec, which names its file
        return spec


def install():
    """Serves this reference for the module's name from now on."""
    origin = importlib.util.find_spec(NAME).origin
    sys.meta_path.insert(0, ReferenceFinder(origin))
