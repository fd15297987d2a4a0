"""The stub: checked against the built module, and used as a user would."""

import ast
import os
import re
import subprocess
import sys
import typing
from pathlib import Path

import pytest
from support.processes import scaled

import velsora._core.runtime.portal as m

# Each test runs its scenario in subprocesses.
pytestmark = pytest.mark.once

pytest.importorskip("mypy", reason="needs mypy, not installed here (no wheel of its librt, as on CPython 3.13t)")

HERE = Path(__file__).resolve().parent
CORRECT = HERE / "typecheck" / "uses_correctly.py"
WRONG = HERE / "typecheck" / "uses_wrongly.py"


def run_tool(args: list[str], cwd: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    # Under the sanitizer run, the type checker's own compiled code is no
    # business of the leak check.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, timeout=scaled(300), cwd=cwd, env=env
    )


def test_stub_matches_the_built_module(tmp_path):
    result = run_tool(["mypy.stubtest", "velsora._core.runtime.portal"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def expected_errors(path: Path) -> set[tuple[int, str]]:
    """The (line, code) pairs marked `# error: CODE[, CODE...]`."""
    marked = re.compile(r"#\s*error:\s*([\w, -]+?)\s*$")
    return {
        (number, code.strip())
        for number, line in enumerate(path.read_text().splitlines(), start=1)
        if (found := marked.search(line))
        for code in found.group(1).split(",")
    }


def test_strict_mypy_accepts_right_uses_and_flags_wrong_ones(tmp_path):
    result = run_tool(
        ["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(CORRECT), str(WRONG)],
        tmp_path,
    )
    reported = re.findall(r"^(.+?):(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.MULTILINE)
    assert {(Path(f).name, int(line), code) for f, line, code in reported} == {
        (WRONG.name, line, code) for line, code in expected_errors(WRONG)
    }, result.stdout
    assert len(expected_errors(WRONG)) == 24


def test_the_stub_s_field_types_are_those_of_a_real_portal():
    # stubtest passes over the slots' types, and mypy reads them only as the
    # uses above do: here they are held to the fields of a real Portal.
    stub = ast.parse((Path(m.__file__).parent / "portal.pyi").read_text())
    namespace: dict = {}
    for statement in stub.body:
        if isinstance(statement, (ast.Import, ast.ImportFrom)):
            exec(compile(ast.Module([statement], []), "portal.pyi", "exec"), namespace)
    (portal_class,) = (node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == "Portal")
    fields = {node.target.id: eval(compile(ast.Expression(node.annotation), "portal.pyi", "eval"), namespace)
              for node in portal_class.body if isinstance(node, ast.AnnAssign)}
    assert sorted(fields) == sorted(m.Portal.__slots__)
    p = m.Portal()
    try:
        wrong = {name: type(getattr(p, name)) for name, kind in fields.items()
                 if not isinstance(getattr(p, name), typing.get_origin(kind) or kind)}
    finally:
        p.close()
    assert wrong == {}
