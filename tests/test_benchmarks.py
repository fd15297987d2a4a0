"""The benchmark runner still runs: a few rounds of each figure, no targets."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

BENCHMARKS = Path(__file__).resolve().parents[1] / "benchmarks"


@pytest.mark.parametrize("kind", ["stub", "module", "pure", "raw", "real"])
def test_the_callgrind_driver_runs(kind):
    result = subprocess.run(
        [sys.executable, str(BENCHMARKS / "callgrind_calls.py"), kind, "10", "10"],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.timeout(300)
def test_the_runner_reports_every_figure(tmp_path):
    result = subprocess.run(
        [sys.executable, str(BENCHMARKS / "run.py"), "--quick", "--skip", "callgrind",
         "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=280,
        # Under the sanitizer pass, LeakSanitizer's own tracer has been seen to
        # crash at the exit of this many-threaded run; leaks are checked by the
        # tests of the module's paths, not here.
        env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    table = (tmp_path / "results.md").read_text()
    for figure in ("per call, Portal.call / raw anyio on the same loop", "overlap efficiency, 32 threads",
                   "throughput, 1 threads", "Ctrl-C", "memory: RSS growth", "lifecycle",
                   "import time", "reuse: 50 HTTPS requests"):
        assert figure in table, figure
