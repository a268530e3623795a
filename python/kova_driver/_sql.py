"""A small SQL lexer: where the code is, as opposed to literals, quoted names and comments.

Enough to count statements, find a statement's first keyword and put
parameters only where the server reads code. It follows the lexical rules of
the development server's parser (a PostgreSQL-style flex scanner), character
for character where it matters:

- names and keywords start with A-Z, a-z, ``_``, a control character other
  than whitespace or any character beyond ASCII (every byte of its UTF-8
  form is >= 0x80) and go on with those, the digits and ``$``; a number runs over digits, points, ``_`` separators and
  exponents and stops before anything else, so ``1E'x'`` is a number and an
  E string;
- ``'...'`` with ``''`` inside; ``E'...'`` (only where a token starts) with
  backslash escapes; ``B'..'``, ``X'..'``, ``N'..'``; ``"..."`` names with
  ``""`` inside (``U&'..'`` and ``U&"..."`` are ``U``, ``&`` and a literal to it);
  names in backquotes, with two backquotes for one inside;
- ``$tag$...$tag$`` strings, the tag being a name without ``$``;
- ``--`` comments, ended by CR or LF; ``/* */`` comments, which nest.

An unterminated literal or comment runs to the end of the text, so nothing
after it is ever taken for code.

Each piece also says whether SQL dialects of the same family could read it
differently (``doubt``): a backslash in a quoted literal, an E or U& prefix,
a dollar-quoted string, a ``$`` in code, a nested comment, a ``--`` comment
ended by a lone CR, a NUL character, an unterminated literal or comment.
Parameters are only written into texts whose reading is certain up to the
last placeholder (see :func:`kova_driver.dbapi.bind`).
"""

from __future__ import annotations

import string
from typing import Iterator, NamedTuple

__all__ = ["segments", "scan", "Piece", "split_statements", "count_statements", "first_keyword",
           "CODE", "STRING", "NAME", "COMMENT", "QMARK", "NAMED", "UNICODE_SPACES", "DOUBTS_ANYWHERE"]

CODE = "code"
STRING = "string"
NAME = "name"
COMMENT = "comment"
QMARK = "qmark"  # a ``?`` in code
NAMED = "named"  # a ``:name`` in code

# The server's whitespace (and see UNICODE_SPACES).
SPACE = " \t\n\v\f\r"

# The server takes the control characters other than its whitespace for
# letters of a name (other dialects do not).
_CONTROL = frozenset(chr(c) for c in [*range(0x00, 0x09), *range(0x0E, 0x20), 0x7F])
_ASCII_START = frozenset(string.ascii_letters + "_") | _CONTROL
_ASCII_CONT = frozenset(string.ascii_letters + string.digits + "_$") | _CONTROL
_DIGITS = frozenset(string.digits)


# Before it scans a text, the server turns these into plain spaces where it
# finds them in code (its own quick reading of quotes and -- comments);
# anywhere else they would be letters of a name.
UNICODE_SPACES = frozenset("\u00a0\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
                           "\u200a\u200b\u202f\u205f\u2060\u3000\ufeff")


NUMBERED_PARAMETER = "a numbered parameter (?1)"
# The server's quick reading that turns these spaces into plain ones does not
# know block comments, E strings or backquoted names, so where it makes a
# space of one, and where a letter of a name, depends on what came before.
UNICODE_SPACE_IN_CODE = "a Unicode space in code"
#: Doubts that keep parameters out of a text wherever they are.
DOUBTS_ANYWHERE = frozenset({NUMBERED_PARAMETER, UNICODE_SPACE_IN_CODE})


def _ident_start(c: str) -> bool:
    return c in _ASCII_START or (c >= "\x80" and c not in UNICODE_SPACES)


def _ident_cont(c: str) -> bool:
    return c in _ASCII_CONT or (c >= "\x80" and c not in UNICODE_SPACES)


_TAG_START = frozenset(string.ascii_letters + "_")
_TAG_CONT = frozenset(string.ascii_letters + string.digits + "_")


def _tag_start(c: str) -> bool:
    return c in _TAG_START or c >= "\x80"


def _tag_cont(c: str) -> bool:
    return c in _TAG_CONT or c >= "\x80"


def _name_doubt(word: str) -> str:
    if "$" in word:
        return "a $ in a name"
    return "a control character in a name" if any(c in _CONTROL for c in word) else ""


class Piece(NamedTuple):
    """A piece of the text: ``sql[start:end]`` is of ``kind``.

    ``doubt`` says why dialects could read the piece differently ("" when
    they cannot); ``broken`` is set for a literal or comment without its end.
    """

    kind: str
    start: int
    end: int
    doubt: str = ""
    broken: bool = False


