"""Every example of README.md and docs/*.md runs as written.

The pages tell a reader to start the sample server (``kova serve --sample``)
and to set KOVA_HOST and KOVA_PASSWORD for it; the examples connect through
those variables. This test does the same: it starts ``kova serve --sample``
once, on a free port, sets the two variables, and runs each page's blocks in
a fresh working directory (with the checkout's ``examples/`` in it), in the
order they stand: the Python blocks of a page in one interpreter, each
shell block in bash with ``kova`` and ``python`` on PATH. A ``kova serve`` in a shell block
is started on a free port and stopped once it serves. A ```text block right
after a block is its output and must match. Blocks marked
``<!-- not run: why -->`` are skipped; a failure names the page and line.
"""

from __future__ import annotations

import os
import re
import secrets
import shlex
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from docs_blocks import PageError, blocks

pytest.importorskip("duckdb")
pytest.importorskip("_kova_driver_py")

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RUNNER = Path(__file__).with_name("docs_blocks.py")
SERVING = re.compile(r"^kova: serving .* on (?P<host>\S+) for organization")
PAGE_TIMEOUT = 300

# `kova` as the docs use it: the checkout's package run by this interpreter. A
# `kova serve` would serve until Ctrl-C: it is given a free port, and stopped
# (SIGTERM, its own clean stop) once it says that it serves.
KOVA_SHIM = textwrap.dedent("""\
    #!{python}
    import os, signal, subprocess, sys
    command = [sys.executable, "-m", "kova_driver", *sys.argv[1:]]
    if sys.argv[1:2] != ["serve"]:
        os.execv(sys.executable, command)
    server = subprocess.Popen(command + ["--port", "0"], stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    sys.stdout.write(line)
    if line.startswith("kova: serving "):
        server.send_signal(signal.SIGTERM)
    try:
        sys.exit(server.wait(timeout=60))
    except subprocess.TimeoutExpired:
        server.kill()
        sys.exit("kova serve did not stop on SIGTERM")
    """)


def _env(bin_dir: Path, **extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOVA_")}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    env["PATH"] = os.pathsep.join([str(bin_dir), env.get("PATH", "")])
    env.update(extra)
    return env


@pytest.fixture(scope="session")
def bin_dir(tmp_path_factory):
    """A directory with `kova` and `python` as a reader of the docs has them."""
    path = tmp_path_factory.mktemp("docs-bin")
    (path / "kova").write_text(KOVA_SHIM.format(python=sys.executable))
    # a script, not a link: a link to a virtual environment's interpreter leaves the environment
    (path / "python").write_text(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} \"$@\"\n")
    for name in ("kova", "python"):
        (path / name).chmod(0o755)
    return path


@pytest.fixture(scope="session")
def sample_server(bin_dir, tmp_path_factory):
    """`kova serve --sample` on a free port: the KOVA_HOST and KOVA_PASSWORD of the docs."""
    password = secrets.token_urlsafe(12)
    log = tmp_path_factory.mktemp("docs-server") / "stderr"
    with open(log, "w") as stderr:
        server = subprocess.Popen([sys.executable, "-m", "kova_driver", "serve", "--sample", "--port", "0"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                                  text=True, env=_env(bin_dir, KOVA_PASSWORD=password))
    try:
        line = server.stdout.readline()  # the server's first line says where it serves
        found = SERVING.match(line)
        if found is None:
            server.kill()
            server.wait()
            pytest.fail(f"kova serve --sample did not start: {line}{log.read_text()}")
        yield {"KOVA_HOST": found.group("host"), "KOVA_PASSWORD": password}
    finally:
        server.terminate()
        server.wait(timeout=60)


def _page_id(page: Path) -> str:
    return page.relative_to(ROOT).as_posix()


@pytest.mark.parametrize("page", PAGES, ids=_page_id)
def test_every_example_of_the_page_runs(page, sample_server, bin_dir, tmp_path):
    try:
        found = blocks(page)
    except PageError as exc:
        pytest.fail(str(exc), pytrace=False)
    if not any(b.runs for b in found):
        return
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    done = subprocess.run([sys.executable, str(RUNNER), str(page)], cwd=tmp_path, env=_env(bin_dir, **sample_server),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PAGE_TIMEOUT)
    if done.returncode != 0:
        pytest.fail(f"{_page_id(page)}: {done.stderr}", pytrace=False)
