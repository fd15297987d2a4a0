"""A release rehearsed on loopback: the sdist and the wheel uploaded to a
package index of our own with the twine that the workflow's publish action
bundles, installed from that index alone, and the workflow's own tag check
run on the right tag and on wrong ones.

    python scripts/rehearse_release.py SDIST WHEEL

Run with a Python that has PyYAML (scripts/test uses the tools venv). The
index runs on 127.0.0.1 without fallback to the public index, and is stopped
by its pid whatever happens. Exits 1 with the step that failed.
"""

import os
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import time
import tomllib
import urllib.error
import urllib.request
from pathlib import Path

import yaml

PROJECT = Path(__file__).resolve().parents[1]
WORKFLOW = PROJECT / ".github/workflows/wheels.yml"
DISTRIBUTION = "velsora-runtime"
# The twine that pypa/gh-action-pypi-publish v1.14.2 (the workflow's pin)
# bundles: its requirements/runtime.txt moved to twine 7, of which 7.0.0 is
# the only release. Metadata-Version 2.4 needs twine 6.1 or newer.
ACTION_TWINE = "twine==7.0.0"
INDEX_SERVER = "pypiserver[passlib]==2.4.3"
USER, PASSWORD = "rehearsal", "right-password"
A_CALL = """
import asyncio
from importlib.metadata import distribution
from velsora._core.runtime.portal import Portal

async def answer(x):
    await asyncio.sleep(0)
    return x * 2

portal = Portal()
try:
    print(portal.call(answer, 21))
finally:
    portal.close()
tags = [line for line in distribution("velsora-runtime").read_text("WHEEL").splitlines() if line.startswith("Tag: ")]
print(*tags)
"""


class RehearsalFailed(Exception):
    pass


def step(text: str) -> None:
    print(f"  {text}", flush=True)


def run(*command: str | Path, expect: int | None = 0, timeout: float = 600, **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=timeout, **kwargs)
    if expect is not None and result.returncode != expect:
        raise RehearsalFailed(f"{' '.join(map(str, command))} exited {result.returncode}, not {expect}:\n"
                              f"{result.stdout}{result.stderr}")
    return result


def refused(result: subprocess.CompletedProcess, *words: str) -> None:
    """A command that must have failed, saying one of `words`."""
    said = result.stdout + result.stderr
    if result.returncode == 0 or not any(w in said for w in words):
        raise RehearsalFailed(f"{' '.join(result.args)} was not refused with {words}:\n{said}")


def isolated_env() -> dict[str, str]:
    # This machine's pip configuration adds indexes and local wheel folders;
    # "from that index alone" means none of them.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    return env


def venv(path: Path) -> Path:
    run(sys.executable, "-m", "venv", path)
    return path / "bin"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_serving(url: str, server: subprocess.Popen) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise RehearsalFailed(f"the index exited {server.returncode} at start")
        try:
            urllib.request.urlopen(url, timeout=2).close()
            return
        except (urllib.error.URLError, ConnectionError):
            time.sleep(0.2)
    raise RehearsalFailed(f"the index did not answer at {url}")


def build_requirements(sdist: Path, tools: Path, work: Path) -> list[str]:
    """What the build backend asks for to build a wheel from the sdist, besides [build-system]."""
    with tarfile.open(sdist) as archive:
        archive.extractall(work, filter="data")
    (tree,) = work.iterdir()
    asked = run(tools, "-c", "import scikit_build_core.build as b; print(*b.get_requires_for_build_wheel())", cwd=tree)
    declared = tomllib.loads((tree / "pyproject.toml").read_text())["build-system"]["requires"]
    return [*declared, *asked.stdout.split()]


def tag_check() -> str:
    """The script of the workflow's step that compares the tag with project.version."""
    jobs = yaml.safe_load(WORKFLOW.read_text())["jobs"]
    (compare,) = (s for s in jobs["version"]["steps"] if s.get("name") == "compare")
    if compare.get("env", {}).get("TAG") != "${{ github.ref_name }}":
        raise RehearsalFailed("the tag check no longer reads the tag from TAG")
    return compare["run"]


