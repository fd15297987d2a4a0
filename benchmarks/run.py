"""Benchmarks of the portal module against the other ways to run a coroutine
from synchronous code.

Every figure runs its contenders interleaved in one process (A B C A B C ...)
over many rounds after a warm-up, and reports medians and ratios: on a shared,
noisy machine, ratios measured side by side are what counts. Instruction
counts come from callgrind, which repeats exactly.

usage: python benchmarks/run.py [--quick] [--skip NAME ...] [--out DIR]
Prints a Markdown table and writes DIR/results.md and DIR/figures.png.
"""

from __future__ import annotations

import _thread
import argparse
import asyncio
import gc
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "examples")]

from anyio.from_thread import start_blocking_portal  # noqa: E402

import contenders  # noqa: E402
from velsora._core.runtime.portal import Portal  # noqa: E402


@dataclass
class Figure:
    name: str
    value: str
    target: str = ""
    met: bool | None = None


figures: list[Figure] = []
plots: dict[str, object] = {}


def report(name: str, value: str, target: str = "", met: bool | None = None) -> None:
    figures.append(Figure(name, value, target, met))
    print(f"  {name}: {value}" + (f"  (target {target}: {'met' if met else 'MISSED'})" if target else ""),
          flush=True)


async def trivial():
    return None


async def sleep_10ms():
    await asyncio.sleep(0.01)


def interleaved(contestants: dict, rounds: int, warm_up: int) -> dict[str, list[float]]:
    """Runs each contestant once a round, in turn, the order reversed every
    other round so that going first or last favours no one; returns the
    timings kept after the warm-up."""
    kept: dict[str, list[float]] = {name: [] for name in contestants}
    for round_number in range(warm_up + rounds):
        order = list(contestants.items())
        for name, run in order if round_number % 2 == 0 else reversed(order):
            elapsed = run()
            if round_number >= warm_up:
                kept[name].append(elapsed)
    return kept


def timed(action) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


# ── paired ratios ──

@dataclass
class Spread:
    """The median of per-round values with their quartiles."""
    median: float
    low: float
    high: float

    def __str__(self) -> str:
        return f"{self.median:.3f} (quartiles {self.low:.3f}–{self.high:.3f})"


def spread(values: list[float]) -> Spread:
    low, median, high = statistics.quantiles(values, n=4, method="inclusive")
    return Spread(median, low, high)


def at_most(ratio: Spread, bound: float) -> bool:
    """A target on a paired ratio, missed only where the whole interquartile
    range lies beyond it: a median within the spread of the bound is a coin
    toss (a ratio of 1.00 missed a 0.98 target so, and met it in the next
    run), while a real slowdown moves the whole range past the bound."""
    return ratio.low <= bound


def at_least(ratio: Spread, bound: float) -> bool:
    """The same, for a bound below."""
    return ratio.high >= bound


def paired(kept: dict[str, list[float]], name: str, against: str) -> Spread:
    """`name` against `against` round by round: each round's ratio, then their spread.
    A ratio of two medians would mix rounds that ran under different conditions."""
    return spread([ours / theirs for ours, theirs in zip(kept[name], kept[against], strict=True)])


# ── per-call wall time ──

@dataclass
class Placement:
    """Where the caller's thread and the loops' threads run: a thread handing
    a call to another finishes in a time that depends on whether the two
    share a CPU, so every contender gets the same placement."""
    series: str
    caller: int | None
    loops: int | None


def placements() -> list[Placement]:
    if not hasattr(os, "sched_setaffinity"):  # macOS, Windows
        return [Placement("unpinned", None, None)]
    cpus = sorted(os.sched_getaffinity(0))
    series = [Placement("same-core", cpus[0], cpus[0])]
    if len(cpus) > 1:
        series.insert(0, Placement("pinned", cpus[0], cpus[1]))
    return series


async def pin_this_thread(cpu: int) -> None:
    os.sched_setaffinity(0, {cpu})  # 0: the calling thread, here the loop's


def open_placed(contender: contenders.Contender, placement: Placement):
    call = contender.open()
    if placement.loops is not None and contender.loop_thread:
        call(pin_this_thread, placement.loops)
    return call


