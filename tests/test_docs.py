"""Every Python block of the documentation, run as a script the way a reader
would run it: in a fresh interpreter, since the blocks start loop threads,
fork and rely on the interpreter's exit, and in a venv that holds only what
the block's install line gives. That line is the block's first, `# pip
install velsora-runtime ...`; a block without one needs nothing but
`pip install velsora-runtime`. What a block prints must be what its `#>`
comments say, and it must print nothing else, to stdout or stderr.

Blocks whose fence names a host file (host="app.py") are run by that host
in test_hosts.py instead; a block marked test="skip" is not run at all."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tomllib
from importlib import metadata
from pathlib import Path

import pytest
from support.docs import DOCS, PROJECT, doc_blocks
from support.processes import scaled
from test_hosts import HOST_FILES

# Each test runs its block in subprocesses.
pytestmark = pytest.mark.once

EXAMPLES = PROJECT / "examples"
SCRIPTS = [b for b in doc_blocks() if "host" not in b.prefix_settings()]
INSTALL = "# pip install velsora-runtime"
# pip and venv are no business of the sanitizer pass's leak check.
QUIET_SANITIZER = {"ASAN_OPTIONS": "detect_leaks=0"}


def printed(source: str) -> list[str]:
    """The output a block's `#>` comments promise, line by line."""
    lines = (line.strip() for line in source.splitlines())
    return [line.removeprefix("#> ") for line in lines if line.startswith("#> ")]


def install_line(source: str) -> tuple[str, ...]:
    """What the block's first line installs besides velsora-runtime."""
    first = source.splitlines()[0]
    return tuple(first.removeprefix(INSTALL).split()) if first.startswith(INSTALL) else ()


def install_velsora_runtime(site_packages: Path) -> None:
    """The distribution under test, as pip would have put it there: its own
    files (the module, stub, marker and metadata), copied from this run's
    environment, whichever build that is."""
    dist = metadata.distribution("velsora-runtime")
    for file in dist.files:
        source = Path(dist.locate_file(file))
        if "__pycache__" in file.parts or not source.is_file() or file.parts[0] == "..":
            continue
        (site_packages / file).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, site_packages / file)


@pytest.fixture(scope="session")
def user_venv(tmp_path_factory):
    """A venv per install line, made once: velsora-runtime, what it requires,
    and what the line adds, and nothing from the test environment."""
    made: dict[tuple[str, ...], Path] = {}

    def venv_for(packages: tuple[str, ...]) -> Path:
        if packages not in made:
            root = tmp_path_factory.mktemp("user-venv")
            env = dict(os.environ, **QUIET_SANITIZER)
            subprocess.run([sys.executable, "-m", "venv", str(root)], check=True, timeout=scaled(600), env=env)
            python = root / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
            site_packages = Path(subprocess.run(
                [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                capture_output=True, text=True, check=True, timeout=scaled(60), env=env,
            ).stdout.strip())
            install_velsora_runtime(site_packages)
            requires = metadata.requires("velsora-runtime") or []
            result = subprocess.run(
                [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", *requires, *packages],
                capture_output=True, text=True, timeout=scaled(900), env=env,
            )
            assert result.returncode == 0, result.stdout + result.stderr
            made[packages] = python
        return made[packages]

    return venv_for


def start_server(name: str) -> tuple[subprocess.Popen, str]:
    server = subprocess.Popen(
        [sys.executable, str(EXAMPLES / name), "0"], stdout=subprocess.PIPE, text=True
    )
    first = server.stdout.readline()
    assert first.startswith("serving on "), first
    return server, first.removeprefix("serving on ").strip()


def stop_server(server: subprocess.Popen) -> list[str]:
    """The requests it served: it prints each as it answers it."""
    server.terminate()
    out, _ = server.communicate(timeout=10)
    return out.splitlines()


def block_id(block) -> str:
    return f"{Path(block.path).relative_to(PROJECT)}:{block.start_line}"


# Venvs made under emulation take minutes.
@pytest.mark.timeout(1800)
@pytest.mark.parametrize("block", SCRIPTS, ids=block_id)
def test_doc_block_runs_as_shown(block, tmp_path, user_venv):
    settings = block.prefix_settings()
    if settings.get("test") == "skip":
        pytest.skip("marked not runnable in the documentation")
    packages = install_line(block.source)
    # Where a package has no wheel for this build (uvloop on CPython 3.13t,
    # say), the test environment lacks it too.
    missing = [name for name in packages if importlib.util.find_spec(name.replace("-", "_")) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)}, not installed here")
    python = user_venv(packages)
    script = tmp_path / "block.py"
    script.write_text(block.source)
    env = dict(os.environ)
    server = None
    if "server" in settings:
        server, env["CODES_URL"] = start_server(settings["server"])
    try:
        result = subprocess.run(
            [python, str(script)], capture_output=True, text=True, timeout=scaled(120), cwd=tmp_path, env=env
        )
    finally:
        requests = stop_server(server) if server else []
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    assert result.stdout.splitlines() == printed(block.source)
    if server:
        # What the guide says the server shows: one kept connection for every call.
        assert requests and all(line.endswith(" on connection 1") for line in requests), requests


def test_a_block_that_needs_more_than_its_install_line_fails(tmp_path, user_venv):
    # The venv must not lend a block what its install line leaves out, as the
    # test environment (which has httpx and joblib) would.
    python = user_venv(())
    needs = "import httpx\n"
    result = subprocess.run([python, "-c", needs], capture_output=True, text=True, timeout=scaled(60), cwd=tmp_path)
    assert "ModuleNotFoundError: No module named 'httpx'" in result.stderr
    works = subprocess.run([python, "-c", "import velsora._core.runtime.portal, anyio"],
                           capture_output=True, text=True, timeout=scaled(60), cwd=tmp_path)
    assert works.returncode == 0, works.stderr


def test_every_host_block_is_run_by_a_host():
    named = {b.prefix_settings()["host"] for b in doc_blocks() if "host" in b.prefix_settings()}
    assert named == HOST_FILES



LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def relative_links(page: Path) -> list[tuple[Path, str, str]]:
    """A page's links within the project: each as written, the file it
    leads to and the anchor."""
    links = []
    for target in LINK.findall(page.read_text(encoding="utf-8")):
        if not re.match(r"[a-z]+:", target):
            path, _, anchor = target.partition("#")
            links.append((target, (page.parent / path).resolve() if path else page, anchor))
    return links


def anchors(page: Path) -> set[str]:
    """The anchors of a page's headings, as the repository hosts make them."""
    headings = (line.lstrip("#").strip() for line in page.read_text(encoding="utf-8").splitlines()
                if line.startswith("#") and not line.startswith("#!"))
    return {re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-") for heading in headings}


@pytest.mark.parametrize("page", DOCS, ids=lambda page: page.name)
def test_every_link_within_the_project_leads_somewhere(page):
    # The README is read in a clone and on a repository host today: its links
    # are relative, to files and headings that must exist.
    broken = [target for target, linked, anchor in relative_links(page)
              if not linked.exists() or (anchor and anchor not in anchors(linked))]
    assert broken == []


def test_the_files_the_docs_link_to_go_with_the_tests():
    # cibuildwheel and scripts/platforms run the suite away from the tree,
    # with the test sources alone: a linked file left out of them breaks the
    # link check there only.
    sources = tomllib.loads((PROJECT / "pyproject.toml").read_text(encoding="utf-8"))["tool"]["cibuildwheel"][
        "test-sources"]
    left_out = {linked.relative_to(PROJECT).parts[0] for page in DOCS
                for _, linked, _ in relative_links(page)} - set(sources)
    assert left_out == set()
