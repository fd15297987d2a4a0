"""The extension against the reference in Python (support/reference_portal.py),
by the harness of support/differential.py: the same sequences of actions,
with the same substitutes bound in each one's namespace, must have the same
observable outcomes. The sequences: a covering array over the dimensions of
support/dimensions.py, in which every pair of forms of any two dimensions
meets, and every three on the way of a call; every change (a module-level
name rebound or deleted, a field set or deleted, every attribute of a
stand-in reached in every form of support/forms.py) on its own, followed by
every use, outside and inside a caller's except block; every change made
from inside every stand-in while a member runs; subclasses that refuse or
override each field and method in every form; a class changed under its
Portals, with and without version tags left; every pair of field changes;
and random sequences, the same ones on every run.
"""

import dataclasses

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import reference_portal
import velsora._core.runtime.portal as extension
from support import dimensions
from support.differential import (AFTERMATH, CHANGES, EVENTS, FIELD_CHANGES, FIELD_VALUES, FORM_CHANGES, MEDDLED_USES,
                                  NAMES, ONE_USE_EACH, OVERRIDES, REFUSED, USES, Action, same_outcomes)


@pytest.fixture
def namespaces(monkeypatch):
    """Both namespaces as they were, whatever an example rebinds."""
    for ns in (extension, reference_portal):
        for name in NAMES:
            monkeypatch.setattr(ns, name, getattr(ns, name))
    return extension, reference_portal


def test_every_pair_of_forms_of_any_two_dimensions(namespaces):
    for steps in dimensions.sequences():
        difference = same_outcomes(namespaces, steps)
        assert difference is None, difference


def test_every_three_forms_on_the_way_of_a_call(namespaces):
    for steps in dimensions.sequences(dimensions.CALL_PATH, strength=3):
        difference = same_outcomes(namespaces, steps)
        assert difference is None, difference


def test_every_change_then_every_use(namespaces):
    for change in CHANGES + FORM_CHANGES:
        for use in USES:
            steps = [Action("construct"), change, use, *AFTERMATH]
            difference = same_outcomes(namespaces, steps)
            assert difference is None, difference


def test_every_change_made_from_inside_every_stand_in(namespaces):
    # A member looks up each name and field at its moment of use, so a change
    # that a stand-in makes while the member runs (the provider's start
    # rebinding atexit, the lock's exit unsetting _cm) counts from there on.
    for event in EVENTS:
        for change in CHANGES:
            for use in MEDDLED_USES:
                steps = [Action("construct"), Action("meddle", what=event, change=change), use, *AFTERMATH]
                difference = same_outcomes(namespaces, steps)
                assert difference is None, difference


@pytest.mark.parametrize("how", [*REFUSED, *OVERRIDES])
def test_a_subclass_that_refuses_or_overrides_a_member_then_every_use(namespaces, how):
    # The fork hook and the exit handler included: their failures too must
    # read the same, traceback entries and all.
    for use in USES:
        steps = [Action("construct", how=how), use, Action("fork"), Action("exit"), *AFTERMATH]
        difference = same_outcomes(namespaces, steps)
        assert difference is None, difference


@pytest.mark.parametrize("how", ["subclass", "exhausted", "exhausted-after-use"])
def test_a_class_changed_between_uses(namespaces, how):
    # What a member learnt of where a field lies holds only while the class
    # stays as it was: a class out of version tags keeps the tag 0 through
    # every change, and tells nothing by it, whether it ran out before the
    # member first met it or after.
    retypes = [Action("retype", what=name, how=value) for name in FIELD_VALUES
               for value in [*list(FIELD_VALUES[name])[:3], "restore"]]
    later = how == "exhausted-after-use"
    for retype in retypes:
        for use in USES:
            steps = [Action("construct", how="subclass" if later else how), *AFTERMATH,
                     *([Action("exhaust")] if later else []), retype, use, *AFTERMATH,
                     dataclasses.replace(retype, how="restore"), *AFTERMATH]
            difference = same_outcomes(namespaces, steps)
            assert difference is None, difference


def test_every_pair_of_field_changes_then_close_and_call(namespaces):
    # Where one field decides whether another is read at all: a lock that
    # drops the error of a closed flag without truth, a Portal closed in
    # another process whose provider objects are gone, and the like.
    for first in FIELD_CHANGES:
        for second in FIELD_CHANGES:
            steps = [Action("construct"), first, second, Action("close"), *AFTERMATH,
                     Action("call", how="interrupted"), Action("reinit"), *AFTERMATH]
            difference = same_outcomes(namespaces, steps)
            assert difference is None, difference


step = st.sampled_from(CHANGES + FORM_CHANGES + ONE_USE_EACH).flatmap(
    lambda action: st.builds(dataclasses.replace, st.just(action), portal=st.integers(0, 3),
                             in_except=st.booleans())
)
meddle = st.builds(lambda event, change: Action("meddle", what=event, change=change),
                   st.sampled_from(EVENTS), st.sampled_from(CHANGES))


# Some 10 s here; under emulation (an aarch64 root under qemu-user) over 120 s.
# Derandomized: the same examples on every run, so that the verdict on a
# fault is the same on every run too.
@pytest.mark.timeout(900)
@settings(max_examples=1000, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(steps=st.lists(st.one_of(step, meddle), max_size=14),
       how=st.sampled_from(["", "subclass", "exhausted", *OVERRIDES]))
def test_random_sequences(namespaces, steps, how):
    difference = same_outcomes(namespaces, [Action("construct", how=how), *steps])
    assert difference is None, difference
