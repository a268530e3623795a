"""What DuckDB's own tokenizer says of a bound text, for the binding's property tests and fuzz target:
a bound text must have its template's structure, each literal standing alone where it lands."""

from __future__ import annotations

from typing import Any

import duckdb

from kova_driver import _sql, dbapi


def nbytes(text: str) -> int:
    return len(text.encode("utf-8"))


def tokens(text: str) -> list[tuple[int, str]]:
    """DuckDB's tokens of the text: (byte offset, kind)."""
    return [(pos, str(kind)) for pos, kind in duckdb.tokenize(text)]


def layout(template: str, parameters: Any) -> list[tuple[str, str | None]]:
    """The bound text as (caller text, None) and (literal, placeholder) parts."""
    slot = _sql.NAMED if isinstance(parameters, dict) else _sql.QMARK
    values = iter(parameters)
    parts: list[tuple[str, str | None]] = []
    for piece in _sql.scan(template):
        text = template[piece.start:piece.end]
        if piece.kind == slot:
            value = parameters[text[1:]] if slot == _sql.NAMED else next(values)
            parts.append((dbapi.render_literal(value), text))
        else:
            parts.append((text, None))
    return parts


def caller_tokens(parts: list[tuple[str, str | None]], with_literals: bool) -> list[tuple[int, str]]:
    """The tokens of the bound text outside the literals, at their offsets in the template;
    with_literals also checks that each literal makes, where it lands, the tokens it makes alone
    (AssertionError otherwise)."""
    bound = "".join(" " + t + " " if ph is not None else t for t, ph in parts)
    toks = tokens(bound)
    regions = []  # a literal with its two spaces: [low, high) in the bound text's bytes
    at = 0
    for text, placeholder in parts:
        if placeholder is None:
            at += nbytes(text)
            continue
        low, high = at, at + nbytes(text) + 2
        regions.append((low, high, text, high - low - nbytes(placeholder)))
        at = high
    out = []
    for pos, kind in toks:
        shift = 0
        for low, high, _, grown in regions:
            if pos >= high:
                shift += grown
            elif pos >= low:
                break
            else:
                out.append((pos - shift, kind))
                break
        else:
            out.append((pos - shift, kind))
    if with_literals:
        for low, high, text, _ in regions:
            inside = [(pos - low - 1, kind) for pos, kind in toks if low <= pos < high]
            if inside != tokens(text):
                raise AssertionError(f"literal {text!r} is not tokens of its own in {bound!r}")
    return out
