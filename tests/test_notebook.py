"""A real IPython kernel, whose own event loop runs while its cells execute."""

import json
import sys

import pytest

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

jupyter_client = pytest.importorskip(
    "jupyter_client", reason="needs jupyter_client, not installed here (no wheel of its tornado, as on CPython 3.13t)"
)
pytest.importorskip(
    "ipykernel", reason="needs ipykernel, not installed here (no wheel of its tornado, as on CPython 3.13t)"
)


@pytest.fixture
def kernel(tmp_path, monkeypatch):
    # A kernel spec of our own, so that the kernel runs on this interpreter
    # whatever `python` means on PATH.
    spec_dir = tmp_path / "kernels" / "velsora-test"
    spec_dir.mkdir(parents=True)
    (spec_dir / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "velsora test",
        "language": "python",
    }))
    monkeypatch.setenv("JUPYTER_PATH", str(tmp_path))
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(tmp_path / "runtime"))
    manager, client = jupyter_client.manager.start_new_kernel(
        kernel_name="velsora-test", startup_timeout=60
    )
    try:
        yield client
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


def run_cell(client, code: str) -> tuple[str, dict]:
    """Runs one cell; returns what it printed or displayed, and its reply."""
    shown = []

    def collect(message):
        content = message["content"]
        kind = message["msg_type"]
        if kind == "stream":
            shown.append(content["text"])
        elif kind == "execute_result":
            shown.append(content["data"]["text/plain"])
        elif kind == "error":
            shown.append(f"{content['ename']}: {content['evalue']}")

    reply = client.execute_interactive(code, timeout=30, output_hook=collect)
    return "".join(shown), reply["content"]


@pytest.mark.timeout(120)
def test_portal_survives_between_cells_of_a_running_kernel(kernel):
    shown, reply = run_cell(kernel, "import asyncio\nasyncio.get_running_loop()")
    assert reply["status"] == "ok", shown  # the kernel's own loop runs during cells

    shown, reply = run_cell(kernel, "asyncio.run(asyncio.sleep(0))")
    assert reply["status"] == "error"
    assert "asyncio.run() cannot be called from a running event loop" in shown

    shown, reply = run_cell(kernel, (
        "from velsora._core.runtime.portal import Portal\n"
        "portal = Portal()\n"
        "async def answer(x):\n"
        "    return (x, id(asyncio.get_running_loop()))\n"
        "first = portal.call(answer, 1)"
    ))
    assert reply["status"] == "ok", shown

    shown, reply = run_cell(kernel, "second = portal.call(answer, 2)\nsecond[0], second[1] == first[1]")
    assert reply["status"] == "ok", shown
    assert shown == "(2, True)"

    shown, reply = run_cell(kernel, "portal.close()\nportal.closed")
    assert (reply["status"], shown) == ("ok", "True")
