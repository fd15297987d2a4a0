"""The tests' mirror of the module's texts (support/texts.py) against the
header that defines them, parsed: every constant mirrored, each the same."""

import re
from pathlib import Path

import pytest

from support import texts

HEADER = Path(__file__).resolve().parents[1] / "src" / "velsora" / "_core" / "runtime" / "texts.hpp"
# Read once: opening a file again leaves a block of the host's behind for
# some runs, which the leak hunt would take for the test's.
SOURCE = HEADER.read_text(encoding="utf-8") if HEADER.exists() else ""
CONSTANT = re.compile(r'inline constexpr const char\* (\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}
# A directive of the C formats that the module fills in.
DIRECTIVE = re.compile(r"%(?:\.\d+)?z?[dsSUR]")


def parsed() -> dict[str, str]:
    """Each constant of the header, its adjacent literals joined, as C joins them."""
    return {name: DIRECTIVE.sub("{}", "".join(re.sub(r"\\(.)", lambda e: ESCAPES[e[1]], piece)
                                              for piece in LITERAL.findall(value)))
            for name, value in CONSTANT.findall(SOURCE)}


@pytest.mark.skipif(not HEADER.exists(), reason="only beside the sources")
def test_every_text_of_the_header_is_mirrored_as_it_stands():
    header = parsed()
    mirror = {name.lower(): value for name, value in vars(texts).items() if name.isupper()}
    assert sorted(mirror) == sorted(header)
    assert {name: value for name, value in mirror.items() if header[name] != value} == {}

