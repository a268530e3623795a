"""Results in the shapes people use: Rows indexing, lazy DB-API fetches, dates and times, row factories."""

from __future__ import annotations

import datetime as dt
import struct

import pytest

from kova_driver import dbapi
from kova_driver.testing import Column, KovaTestServer, ResultSet

pytest.importorskip("duckdb")
from kova_driver.server import DevServer  # noqa: E402

UTC = dt.timezone.utc
# A text row whose bytes are no UTF-8: converting it fails, so a cursor that
# converted everything at execute could not even give the rows before it.
BAD_TEXT = struct.pack("<II", 8, 2) + b"\xff\xfe"
GOOD_TEXT = [struct.pack("<II", 8, 2) + s.encode() for s in ("r0", "r1", "r2")]

ANSWERS = {
    "bad last row": [ResultSet(columns=[Column("t", "text")], parts=[*GOOD_TEXT, BAD_TEXT])],
    "stamps": [ResultSet(columns=[Column("ts", "ts", nullable=True), Column("e", "epoch"), Column("tp", "tp")],
                         rows=[(1704164645.5, 1704153600, 12.5), (-315619200.0, 1704164645, 0.0),
                               (float("inf"), 0, 1.0), (float("-inf"), 86400, 2.0), (None, 1, 3.0)])],
    "ints": [ResultSet(columns=[Column("n", "i64"), Column("s", "text", nullable=True)],
                       rows=[(i, None if i % 3 == 0 else f"s{i}") for i in range(10)])],
}


@pytest.fixture(scope="module")
def scripted():
    with KovaTestServer(handler=lambda q: ANSWERS[q.sql]) as srv:
        conn = dbapi.connect(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password)
        yield conn
        conn.close()


@pytest.fixture(scope="module")
def dev():
    with DevServer() as srv:
        conn = dbapi.connect(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password)
        yield conn
        conn.close()


# ---- Rows: columns, indexing, slices ---------------------------------------------------

def test_rows_columns_index_and_slices_match_to_list(scripted):
    rows = scripted.kova.query("ints")
    whole = rows.to_list()
    assert rows.columns == ["n", "s"]
    for i in [*range(-10, 10)]:
        assert rows[i] == whole[i]
    for key in [slice(None), slice(2, 5), slice(-3, None), slice(8, 100), slice(5, 2), slice(None, None, 3),
                slice(None, None, -1), slice(-100, 3), slice(9, 0, -4)]:
        got = rows[key]
        assert type(got) is list and got == whole[key], key
    for i in (10, -11, 2**40, -(2**40)):
        with pytest.raises(IndexError, match="Rows index out of range"):
            rows[i]
    with pytest.raises(TypeError, match="Rows indices must be integers or slices, not str"):
        rows["n"]


def test_indexing_converts_only_the_rows_asked_for(scripted):
    rows = scripted.kova.query("bad last row")
    assert rows[0] == ("r0",) and rows[:3] == [("r0",), ("r1",), ("r2",)] and rows[-2] == ("r2",)
    with pytest.raises(RuntimeError):
        rows[3]
    with pytest.raises(RuntimeError):
        rows[1:]


# ---- lazy cursor ------------------------------------------------------------------------

def test_execute_keeps_the_result_and_fetches_convert_only_what_they_return(scripted):
    cur = scripted.cursor()
    cur.execute("bad last row")  # converting everything here would fail on the last row
    assert cur.rowcount == 4 and cur.description[0][:2] == ("t", "text")
    assert cur.fetchone() == ("r0",)
    assert cur.fetchmany(2) == [("r1",), ("r2",)]
    assert cur.rownumber == 3
    with pytest.raises(RuntimeError):
        cur.fetchone()


def test_fetch_positions_and_ends(scripted):
    cur = scripted.cursor()
    cur.execute("ints")
    expected = [(i, None if i % 3 == 0 else f"s{i}") for i in range(10)]
    assert cur.fetchmany(0) == [] and cur.fetchmany(-1) == []
    assert cur.fetchmany(4) == expected[:4]
    assert cur.fetchone() == expected[4]
    assert list(cur) == expected[5:]
    assert cur.fetchone() is None and cur.fetchmany(3) == [] and cur.fetchall() == []
    cur.execute("ints")
    cur.arraysize = 3
    assert cur.fetchmany() == expected[:3] and cur.fetchall() == expected[3:]


# ---- dates and times -------------------------------------------------------------------