def scan(sql: str) -> list[Piece]:
    """The pieces of the text in order; together they cover it exactly.

    Code comes in runs of kind CODE, with QMARK pieces for ``?`` and NAMED
    pieces for ``:name`` (only where no name, number or ``:`` comes right
    before it); a piece of code that dialects read differently (a ``$``, a
    ``?1``, a NUL) is a CODE piece of its own with a ``doubt``.
    """
    n = len(sql)
    pieces: list[Piece] = []
    code_start = 0
    i = 0
    while i < n:
        c = sql[i]
        piece: Piece | None = None
        if c == "'":
            piece = _string(sql, i, i, escapes=False)
        elif c == '"':
            piece = _quoted_name(sql, i, i)
        elif c == "`":
            # the server's backquoted name; an operator character to other dialects
            piece = _quoted_name(sql, i, i, "`")
            piece = piece._replace(doubt=piece.doubt or "a `backquoted` name")
        elif c == "-" and sql.startswith("--", i):
            piece = _line_comment(sql, i)
        elif c == "/" and sql.startswith("/*", i):
            piece = _block_comment(sql, i)
        elif c == "$":
            piece = _dollar(sql, i)
        elif c in _DIGITS or (c == "." and i + 1 < n and sql[i + 1] in _DIGITS):
            i = _number_end(sql, i)
            continue
        elif _ident_start(c):
            nxt = sql[i + 1] if i + 1 < n else ""
            if nxt == "'" and c in "eE":
                piece = _string(sql, i, i + 1, escapes=True)
            elif nxt == "'" and c in "bBxXnN":
                piece = _string(sql, i, i + 1, escapes=False)
            elif nxt == "&" and c in "uU" and i + 2 < n and sql[i + 2] in "'\"":
                # The server reads U, & and a plain literal; other dialects a literal with escapes.
                piece = Piece(CODE, i, i + 2, "a U& literal with Unicode escapes")
            else:
                j = i + 1
                while j < n and _ident_cont(sql[j]):
                    j += 1
                doubt = _name_doubt(sql[i:j])
                if not doubt:
                    i = j
                    continue
                piece = Piece(CODE, i, j, doubt)
        elif c == "?":
            if i + 1 < n and sql[i + 1] in _DIGITS:
                # the server reads a whole number after it (?1e5 is ? and 1e5)
                piece = Piece(CODE, i, _number_end(sql, i + 1), NUMBERED_PARAMETER)
            else:
                piece = Piece(QMARK, i, i + 1)
        elif c == ":":
            if sql.startswith("::", i):
                i += 2
                continue
            prev = sql[i - 1] if i else ""
            j = i + 1
            if j < n and _ident_start(sql[j]) and not (prev == ":" or (prev and _ident_cont(prev))):
                j += 1
                while j < n and _ident_cont(sql[j]):
                    j += 1
                if j == i + 2 and sql[i + 1] in "eEbBxXnN" and sql.startswith("'", j):
                    i += 1  # :E'...' is a colon and a string
                    continue
                piece = Piece(NAMED, i, j, _name_doubt(sql[i:j]))
            else:
                i += 1
                continue
        elif c in UNICODE_SPACES:
            piece = Piece(CODE, i, i + 1, UNICODE_SPACE_IN_CODE)
        else:
            i += 1
            continue
        if piece.start > code_start:
            pieces.append(Piece(CODE, code_start, piece.start))
        if not piece.doubt and piece.kind != CODE and "\x00" in sql[piece.start:piece.end]:
            piece = piece._replace(doubt="a NUL character")
        pieces.append(piece)
        i = code_start = piece.end
    if code_start < n:
        pieces.append(Piece(CODE, code_start, n))
    return pieces


def _string(sql: str, begin: int, quote_at: int, escapes: bool) -> Piece:
    """A '...' string whose opening quote is at ``quote_at`` (a prefix starts at ``begin``)."""
    n = len(sql)
    j = quote_at + 1
    while j < n:
        c = sql[j]
        if escapes and c == "\\":
            j += 2
            continue
        if c == "'":
            if j + 1 < n and sql[j + 1] == "'":
                j += 2
                continue
            body = sql[quote_at + 1:j]
            if escapes:
                return Piece(STRING, begin, j + 1, "an E'...' string with backslash escapes")
            return Piece(STRING, begin, j + 1, "a backslash in a string" if "\\" in body else "")
        j += 1
    return Piece(STRING, begin, n, "an unterminated string", True)


