"""Mutation testing of the C++ sources: does the suite notice each small change?

universalmutator writes the mutants of every C++ file of the extension. A
seeded sample of them is tried one at a time in a copy of the tree: each is
built incrementally with the project's CMake build, skipped when it does not
compile or when it compiles to the very same module as the original, and
otherwise tested, first by the fast in-process tests (failing fast), then by
the subprocess tests. A mutant that passes both survives. Every survivor must
be listed, with the reason no test can tell it from the original, in
scripts/mutants-equivalent.txt; the run fails on any other.

With --faults FILE, the mutants are instead faults written by hand (a blind
round, written from the sources by someone who has not read the tests): a
JSON list of {"file", "original", "mutated", "why"}, each replacing the one
line of `file` that reads `original`. Their survivors are reported, not
checked against the list of equivalents.

Run through scripts/mutants, which makes the venv this needs.
"""

import argparse
import concurrent.futures
import dataclasses
import difflib
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOURCES = Path("src/velsora/_core/runtime")
WORK = ROOT / "build" / "mutants"
SNAPSHOT = WORK / "snapshot"
EQUIVALENT = ROOT / "scripts" / "mutants-equivalent.txt"
# The fast stage: everything that runs in the test process itself. A mutant
# can loop forever in C, where only pytest-timeout's thread method ends it.
FAST = ["-m", "not once", "-x", "-o", "timeout_method=thread"]
# The slow stage: fork, exit, Ctrl-C and import tricks in subprocesses. The
# benchmark runner's smoke test checks no outcome of the module.
SLOW = ["-m", "once", "-x", "-o", "timeout_method=thread", "--deselect", "tests/test_benchmarks.py"]


@dataclasses.dataclass
class Mutant:
    file: str          # relative to SOURCES
    number: int
    line: int          # 1-based, in the original
    original: str
    mutated: str
    outcome: str = ""  # stillborn, same-binary, killed-fast, killed-slow, survived
    killer: str = ""   # the test that failed, twice
    seconds: float = 0.0

    @property
    def key(self) -> tuple[str, str, str]:
        return (self.file, self.original.strip(), self.mutated.strip())


def run(args: list[str], timeout: float, **kwargs) -> bool:
    """Whether the command succeeded; a command that overruns counts as failed."""
    try:
        return subprocess.run(args, timeout=timeout, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, **kwargs).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def generate(file: Path, into: Path) -> list[Mutant]:
    """universalmutator's mutants of one source, with the line each changes."""
    shutil.rmtree(into, ignore_errors=True)
    into.mkdir(parents=True)
    subprocess.run([str(Path(sys.executable).with_name("mutate")), str(file), "cpp", "--noCheck",
                    "--mutantDir", str(into)], check=True, stdout=subprocess.DEVNULL, cwd=into)
    original = file.read_text(encoding="utf-8").splitlines()
    mutants = []
    for path in into.glob(f"{file.stem}.mutant.*{file.suffix}"):
        changed = path.read_text(encoding="utf-8", errors="replace").splitlines()
        ops = [op for op in difflib.SequenceMatcher(None, original, changed, autojunk=False).get_opcodes()
               if op[0] != "equal"]
        if not ops:
            continue
        _, i1, i2, j1, j2 = ops[0]
        if i1 == i2 and i1 > 0:
            # A line inserted: named with the line it follows, so that a record
            # of it has a line of today's sources to stand for.
            i1, j1 = i1 - 1, j1 - 1
            mutated = " ".join(line.strip() for line in changed[j1:j2])
        else:
            mutated = "\n".join(changed[j1:j2])
        mutants.append(Mutant(
            file=file.name, number=int(path.name.split(".")[-2]), line=i1 + 1,
            original="\n".join(original[i1:i2]), mutated=mutated,
        ))
    return sorted(mutants, key=lambda m: m.number)


