"""What the installed distribution says of itself, and what its wheel holds."""

import functools
import os
import subprocess
import sys
import zipfile
from importlib import metadata
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest

import velsora._core.runtime.portal as m

DISTRIBUTION = "velsora-runtime"


@functools.cache
def installed_metadata():
    # Read once, so that a leak hunt's repeats measure the module, not the
    # host's reading of files.
    return metadata.metadata(DISTRIBUTION), metadata.requires(DISTRIBUTION)


def test_metadata():
    meta, requires = installed_metadata()
    assert meta["Requires-Python"] == "<3.14,>=3.13"
    assert meta["License-Expression"] == "MIT"
    assert "Programming Language :: Python :: 3.13" in meta.get_all("Classifier")
    assert "Typing :: Typed" in meta.get_all("Classifier")
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta["Description"].startswith("# velsora runtime")
    assert "anyio>=4.0" in requires


def test_stub_and_marker_are_installed_beside_the_module():
    here = Path(m.__file__).parent
    assert (here / "portal.pyi").is_file()
    assert (here.parents[1] / "py.typed").is_file()


@pytest.mark.skipif("VELSORA_WHEEL" not in os.environ, reason="only where a wheel was built")
def test_wheel_holds_the_package_and_nothing_of_the_build():
    with zipfile.ZipFile(os.environ["VELSORA_WHEEL"]) as wheel:
        # Repaired wheels list their directories too.
        names = [n for n in wheel.namelist() if ".dist-info/" not in n and not n.endswith("/")]
    runtime = "velsora/_core/runtime/"
    extension = [n for n in names if n in {runtime + "portal" + s for s in EXTENSION_SUFFIXES}]
    assert len(extension) == 1, names
    assert sorted(set(names) - set(extension)) == [
        "velsora/__init__.py",
        "velsora/_core/__init__.py",
        runtime + "__init__.py",
        runtime + "portal.pyi",
        "velsora/py.typed",
    ]


PROJECT = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize(
    ("platform", "identifiers"),
    [
        ("linux", {"cp313-manylinux_x86_64", "cp313-manylinux_aarch64",
                   "cp313-musllinux_x86_64", "cp313-musllinux_aarch64"}),
        ("macos", {"cp313-macosx_arm64", "cp313-macosx_x86_64"}),
        ("windows", {"cp313-win_amd64"}),
    ],
)
@pytest.mark.once
def test_the_wheel_matrix_builds_cpython_313_for_every_platform(platform, identifiers):
    pytest.importorskip("cibuildwheel")
    # The hosted workflow narrows the matrix per runner through CIBW_ variables.
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    result = subprocess.run(
        [sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", platform,
         str(PROJECT)],
        capture_output=True, text=True, timeout=120, env=env, cwd=PROJECT,
    )
    assert result.returncode == 0, result.stderr
    listed = result.stdout.split()
    assert len(listed) == len(set(listed)) and set(listed) == identifiers, result.stdout
