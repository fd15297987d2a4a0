"""The benchmark runner still runs: a few rounds of each figure, no targets."""

import importlib.util
import os
import re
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


def run_quick(out: Path, *options: str) -> str:
    result = subprocess.run(
        [sys.executable, str(BENCHMARKS / "run.py"), "--quick", "--out", str(out), *options],
        capture_output=True, text=True, timeout=1100,  # about a minute natively, far more under emulation
        # Under the sanitizer pass, LeakSanitizer's own tracer has been seen to
        # crash at the exit of this many-threaded run; leaks are checked by the
        # tests of the module's paths, not here.
        env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return (out / "results.md").read_text()


# The runner's series: caller and loop on two CPUs where there are two to
# pin them to, on one CPU each time, or left to the system where nothing pins.
if not hasattr(os, "sched_setaffinity"):
    SERIES = ["unpinned"]
else:
    SERIES = ["pinned", "same-core"] if len(os.sched_getaffinity(0)) > 1 else ["same-core"]
PAIRED = re.compile(r"paired ratio (?:to raw anyio )?(\d+\.\d+) \(quartiles (\d+\.\d+)–(\d+\.\d+)\)")


def same_loop_ratios(table: str) -> dict[str, tuple[float, float, float, bool]]:
    """Per series: the median, quartiles and verdict of Portal.call against raw anyio on one loop."""
    found = {}
    for line in table.splitlines():
        for series in SERIES:
            if line.startswith(f"| per call, {series}, Portal.call / raw anyio on the same loop"):
                median, low, high = map(float, PAIRED.search(line).groups())
                found[series] = (median, low, high, "(met)" in line)
    return found


@pytest.mark.timeout(1200)
def test_the_runner_reports_every_figure(tmp_path):
    table = run_quick(tmp_path, "--skip", "callgrind")
    for figure in ("overlap efficiency, 32 threads", "throughput, 1 threads", "Ctrl-C",
                   "memory: RSS growth", "lifecycle: Portal() + close() / raw enter + portal.call(portal.stop, True)",
                   "import time", "reuse: 50 HTTPS requests"):
        assert figure in table, figure
    for series in SERIES:
        for contender in ("Portal.call", "run_coroutine_threadsafe().result()", "pure-Python Portal",
                          *(["Portal.call on uvloop"] if importlib.util.find_spec("uvloop") else [])):
            row = next(line for line in table.splitlines() if line.startswith(f"| per call, {series}, {contender} |"))
            assert PAIRED.search(row), row
    ratios = same_loop_ratios(table)
    # Quartiles out of order (a runner that mislabels them) stop the runner
    # itself: the plot refuses a negative error bar.
    assert set(ratios) == set(SERIES)
    targets = [line for line in table.splitlines() if "(met)" in line or "(**missed**)" in line]
    assert targets and all(PAIRED.search(line) or "Ctrl-C" in line or "memory" in line for line in targets), targets
    assert (tmp_path / "figures.png").stat().st_size > 0


# The Portal's calls made this many times more by the plant: some four times
# the ratio, far past the spread of rounds on a busy machine.
PLANTED_CALLS = 3


@pytest.mark.timeout(1200)
def test_a_planted_slowdown_shows_in_the_ratio_and_misses_the_target(tmp_path):
    # The plant is the call itself made again, so that whatever load slows
    # the call slows the plant as much: busy work of a fixed length, sized
    # from calls timed beforehand, was lost in the spread of rounds now and
    # then when one of two CPUs was kept busy.
    others = ["callgrind", "concurrency", "ctrl-c", "memory", "lifecycle", "reuse"]
    ratios = same_loop_ratios(run_quick(tmp_path, "--skip", *others, "--plant-calls", str(PLANTED_CALLS)))
    assert set(ratios) == set(SERIES)
    for ratio, _, _, met in ratios.values():
        assert ratio > 1.02 and not met, ratios
