"""Prints a pip constraints file that pins every lower bound pyproject.toml
declares (the build's requirements, the package's dependencies and a
dependency group) to exactly that bound, so that a run installs the oldest
versions the project claims to work with.

    python scripts/floors.py GROUP > floors.txt
"""

import sys
import tomllib
from pathlib import Path

from packaging.requirements import Requirement


def group(groups: dict, name: str) -> list[str]:
    requirements = []
    for entry in groups[name]:
        if isinstance(entry, dict):
            requirements += group(groups, entry["include-group"])
        else:
            requirements.append(entry)
    return requirements


def main() -> None:
    project = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
    declared = [
        *project["build-system"]["requires"],
        *project["project"]["dependencies"],
        *group(project["dependency-groups"], sys.argv[1]),
    ]
    for text in declared:
        requirement = Requirement(text)
        (floor,) = (spec.version for spec in requirement.specifier if spec.operator == ">=")
        marker = f"; {requirement.marker}" if requirement.marker else ""
        print(f"{requirement.name}=={floor}{marker}")


if __name__ == "__main__":
    main()
