"""A traceback read one way for every test: the names of its entries, the
members' own entries and code objects among them, and the names that a
comparison of two implementations shows."""

import traceback
from collections.abc import Callable
from types import CodeType

from support import texts

# Every entry of a member is named for it under the module's class.
ENTRY = f"{texts.MODULE_NAME}.Portal."


def names(exc: BaseException) -> list[str]:
    """The function name of each entry, outermost first."""
    return [entry.name for entry in traceback.extract_tb(exc.__traceback__)]


def member_entries(exc: BaseException) -> list[traceback.FrameSummary]:
    """The entries that a member of the module added, outermost first."""
    return [entry for entry in traceback.extract_tb(exc.__traceback__) if entry.name.startswith(ENTRY)]


def member_codes(exc: BaseException) -> list[CodeType]:
    """The code objects of those entries, outermost first."""
    found, tb = [], exc.__traceback__
    while tb:
        if tb.tb_frame.f_code.co_name.startswith(ENTRY):
            found.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    return found


def shown_names(exc: BaseException, shown: Callable[[CodeType], str | None]) -> list[str]:
    """The names that `shown` gives each entry's code, outermost first, with
    the entries it gives None left out and a run of one name counted once:
    what a comparison of two implementations reads, each of which may catch
    and raise again in one frame or in two."""
    found: list[str] = []
    tb = exc.__traceback__
    while tb is not None:
        name = shown(tb.tb_frame.f_code)
        if name is not None and (not found or found[-1] != name):
            found.append(name)
        tb = tb.tb_next
    return found
