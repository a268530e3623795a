"""Generated SQL texts and values against DuckDB's own scanner and the development server.

For every text that ``bind`` accepts, each literal must be tokens of its own
where it lands (the same tokens it makes alone), the caller's tokens must be
those the text makes with NULL for every value, and the statement count must
be the text's; through the development server, every value comes back exactly.
"""

from __future__ import annotations

import decimal
import struct

import pytest

duckdb = pytest.importorskip("duckdb")
hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, example, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from kova_driver import _sql, dbapi  # noqa: E402
from kova_driver.server import DevServer  # noqa: E402
from binding_oracle import caller_tokens, layout, nbytes, tokens  # noqa: E402

# Pieces of text around placeholders: quoting, comments with CR and LF, dollar
# quotes with tags beyond ASCII, casts, words a placeholder can be glued to.
FRAGMENTS = [
    "?", "?", "?", " ", "\n", "\r", "\r\n", "\t", "\f", ",", ";", "(", ")", "-", "+", "*", "/", "=",
    "::int", "::", ":", ":a", ":b", "select", "E", "e", "U&", "B", "X", "N", "LIMIT", "AND", "x", "é", "ü1",
    "$", "$é$", "$$", "$a$", "$1", "?1", "1", "1e", ".5", "_", "'", "''", "'a'", "'?'", "'\\'", "'--'", '"',
    '"?"', '""', '"a""b"', "--", "-- ?", "/*", "*/", "/* ? */", "/*/*", "\\", "\x00", "||", "[", "]",
]

HOSTILE = [
    "'", "''", "\\", "\\'", "'; select 1; --", "$$", "$é$", "$a$", "*/", "/*", "--", "\r", "\n", "\x00",
    "?", ":a", '"', "E'", "\\x27", "\u2028", "é$é", "'||'", "\\\\'", "');--",
]

values_in_range = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**63), 2**64 - 1),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=40),
    st.sampled_from(HOSTILE),
    st.lists(st.sampled_from(HOSTILE), max_size=4).map("".join),
    st.binary(max_size=24),
    st.tuples(st.integers(-(10**19), 10**19), st.integers(-18, 18)).map(
        lambda t: decimal.Decimal(t[0]).scaleb(t[1])),
)
any_value = st.one_of(values_in_range, st.integers(), st.decimals())

texts = st.lists(st.sampled_from(FRAGMENTS), max_size=24).map("".join)


@st.composite
def bindings(draw, values=any_value):
    template = draw(texts)
    pieces = _sql.scan(template)
    if draw(st.booleans()):
        names = {template[p.start + 1:p.end] for p in pieces if p.kind == _sql.NAMED}
        return template, {name: draw(values) for name in sorted(names)}
    return template, [draw(values) for p in pieces if p.kind == _sql.QMARK]


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(bindings())
def test_a_bound_text_has_the_structure_of_its_template(case):
    template, parameters = case
    try:
        bound = dbapi.bind(template, parameters)
    except (dbapi.ProgrammingError, dbapi.DataError):
        return
    neutral = dict.fromkeys(parameters) if isinstance(parameters, dict) else [None] * len(parameters)
    parts = layout(template, parameters)
    assert bound == "".join(" " + t + " " if ph is not None else t for t, ph in parts)
    assert caller_tokens(parts, True) == caller_tokens(layout(template, neutral), False)
    assert _sql.count_statements(bound) == _sql.count_statements(template)
    try:
        count = len(duckdb.extract_statements(bound))
    except duckdb.Error:
        return
    assert count == _sql.count_statements(template)


@settings(max_examples=400, deadline=None)
@given(texts)
def test_the_scanner_finds_the_servers_tokens(text):
    pieces = _sql.scan(text)
    assert "".join(text[p.start:p.end] for p in pieces) == text
    assert "".join(t for _, t in _sql.segments(text)) == text
    if any(c in text for c in _sql.UNICODE_SPACES):
        return  # DuckDB's tokenizer skips the first pass that turns them into plain spaces
    starts = {pos for pos, _ in tokens(text)}
    offsets = [nbytes(text[:p.start]) for p in pieces]
    for piece, offset in zip(pieces, offsets):
        if piece.kind in (_sql.QMARK, _sql.NAMED):
            # (DuckDB's tokenizer gives a token right after a lone $ the $'s offset)
            assert offset in starts or text[piece.start - 1:piece.start] == "$", (text, piece)
        elif piece.kind in (_sql.STRING, _sql.NAME, _sql.COMMENT) and not piece.broken:
            end = offset + nbytes(text[piece.start:piece.end])
            assert not any(offset < pos < end for pos in starts), (text, piece)


# ---------------------------------------------------------------------------
# End to end


@pytest.fixture(scope="module")
def cursor():
    with DevServer() as srv:
        conn = dbapi.connect(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password)
        yield conn.cursor()
        conn.close()


GLUE = ["", " ", "\n", "\t", "\f", "/**/", "/* ? */", "-- ?\n", "\r\n", "--\r\n", "::varchar", "+0"]


def same(got, value) -> bool:
    if isinstance(value, decimal.Decimal):
        return isinstance(got, str) and decimal.Decimal(got) == value
    if isinstance(value, float):
        return isinstance(got, float) and struct.pack("<d", got) == struct.pack("<d", value)
    return type(got) is type(value) and got == value


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.tuples(values_in_range, st.sampled_from(GLUE[:10]), st.sampled_from(GLUE[:10])),
                min_size=1, max_size=6))
@example([(-0.0, "", ""), (2**64 - 1, "/**/", ""), ("\\'", "", "\r\n"), (decimal.Decimal("-1E+20"), "", "")])
def test_values_come_back_exactly_from_the_server(cursor, items):
    columns = []
    for value, before, after in items:
        item = f"{before}?{after}"
        columns.append(f"CAST({item} AS VARCHAR)" if isinstance(value, decimal.Decimal) else item)
    cursor.execute("select " + ",".join(columns) + "\n", [value for value, _, _ in items])
    row = cursor.fetchone()
    assert all(same(got, value) for got, (value, _, _) in zip(row, items)), row
