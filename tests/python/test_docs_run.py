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


# How the runner reads a page: a marker skips exactly the block right after it,
# output belongs to the block right before it, and a page it cannot read fails
# rather than having blocks silently left out.
@pytest.mark.parametrize("page,expect", [
    ("<!-- not run: needs a cluster -->\n\n```python\nx = 1\n```\n```sh\nkova query 'select 1'\n```\n",
     [("python", 4, "needs a cluster", None), ("sh", 7, None, None)]),
    ("- item\n\n  ```sh\n  echo hi\n  ```\n\n  ```text\n  hi\n  ```\n",
     [("sh", 4, None, "hi\n")]),
    ("```python\nprint(1)\n```\n\nSome prose.\n\n```text\nnot its output\n```\n",
     [("python", 2, None, None), ("text", 8, None, None)]),
    ("````markdown\n```python\nnot code\n```\n````\n", [("markdown", 2, None, None)]),
], ids=["marker-skips-the-next-block-only", "indented-output", "prose-ends-output", "longer-fence"])
def test_the_runner_reads_blocks_markers_and_output(tmp_path, page, expect):
    path = tmp_path / "page.md"
    path.write_text(page)
    assert [(b.lang, b.line, b.not_run, b.expected) for b in blocks(path)] == expect


@pytest.mark.parametrize("page,message", [
    ("<!-- not run: why -->\nprose\n```python\nx = 1\n```\n", "right before its block"),
    ("<!-- not run -->\n```python\nx = 1\n```\n", "<!-- not run: why -->"),
    ("text\n<!-- not run: left over -->\n", "without its block"),
    ("```python\nx = 1\n", "without its closing fence"),
], ids=["marker-far-from-block", "marker-without-reason", "stale-marker", "unclosed-fence"])
def test_the_runner_refuses_pages_it_cannot_read(tmp_path, page, message):
    path = tmp_path / "page.md"
    path.write_text(page)
    with pytest.raises(PageError, match=re.escape(message)):
        blocks(path)


def test_the_reference_shows_fields_as_fields(tmp_path):
    """":raises X: why" in a page's description renders as a Raises field, not as its source text."""
    for name in ("sphinx", "myst_parser", "furo"):
        pytest.importorskip(name)
    out = tmp_path / "html"
    # in a process of its own: autodoc imports the package under mocks of its own
    done = subprocess.run([sys.executable, "-m", "sphinx", "-q", "-E", "-b", "html", str(ROOT / "docs"), str(out)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PAGE_TIMEOUT)
    assert done.returncode == 0, done.stderr
    shown = re.compile(r"<p>:(raises|param|returns?|rtype|type)\b")
    left = [f"{page.relative_to(out)}: {found.group()}" for page in sorted(out.rglob("*.html"))
            for found in [shown.search(page.read_text(encoding="utf-8"))] if found]
    assert left == []
    assert "<strong>TypeError</strong>" in (out / "reference" / "extension.html").read_text(encoding="utf-8")
