"""Connection.insert: DataFrames, Arrow data and rows loaded as multi-row INSERT statements."""

from __future__ import annotations

import asyncio
import datetime as dt
import decimal

import pytest

import kova_driver
from kova_driver import dbapi

pytest.importorskip("duckdb")
pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
from kova_driver.server import DevServer  # noqa: E402

HOSTILE_TEXT = "a'); drop table t; --\x00\\'\u2028\U0001f600"
HOSTILE_NAMES = ['t"; drop table keep; --', 'we"ird"', "sp ace", "Mixed", "\u00e9t\u00e9"]


@pytest.fixture(scope="module")
def server():
    with DevServer() as srv:
        yield srv


@pytest.fixture
def conn(server):
    with kova_driver.connect(environ={}, host=server.host, org=server.org, user=server.user,
                             password=server.password) as c:
        yield c


def table(conn, name, ddl):
    conn.query(f"create or replace table {name} ({ddl})")


ROWS = [
    (1, HOSTILE_TEXT, 0.1, b"\x00'\xff", True, decimal.Decimal("-1.50"), dt.date(1960, 1, 1),
     dt.datetime(2024, 1, 2, 3, 4, 5, 6)),
    (-(2**63), "", -0.0, b"", False, decimal.Decimal("0"), dt.date(2200, 1, 1), dt.datetime(1900, 1, 1)),
    (None, None, None, None, None, None, None, None),
]
DDL = "a bigint, s varchar, f double, b blob, o boolean, d decimal(10,2), day date, ts timestamp"


def read_back(conn, name="t"):
    rows = conn.query(f"select a, s, f, b, o, d::varchar, day::varchar, ts::varchar from {name} order by a nulls last")
    return rows.to_list()


def expected():
    out = []
    for a, s, f, b, o, d, day, at in ROWS:
        out.append((a, s, f, b, o, None if d is None else f"{d:.2f}",
                    None if day is None else day.isoformat(), None if at is None else at.isoformat(" ")))
    return sorted(out, key=lambda r: (r[0] is None, r[0] or 0))


@pytest.mark.parametrize("shape", ["tuples", "generator", "frame", "arrow table", "batches", "reader"])
def test_every_source_round_trips(conn, shape):
    table(conn, "t", DDL)
    names = ["a", "s", "f", "b", "o", "d", "day", "ts"]
    if shape == "tuples":
        data = ROWS
    elif shape == "generator":
        data = (r for r in ROWS)
    elif shape == "frame":
        data = pd.DataFrame({n: pd.Series([r[i] for r in ROWS], dtype=object) for i, n in enumerate(names)})
    else:
        arrow = pa.table({n: [r[i] for r in ROWS] for i, n in enumerate(names)})
        data = {"arrow table": arrow, "batches": arrow.to_batches(max_chunksize=1),
                "reader": pa.RecordBatchReader.from_batches(arrow.schema, arrow.to_batches(max_chunksize=2))}[shape]
    assert conn.insert("t", data) == 3
    assert read_back(conn) == expected()


def test_typed_frame_with_missing_values(conn):
    table(conn, "t", "a bigint, s varchar, f double, ts timestamp, n integer")
    frame = pd.DataFrame({"a": [1, 2, 3], "s": ["x", None, HOSTILE_TEXT], "f": [0.5, 1.5, -2.0],
                          "ts": pd.to_datetime(["2024-01-02 03:04:05.000006", None, "1960-01-01 00:00:00"], format="ISO8601"),
                          "n": pd.array([1, None, 3], dtype="Int32")})
    assert conn.insert("t", frame) == 3
    assert conn.query("select a, s, f, ts::varchar, n from t order by a").to_list() == [
        (1, "x", 0.5, "2024-01-02 03:04:05.000006", 1), (2, None, 1.5, None, None),
        (3, HOSTILE_TEXT, -2.0, "1960-01-01 00:00:00", 3)]


@pytest.mark.parametrize("name", HOSTILE_NAMES)
def test_hostile_table_and_column_names_stay_names(conn, name):
    conn.query("create or replace table keep (a integer)")
    quoted = '"' + name.replace('"', '""') + '"'
    conn.query(f"create or replace table {quoted} ({quoted} integer, other varchar)")
    assert conn.insert(name, [(1, "x"), (2, "y")], columns=[name, "other"]) == 2
    assert conn.query(f"select * from {quoted} order by 1").to_list() == [(1, "x"), (2, "y")]
    assert conn.scalar("select count(*) from keep") == 0  # still there
    assert conn.insert(("main", name), [(3, None)]) == 1


