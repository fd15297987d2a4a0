"""What the installed distribution says of itself, and what its wheel holds."""

import functools
import html
import json
import os
import re
import subprocess
import sys
import zipfile
from importlib import metadata
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest

import velsora._core.runtime.portal as m
from support.processes import scaled
from support import texts

DISTRIBUTION = "velsora-runtime"
PROJECT = Path(__file__).resolve().parents[1]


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
    assert "anyio>=4.5" in requires


@functools.cache
def rendered(markdown: str) -> str | None:
    """The HTML that the package index makes of a Markdown description, made
    once, so that a leak hunt's repeats measure the module, not the renderer."""
    return pytest.importorskip(
        "readme_renderer.markdown", reason="needs readme_renderer (its cmarkgfm has no wheel for every build)"
    ).render(markdown)


@functools.cache
def guide_text() -> str:
    return (PROJECT / "docs" / "guide.md").read_text(encoding="utf-8")


def code_cells(page: str) -> list[str]:
    """The text of every table cell that is wholly inline code."""
    return [html.unescape(cell) for cell in re.findall(r"<td><code>(.*?)</code></td>", page)]


def test_the_long_description_renders_on_the_index():
    meta, _ = installed_metadata()
    page = rendered(meta["Description"])
    assert page is not None, "readme_renderer could not render it"
    # The index shows the page away from the repository, where a relative
    # link leads nowhere; links within the page (its headings') stay.
    links = [link for link in re.findall(r'href="([^"]+)"', page) if not link.startswith("#")]
    assert links and all(link.startswith("https://") for link in links), links
    assert "<table>" in page and "python3-dev g++" in html.unescape(page)
    first_call = html.unescape(re.sub(r"<[^>]+>", "", page))
    assert "portal.call(queue.put, " in first_call and "```" not in first_call


def test_the_guide_renders_every_message_whole():
    page = rendered(guide_text())
    assert page is not None, "readme_renderer could not render it"
    cells = code_cells(page)
    for message in (texts.CLOSED_MESSAGE, texts.FORKED_MESSAGE, texts.BAD_RAISE,
                    texts.WRONG_COUNT.format("call", "at least", 2, "s", 1)):
        assert message in cells, message


def test_stub_and_marker_are_installed_beside_the_module():
    here = Path(m.__file__).parent
    assert (here / "portal.pyi").is_file()
    assert (here / "py.typed").is_file()


def test_wheel_holds_the_module_its_stub_and_marker_and_nothing_else(wheel):
    with zipfile.ZipFile(wheel) as archive:
        # Repaired wheels list their directories too.
        names = [n for n in archive.namelist() if ".dist-info/" not in n and not n.endswith("/")]
    runtime = "velsora/_core/runtime/"
    extension = [n for n in names if n in {runtime + "portal" + s for s in EXTENSION_SUFFIXES}]
    assert len(extension) == 1, names
    # The packages around it belong to the rest of velsora; here they are namespace packages.
    assert sorted(set(names) - set(extension)) == [runtime + "portal.pyi", runtime + "py.typed"]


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
        capture_output=True, text=True, timeout=scaled(120), env=env, cwd=PROJECT,
    )
    assert result.returncode == 0, result.stderr
    listed = result.stdout.split()
    assert len(listed) == len(set(listed)) and set(listed) == identifiers, result.stdout


# The rest of velsora, as far as this distribution meets it: a distribution
# that owns the packages around the module. Made here as the wheel a build
# backend would make, so that pip installs and uninstalls it as any other.
STAND_IN = {
    "velsora/__init__.py": '"""velsora, the whole library."""\n',
    "velsora/_core/__init__.py": '"""The native core of velsora."""\n',
    "velsora/_core/runtime/__init__.py": '"""The runtime pieces of velsora."""\n',
}


def stand_in_wheel(directory: Path) -> Path:
    import base64
    import hashlib

    info = "velsora_standin-1.0.dist-info/"
    files = dict(STAND_IN)
    files[info + "METADATA"] = "Metadata-Version: 2.1\nName: velsora-standin\nVersion: 1.0\n"
    files[info + "WHEEL"] = "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for name, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(text.encode())}")
    files[info + "RECORD"] = "\n".join([*record, info + "RECORD,,"]) + "\n"
    path = directory / "velsora_standin-1.0-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as archive:
        for name, text in files.items():
            archive.writestr(name, text)
    return path


# Run in the fresh venv: what each distribution installed, whether it is all
# there, and what the import finds.
REPORT = """
import json
from importlib import metadata
report = {}
for dist in metadata.distributions():
    name = dist.metadata["Name"]
    if name.startswith("velsora"):
        # Its own package files: not its metadata, scripts or compiled caches.
        files = [str(f) for f in dist.files
                 if not str(f).startswith(("velsora_", "..")) and "__pycache__" not in str(f)]
        report[name] = {"files": sorted(files), "intact": all(dist.locate_file(f).exists() for f in dist.files)}
try:
    import velsora, velsora._core.runtime.portal as m
    report["import"] = [velsora.__doc__, type(m.Portal()).__name__]
except ImportError as e:
    report["import"] = repr(e)
print(json.dumps(report))
"""
TYPED_USE = """
from velsora._core.runtime.portal import Portal
reveal_type(Portal().closed)
"""


# A venv, four installs from the index and three mypy runs: minutes under emulation.
@pytest.mark.timeout(1800)
@pytest.mark.once
@pytest.mark.parametrize("first", ["velsora-runtime", "velsora-standin"])
def test_lives_beside_the_distribution_that_owns_the_packages(wheel, tmp_path, first):
    pytest.importorskip("mypy", reason="needs mypy, not installed here (no wheel of its librt, as on CPython 3.13t)")
    wheels = {"velsora-runtime": wheel, "velsora-standin": stand_in_wheel(tmp_path)}
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=scaled(120))
    python = str(venv / ("Scripts/python.exe" if os.name == "nt" else "bin/python"))
    (tmp_path / "use.py").write_text(TYPED_USE)

    def pip(*args: str) -> None:
        result = subprocess.run([python, "-m", "pip", "--disable-pip-version-check", "-q", *args],
                                capture_output=True, text=True, timeout=scaled(300))
        assert result.returncode == 0, result.stdout + result.stderr

    def report() -> dict:
        result = subprocess.run([python, "-c", REPORT], capture_output=True, text=True, timeout=scaled(60),
                                cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    def stub_found() -> bool:
        # Without the stub, mypy reports the import and reveals Any.
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--no-incremental", "--python-executable", python, "use.py"],
            capture_output=True, text=True, timeout=scaled(300), cwd=tmp_path,
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),  # mypy's compiled code is not the leak check's
        )
        return result.returncode == 0 and 'Revealed type is "bool"' in result.stdout

    second = next(name for name in wheels if name != first)
    pip("install", str(wheels[first]))
    pip("install", str(wheels[second]))
    both = report()
    assert both["velsora-standin"] == {"files": sorted(STAND_IN), "intact": True}
    own = both["velsora-runtime"]
    assert own["intact"] and not set(own["files"]) & set(STAND_IN), own
    assert both["import"] == [STAND_IN["velsora/__init__.py"].strip().strip('"'), "Portal"]
    assert stub_found()

    pip("uninstall", "-y", first)
    left = report()
    assert first not in left and left[second] == both[second]
    if second == "velsora-runtime":
        # The namespace layout: no package files around the module at all.
        assert left["import"] == [None, "Portal"]
        assert stub_found()
    else:
        assert left["import"].startswith("ModuleNotFoundError")
