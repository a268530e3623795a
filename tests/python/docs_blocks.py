"""The fenced code blocks of the documentation pages, and a runner for a page's Python blocks.

A page's ```python blocks run in order in one namespace, as a reader runs
them one after another in one interpreter; its ```sh (``shell``, ``bash``,
``console``) blocks run in a shell. A block preceded by an HTML comment
``<!-- not run: why -->`` is not run; a ```text block right after a block
(only blank lines between) is that block's output, compared line by line.

Run as a script (``python docs_blocks.py PAGE``) it runs the page's Python
blocks and exits 1 with the page and line of the first one that fails.
"""

from __future__ import annotations

import contextlib
import io
import re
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


def run_python_page(page: Path) -> int:
    """Run the page's Python blocks in order in one namespace; 1 and a message on the first failure."""
    namespace: dict[str, object] = {"__name__": "__main__"}
    for block in blocks(page):
        if not block.runs or block.lang not in PYTHON:
            continue
        # padded so that a traceback shows the page's own line numbers
        code = compile("\n" * (block.line - 1) + block.code, str(page), "exec")
        out = io.StringIO()
        try:
            if block.expected is None:
                exec(code, namespace)
            else:
                with contextlib.redirect_stdout(out):
                    exec(code, namespace)
        except BaseException:
            print(f"{block.where}: the Python block failed", file=sys.stderr)
            traceback.print_exc()
            return 1
        if block.expected is not None and not same_output(out.getvalue(), block.expected):
            print(f"{block.where}: printed other than the output shown at line "
                  f"{block.expected_line}:\n{out.getvalue()}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(run_python_page(Path(sys.argv[1])))
