"""The documentation's pages and their Python blocks, which the suite runs."""

from pathlib import Path

from pytest_examples import CodeExample, find_examples

PROJECT = Path(__file__).resolve().parents[2]
# Every page a reader may copy code from: the front page, the guide and the
# contributors' file.
DOCS = [PROJECT / "README.md", *sorted((PROJECT / "docs").glob("*.md")), PROJECT / "CONTRIBUTING.md"]


def doc_blocks() -> list[CodeExample]:
    """The Python blocks of every documentation page, in order."""
    return [block for page in DOCS for block in find_examples(page)]


def doc_block(host: str) -> str:
    """The block whose fence names the file a host runs it as (host="app.py")."""
    (block,) = (b for b in doc_blocks() if b.prefix_settings().get("host") == host)
    return block.source
