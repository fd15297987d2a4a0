"""The plain pass of two commits timed side by side, on the same CPUs.

The plain pass is the suite without its packaging and benchmark tests,
`pytest tests -k "not packaging and not benchmark"`, as one pass of the test
command and one mutant's run pay it. Each commit is built into a venv of its
own from a copy of its tree, under build/time-suite/. Their runs then
alternate round by round, each pinned to the same CPUs, so that what the
machine is doing meanwhile falls on both alike, and the script prints every
run's time, the medians and their ratio.

The faults' steps of the allocation sweeps are found once per interpreter and
kept in the temporary directory: each round runs the newer commit twice, first
with that cache emptied ("cold", as the first pass of a fresh clone runs it)
and then with it kept ("warm", as every later pass and every mutant runs it).

With --ci, it then times `bash .ci/run` in a fresh clone of the newer commit,
on the same CPUs, with no cache of the sweeps left; it refuses to start where
a Debian 13 root of an earlier run is left (`--remove-roots` removes it).

Run through scripts/time-suite, which finds Python 3.13.
usage: python scripts/time_suite.py [--base COMMIT] [--head COMMIT] [--cpus 0,1] [--rounds N] [--ci]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "time-suite"
PLAIN = ["-m", "pytest", "tests", "-k", "not packaging and not benchmark", "-p", "no:cacheprovider", "-q"]
ROOTS = Path(os.environ.get("VELSORA_PLATFORM_ROOTS", "/var/tmp/velsora-platforms"))


def git(*args: str, cwd: Path = ROOT) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def sweep_caches() -> list[Path]:
    return list(Path(tempfile.gettempdir()).glob("velsora-faults-shown-*"))


def built(commit: str) -> Path:
    """The tree of `commit`, with a venv that holds it built and the test group."""
    tree = WORK / commit
    python = tree / ".venv" / "bin" / "python"
    # Written last: a build cut short is made again.
    done = tree / ".built"
    if done.exists():
        return tree
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir(parents=True)
    archive = subprocess.run(["git", "archive", commit], cwd=ROOT, check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
    subprocess.run([sys.executable, "-m", "venv", str(tree / ".venv")], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--upgrade", "pip"], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", ".", "--group", "test"], cwd=tree, check=True)
    done.touch()
    return tree


def timed(command: list[str], cwd: Path, cpus: set[int], log: Path) -> float:
    started = time.monotonic()
    with log.open("w") as out:
        ran = subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    seconds = time.monotonic() - started
    if ran.returncode != 0:
        raise SystemExit(f"{' '.join(command)} in {cwd} failed ({ran.returncode}); see {log}")
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", default="0956e17", help="the commit to compare with (default: %(default)s)")
    parser.add_argument("--head", default="HEAD", help="the newer commit (default: %(default)s)")
    parser.add_argument("--cpus", default="0,1", help="the CPUs every run is pinned to (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--ci", action="store_true", help="then time bash .ci/run in a fresh clone of the newer commit")
    parser.add_argument("--remove-roots", action="store_true", help=f"with --ci: remove {ROOTS} first")
    options = parser.parse_args()
    cpus = {int(cpu) for cpu in options.cpus.split(",")}
    if options.ci and ROOTS.exists() and not options.remove_roots:
        parser.error(f"{ROOTS} holds the Debian 13 roots of an earlier run; --remove-roots to time from scratch")
    base, head = (git("rev-parse", "--short", commit) for commit in (options.base, options.head))
    trees = {commit: built(commit) for commit in (base, head)}
    times: dict[str, list[float]] = {"base": [], "cold": [], "warm": []}
    for round_number in range(options.rounds):
        for kind, commit in (("base", base), ("cold", head), ("warm", head)):
            if kind == "cold":
                for cached in sweep_caches():
                    cached.unlink()
            log = WORK / f"{kind}-{round_number}.log"
            seconds = timed([str(trees[commit] / ".venv" / "bin" / "python"), *PLAIN], trees[commit], cpus, log)
            times[kind].append(seconds)
            print(f"round {round_number + 1}, {kind} ({commit}): {seconds:.1f} s", flush=True)
    medians = {kind: statistics.median(values) for kind, values in times.items()}
    print(f"\nthe plain pass on CPUs {options.cpus}, median of {options.rounds} rounds:")
    print(f"  {base}: {medians['base']:.1f} s")
    for kind in ("cold", "warm"):
        print(f"  {head}, sweeps' cache {kind}: {medians[kind]:.1f} s, {medians[kind] / medians['base']:.2f} of {base}")
    if options.ci:
        if options.remove_roots:
            shutil.rmtree(ROOTS, ignore_errors=True)
        for cached in [*sweep_caches(), *Path(tempfile.gettempdir()).glob("velsora-failing-allocator-*")]:
            shutil.rmtree(cached) if cached.is_dir() else cached.unlink()
        clone = WORK / "ci-clone"
        shutil.rmtree(clone, ignore_errors=True)
        subprocess.run(["git", "clone", "--quiet", str(ROOT), str(clone)], check=True)
        git("checkout", "--quiet", head, cwd=clone)
        seconds = timed(["bash", ".ci/run"], clone, cpus, WORK / "ci.log")
        print(f"  bash .ci/run in a fresh clone of {head}: {seconds / 60:.1f} min")
    return 0


if __name__ == "__main__":
    sys.exit(main())
