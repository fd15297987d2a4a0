"""Every dimension of what a member may meet, one table each, and the
differential sequences that a covering array over them makes: every pair of
forms of any two dimensions meets in at least one sequence.

The dimensions: the class of the Portal; the binding of each module-level
name (rebound to a stand-in's variant, deleted, met through a key of its
hash that compares oddly, with or without the name in builtins, found in
builtins only, or in builtins as well, where it must not be used); each
attribute of a stand-in that a member looks up, in each form of forms.py;
each field's value; the value that the coroutine gives back or raises (and
the arguments passed); the member used and the way the caller reaches it;
the caller's context (inside an except block, another thread, a forked
child); and the moment the changes come (before the use, or from inside a
stand-in while a member runs). Form 0 of each is the plain one.

One sequence: a Portal of the class is made; the changes that the row
names are made at their moment; in the caller's context, the use, then a
call for the value, each reached the row's way; then the aftermath.
"""

import functools
from dataclasses import dataclass

from support import covering
from support.differential import (AFTERMATH, BEHAVIOURS, EVENTS, FIELD_VALUES, FORM_TARGETS, IN_BUILTINS, MAKERS,
                                  NAMES, OVERRIDES, PLAIN, REFUSED, WAYS, Action, forms_of)


@dataclass(frozen=True)
class Dimension:
    name: str
    forms: tuple[str, ...]


COLLISIONS = ("raises", "equal", "unequal")

CLASS = Dimension("class", ("", "subclass", "exhausted", *REFUSED, *OVERRIDES))
BINDINGS = [Dimension(name, ("untouched", *MAKERS[name][1], "deleted",
                             *(f"collide-{how}" for how in COLLISIONS),
                             *(f"collide-{how}-builtins" for how in COLLISIONS if name in IN_BUILTINS),
                             *(f"in-builtins-{how}" for how in ("only", "also") if name in IN_BUILTINS)))
            for name in NAMES]
# Each attribute's dimension, named for it ("start_blocking_portal()" for a
# module-level value, which is called as it is found), and whose binding
# carries its form: the stand-in that name is bound to.
ATTRIBUTE = {target: target if "." in target else f"{target}()" for targets in FORM_TARGETS.values()
             for target in targets}
OWNERS = {ATTRIBUTE[target]: name for name, targets in FORM_TARGETS.items() for target in targets}
ATTRIBUTES = [Dimension(ATTRIBUTE[target], ("as-found", *(form.partition(":")[2] for form in forms_of(target))))
              for target in ATTRIBUTE]
FIELDS = [Dimension(name, ("untouched", *values, "unset")) for name, values in FIELD_VALUES.items()]
VALUE = Dimension("value", tuple(BEHAVIOURS))
USE = Dimension("use", ("closed", "call", "close", "reinit", "invalidate", "construct", "fork", "exit",
                        "call-by-keyword", "call-many"))
WAY = Dimension("way", tuple(WAYS))
CALLER = Dimension("caller", ("plain", "in-except", "another-thread", "forked-child"))
MOMENT = Dimension("moment", ("before", *EVENTS))

TABLE = [CLASS, *BINDINGS, *ATTRIBUTES, *FIELDS, VALUE, USE, WAY, CALLER, MOMENT]


def allowed(i: int, a: int, j: int, b: int) -> bool:
    """A stand-in's attribute has a form only where its name is bound to the
    stand-in: not deleted, nor met through a colliding key or in builtins."""
    for binding, attribute, bound, form in ((TABLE[i], TABLE[j], a, b), (TABLE[j], TABLE[i], b, a)):
        if OWNERS.get(attribute.name) == binding.name and form != 0:
            return not binding.forms[bound].startswith(("deleted", "collide-", "in-builtins-only"))
    return True


def sequence(row: dict[str, str]) -> list[Action]:
    changes = []
    for name in NAMES:
        binding = row[name]
        forms = ",".join(f"{target}:{row[ATTRIBUTE[target]]}" for target in FORM_TARGETS.get(name, [])
                         if row[ATTRIBUTE[target]] != "as-found")
        if binding == "deleted":
            changes.append(Action("delete", what=name))
        elif binding.startswith("collide-"):
            how, _, where = binding.removeprefix("collide-").partition("-")
            changes.append(Action("collide", what=name, how=how, form=where))
        elif binding == "in-builtins-only":
            changes.append(Action("in-builtins", what=name, how="only"))
        elif binding == "in-builtins-also":
            if forms:
                changes.append(Action("rebind", what=name, how=PLAIN.get(name, "plain"), form=forms))
            changes.append(Action("in-builtins", what=name, how="also"))
        elif binding != "untouched" or forms:
            variant = PLAIN.get(name, "plain") if binding == "untouched" else binding
            changes.append(Action("rebind", what=name, how=variant, form=forms))
    for field in FIELDS:
        value = row[field.name]
        if value == "unset":
            changes.append(Action("unset", what=field.name))
        elif value != "untouched":
            changes.append(Action("set", what=field.name, how=value))
    steps = [Action("construct", how=row["class"])]
    if changes:
        made = Action("changes", changes=tuple(changes))
        steps.append(made if row["moment"] == "before" else Action("meddle", what=row["moment"], change=made))
    caller = row["caller"]
    if caller == "forked-child":
        steps.append(Action("fork"))
    context = {"in_except": caller == "in-except", "thread": "another" if caller == "another-thread" else "caller",
               "way": row["way"]}
    value = row["value"]
    use = {"call": Action("call", how=value, nargs=1), "call-many": Action("call", how=value, nargs=9),
           "call-by-keyword": Action("call", what="by-keyword", how="plain-function"),
           "construct": Action("construct", how=row["class"])}.get(row["use"], Action(row["use"]))
    steps.append(Action(**{**vars(use), **context}))
    steps.append(Action("call", how=value, nargs=1, **context))
    return [*steps, *AFTERMATH]


# What an import can leave changed for the members: how each name is bound
# and found, met with every value, use, way and caller.
AFTER_AN_IMPORT = tuple(d.name for d in [*BINDINGS, VALUE, USE, WAY, CALLER, MOMENT])
# What a call meets on its way to the value it hands back, where every three
# forms are cheap enough to meet: the value, the names it looks up, the
# flag it reads, the caller's context and the way it reached the call.
CALL_PATH = ("value", "cast", "T", "PortalClosedError", "_closed", "caller", "way")


@functools.cache
def rows(over: tuple[str, ...] | None = None, strength: int = 2) -> tuple[dict[str, str], ...]:
    """The covering array's rows, over the dimensions named in `over` (every
    one by default); the others keep form 0."""
    crossed = [d for d in TABLE if over is None or d.name in over]
    names = [d.name for d in TABLE]
    chosen = [names.index(d.name) for d in crossed]
    array = covering.covering([len(d.forms) for d in crossed], strength,
                              lambda i, a, j, b: allowed(chosen[i], a, chosen[j], b))
    return tuple({**{d.name: d.forms[0] for d in TABLE}, **{d.name: d.forms[form] for d, form in zip(crossed, row)}}
                 for row in array)


def sequences(over: tuple[str, ...] | None = None, strength: int = 2) -> list[list[Action]]:
    return [sequence(row) for row in rows(over, strength)]