class Worker:
    """A copy of the tree with its own build directory and its own importable package."""

    def __init__(self, index: int) -> None:
        self.home = WORK / f"worker-{index}"
        self.tree = self.home / "tree"
        self.build = self.home / "build"
        self.site = self.home / "site"
        # Built from nothing: the copied sources keep their old times, and a
        # build directory that a stopped run left would count as up to date
        # with a mutant's objects in it.
        for old in (self.tree, self.build):
            shutil.rmtree(old, ignore_errors=True)
        shutil.copytree(SNAPSHOT, self.tree)
        # The package as installed, with the module taken from this build.
        shutil.rmtree(self.site, ignore_errors=True)
        shutil.copytree(SNAPSHOT / "src" / "velsora", self.site / "velsora",
                        ignore=shutil.ignore_patterns("*.cpp", "*.hpp", "__pycache__"))
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        # Warnings are errors, as in every build of the test command: a mutant
        # that the project's own build rejects does not compile.
        subprocess.run(["cmake", "-S", str(self.tree), "-B", str(self.build), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", "-DVELSORA_WERROR=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                       check=True, stdout=subprocess.DEVNULL)
        if not self.compile():
            raise SystemExit("error: the unchanged tree does not build")
        self.module = next(self.build.glob("portal*.so"))
        installed = self.site / SOURCES.relative_to("src") / self.module.name
        installed.unlink(missing_ok=True)
        installed.symlink_to(self.module)
        self.original_digest = self.digest()
        self.env = dict(os.environ, PYTHONPATH=str(self.site), PYTHONDONTWRITEBYTECODE="1")

    def compile(self) -> bool:
        return run(["cmake", "--build", str(self.build)], timeout=600)

    def digest(self) -> str:
        return hashlib.sha256(self.module.read_bytes()).hexdigest()

    def first_failure(self, selection: list[str]) -> str | None:
        """The first test that fails (or "timeout"), or None when all pass."""
        self.last_output = "timeout"
        try:
            done = subprocess.run(
                [sys.executable, "-m", "pytest", "-q", "-rf", "-p", "no:cacheprovider", *selection],
                timeout=600, cwd=self.tree, env=self.env, capture_output=True, text=True,
            )
        except subprocess.TimeoutExpired:
            return "timeout"
        if done.returncode == 0:
            return None
        self.last_output = done.stdout
        failed = [line.partition(" ")[2].split(" - ")[0] for line in done.stdout.splitlines()
                  if line.startswith(("FAILED ", "ERROR "))]
        return failed[0] if failed else f"exit status {done.returncode}"

    def killer(self, selection: list[str]) -> str | None:
        """A test that fails, and fails again when run on its own: a timing
        test that a loaded machine made late once kills nothing."""
        failed = self.first_failure([*selection, "tests"])
        if failed is None or "::" not in failed or self.first_failure([failed]) is not None:
            return failed
        return self.first_failure([*selection, "--deselect", failed, "tests"])

    def judge(self, mutant: Mutant, mutant_text: str) -> None:
        started = time.monotonic()
        # The stub is read from the installed package, and changes no binary.
        stub = mutant.file.endswith(".pyi")
        target = (self.site / SOURCES.relative_to("src") if stub else self.tree / SOURCES) / mutant.file
        original = target.read_bytes()
        try:
            target.write_text(mutant_text, encoding="utf-8")
            if not stub and not self.compile():
                mutant.outcome = "stillborn"
            elif not stub and self.digest() == self.original_digest:
                mutant.outcome = "same-binary"
            elif killer := self.killer(FAST):
                mutant.outcome, mutant.killer = "killed-fast", killer
            elif killer := self.killer(SLOW):
                mutant.outcome, mutant.killer = "killed-slow", killer
            else:
                mutant.outcome = "survived"
            if mutant.killer:
                logs = WORK / "logs"
                logs.mkdir(exist_ok=True)
                (logs / f"{mutant.file}.{mutant.number}.txt").write_text(self.last_output)
        finally:
            target.write_bytes(original)
        mutant.seconds = time.monotonic() - started


def take_snapshot() -> None:
    """The project as it is now: every mutant is made from it and tested with
    its tests, so that editing the tree meanwhile changes no verdict. The
    tests read of the tree what cibuildwheel's test-sources gives them."""
    shutil.rmtree(SNAPSHOT, ignore_errors=True)
    tests_read = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["tool"]["cibuildwheel"][
        "test-sources"]
    for part in ["src", "CMakeLists.txt", "LICENSE", *tests_read]:
        if (ROOT / part).is_dir():
            shutil.copytree(ROOT / part, SNAPSHOT / part, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy(ROOT / part, SNAPSHOT)


def read_faults(path: Path) -> list[tuple[Mutant, str]]:
    """Each fault of a hand-written round, with the text of its file changed."""
    chosen = []
    for number, fault in enumerate(json.loads(path.read_text(encoding="utf-8"))):
        text = (SNAPSHOT / SOURCES / fault["file"]).read_text(encoding="utf-8")
        lines = text.splitlines(keepends=True)
        at = [i for i, line in enumerate(lines) if line.rstrip("\n") == fault["original"]]
        if len(at) != 1:
            raise SystemExit(f"error: fault {number}: {fault['file']} has {len(at)} lines {fault['original']!r}")
        lines[at[0]] = fault["mutated"] + "\n"
        chosen.append((Mutant(file=fault["file"], number=number, line=at[0] + 1, original=fault["original"],
                              mutated=fault["mutated"]), "".join(lines)))
    return chosen


def report_faults(tried: list[Mutant]) -> int:
    """The round's figures and its survivors; a fault that does not build
    is the round's own mistake, not the suite's."""
    judged = [m for m in tried if m.outcome not in ("stillborn", "same-binary")]
    killed = [m for m in judged if m.outcome.startswith("killed")]
    print(f"\n{len(tried)} faults: {len(tried) - len(judged)} stillborn or the same binary, "
          f"{len(killed)} of the other {len(judged)} killed")
    for m in judged:
        if m.outcome == "survived":
            print(f"survived: {m.file}:{m.line} (fault {m.number})\n  - {m.original.strip()}\n  + {m.mutated.strip()}")
    return 0


def read_equivalent() -> dict[tuple[str, str, str], str]:
    """The listed survivors: a file name, then `- original`, `+ mutant` and
    `why: reason` lines, each indented by two spaces."""
    listed, file, record = {}, None, {}
    for raw in EQUIVALENT.read_text(encoding="utf-8").splitlines() if EQUIVALENT.exists() else []:
        if not raw.strip() or raw.startswith("#"):
            continue
        if not raw.startswith("  "):
            file = raw.strip()
            continue
        tag, _, text = raw.strip().partition(" ")
        record[tag] = text.strip()
        if tag == "why:":
            listed[(file, record.get("-", ""), record.get("+", ""))] = text.strip()
            record = {}
    return listed


def main() -> int:
    # A shell that starts this in the background ignores Ctrl-C in it, and the
    # tests' children would inherit that and never see the Ctrl-C they are sent.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sample", type=int, default=40, metavar="N",
                        help="mutants tried per source file, 0 for all (default 40)")
    parser.add_argument("--seed", type=int, default=2026, help="seed of the sample (default 2026)")
    parser.add_argument("--jobs", type=int, default=1, help="mutants tried at once (default 1)")
    parser.add_argument("--files", nargs="*", metavar="FILE",
                        help=f"source files of {SOURCES} to mutate, by name or path (default: every one)")
    parser.add_argument("--faults", type=Path, metavar="FILE",
                        help="try the faults written by hand in FILE (JSON) instead of the tool's mutants")
    parser.add_argument("--survivors", action="store_true",
                        help="try again only the survivors of the last run, with the same sample")
    options = parser.parse_args()

    take_snapshot()
    files = sorted(p for p in (SNAPSHOT / SOURCES).iterdir() if p.suffix in (".cpp", ".hpp"))
    if options.files:
        # A name or a path alike (src/velsora/_core/runtime/call.cpp, call.cpp).
        wanted = {Path(f).name for f in options.files}
        unknown = wanted - {f.name for f in files}
        if unknown:
            parser.error(f"no source file {', '.join(sorted(unknown))} in {SOURCES}")
        files = [f for f in files if f.name in wanted]
    results_path = WORK / "results.json"
    earlier = {}
    if options.survivors and results_path.exists():
        earlier = {(r["file"], r["number"]): r["outcome"] for r in json.loads(results_path.read_text())}

    rng = random.Random(options.seed)
    chosen: list[tuple[Mutant, str]] = []
    for file in files if options.faults is None else []:
        mutants = generate(file, WORK / "generated" / file.name)
        sample = mutants if options.sample <= 0 else rng.sample(mutants, min(options.sample, len(mutants)))
        for mutant in sorted(sample, key=lambda m: m.number):
            if options.survivors and earlier.get((mutant.file, mutant.number)) != "survived":
                continue
            text = (WORK / "generated" / file.name / f"{file.stem}.mutant.{mutant.number}{file.suffix}")
            chosen.append((mutant, text.read_text(encoding="utf-8", errors="replace")))
    if options.faults is not None:
        chosen = read_faults(options.faults)
        results_path = WORK / "faults-results.json"
    print(f"{len(chosen)} mutants to try" + ("" if options.faults else f", seed {options.seed}"), flush=True)

    workers = [Worker(i) for i in range(max(1, options.jobs))]
    print(f"the unchanged module: sha256 {workers[0].original_digest[:16]}", flush=True)
    # A test that fails without a mutant would be taken for every mutant's killer.
    for stage in (FAST, SLOW):
        if failed := workers[0].first_failure([*stage, "tests"]):
            print(workers[0].last_output[-3000:], file=sys.stderr)
            raise SystemExit(f"error: the unchanged tree fails {failed}, which would kill every mutant")
    print("the unchanged tree passes both stages", flush=True)
    idle = list(workers)
    done = 0

    def attempt(entry: tuple[Mutant, str]) -> Mutant:
        worker = idle.pop()
        try:
            worker.judge(*entry)
        finally:
            idle.append(worker)
        return entry[0]

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        for mutant in pool.map(attempt, chosen):
            done += 1
            print(f"[{done}/{len(chosen)}] {mutant.file}:{mutant.line} {mutant.outcome} "
                  f"({mutant.seconds:.0f} s): {mutant.mutated.strip()[:90]}"
                  + (f"  <- {mutant.killer}" if mutant.killer else ""), flush=True)

    tried = [m for m, _ in chosen]
    results_path.write_text(json.dumps([dataclasses.asdict(m) for m in tried], indent=1))
    if options.faults is not None:
        return report_faults(tried)
    listed = read_equivalent()
    outcomes = ["stillborn", "same-binary", "killed-fast", "killed-slow", "survived"]
    print("\n| file | " + " | ".join(outcomes) + " |\n|---|" + "---:|" * len(outcomes))
    for file in sorted({m.file for m in tried}):
        counts = [sum(1 for m in tried if m.file == file and m.outcome == o) for o in outcomes]
        print(f"| {file} | " + " | ".join(map(str, counts)) + " |")
    totals = [sum(1 for m in tried if m.outcome == o) for o in outcomes]
    print("| all | " + " | ".join(map(str, totals)) + " |")
    # An entry excuses one line of today's sources: one whose line is gone,
    # or blank (which would match every blank line), excuses nothing known.
    stale = [key for key in listed
             if not key[1] or key[1] not in {line.strip() for line in
                                             (ROOT / SOURCES / key[0]).read_text(encoding="utf-8").splitlines()}]
    for file, original, mutated in stale:
        print(f"stale entry in {EQUIVALENT.name}: {file}\n  - {original}\n  + {mutated}")
    unexplained = [m for m in tried if m.outcome == "survived" and m.key not in listed]
    explained = sum(1 for m in tried if m.outcome == "survived" and m.key in listed)
    print(f"\nsurvivors listed as equivalent: {explained}; not listed: {len(unexplained)}")
    for m in unexplained:
        print(f"{m.file}\n  - {m.original.strip()}\n  + {m.mutated.strip()}\n  (line {m.line}, mutant {m.number})")
    return 1 if unexplained or stale else 0


if __name__ == "__main__":
    sys.exit(main())