def test_wire_timestamps_become_aware_datetimes_and_dates(scripted):
    cur = scripted.cursor()
    cur.execute("stamps")
    assert cur.fetchall() == [
        (dt.datetime(2024, 1, 2, 3, 4, 5, 500000, tzinfo=UTC), dt.date(2024, 1, 2), 12.5),
        (dt.datetime(1960, 1, 1, tzinfo=UTC), dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), 0.0),
        (dt.datetime.max.replace(tzinfo=UTC), dt.date(1970, 1, 1), 1.0),
        (dt.datetime.min.replace(tzinfo=UTC), dt.date(1970, 1, 2), 2.0),
        (None, dt.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC), 3.0),
    ]
    assert [d[1] for d in cur.description] == [dbapi.DATETIME] * 3


DATE_CASES = [
    ("select date '1960-01-01' as v", dt.date(1960, 1, 1)),
    ("select date '2024-02-29' as v", dt.date(2024, 2, 29)),
    ("select date '2200-12-31' as v", dt.date(2200, 12, 31)),
    ("select date '0001-01-01' as v", dt.date(1, 1, 1)),
    ("select timestamp '1900-03-04 05:06:07.123456' as v",
     dt.datetime(1900, 3, 4, 5, 6, 7, 123456, tzinfo=UTC)),
    ("select timestamp '2300-01-01 00:00:01' as v", dt.datetime(2300, 1, 1, 0, 0, 1, tzinfo=UTC)),
    ("select timestamptz '2024-01-02 03:04:05+02' as v", dt.datetime(2024, 1, 2, 1, 4, 5, tzinfo=UTC)),
    ("select ? as v", dt.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=UTC)),
    ("select ? as v", dt.date(1969, 12, 31)),
]


@pytest.mark.parametrize("sql,value", DATE_CASES, ids=[f"{s} {v}" for s, v in DATE_CASES])
def test_dates_and_timestamps_through_the_dev_server(dev, sql, value):
    cur = dev.cursor()
    params = None
    if "?" in sql:  # the DB-API constructors, as parameters
        params = ([dbapi.Timestamp(*value.timetuple()[:6], value.microsecond)] if isinstance(value, dt.datetime)
                  else [dbapi.Date(value.year, value.month, value.day)])
    cur.execute(sql, params)
    got = cur.fetchone()[0]
    if isinstance(value, dt.date) and not isinstance(value, dt.datetime) and not isinstance(got, dt.date):
        pytest.fail(f"{got!r} is no date")
    # a date outside the epoch type's range comes as midnight UTC, the same day
    assert got == value or (isinstance(got, dt.datetime) and got == dt.datetime(
        value.year, value.month, value.day, tzinfo=UTC) and not isinstance(value, dt.datetime))


def test_a_date_column_mixing_old_and_new_dates(dev):
    cur = dev.cursor()
    cur.execute("select * from (values (date '1960-01-01'), (date '2024-01-02'), (null)) t(d) order by d")
    assert cur.fetchall() == [(dt.datetime(1960, 1, 1, tzinfo=UTC),), (dt.datetime(2024, 1, 2, tzinfo=UTC),),
                              (None,)]


# ---- row factories -----------------------------------------------------------------------

def test_row_factories_on_connection_and_cursor(dev):
    sql = "select 1 as a, 'x' as \"b c\", timestamp '2020-01-01' as t, 2 as a"
    when = dt.datetime(2020, 1, 1, tzinfo=UTC)
    cur = dev.cursor(row_factory=dbapi.dict_row)
    cur.execute(sql)
    assert cur.fetchone() == {"a": 2, "b c": "x", "t": when}
    cur = dev.cursor(row_factory=dbapi.namedtuple_row)
    cur.execute(sql)
    row, = cur.fetchall()
    assert row == (1, "x", when, 2) and row.a == 1 and row.t == when and row._fields[1] == "_1"
    dev.row_factory = dbapi.dict_row
    try:
        cur = dev.cursor()
        cur.execute("select 1 as n union all select 2 order by n")
        assert list(cur) == [{"n": 1}, {"n": 2}]
    finally:
        dev.row_factory = dbapi.tuple_row
    cur = dev.cursor(row_factory=lambda c: lambda values: [d[0] for d in c.description] + list(values))
    cur.execute("select 7 as seven")
    assert cur.fetchmany(5) == [["seven", 7]]


# ---- notebook preview --------------------------------------------------------------------

def test_preview_shows_timestamps_as_dates_and_times(scripted):
    rows = scripted.kova.query("stamps")
    html = rows._repr_html_()
    for text in ("2024-01-02 03:04:05.5", "1960-01-01 00:00:00", "<td>2024-01-02</td>", "2024-01-02 03:04:05<",
                 "<td>inf</td>", "<td>-inf</td>", "<td>1970-01-01 00:00:01</td>", "<td>12.5</td>"):
        assert text in html, text

    class Printer:
        out = ""

        def text(self, s):
            Printer.out += s
    rows._repr_pretty_(Printer(), False)
    assert "2024-01-02 03:04:05.5" in Printer.out and "1704164645.5" not in Printer.out
