"""What this interpreter is, and what it lacks, for the tests that depend on it."""

import importlib.util
import sysconfig

import pytest

# A free-threaded CPython (3.13t): it re-enables the GIL to import the module,
# and shares objects between threads with reference counts that are not exact.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# trustme's cryptography has no wheel for every Python (3.13t, say).
needs_trustme = pytest.mark.skipif(
    importlib.util.find_spec("trustme") is None, reason="needs trustme, not installed here (no wheel of its cryptography)"
)
