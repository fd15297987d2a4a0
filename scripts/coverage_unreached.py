"""The lines of the C++ sources that the suite does not reach, each excused.

Reads gcovr's JSON report and scripts/coverage-unreached.txt. Every line
that no test ran must be listed there with the reason; an entry that excuses
no line of today's report (the line is reached now, or gone) fails too.

usage: python scripts/coverage_unreached.py REPORT.json
"""

import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
UNREACHED = ROOT / "scripts" / "coverage-unreached.txt"


def excuses() -> dict[tuple[str, str], str]:
    """(file name, line text) -> reason, from records of a file name, then
    the line indented by two spaces after "- ", then "why: " and the reason."""
    entries, file, line = {}, None, None
    for raw in UNREACHED.read_text(encoding="utf-8").splitlines():
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        if not raw.startswith(" "):
            file = text
        elif text.startswith("- "):
            line = text[2:].strip()
        elif text.startswith("why: ") and file and line:
            entries[(file, line)] = text[5:]
    return entries


def main() -> int:
    report = json.loads(Path(sys.argv[1]).read_text(encoding="utf-8"))
    unreached = set()
    for source in report["files"]:
        path = ROOT / source["file"]
        lines = path.read_text(encoding="utf-8").splitlines()
        for line in source["lines"]:
            if line["count"] == 0 and not line.get("gcovr/noncode"):
                unreached.add((path.name, lines[line["line_number"] - 1].strip(), line["line_number"]))
    listed = excuses()
    failed = False
    for name, text, number in sorted(unreached):
        if (name, text) not in listed:
            print(f"unreached and not excused: {name}:{number}: {text}")
            failed = True
    for name, text in sorted(set(listed) - {(n, t) for n, t, _ in unreached}):
        print(f"stale entry in {UNREACHED.name}: {name}: {text}")
        failed = True
    print(f"unreached lines: {len(unreached)}, each excused" if not failed else "coverage-unreached: FAILED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
