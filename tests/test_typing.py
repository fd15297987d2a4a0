"""The stub: checked against the built module, and used as a user would."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from support.processes import scaled

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

pytest.importorskip("mypy", reason="needs mypy, not installed here (no wheel of its librt, as on CPython 3.13t)")

HERE = Path(__file__).resolve().parent
CORRECT = HERE / "typecheck" / "uses_correctly.py"
WRONG = HERE / "typecheck" / "uses_wrongly.py"


def run_tool(args: list[str], cwd: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    # Under the sanitizer run, the type checker's own compiled code is no
    # business of the leak check.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, timeout=scaled(300), cwd=cwd, env=env
    )


def test_stub_matches_the_built_module(tmp_path):
    result = run_tool(["mypy.stubtest", "velsora._core.runtime.portal"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def expected_errors(path: Path) -> set[tuple[int, str]]:
    """The (line, code) pairs marked `# error: CODE[, CODE...]`."""
    marked = re.compile(r"#\s*error:\s*([\w, -]+?)\s*$")
    return {
        (number, code.strip())
        for number, line in enumerate(path.read_text().splitlines(), start=1)
        if (found := marked.search(line))
        for code in found.group(1).split(",")
    }


def test_strict_mypy_accepts_right_uses_and_flags_wrong_ones(tmp_path):
    result = run_tool(
        ["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(CORRECT), str(WRONG)],
        tmp_path,
    )
    reported = re.findall(r"^(.+?):(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.MULTILINE)
    assert {(Path(f).name, int(line), code) for f, line, code in reported} == {
        (WRONG.name, line, code) for line, code in expected_errors(WRONG)
    }, result.stdout
    assert len(expected_errors(WRONG)) == 13
