"""Repeat and measure: what grows while a path runs again and again, for
the leak tests and the leak hunt alike.

A measurement collects first, then counts the blocks the interpreter's
allocator holds, the interpreter's total reference count (on a debug build,
which keeps one: so a reference kept to any object shows), where asked the
objects the collector tracks (a walk of the whole heap), and the reference
count of each watched object.
"""

import array
import gc
import sys
from collections.abc import Callable

def totals(tracked: bool) -> list[str]:
    """What a measurement counts before the watched objects' references."""
    return ["allocated blocks", *(["total references"] if hasattr(sys, "gettotalrefcount") else []),
            *(["tracked objects"] if tracked else [])]


def measure(watched: list[object], tracked: bool = False) -> list[int]:
    gc.collect()
    counted = [sys.getallocatedblocks()]
    if hasattr(sys, "gettotalrefcount"):
        counted.append(sys.gettotalrefcount())
    if tracked:
        counted.append(len(gc.get_objects()))
    # getrefcount's own argument counts once for every object alike.
    return counted + [sys.getrefcount(o) for o in watched]


def repeat_and_measure(run_once: Callable[[], bool], plan: tuple[int, int], watched: list[object],
                       before_each: Callable[[], object] = lambda: None,
                       tracked: bool = False) -> list[array.array] | None:
    """Runs `run_once` WARMUPS+RUNS times, or until it returns False (then
    None); what each measure grew by in each of the last RUNS runs."""
    warmups, runs = plan
    # Made before the first measurement, so that keeping the figures grows nothing.
    deltas = [array.array("q", bytes(8 * (len(watched) + len(totals(tracked))))) for _ in range(runs)]
    before = measure(watched, tracked)
    for run in range(warmups + runs):
        before_each()
        if not run_once():
            return None
        after = measure(watched, tracked)
        if run >= warmups:
            for i, (a, b) in enumerate(zip(after, before)):
                deltas[run - warmups][i] = a - b
        before = after
    return deltas


def what(index: int, watched: list[object], tracked: bool = False) -> str:
    """The name of a measure."""
    names = totals(tracked)
    return names[index] if index < len(names) else f"references to {watched[index - len(names)]!r:.80}"
