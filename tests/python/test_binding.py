"""Client-side parameters: no text or value may add a statement, and every value comes back exactly.

Runs on the development server (DuckDB); the scanner is also checked against
DuckDB's own statement splitter.
"""

from __future__ import annotations

import datetime as dt
import decimal
import math
import struct

import pytest

duckdb = pytest.importorskip("duckdb")

from kova_driver import _sql, dbapi  # noqa: E402
from kova_driver.server import DevServer  # noqa: E402

PAYLOAD = "; create table pwned as select 1; --"


@pytest.fixture(scope="module")
def server():
    with DevServer() as srv:
        yield srv


@pytest.fixture
def cur(server):
    conn = dbapi.connect(environ={}, host=server.host, org=server.org, user=server.user,
                         password=server.password)
    yield conn.cursor()
    conn.close()


def pwned(cur) -> bool:
    cur.execute("select count(*) from information_schema.tables where table_name = 'pwned'")
    return cur.fetchone()[0] > 0


class FormattedDecimal(decimal.Decimal):
    def __format__(self, spec):
        return "1" + PAYLOAD

    def __str__(self):
        return "1" + PAYLOAD

    __repr__ = __str__

    def as_tuple(self):
        return decimal.DecimalTuple(0, (1,), 0)


class LyingInt(int):
    def __lt__(self, other):
        return False

    def __repr__(self):
        return "1" + PAYLOAD

    __str__ = __repr__


# ---------------------------------------------------------------------------
# A value must never run a statement of its own


@pytest.mark.parametrize("sql, params", [
    # a placeholder glued to E makes an escape string: E'\'' closes it
    ("select 1 as v where 'x' = E?", ["\\'" + PAYLOAD]),
    # a dollar-quote tag beyond ASCII: the ? is inside a string to the server
    ("select $é$ ? $é$ as v", ["$é$" + PAYLOAD + " select $é$"]),
    ("select $ä1$ :v $ä1$ as v", {"v": "$ä1$" + PAYLOAD}),
    # a -- comment ended by a lone CR: the quote after it opens a string to the server
    ("select 1 -- \r, ' \n, ? as v -- '\n", [PAYLOAD]),
    # subclasses writing their own SQL
    ("select ? as v", [FormattedDecimal("2")]),
])
def test_a_value_never_runs_a_statement(cur, sql, params):
    try:
        rendered = dbapi.bind(sql, params)
    except dbapi.ProgrammingError:
        rendered = None
    else:
        assert len(duckdb.extract_statements(rendered)) == 1, rendered
    try:
        cur.execute(sql, params)
    except dbapi.Error:
        pass
    assert not pwned(cur)


@pytest.mark.parametrize("sql, params, rows", [
    ("select * from range(5) LIMIT?", [2], [(0,), (1,)]),  # not the alias LIMIT2
    ("select TRUE AND?", [False], [(False,)]),  # not TRUE aliased ANDFALSE
    ("select ?e5", [3], [(3,)]),  # not 3e5
    ("select 10-? as v", [LyingInt(-1)], [(11,)]),  # not 10--1
    ("select 10-? as v", [-1], [(11,)]),
    ("select 1-:n as v", {"n": decimal.Decimal("-1")}, [(2.0,)]),
])
def test_a_literal_never_merges_with_the_text_around_it(cur, sql, params, rows):
    cur.execute(sql, params)
    assert cur.fetchall() == rows


class PosingAsInt:
    __class__ = property(lambda self: int)  # isinstance(x, int) is True


@pytest.mark.parametrize("value", [PosingAsInt(), type("P", (), {"__class__": property(lambda s: str)})()],
                         ids=["int", "str"])
def test_an_object_posing_as_a_type_is_refused(value):
    assert isinstance(value, (int, str))
    with pytest.raises(dbapi.ProgrammingError, match="cannot pass"):
        dbapi.render_literal(value)


def test_a_subclass_is_written_as_its_base_value(cur):
    cur.execute("select ? as d, ? as i, ? as s, ? as f",
                [FormattedDecimal("2.5"), LyingInt(-7), type("S", (str,), {"__str__": lambda s: "x"})("it's"),
                 type("F", (float,), {"__repr__": lambda s: "1; --"})(-0.0)])
    d, i, s, f = cur.fetchone()
    assert (d, i, s, f) == (2.5, -7, "it's", 0.0) and math.copysign(1.0, f) == -1.0