def _quoted_name(sql: str, begin: int, quote_at: int, quote: str = '"') -> Piece:
    end = sql.find(quote, quote_at + 1)
    while end >= 0 and sql.startswith(quote * 2, end):
        end = sql.find(quote, end + 2)
    if end < 0:
        return Piece(NAME, begin, len(sql), "an unterminated quoted name", True)
    return Piece(NAME, begin, end + 1, "a backslash in a quoted name" if "\\" in sql[quote_at:end] else "")


def _line_comment(sql: str, i: int) -> Piece:
    n = len(sql)
    j = i + 2
    while j < n and sql[j] not in "\r\n":
        j += 1
    if j < n and sql[j] == "\r" and not sql.startswith("\r\n", j):
        return Piece(COMMENT, i, j, "a -- comment ended by a lone carriage return")
    return Piece(COMMENT, i, j)


def _block_comment(sql: str, i: int) -> Piece:
    depth = 0
    nested = False
    j = i
    n = len(sql)
    while j < n:
        if sql.startswith("/*", j):
            depth += 1
            nested = nested or depth > 1
            j += 2
        elif sql.startswith("*/", j):
            depth -= 1
            j += 2
            if depth == 0:
                return Piece(COMMENT, i, j, "a nested /* comment" if nested else "")
        else:
            j += 1
    return Piece(COMMENT, i, n, "an unterminated /* comment", True)


def _dollar(sql: str, i: int) -> Piece:
    n = len(sql)
    j = i + 1
    if j < n and _tag_start(sql[j]):
        j += 1
        while j < n and _tag_cont(sql[j]):
            j += 1
    if j < n and sql[j] == "$":
        delimiter = sql[i:j + 1]
        close = sql.find(delimiter, j + 1)
        if close < 0:
            return Piece(STRING, i, n, "an unterminated $-quoted string", True)
        return Piece(STRING, i, close + len(delimiter), "a $-quoted string")
    # A parameter ($1), or a lone $: the rest is read again as a name or number.
    return Piece(CODE, i, i + 1, "a $ outside a string")


def _number_end(sql: str, i: int) -> int:
    """The end of the number starting at ``i`` (a digit, or a point before one).

    The server's numbers run on over digits, points, ``_`` between two digits
    and exponents (``1.5.5`` and ``1e5e5`` are one, faulty, number), and stop
    before anything else, so ``1e'x'`` is a number and an E string.
    """
    n = len(sql)
    j = i + 1
    while j < n:
        c = sql[j]
        if c in _DIGITS or c == ".":
            j += 1
        elif c == "_" and sql[j - 1] in _DIGITS and j + 1 < n and sql[j + 1] in _DIGITS:
            j += 2
        elif c in "eE" and j + 1 < n and sql[j + 1] in _DIGITS:
            j += 2
        elif c in "eE" and j + 2 < n and sql[j + 1] in "+-" and sql[j + 2] in _DIGITS:
            j += 3
        else:
            break
    return j


def segments(sql: str) -> Iterator[tuple[str, str]]:
    """Yields (kind, text) pieces that together are `sql`; kind is "code", "string",
    "name" or "comment" (placeholders are code)."""
    run: list[str] = []
    for piece in scan(sql):
        text = sql[piece.start:piece.end]
        if piece.kind in (CODE, QMARK, NAMED):
            run.append(text)
            continue
        if run:
            yield CODE, "".join(run)
            run = []
        yield piece.kind, text
    if run:
        yield CODE, "".join(run)


_ALL_SPACE = SPACE + "".join(sorted(UNICODE_SPACES))


def split_statements(sql: str) -> list[str]:
    """The texts of the statements, split at the ``;`` in code, leaving out those
    with nothing but whitespace and comments, as the server does."""
    out: list[str] = []
    current: list[str] = []
    has_code = False
    for kind, text in segments(sql):
        if kind != CODE:
            current.append(text)
            has_code = has_code or kind != COMMENT
            continue
        parts = text.split(";")
        for k, part in enumerate(parts):
            if k:
                if has_code:
                    out.append("".join(current))
                current, has_code = [], False
            current.append(part)
            has_code = has_code or bool(part.strip(_ALL_SPACE))
    if has_code:
        out.append("".join(current))
    return out


def count_statements(sql: str) -> int:
    """How many statements the text holds: pieces between ';' in code with anything but comments in them."""
    return len(split_statements(sql))


def first_keyword(sql: str) -> str:
    """The first word of code in the text, upper-cased ("" if none); opening parentheses are skipped."""
    for kind, text in segments(sql):
        if kind == COMMENT:
            continue
        if kind != CODE:
            return ""
        stripped = text.lstrip(_ALL_SPACE + "(")
        if not stripped:
            continue
        if not _ident_start(stripped[0]):
            return ""
        j = 1
        while j < len(stripped) and _ident_cont(stripped[j]):
            j += 1
        return stripped[:j].upper()
    return ""