def rehearse_tag_check(python_bin: Path) -> None:
    version = tomllib.loads((PROJECT / "pyproject.toml").read_text())["project"]["version"]
    script = tag_check()
    env = dict(os.environ, PATH=f"{python_bin}{os.pathsep}{os.environ['PATH']}")
    run("bash", "-e", "-c", script, cwd=PROJECT, env=dict(env, TAG=f"v{version}"))
    step(f"the workflow's tag check passes v{version}")
    for wrong in (f"v{version}.1", version, f"v{version}rc1"):
        result = run("bash", "-e", "-c", script, cwd=PROJECT, env=dict(env, TAG=wrong), expect=None)
        refused(result, f"tag {wrong} does not match project.version {version}")
    step("and refuses a tag that does not match project.version")


def rehearse(sdist: Path, wheel: Path, work: Path) -> None:
    tools = Path(sys.executable)
    index_bin = venv(work / "index-venv")
    run(index_bin / "python", "-m", "pip", "install", "--quiet", INDEX_SERVER, ACTION_TWINE)
    twine = index_bin / "twine"
    run(twine, "check", "--strict", sdist, wheel)
    step(f"{ACTION_TWINE}, as the publish action bundles it, checks both files")

    packages = work / "packages"
    packages.mkdir()
    # What an install from the index needs besides this project: anyio, and
    # the backend a build from the sdist asks for.
    needed = ["anyio", *build_requirements(sdist, tools, work / "sdist")]
    run(tools, "-m", "pip", "download", "--quiet", "--only-binary", ":all:", "--dest", packages, *needed)
    run(index_bin / "python", "-c", textwrap.dedent(f"""
        from passlib.apache import HtpasswdFile
        passwords = HtpasswdFile({str(work / 'htpasswd')!r}, new=True)
        passwords.set_password({USER!r}, {PASSWORD!r})
        passwords.save()
    """))

    port = free_port()
    url = f"http://127.0.0.1:{port}/"
    log = (work / "index.log").open("w")
    server = subprocess.Popen(
        [index_bin / "pypi-server", "run", "--host", "127.0.0.1", "--port", str(port), "--disable-fallback",
         "--passwords", work / "htpasswd", "--authenticate", "update", packages],
        stdout=log, stderr=subprocess.STDOUT,
    )
    try:
        wait_until_serving(url + "simple/", server)
        step(f"a package index on {url}, no fallback to the public index (pid {server.pid})")

        def upload(password: str, *files: Path) -> subprocess.CompletedProcess:
            # --verbose: the index says why it refuses only in the response's
            # body, which twine wraps at the terminal's width.
            return run(twine, "upload", "--non-interactive", "--disable-progress-bar", "--verbose",
                       "--repository-url", url, "--username", USER, "--password", password, *files,
                       expect=None, timeout=120, env=dict(os.environ, COLUMNS="500", NO_COLOR="1"))

        refused(upload("wrong-password", sdist, wheel), "403 Forbidden")
        step("an upload with a wrong password is refused")
        if (result := upload(PASSWORD, sdist, wheel)).returncode != 0:
            raise RehearsalFailed(f"the upload failed:\n{result.stdout}{result.stderr}")
        step("the sdist and the wheel are uploaded")
        for file in (sdist, wheel):
            refused(upload(PASSWORD, file), "already exists!")
        step("a second upload of either file is refused")

        index = ["--index-url", url + "simple/"]
        for kind, options, tag in [("wheel", [], "manylinux"), ("sdist", ["--no-binary", DISTRIBUTION], "linux_")]:
            bin_ = venv(work / f"user-{kind}")
            run(bin_ / "python", "-m", "pip", "install", "--quiet", *index, *options, DISTRIBUTION,
                env=isolated_env())
            said = run(bin_ / "python", "-c", A_CALL, cwd=work, timeout=60).stdout.split()
            if said[0] != "42" or not all(t.startswith("Tag:") or tag in t for t in said[1:]) or tag not in said[-1]:
                raise RehearsalFailed(f"the {kind} installed from the index said {said}")
            step(f"{DISTRIBUTION} installed from that index alone, from the {kind} ({said[-1]}), makes a call")
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()
    rehearse_tag_check(tools.parent)


def main() -> int:
    sdist, wheel = map(Path, sys.argv[1:3])
    work = Path(tempfile.mkdtemp(prefix="velsora-release-"))
    try:
        rehearse(sdist.resolve(), wheel.resolve(), work)
    except RehearsalFailed as failure:
        print(f"error: the release rehearsal failed: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