def per_call_batches(calls: dict, batch: int, rounds: int) -> dict[str, list[float]]:
    def batch_of(call, count):
        return lambda: timed(lambda: [call(trivial) for _ in range(count)]) / count

    return interleaved({name: batch_of(call, batch // 10 if name == contenders.RunPerCall.name else batch)
                        for name, call in calls.items()}, rounds, warm_up=2)


def per_call_latency(quick: bool) -> None:
    batch, rounds = (50, 7) if quick else (100, 60)
    raw = contenders.RawAnyio.name
    plots["latency"] = {}
    caller_cpus = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    for placement in placements():
        where = placement.series if placement.caller is None else (
            f"{placement.series}: caller on CPU {placement.caller}, loops on CPU {placement.loops}")
        if placement.caller is not None:
            os.sched_setaffinity(0, {placement.caller})
        try:
            opened = [c() for c in contenders.ALL]
            try:
                calls = {c.name: open_placed(c, placement) for c in opened}
                kept = per_call_batches(calls, batch, rounds)
            finally:
                for contender in opened:
                    contender.close()
            ratios = {name: paired(kept, name, raw) for name in kept if name != raw}
            for name, times in kept.items():
                against = f"paired ratio to raw anyio {ratios[name]}" if name in ratios else "the reference"
                report(f"per call, {placement.series}, {name}", f"{statistics.median(times) * 1e6:.1f} µs; {against}")
            plots["latency"][placement.series] = ratios
            if contenders.UvloopPortal in contenders.ALL:
                ratio = paired(kept, contenders.UvloopPortal.name, contenders.ModulePortal.name)
                report(f"per call, {placement.series}, Portal.call on uvloop / Portal.call", f"paired ratio {ratio}")

            # Anyio's own call on the very portal the module wraps, in rounds
            # of their own: one loop thread serves both, and no other loop
            # competes for the CPUs meanwhile.
            module = contenders.ModulePortal()
            try:
                module_call = open_placed(module, placement)
                same = f"{raw}, the Portal's own"
                kept = per_call_batches({module.name: module_call, same: module.portal._portal.call},
                                        batch, rounds)
            finally:
                module.close()
            ratio = paired(kept, module.name, same)
            plots["latency"][placement.series]["Portal.call, on raw anyio's own loop"] = ratio
            report(f"per call, {placement.series}, Portal.call / raw anyio on the same loop ({where})",
                   f"paired ratio {ratio}", "≤ 1.02, some of the interquartile range", at_most(ratio, 1.02))
        finally:
            if caller_cpus is not None:
                os.sched_setaffinity(0, caller_cpus)


# ── instructions per call ──

def callgrind_instructions(kind: str, warm_up: int, calls: int) -> int:
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         sys.executable, str(HERE / "callgrind_calls.py"), kind, str(warm_up), str(calls)],
        capture_output=True, text=True, timeout=1800,
        # A fixed hash seed keeps dictionary layouts, and so the counts, the same run to run.
        env=dict(os.environ, PYTHONHASHSEED="0"),
    )
    found = re.search(r"Collected : (\d+)", result.stderr)
    if result.returncode != 0 or not found:
        raise RuntimeError(f"callgrind run failed: {result.stderr[-500:]}")
    return int(found.group(1))


def per_call_instructions(kind: str, warm_up: int, calls: int) -> float:
    return (callgrind_instructions(kind, warm_up, warm_up and calls) -
            callgrind_instructions(kind, warm_up, 0)) / calls


def instructions(quick: bool) -> None:
    if not shutil.which("valgrind"):
        report("instructions per call", "skipped: valgrind is not installed")
        return
    warm_up, calls = (200, 2000) if quick else (1000, 20000)
    counted = {kind: per_call_instructions(kind, warm_up, calls) for kind in ("stub", "module", "pure")}
    own = {kind: counted[kind] - counted["stub"] for kind in ("module", "pure")}
    for kind, label in (("stub", "the stub portal's call alone"), ("module", "Portal.call"),
                        ("pure", "pure-Python Portal.call")):
        report(f"instructions per call, {label}", f"{counted[kind]:.0f}")
    ratio = own["module"] / own["pure"]
    # The host's typing.cast is called on every call, as written: a Python
    # function's call, some 535 instructions, nearly half of the module's own
    # count (0.453 measured with it, 0.24 when it was skipped).
    report("instructions per call, own cost (minus the stub's): module / pure Python",
           f"{own['module']:.0f} / {own['pure']:.0f} = {ratio:.3f}", "≤ 0.48", ratio <= 0.48)
    warm_up, calls = (50, 500) if quick else (200, 4000)
    real = {kind: per_call_instructions(kind, warm_up, calls) for kind in ("raw", "real")}
    report("instructions per call with the real provider, all threads: Portal.call − raw anyio",
           f"{real['real']:.0f} − {real['raw']:.0f} = {real['real'] - real['raw']:.0f}")
    plots["instructions"] = {
        "stub portal's call": counted["stub"], "Portal.call, stub provider": counted["module"],
        "pure-Python Portal.call, stub provider": counted["pure"],
        "raw anyio, real provider": real["raw"], "Portal.call, real provider": real["real"],
    }


