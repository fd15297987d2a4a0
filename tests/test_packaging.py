"""What the installed distribution says of itself, and what its wheel holds."""

import os
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

import velsora._core.runtime.portal as m

DISTRIBUTION = "velsora-runtime"


def test_metadata():
    meta = metadata.metadata(DISTRIBUTION)
    assert meta["Requires-Python"] == "<3.14,>=3.13"
    assert meta["License-Expression"] == "MIT"
    assert "Programming Language :: Python :: 3.13" in meta.get_all("Classifier")
    assert "Typing :: Typed" in meta.get_all("Classifier")
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta["Description"].startswith("# velsora runtime")
    requires = metadata.requires(DISTRIBUTION)
    assert "anyio>=4.0" in requires


def test_stub_and_marker_are_installed_beside_the_module():
    here = Path(m.__file__).parent
    assert (here / "portal.pyi").is_file()
    assert (here.parents[1] / "py.typed").is_file()


@pytest.mark.skipif("VELSORA_WHEEL" not in os.environ, reason="only where a wheel was built")
def test_wheel_holds_the_package_and_nothing_of_the_build():
    with zipfile.ZipFile(os.environ["VELSORA_WHEEL"]) as wheel:
        names = [n for n in wheel.namelist() if ".dist-info/" not in n]
    runtime = "velsora/_core/runtime/"
    extension = [n for n in names if n.startswith(runtime + "portal.") and n.endswith(".so")]
    assert len(extension) == 1 and "cpython-313" in extension[0]
    assert sorted(set(names) - set(extension)) == [
        "velsora/__init__.py",
        "velsora/_core/__init__.py",
        runtime + "__init__.py",
        runtime + "portal.pyi",
        "velsora/py.typed",
    ]
