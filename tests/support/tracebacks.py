"""A traceback read one way for every test: the names of its entries, and
the members' own entries and code objects among them."""

import traceback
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