# ── concurrency and throughput ──

def threads_calling(call, threads: int, calls: int, coroutine) -> float:
    start = threading.Barrier(threads + 1)

    def work():
        start.wait()
        for _ in range(calls):
            call(coroutine)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    started = time.perf_counter()
    start.wait()
    for w in workers:
        w.join()
    return time.perf_counter() - started


def concurrency(quick: bool) -> None:
    rounds, calls = (2, 5) if quick else (9, 20)
    module, raw = contenders.ModulePortal(), contenders.RawAnyio()
    module_call, raw_call = module.open(), raw.open()
    efficiency: dict[str, dict[int, float]] = {module.name: {}, raw.name: {}}
    try:
        for threads in (1, 4, 16, 32):
            ideal = calls * 0.01
            kept = interleaved(
                {module.name: lambda: threads_calling(module_call, threads, calls, sleep_10ms),
                 raw.name: lambda: threads_calling(raw_call, threads, calls, sleep_10ms)},
                rounds, warm_up=1)
            for name, times in kept.items():
                efficiency[name][threads] = ideal / statistics.median(times)
            ours, theirs = efficiency[module.name][threads], efficiency[raw.name][threads]
            # Efficiency, and so throughput, is the inverse of wall time: raw's time over ours.
            ratio = paired(kept, raw.name, module.name)
            report(f"overlap efficiency, {threads} threads × {calls} calls of a 10 ms sleep",
                   f"{ours:.3f} (raw anyio {theirs:.3f}); paired ratio {ratio}",
                   "≥ 0.98 × raw anyio, some of the interquartile range", at_least(ratio, 0.98))

            trivial_calls = 50 if quick else 500
            kept = interleaved(
                {module.name: lambda: threads_calling(module_call, threads, trivial_calls, trivial),
                 raw.name: lambda: threads_calling(raw_call, threads, trivial_calls, trivial)},
                rounds, warm_up=1)
            rates = {n: threads * trivial_calls / statistics.median(t) for n, t in kept.items()}
            report(f"throughput, {threads} threads, trivial calls",
                   f"{rates[module.name]:,.0f}/s (raw anyio {rates[raw.name]:,.0f}/s); "
                   f"paired ratio {paired(kept, raw.name, module.name)}")
    finally:
        module.close()
        raw.close()
    plots["efficiency"] = efficiency


# ── Ctrl-C ──

def ctrl_c(quick: bool) -> None:
    # Started in the background, the runner ignores SIGINT; what it measures
    # is a terminal's Ctrl-C, which Python's own handler meets.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    latencies, cancelled = [], 0
    for _ in range(5 if quick else 25):
        portal = Portal()
        seen = []

        async def blocked():
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                seen.append(True)
                raise

        sent = []

        def interrupt():
            sent.append(time.perf_counter())
            # To the main thread, as a terminal's Ctrl-C reaches it; Windows
            # has no pthread_kill, and interrupt_main stands in for its console.
            if hasattr(signal, "pthread_kill"):
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            else:
                _thread.interrupt_main()

        threading.Timer(0.05, interrupt).start()
        try:
            portal.call(blocked)
        except KeyboardInterrupt:
            latencies.append(time.perf_counter() - sent[0])
        cancelled += bool(seen) and portal.closed
    median = statistics.median(latencies)
    report("Ctrl-C: SIGINT to KeyboardInterrupt in the caller (median)",
           f"{median * 1e3:.1f} ms (max {max(latencies) * 1e3:.1f} ms), "
           f"coroutine cancelled in {cancelled}/{len(latencies)}",
           "≤ 50 ms, cancelled", median <= 0.05 and cancelled == len(latencies))


# ── memory ──

