"""The fenced code blocks of the documentation pages, and a runner for a page.

A page's blocks run in the order they stand: its ```python blocks in one
namespace, as a reader runs them one after another in one interpreter, its
```sh (``shell``, ``bash``; ``console``: the lines after ``$ ``) blocks each
in bash. A Python block whose first line is ``# file: NAME`` is a file the
page asks the reader to save: it is written to NAME, not run. A block
preceded by an HTML comment ``<!-- not run: why -->`` is not run; a ```text
block right after a block (only blank lines between) is that block's output,
compared line by line.

Run as a script (``python docs_blocks.py PAGE``) it runs the page in the
working directory and exits 1 with the page and line of the first block
that fails.
"""

from __future__ import annotations

import contextlib
import io
import os
import re
import signal
import subprocess
import sys
import traceback
from dataclasses import dataclass
from pathlib import Path

PYTHON = frozenset({"python", "py"})
SHELL = frozenset({"sh", "shell", "bash", "console"})
OUTPUT = frozenset({"text"})

_FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`\s]*)[^`]*$")
_NOT_RUN = re.compile(r"^\s*<!--\s*not run:\s*(?P<why>.*?)\s*-->\s*$")
_MARKER = re.compile(r"^\s*<!--\s*not run\b")
_FILE = re.compile(r"^# file: (?P<name>[\w.-]+)\n")
SHELL_TIMEOUT = 300


@dataclass
class Block:
    page: Path
    line: int  # of the first line of code, 1-based
    lang: str
    code: str
    not_run: str | None = None  # why it is not run
    expected: str | None = None  # the ```text block that follows it
    expected_line: int = 0

    @property
    def where(self) -> str:
        return f"{self.page.name}:{self.line}"

    @property
    def runs(self) -> bool:
        return self.not_run is None and (self.lang in PYTHON or self.lang in SHELL)

    @property
    def file_name(self) -> str | None:
        """The file a Python block is to be saved as, if it says so."""
        found = _FILE.match(self.code) if self.lang in PYTHON else None
        return found.group("name") if found else None


class PageError(ValueError):
    """A page whose blocks cannot be read as the runner reads them."""


def blocks(page: Path) -> list[Block]:
    """Every fenced block of page, with its marker and the output shown after it."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found: list[Block] = []
    marker: tuple[int, str] | None = None  # a "not run" comment waiting for its block
    last: Block | None = None  # the previous block while only blank lines follow it
    i = 0
    while i < len(lines):
        text = lines[i]
        opening = _FENCE.match(text)
        if opening is None:
            if _MARKER.match(text):
                why = _NOT_RUN.match(text)
                if why is None or not why.group("why"):
                    raise PageError(f"{page.name}:{i + 1}: write the marker as <!-- not run: why -->")
                if marker is not None:
                    raise PageError(f"{page.name}:{marker[0]}: a not-run marker without its block")
                marker = (i + 1, why.group("why"))
            elif text.strip():
                if marker is not None:
                    raise PageError(f"{page.name}:{marker[0]}: a not-run marker must stand right "
                                    "before its block")
                last = None
            i += 1
            continue
        indent, fence = opening.group("indent"), opening.group("fence")
        lang = opening.group("info").lower()
        body: list[str] = []
        opened = i + 1
        i += 1
        while i < len(lines):
            stripped = lines[i][len(indent):] if lines[i].startswith(indent) else lines[i].lstrip()
            if stripped.startswith(fence[0] * len(fence)) and not stripped.strip(fence[0]).strip():
                break
            body.append(stripped)
            i += 1
        else:
            raise PageError(f"{page.name}:{opened}: a block without its closing fence")
        # i is the closing fence: the code starts len(body) lines above it (1-based)
        block = Block(page, i - len(body) + 1, lang, "\n".join(body) + "\n")
        i += 1
        if lang in OUTPUT and last is not None and last.runs:
            last.expected, last.expected_line = block.code, block.line
            last = None
            continue
        if marker is not None:
            block.not_run = marker[1]
            marker = None
        found.append(block)
        last = block
    if marker is not None:
        raise PageError(f"{page.name}:{marker[0]}: a not-run marker without its block")
    return found


def same_output(got: str, expected: str) -> bool:
    """Equal but for spaces at line ends and blank lines at the end."""
    def norm(text: str) -> list[str]:
        return [line.rstrip() for line in text.rstrip().splitlines()]
    return norm(got) == norm(expected)


def _shell_script(block: Block) -> str:
    if block.lang != "console":
        return block.code
    return "".join(line[2:] + "\n" for line in block.code.splitlines() if line.startswith("$ "))


def _run_shell(block: Block) -> str | None:
    """Why the shell block failed, or None."""
    # a session of its own, so that a block that hangs is ended with all it started
    with subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", _shell_script(block)], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=SHELL_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            stdout, stderr = proc.communicate()
            return f"the shell block ran longer than {SHELL_TIMEOUT} s\n{stdout}{stderr}"
    done = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    if done.returncode != 0:
        return (f"the shell block failed (exit status {done.returncode})\n"
                f"--- standard output\n{done.stdout}--- standard error\n{done.stderr}")
    if block.expected is not None and not same_output(done.stdout, block.expected):
        return (f"printed other than the output shown at line {block.expected_line}:\n{done.stdout}"
                f"--- standard error\n{done.stderr}")
    return None


def _run_python(block: Block, namespace: dict[str, object]) -> str | None:
    """Why the Python block failed, or None."""
    # padded so that a traceback shows the page's own line numbers
    code = compile("\n" * (block.line - 1) + block.code, str(block.page), "exec")
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            exec(code, namespace)
    except BaseException:
        return f"the Python block failed\n{out.getvalue()}{traceback.format_exc()}"
    if block.expected is not None and not same_output(out.getvalue(), block.expected):
        return f"printed other than the output shown at line {block.expected_line}:\n{out.getvalue()}"
    return None


def run_page(page: Path) -> int:
    """Run the page's blocks in order, in the working directory; 1 and a message on the first failure."""
    namespace: dict[str, object] = {"__name__": "__main__"}
    for block in blocks(page):
        if not block.runs:
            continue
        if block.file_name is not None:
            Path(block.file_name).write_text(block.code, encoding="utf-8")
            continue
        failure = _run_python(block, namespace) if block.lang in PYTHON else _run_shell(block)
        if failure is not None:
            print(f"{block.where}: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(run_page(Path(sys.argv[1])))