REFUSED = [
    ([(float("nan"),)], dbapi.ProgrammingError, "nan", "row 0, column 0"),
    ([(1,), (float("inf"),)], dbapi.ProgrammingError, "inf", "row 1, column 0"),
    ([(object(),)], dbapi.ProgrammingError, "cannot pass a object", "row 0, column 0"),
    ([(2**64,)], dbapi.DataError, "2\\*\\*64", "row 0, column 0"),
    ([(pd.Timestamp("2024-01-01 00:00:00.000000001"),)], dbapi.DataError, "nanoseconds", "row 0, column 0"),
    ([(1,), (1, 2)], dbapi.ProgrammingError, "row 1 has 2 values for 1 columns", None),
    (["ab"], dbapi.ProgrammingError, "row 0 is a str", None),
    (pd.DataFrame({"v": [1.0, float("nan")]}), dbapi.ProgrammingError, "nan", "row 1, column 0"),
    (pd.DataFrame({"v": pd.to_datetime(["2024-01-01 00:00:00.000000001"])}), dbapi.DataError, "nanoseconds", None),
    (pa.table({"v": pa.array([1], pa.timestamp("ns"))}).set_column(
        0, "v", pa.array([1], pa.timestamp("ns"))), dbapi.DataError, "nanoseconds", None),
    ("rows", dbapi.ProgrammingError, "not str", None),
]


@pytest.mark.parametrize("data,cls,match,note", REFUSED, ids=[c[2] for c in REFUSED])
def test_values_that_cannot_round_trip_are_refused_before_sending(conn, data, cls, match, note):
    table(conn, "r", "v double")
    with pytest.raises(cls, match=match) as info:
        conn.insert("r", data)
    if note:
        assert note in info.value.__notes__
    assert conn.scalar("select count(*) from r") == 0


@pytest.mark.parametrize("name", ["", "a\x00b", "\ud800", 5])
def test_names_a_quoted_identifier_cannot_hold(conn, name):
    with pytest.raises(dbapi.ProgrammingError):
        conn.insert(name, [(1,)])
    with pytest.raises(dbapi.ProgrammingError):
        conn.insert("t", [(1,)], columns=[name])


def test_a_large_load_is_split_under_the_size_limit_with_progress(conn, monkeypatch):
    table(conn, "big", "a integer, s varchar")
    sent = []
    run = kova_driver.Connection.run_queries

    def spy(self, queries, *args, **kwargs):
        sent.append([len(q.encode()) for q in queries])
        return run(self, queries, *args, **kwargs)
    monkeypatch.setattr(kova_driver.Connection, "run_queries", spy)
    text = "\u00e9" * 1000  # 2000 bytes, 1000 characters: the limit counts bytes
    seen = []
    n = 3000
    assert conn.insert("big", [(i, text) for i in range(n)], progress=lambda d, t: seen.append((d, t))) == n
    sizes = [s for batch in sent for s in batch]
    assert len(sizes) > 4 and max(sizes) <= 1 << 20
    assert seen[-1] == (n, n) and [d for d, _ in seen] == sorted(d for d, _ in seen)
    assert conn.scalar("select count(*) from big where s = ?", (text,)) == n
    seen.clear()
    assert conn.insert("big", (r for r in [(1, "x")]), progress=lambda d, t: seen.append((d, t))) == 1
    assert seen == [(1, None)]


def test_a_failing_statement_raises_with_what_was_written(conn, monkeypatch):
    table(conn, "pk", "a integer primary key")
    monkeypatch.setattr(kova_driver._insert, "MAX_STATEMENT", 64)  # a few rows per statement
    with pytest.raises(kova_driver.errors.QueryError, match="Constraint Error") as info:
        conn.insert("pk", [(i,) for i in range(50)] + [(0,)])
    assert any("rows were written before this batch" in n for n in info.value.__notes__)


def test_async_insert(conn):
    table(conn, "t", "a integer, s varchar")
    seen = []
    frame = pd.DataFrame({"a": range(100), "s": [HOSTILE_TEXT] * 100})
    assert asyncio.run(conn.async_insert("t", frame, progress=lambda d, t: seen.append((d, t)))) == 100
    assert seen[-1] == (100, 100)
    assert conn.scalar("select count(*) from t where s = ?", (HOSTILE_TEXT,)) == 100
