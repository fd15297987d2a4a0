"""The covering arrays that the differential sequences come from: every
combination of forms that they promise meets in some row, no row holds a
pair that may not meet, and the rows are the same on every run."""

import itertools

from hypothesis import given, settings
from hypothesis import strategies as st

from support import dimensions
from support.covering import covering


def unmet(rows, sizes, strength, allowed):
    """The allowed combinations of forms that meet in no row."""
    missing = []
    for dims in itertools.combinations(range(len(sizes)), strength):
        seen = {tuple(row[d] for d in dims) for row in rows}
        for forms in itertools.product(*(range(sizes[d]) for d in dims)):
            if forms not in seen and all(allowed(dims[x], forms[x], dims[y], forms[y])
                                         for x, y in itertools.combinations(range(strength), 2)):
                missing.append(dict(zip(dims, forms)))
    return missing


def barring(barred):
    return lambda i, a, j, b: (i, a, j, b) not in barred


tables = st.lists(st.integers(1, 5), min_size=1, max_size=6).flatmap(lambda sizes: st.tuples(
    st.just(sizes), st.integers(2, 3),
    # Pairs that may not meet, none of them with a form 0.
    st.sets(st.tuples(st.integers(0, len(sizes) - 1), st.integers(1, 4), st.integers(0, len(sizes) - 1),
                      st.integers(1, 4)).filter(lambda p: p[0] < p[2]), max_size=4)))


@settings(max_examples=200, deadline=None, derandomize=True)
@given(tables)
def test_every_combination_meets_and_no_barred_pair_does(table):
    sizes, strength, barred = table
    rows = covering(sizes, strength, barring(barred))
    assert all(len(row) == len(sizes) and all(0 <= f < s for f, s in zip(row, sizes)) for row in rows)
    assert unmet(rows, sizes, strength, barring(barred)) == []
    assert [p for p in barred for row in rows if row[p[0]] == p[1] and row[p[2]] == p[3]] == []
    assert covering(sizes, strength, barring(barred)) == rows


def test_the_table_s_array_meets_every_allowed_pair():
    sizes = [len(d.forms) for d in dimensions.TABLE]
    rows = [tuple(d.forms.index(row[d.name]) for d in dimensions.TABLE) for row in dimensions.rows()]
    assert unmet(rows, sizes, 2, dimensions.allowed) == []