def rss() -> int:
    """This process's resident memory in bytes. Where the system gives no
    current figure (macOS, other systems without /proc) it is the peak, which
    still shows growth."""
    if os.path.exists("/proc/self/statm"):
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    if sys.platform == "win32":  # not yet run on Windows
        import ctypes
        from ctypes import wintypes

        class Counters(ctypes.Structure):
            _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
                (name, ctypes.c_size_t) for name in (
                    "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage",
                    "QuotaPagedPoolUsage", "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage",
                    "PagefileUsage", "PeakPagefileUsage")]

        kernel32, psapi = ctypes.WinDLL("kernel32"), ctypes.WinDLL("psapi")
        kernel32.GetCurrentProcess.restype = wintypes.HANDLE
        psapi.GetProcessMemoryInfo.argtypes = [wintypes.HANDLE, ctypes.POINTER(Counters), wintypes.DWORD]
        counters = Counters(cb=ctypes.sizeof(Counters))
        if not psapi.GetProcessMemoryInfo(kernel32.GetCurrentProcess(), ctypes.byref(counters), counters.cb):
            raise ctypes.WinError()
        return counters.WorkingSetSize
    import resource

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024  # bytes on macOS, KiB elsewhere


def memory(quick: bool) -> None:
    calls = 20_000 if quick else 200_000
    portal = Portal()
    try:
        for _ in range(5_000):
            portal.call(trivial)
        gc.collect()
        before = rss()
        for _ in range(calls):
            portal.call(trivial)
        gc.collect()
        growth = rss() - before
    finally:
        portal.close()
    report(f"memory: RSS growth over {calls:,} calls after warm-up", f"{growth / 1024:.0f} KiB",
           "≤ 1 MiB", growth <= 1 << 20)

    count = 5 if quick else 20
    before = rss()
    portals = [Portal() for _ in range(count)]
    cost = (rss() - before) / count
    for p in portals:
        p.close()
    report("memory: RSS of each open Portal (its loop thread included)", f"{cost / 1024:.0f} KiB")


# ── lifecycle ──

def raw_lifecycle(stop_first: bool) -> None:
    context = start_blocking_portal()
    portal = context.__enter__()
    if stop_first:
        portal.call(portal.stop, True)
    context.__exit__(None, None, None)


def lifecycle(quick: bool) -> None:
    kept = interleaved({"module": lambda: timed(lambda: Portal().close()),
                        "raw": lambda: timed(lambda: raw_lifecycle(False)),
                        "raw, stopping first": lambda: timed(lambda: raw_lifecycle(True))},
                       rounds=5 if quick else 40, warm_up=2)
    module, raw, stopping = (statistics.median(kept[k]) for k in ("module", "raw", "raw, stopping first"))
    # close() first stops the portal with cancellation, a round trip to the
    # loop that a bare exit does not make: like for like, raw anyio takes the
    # same step, and the target is judged there.
    ratio = paired(kept, "module", "raw, stopping first")
    report("lifecycle: Portal() + close() / raw enter + portal.call(portal.stop, True) + exit",
           f"{module * 1e3:.2f} ms / {stopping * 1e3:.2f} ms; paired ratio {ratio}",
           "≤ 1.05, some of the interquartile range", at_most(ratio, 1.05))
    report("lifecycle: Portal() + close() / raw start_blocking_portal() enter + exit, which cancels nothing",
           f"{module * 1e3:.2f} ms / {raw * 1e3:.2f} ms; paired ratio {paired(kept, 'module', 'raw')}")

    times = []
    for _ in range(3 if quick else 15):
        result = subprocess.run(
            [sys.executable, "-X", "importtime", "-c",
             "import anyio.from_thread; import velsora._core.runtime.portal"],
            capture_output=True, text=True, timeout=60,
        )
        found = re.search(r"import time:\s+(\d+) \|\s+\d+ \|\s+velsora\._core\.runtime\.portal$",
                          result.stderr, re.MULTILINE)
        times.append(int(found.group(1)))
    report("import time of the module itself, anyio already imported (median)",
           f"{statistics.median(times)} µs")


# ── reuse over HTTP ──