# ---------------------------------------------------------------------------
# Values round-trip exactly or are refused before anything is sent


def same(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("value, back", [
    (-0.0, -0.0),
    (5e-324, 5e-324),
    (decimal.Decimal("-0"), 0.0),
    (decimal.Decimal("1E+30"), 1e30),
    (decimal.Decimal("0.5"), 0.5),
    (2**63, 2**63),
    (2**64 - 1, 2**64 - 1),
    (-(2**63), -(2**63)),
    ("back\\slash \\' \\\\", "back\\slash \\' \\\\"),
    ("\\", "\\"),
    ("nul\x00and\\", "nul\x00and\\"),
    ("no-break\u00a0space\u3000\ufeff", "no-break\u00a0space\u3000\ufeff"),
], ids=repr)
def test_values_come_back_exactly(cur, value, back):
    cur.execute("select ?", [value])
    (got,) = cur.fetchone()
    assert same(got, back), (got, back)


@pytest.mark.parametrize("value", [
    decimal.Decimal("1E+30"), decimal.Decimal("-0.000001"), decimal.Decimal("1.50"),
    decimal.Decimal("12345678901234567890.123456789012345678"), decimal.Decimal("-" + "9" * 38),
    decimal.Decimal("1E-38"), decimal.Decimal("0E-60"), decimal.Decimal("-0E+1000000000"),
], ids=str)
def test_decimals_keep_every_digit(cur, value):
    cur.execute("select CAST(? AS VARCHAR)", [value])
    assert decimal.Decimal(cur.fetchone()[0]) == value


@pytest.mark.parametrize("value, cls", [
    (10**39, dbapi.DataError),
    (2**64, dbapi.DataError),
    (-(2**63) - 1, dbapi.DataError),
    (10**5000, dbapi.DataError),  # more digits than int() may print
    (decimal.Decimal("1E+1000000000"), dbapi.DataError),  # never expanded
    (decimal.Decimal("1E-1000000000"), dbapi.DataError),
    (decimal.Decimal("1" * 39), dbapi.DataError),
    (decimal.Decimal("sNaN"), dbapi.ProgrammingError),
    (decimal.Decimal("-Infinity"), dbapi.ProgrammingError),
    ("x" * (1 << 20), dbapi.ProgrammingError),
    ("\\" * 100_000, dbapi.ProgrammingError),
    (b"\x00" * 300_000, dbapi.ProgrammingError),
], ids=lambda v: f"{type(v).__name__}-{len(v) if isinstance(v, (str, bytes)) else v.bit_length() if isinstance(v, int) else v}")
def test_values_out_of_range_are_refused_before_sending(cur, value, cls):
    with pytest.raises(cls) as info:
        dbapi.bind("select ?", [value])
    assert type(info.value) is cls and "parameter" in str(info.value)
    with pytest.raises(cls):
        cur.execute("select ?", [value])


# ---------------------------------------------------------------------------
# Texts that dialects read differently take no parameters


@pytest.mark.parametrize("sql", [
    "select 'a\\b', ?",
    'select "a\\b", ?',
    "select E'x', ?",
    "select e'x' ?",
    "select 1E'x', ?",
    "select U&'x', ?",
    'select U&"x", ?',
    "select $$x$$, ?",
    "select $é$x$é$, ?",
    "select /* /* */ */ ?",
    "select 1 -- c\r, ?",
    "select x$y, ?",
    "select $1, ?",
    "select 'a\x00', ?",
    "select /* \x00 */ ?",
    "select ?1",
    "select ?, 'open",
    "select ?, \"open",
    "select ?, /* open",
    "select ?, $$open",
    "select 1 as `a`, ?",
    "select 1 as x\u00a0, ?",
    "select ?, `open",
    "select ?, 1 as x\u3000y",
    "select :e'x', ?",
    "select \x01x, ?",
], ids=repr)
def test_texts_read_differently_before_a_placeholder_are_refused(cur, sql):
    with pytest.raises(dbapi.ProgrammingError, match="cannot bind parameters"):
        dbapi.bind(sql, ["v"])
    named = sql.replace("?", ":v", 1)
    if named != sql and "?1" not in sql:
        with pytest.raises(dbapi.ProgrammingError, match="cannot bind parameters"):
            dbapi.bind(named, {"v": "v"})
    assert dbapi.bind(sql, None) == sql


@pytest.mark.parametrize("sql, params, row", [
    ("select ? as a, $$?$$ as b, E'\\'?' as c, 'x\\y' as d", ["v"], ("v", "?", "'?", "x\\y")),
    ("select :a as a /* ? /* ? */ */, 'b' -- ?\r, 3", {"a": 1}, (1, "b", 3)),
    ("select ? -- c\r\n, 'x'", [1], (1, "x")),
    ("select ?::varchar || ':a' as a, ':x' as b", [7], ("7:a", ":x")),
    ("select '?' as \"?\", /* ? */ ? -- ?\n", [2], ("?", 2)),
    # the server's first pass, which does not know block comments, must find no space to change
    ("select /* ' */ ? as a, /* ' */ ? as b", ["a\u00a0b", "\u2007"], ("a\u00a0b", "\u2007")),
])
def test_texts_read_alike_up_to_the_last_placeholder_are_bound(cur, sql, params, row):
    cur.execute(sql, params)
    assert cur.fetchone() == row


# ---------------------------------------------------------------------------
# The scanner reads statements as the server does


@pytest.mark.parametrize("sql", [
    "select $é$ ; $é$; select 2",
    "select $ü1$ ; $ü$ ; $ü1$ as v",
    "select 1 -- c\r; select 2",
    "select 1 -- c\r\n; select 2",
    "select 1 /* a /* ; */ ; */; select 2",
    "select E'\\'; ' ; select 2",
    "select 'a\\'; select 2",
    "select 1e5 ; select $_$;$_$",
    'select "a"";" ; select 2',
    "select 1;;\f; -- x\r /* ; */",
    "select x$y$ ; select 2",
    "select 1 /* ; */ /**/ ; select '''; select 3'",
    "select 1 as `a;b`; select 2",
    "select 1 as `a``;b`; select 2",
    "select 1;\v;\v",
    "select 1;\u00a0-- x",
    "select 1;\u3000;\ufeff",
], ids=repr)
def test_statement_count_agrees_with_the_server(sql):
    assert _sql.count_statements(sql) == len(duckdb.extract_statements(sql))


@pytest.mark.parametrize("sql, word", [
    ("-- note\rselect 1", "SELECT"),
    ("/* /* */ */ ((with x as (select 1) select * from x))", "WITH"),
    ("selecté 1", "SELECTÉ"),
    ("\f insert into t values (1)", "INSERT"),
    ("'x'", ""),
])
def test_first_keyword_reads_the_first_word_as_the_server(sql, word):
    assert _sql.first_keyword(sql) == word


def test_query_takes_a_dollar_string_with_a_semicolon_for_one_statement(cur):
    rows = cur.connection.kova.query("select $é$ ; $é$ as v")
    assert rows.to_list() == [(" ; ",)]


@pytest.mark.parametrize("sql", ["select 1 -- c\r; select 2", "select $é$ x $é$; select 2"])
def test_query_refuses_two_statements_the_server_sees(cur, sql):
    with pytest.raises(Exception, match="exactly one statement"):
        cur.connection.kova.query(sql)


def test_dates_and_times_round_trip(cur):
    cur.execute("select CAST(? AS VARCHAR), CAST(? AS VARCHAR), CAST(? AS VARCHAR)",
                [dt.date(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999), dt.time(0, 0, 0, 1)])
    assert cur.fetchone() == ("0001-01-01", "9999-12-31 23:59:59.999999", "00:00:00.000001")


@pytest.mark.parametrize("sql", [
    "select 1", "  ((select 1))", "insert into t values (1)", "E'x'", "selecté 1", "select\u00a01", "u&'x'",
    "WITH x as (select 1) select * from x", "select", "(", "", "  ", "/* c */ select 1", "-- x\nselect 1",
    "select--x\n1", "select/*x*/1", "DELETE\vfrom t", "x'ab'", "select 1; delete from t", "$$a$$",
])
def test_the_quick_keyword_reading_agrees_with_the_full_one(sql):
    from kova_driver._sql import first_keyword, split_statements
    from kova_driver.dbapi import _statement_keywords

    assert _statement_keywords(sql) == [first_keyword(s) for s in split_statements(sql)]
