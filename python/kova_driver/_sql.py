"""A small SQL lexer: where the code is, as opposed to literals, quoted names and comments.

Enough to count statements, find a statement's first keyword and put
parameters only where the server reads code. It knows the quoting of the
KOVA development server's dialect: '...' with '' inside, E'...' with
backslash escapes, "..." names, $tag$...$tag$ strings, -- and nested /* */
comments. An unterminated literal or comment runs to the end of the text,
so nothing after it is ever taken for code.
"""

from __future__ import annotations

import re
from typing import Iterator

__all__ = ["segments", "count_statements", "first_keyword", "CODE"]

CODE = "code"
_DOLLAR_TAG = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")


def _is_ident_char(c: str) -> bool:
    return c.isalnum() or c in "_$"


def segments(sql: str) -> Iterator[tuple[str, str]]:
    """Yields (kind, text) pieces that together are `sql`; kind is "code", "string",
    "name" or "comment"."""
    n = len(sql)
    i = 0
    start = 0
    while i < n:
        c = sql[i]
        end = -1
        kind = ""
        if c == "'":
            escapes = i > 0 and sql[i - 1] in "Ee" and (i < 2 or not _is_ident_char(sql[i - 2]))
            begin = i - 1 if escapes else i
            end = _quoted_end(sql, i, "'", escapes)
            kind = "string"
            i_begin = begin
        elif c == '"':
            end = _quoted_end(sql, i, '"', False)
            kind = "name"
            i_begin = i
        elif c == "-" and sql.startswith("--", i):
            nl = sql.find("\n", i)
            end = n if nl < 0 else nl + 1
            kind = "comment"
            i_begin = i
        elif c == "/" and sql.startswith("/*", i):
            end = _block_comment_end(sql, i)
            kind = "comment"
            i_begin = i
        elif c == "$" and (i == 0 or not _is_ident_char(sql[i - 1])):
            m = _DOLLAR_TAG.match(sql, i)
            if m:
                close = sql.find(m.group(0), m.end())
                end = n if close < 0 else close + len(m.group(0))
                kind = "string"
                i_begin = i
        if end < 0:
            i += 1
            continue
        if i_begin > start:
            yield CODE, sql[start:i_begin]
        yield kind, sql[i_begin:end]
        i = start = end
    if start < n:
        yield CODE, sql[start:]


def _quoted_end(sql: str, i: int, quote: str, escapes: bool) -> int:
    n = len(sql)
    j = i + 1
    while j < n:
        c = sql[j]
        if escapes and c == "\\":
            j += 2
            continue
        if c == quote:
            if j + 1 < n and sql[j + 1] == quote:
                j += 2
                continue
            return j + 1
        j += 1
    return n


def _block_comment_end(sql: str, i: int) -> int:
    depth = 0
    j = i
    n = len(sql)
    while j < n:
        if sql.startswith("/*", j):
            depth += 1
            j += 2
        elif sql.startswith("*/", j):
            depth -= 1
            j += 2
            if depth == 0:
                return j
        else:
            j += 1
    return n


def count_statements(sql: str) -> int:
    """How many statements the text holds: pieces between top-level ';' with any code in them."""
    count = 0
    has_code = False
    for kind, text in segments(sql):
        if kind == "comment":
            continue
        if kind != CODE:
            has_code = True
            continue
        for i, part in enumerate(text.split(";")):
            if i > 0:
                count += has_code
                has_code = False
            if part.strip():
                has_code = True
    return count + has_code


_WORD = re.compile(r"[A-Za-z_]+")


def first_keyword(sql: str) -> str:
    """The first word of code in the text, upper-cased ("" if none); opening parentheses are skipped."""
    for kind, text in segments(sql):
        if kind == "comment":
            continue
        if kind != CODE:
            return ""
        stripped = text.lstrip().lstrip("(").lstrip()
        while stripped.startswith("("):
            stripped = stripped.lstrip("(").lstrip()
        if not stripped:
            continue
        m = _WORD.match(stripped)
        return m.group(0).upper() if m else ""
    return ""