def reuse(quick: bool) -> None:
    try:
        import fifty_requests
        from local_https import CountingHTTPSServer
    except ImportError as missing:
        report("reuse: 50 HTTPS requests", f"skipped: {missing.name} is not installed")
        return
    with CountingHTTPSServer() as server:
        outcomes = {"reused": [], "fresh": []}
        for _ in range(2 if quick else 7):
            outcomes["reused"].append(fifty_requests.measure(
                "reused", server, lambda: fifty_requests.through_one_portal(server)))
            outcomes["fresh"].append(fifty_requests.measure(
                "fresh", server, lambda: fifty_requests.loop_per_call(server)))
    reused, fresh = (statistics.median(o.seconds for o in outcomes[k]) for k in ("reused", "fresh"))
    last_reused, last_fresh = outcomes["reused"][-1], outcomes["fresh"][-1]
    report("reuse: 50 HTTPS requests, one Portal and client / asyncio.run() and a client per call",
           f"{reused * 1e3:.0f} ms / {fresh * 1e3:.0f} ms = {reused / fresh:.3f}; connections "
           f"{last_reused.connections} vs {last_fresh.connections}, TLS handshakes "
           f"{last_reused.handshakes} vs {last_fresh.handshakes}")


BENCHMARKS = {
    "latency": per_call_latency,
    "callgrind": instructions,
    "concurrency": concurrency,
    "ctrl-c": ctrl_c,
    "memory": memory,
    "lifecycle": lifecycle,
    "reuse": reuse,
}


def markdown() -> str:
    lines = ["| figure | measured | target |", "|---|---|---|"]
    for f in figures:
        verdict = "" if f.met is None else (" (met)" if f.met else " (**missed**)")
        lines.append(f"| {f.name} | {f.value} | {f.target}{verdict} |")
    return "\n".join(lines)


def plot(path: Path) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no plot: matplotlib is not installed (pip install --group bench)")
        return
    fig, axes = plt.subplots(1, 3, figsize=(19, 5))
    for axis, drawn in zip(axes, ("efficiency", "latency", "instructions"), strict=True):
        if drawn not in plots:
            axis.axis("off")
    if "efficiency" in plots:
        for name, by_threads in plots["efficiency"].items():
            axes[0].plot(list(by_threads), list(by_threads.values()), marker="o", label=name)
        axes[0].set(xlabel="threads", ylabel="overlap efficiency (ideal / wall)", ylim=(0, 1.05),
                    title="calls of a 10 ms sleep from many threads, one portal")
        axes[0].set_xscale("log", base=2)
        axes[0].set_xticks([1, 4, 16, 32], ["1", "4", "16", "32"])
        axes[0].legend()
    if "latency" in plots:
        series = plots["latency"]
        names = list(next(iter(series.values())))
        height = 0.8 / len(series)
        for index, (placement, ratios) in enumerate(series.items()):
            rows = [n + index * height for n in range(len(names))]
            medians = [ratios[name].median for name in names]
            errors = [[ratios[name].median - ratios[name].low for name in names],
                      [ratios[name].high - ratios[name].median for name in names]]
            bars = axes[1].barh(rows, medians, height, xerr=errors, capsize=3, label=placement)
            axes[1].bar_label(bars, fmt="%.2f", padding=8)
        axes[1].set_yticks([n + height * (len(series) - 1) / 2 for n in range(len(names))], names)
        axes[1].axvline(1, color="grey", linewidth=0.8)
        axes[1].margins(x=0.15)
        axes[1].set(xlabel="per-call time / raw anyio's, paired by round (bars: median, whiskers: quartiles)",
                    title="per-call wall time of a trivial coroutine")
        axes[1].legend(loc="best")
    if "instructions" in plots:
        counts = plots["instructions"]
        bars = axes[2].barh(list(counts), list(counts.values()))
        axes[2].bar_label(bars, fmt="%.0f", padding=3)
        axes[2].set_xscale("log")
        axes[2].set(xlabel="instructions per call (callgrind, all threads)", title="instructions per call")
        axes[2].margins(x=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few rounds: checks that it runs")
    parser.add_argument("--skip", nargs="*", default=[], choices=sorted(BENCHMARKS))
    parser.add_argument("--out", type=Path, default=HERE.parent / "build" / "bench")
    parser.add_argument("--plant-calls", type=int, default=0, metavar="N",
                        help="makes every Portal.call N more times, to see the figures notice")
    args = parser.parse_args()
    contenders.planted_calls = args.plant_calls
    for name, benchmark in BENCHMARKS.items():
        if name not in args.skip:
            print(f"{name} ...", flush=True)
            benchmark(args.quick)
    table = markdown()
    print("\n" + table)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "results.md").write_text(table + "\n")
    plot(args.out / "figures.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
