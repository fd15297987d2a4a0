"""Covering arrays: rows of a table of dimensions in which every pair of forms
of any two dimensions meets at least once.

Written here rather than taken from a library so that the array is a
function of the table alone: the floor pass and the newest pass, and every
later release of a library, run the very same sequences, and a verdict on a
fault cannot change with an installed version. The method is IPOG (Lei and
others, 2007): the first two dimensions in full, then each further one
grown into the rows (each row takes the form that meets most pairs still
unmet) and then down (a pair still unmet fills a free cell of a row, or
starts a row of its own). Deterministic: ties go to the lower form.

Form 0 of every dimension must go with every form of every other one: it is
what a cell left free is filled with, and a row is then no more changed
than its pairs need.
"""

from collections.abc import Callable, Sequence

# Whether form `a` of dimension `i` may meet form `b` of dimension `j` (i < j).
Allowed = Callable[[int, int, int, int], bool]


def pairwise(sizes: Sequence[int], allowed: Allowed = lambda i, a, j, b: True) -> list[tuple[int, ...]]:
    """Rows of form numbers, one per dimension in the order of `sizes`, in which
    every allowed pair of forms of two dimensions meets."""
    if len(sizes) < 2:
        return [(form,) for form in range(sizes[0])] if sizes else [()]
    # The largest dimensions first: their full product is the least the array needs.
    order = sorted(range(len(sizes)), key=lambda d: -sizes[d])
    size = [sizes[d] for d in order]

    # The pairs that may not meet, by the two dimensions (in the order grown) they join.
    barred: dict[tuple[int, int], set[tuple[int, int]]] = {}
    for i in range(len(size)):
        for j in range(i + 1, len(size)):
            pairs = {(a, b) for a in range(size[i]) for b in range(size[j])
                     if not (allowed(order[i], a, order[j], b) if order[i] < order[j]
                             else allowed(order[j], b, order[i], a))}
            if pairs:
                barred[i, j] = pairs

    def fits(i: int, a: int, j: int, b: int) -> bool:
        if i > j:
            i, a, j, b = j, b, i, a
        return (a, b) not in barred.get((i, j), ())

    rows: list[list[int | None]] = [[a, b] for a in range(size[0]) for b in range(size[1]) if fits(0, a, 1, b)]
    # Rows grown down, the only ones with free cells.
    sparse: list[list[int | None]] = []
    for k in range(2, len(size)):
        # For each earlier dimension i and each of its forms, the forms of k it has yet to meet.
        unmet = [[{b for b in range(size[k]) if fits(i, a, k, b)} for a in range(size[i])] for i in range(k)]
        for row in rows:
            gains = [0] * size[k]
            for i in range(k):
                if row[i] is not None:
                    for b in unmet[i][row[i]]:
                        gains[b] += 1
            limits = [i for i in range(k) if (i, k) in barred and row[i] is not None]
            best = max((b for b in range(size[k]) if all(fits(i, row[i], k, b) for i in limits)),
                       key=lambda b: (gains[b], -b))
            row.append(best)
            for i in range(k):
                if row[i] is not None:
                    unmet[i][row[i]].discard(best)
        for i in range(k):
            for a in range(size[i]):
                for b in sorted(unmet[i][a]):
                    free = next((row for row in sparse if row[i] is None and row[k] == b
                                 and all(cell is None or fits(i, a, j, cell) for j, cell in enumerate(row) if j != i)),
                                None)
                    if free is None:
                        free = [None] * (k + 1)
                        free[k] = b
                        rows.append(free)
                        sparse.append(free)
                    free[i] = a
    # Back in the order of the table, every free cell given form 0.
    place = [order.index(d) for d in range(len(sizes))]
    return [tuple(0 if row[at] is None else row[at] for at in place) for row in rows]
