"""Covering arrays: rows of a table of dimensions in which every combination
of forms of any `strength` dimensions (every pair, at strength 2) meets at
least once.

Written here rather than taken from a library so that the array is a
function of the table alone: the floor pass and the newest pass, and every
later release of a library, run the very same sequences, and a verdict on a
fault cannot change with an installed version. The method is IPOG (Lei and
others, 2007): the first `strength` dimensions in full, then each further
one grown into the rows (each row takes the form that meets most
combinations still unmet) and then down (a combination still unmet fills
free cells of a row, or starts a row of its own). Deterministic: ties go to
the lower form.

Form 0 of every dimension must go with every form of every other one: it is
what a cell left free is filled with, and a row is then no more changed
than its combinations need.
"""

import itertools
from collections.abc import Callable, Sequence

# Whether form `a` of dimension `i` may meet form `b` of dimension `j` (i < j).
Allowed = Callable[[int, int, int, int], bool]


def covering(sizes: Sequence[int], strength: int = 2,
             allowed: Allowed = lambda i, a, j, b: True) -> list[tuple[int, ...]]:
    """Rows of form numbers, one per dimension in the order of `sizes`, in which
    every combination of forms of `strength` dimensions meets, but for those
    holding a pair that `allowed` bars."""
    if len(sizes) <= strength:
        return [row for row in itertools.product(*map(range, sizes)) if fits_all(row, allowed)]
    # The largest dimensions first: their full product is the least the array needs.
    order = sorted(range(len(sizes)), key=lambda d: -sizes[d])
    size = [sizes[d] for d in order]
    barred: dict[tuple[int, int], set[tuple[int, int]]] = {}
    for i, j in itertools.combinations(range(len(size)), 2):
        (d, e), swap = sorted([order[i], order[j]]), order[i] > order[j]
        pairs = {(a, b) for a in range(size[i]) for b in range(size[j])
                 if not (allowed(d, b, e, a) if swap else allowed(d, a, e, b))}
        if pairs:
            barred[i, j] = pairs

    def fits(i: int, a: int, j: int, b: int) -> bool:
        if i > j:
            i, a, j, b = j, b, i, a
        return (a, b) not in barred.get((i, j), ())

    def fits_cells(cells: Sequence[tuple[int, int]]) -> bool:
        return all(fits(i, a, j, b) for (i, a), (j, b) in itertools.combinations(cells, 2))

    rows: list[list[int | None]] = [list(row) for row in itertools.product(*map(range, size[:strength]))
                                    if fits_cells(list(enumerate(row)))]
    # Rows grown down, the only ones with free cells.
    sparse: list[list[int | None]] = []
    for k in range(strength, len(size)):
        combos = list(itertools.combinations(range(k), strength - 1))
        # For each set of earlier dimensions and each of their forms, the forms of k they have yet to meet.
        unmet: dict[tuple[int, ...], dict[tuple[int, ...], set[int]]] = {}
        for combo in combos:
            unmet[combo] = {}
            for forms in itertools.product(*(range(size[i]) for i in combo)):
                cells = list(zip(combo, forms))
                if fits_cells(cells):
                    unmet[combo][forms] = {b for b in range(size[k]) if fits_cells([*cells, (k, b)])}
        for row in rows:
            gains = [0] * size[k]
            for combo in combos:
                forms = tuple(row[i] for i in combo)
                for b in unmet[combo].get(forms, ()) if None not in forms else ():
                    gains[b] += 1
            limits = [i for i in range(k) if (i, k) in barred and row[i] is not None]
            best = max((b for b in range(size[k]) if all(fits(i, row[i], k, b) for i in limits)),
                       key=lambda b: (gains[b], -b))
            row.append(best)
            for combo in combos:
                forms = tuple(row[i] for i in combo)
                if None not in forms and forms in unmet[combo]:
                    unmet[combo][forms].discard(best)
        for combo in combos:
            for forms, left in unmet[combo].items():
                for b in sorted(left):
                    cells = [*zip(combo, forms), (k, b)]
                    free = next((row for row in sparse
                                 if all(row[i] is None or row[i] == a for i, a in cells)
                                 and all(fits(i, a, j, cell) for i, a in cells
                                         for j, cell in enumerate(row) if cell is not None and j != i)), None)
                    if free is None:
                        free = [None] * (k + 1)
                        rows.append(free)
                        sparse.append(free)
                    for i, a in cells:
                        free[i] = a
    # Back in the order of the table, every free cell given form 0.
    place = [order.index(d) for d in range(len(sizes))]
    return [tuple(0 if row[at] is None else row[at] for at in place) for row in rows]


def fits_all(row: Sequence[int], allowed: Allowed) -> bool:
    return all(allowed(i, row[i], j, row[j]) for i, j in itertools.combinations(range(len(row)), 2))
