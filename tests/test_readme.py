"""Every Python block of the README, run as a script the way a reader would
run it: in a fresh interpreter, since the blocks start loop threads, fork
and rely on the interpreter's exit. What a block prints must be what its
`#>` comments say, and it must print nothing else, to stdout or stderr.

Blocks whose fence names a host file (host="app.py") are run by that host
in test_hosts.py instead; a block marked test="skip" is not run at all."""

import os
import subprocess
import sys

import pytest
from conftest import README, readme_blocks
from test_hosts import HOST_FILES

# Each test runs its block in subprocesses.
pytestmark = pytest.mark.once

EXAMPLES = README.parent / "examples"
SCRIPTS = [b for b in readme_blocks() if "host" not in b.prefix_settings()]


def printed(source: str) -> list[str]:
    """The output a block's `#>` comments promise, line by line."""
    lines = (line.strip() for line in source.splitlines())
    return [line.removeprefix("#> ") for line in lines if line.startswith("#> ")]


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


@pytest.mark.parametrize("block", SCRIPTS, ids=lambda b: f"line {b.start_line}")
def test_readme_block_runs_as_shown(block, tmp_path):
    settings = block.prefix_settings()
    if settings.get("test") == "skip":
        pytest.skip("marked not runnable in the README")
    script = tmp_path / "block.py"
    script.write_text(block.source)
    env = dict(os.environ)
    server = None
    if "server" in settings:
        server, env["CODES_URL"] = start_server(settings["server"])
    try:
        result = subprocess.run(
            [sys.executable, str(script)], capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env
        )
    finally:
        requests = stop_server(server) if server else []
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    assert result.stdout.splitlines() == printed(block.source)
    if server:
        # What the README says the server shows: one kept connection for every call.
        assert requests and all(line.endswith(" on connection 1") for line in requests), requests


def test_every_host_block_is_run_by_a_host():
    named = {b.prefix_settings()["host"] for b in readme_blocks() if "host" in b.prefix_settings()}
    assert named == HOST_FILES
