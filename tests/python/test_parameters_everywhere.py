"""Parameters on every query call of Connection, and executemany as pipelined batches."""

from __future__ import annotations

import asyncio
import datetime as dt
import decimal

import pytest

import kova_driver
from kova_driver import dbapi
from kova_driver import errors as E

pytest.importorskip("duckdb")
from kova_driver.server import DevServer  # noqa: E402

HOSTILE = "x'); drop table victims; --\x00\\'\u2028"


@pytest.fixture(scope="module")
def server():
    with DevServer() as srv:
        yield srv


@pytest.fixture
def conn(server):
    with kova_driver.connect(environ={}, host=server.host, org=server.org, user=server.user,
                             password=server.password) as c:
        yield c


VALUES = [1, -(2**63), 2**64 - 1, 0.1, -0.0, "plain", HOSTILE, b"\x00'\xff", True, None,
          decimal.Decimal("-12.3400"), dt.date(1960, 1, 1), dt.time(12, 34, 56, 789)]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_every_query_call_binds_and_round_trips(conn, value):
    sql = "select ? as v"
    expected = conn.query(f"select {dbapi.render_literal(value)} as v").to_list()
    assert conn.query(sql, (value,)).to_list() == expected
    assert conn.query("select :v as v", {"v": value}).to_list() == expected
    assert [r.to_list() for r in conn.query_all("select 1; " + sql, [value])] == [[(1,)], expected]
    assert conn.scalar(sql, [value]) == expected[0][0]
    assert [r[0].to_list() for r in conn.run_queries([sql, "select 2", sql], [(value,), None, [value]])] == \
        [expected, [(2,)], expected]

    async def awaited():
        return ((await conn.async_query(sql, (value,))).to_list(), await conn.async_scalar(sql, (value,)),
                [r.to_list() for r in await conn.async_query_all(sql, (value,))],
                [r[0].to_list() for r in await conn.async_run_queries([sql], [(value,)])])
    assert asyncio.run(awaited()) == (expected, expected[0][0], [expected], [expected])


def test_a_hostile_value_cannot_end_its_literal(conn):
    conn.query("create table victims (a integer)")
    assert conn.scalar("select ? || ''", (HOSTILE,)) == HOSTILE
    assert conn.scalar("select count(*) from victims") == 0


def test_timeout_is_keyword_only(conn):
    assert conn.query("select ? as v", (5,), timeout=10).to_list() == [(5,)]
    assert conn.scalar("select 1", None, timeout=10) == 1
    assert conn.run_queries(["select 1"], timeout=10)[0][0].to_list() == [(1,)]
    for call in (conn.query, conn.query_all, conn.scalar, conn.run_queries):
        with pytest.raises(TypeError):
            call("select 1", None, 10)


BAD_PARAMS = [
    ("select ?", (object(),), dbapi.ProgrammingError, "cannot pass a object"),
    ("select ?", (2**64,), dbapi.DataError, "between -2\\*\\*63"),
    ("select ?, ?", (1,), dbapi.ProgrammingError, "more \\? placeholders"),
    ("select :a", {"b": 1}, dbapi.ProgrammingError, "no parameter named 'a'"),
    ("select ?", "1", dbapi.ProgrammingError, "must be a sequence"),
    ("select '\\' || ?", (1,), dbapi.ProgrammingError, "cannot bind parameters into this SQL text"),
]


@pytest.mark.parametrize("sql,params,cls,match", BAD_PARAMS, ids=[c[3] for c in BAD_PARAMS])
def test_bad_parameters_raise_before_sending(conn, sql, params, cls, match):
    for call in (conn.query, conn.query_all, conn.scalar):
        with pytest.raises(cls, match=match):
            call(sql, params)
    with pytest.raises(cls, match=match) as info:
        conn.run_queries(["select 1", sql], [None, params])
    assert "query 1 of the batch" in info.value.__notes__
    with pytest.raises(cls, match=match):
        asyncio.run(conn.async_query(sql, params))
    assert isinstance(cls("x"), E.Error)  # also a driver error


def test_run_queries_needs_one_parameter_set_per_query(conn):
    with pytest.raises(dbapi.ProgrammingError, match="1 parameter sets given for 2 queries"):
        conn.run_queries(["select ?", "select 1"], [(1,)])
    with pytest.raises(dbapi.ProgrammingError, match="sequence of parameter sets"):
        conn.run_queries(["select ?"], "1")


# ---- executemany -------------------------------------------------------------------

@pytest.fixture
def cur(server):
    c = dbapi.connect(environ={}, host=server.host, org=server.org, user=server.user, password=server.password)
    yield c.cursor()
    c.close()


def test_executemany_is_one_batch_with_the_total_rowcount(cur, monkeypatch):
    cur.execute("create or replace table many (a integer, b varchar)")
    batches = []
    run = kova_driver.Connection.run_queries

    def spy(self, queries, *args, **kwargs):
        batches.append(len(queries))
        return run(self, queries, *args, **kwargs)
    monkeypatch.setattr(kova_driver.Connection, "run_queries", spy)
    # one-row INSERTs go as multi-row statements; anything else one query per set, in one batch
    cur.executemany("insert into many values (?, ?);", [(i, HOSTILE) for i in range(2000)])
    assert batches == [1] and cur.rowcount == 2000 and cur.description is None
    cur.executemany("insert into many select ?, ?", [(i, "y") for i in range(2000, 2300)])
    assert batches == [1, 300] and cur.rowcount == 300
    cur.executemany("update many set b = 'y' where a = ?", [(1,), (2,), (99999,)])
    assert batches[-1] == 3 and cur.rowcount == 2
    cur.executemany("insert into many values (?, ?)", [])
    assert cur.rowcount == 0
    cur.execute("select count(*), count(*) filter (where b = ?) from many", [HOSTILE])
    assert cur.fetchone() == (2300, 1998)


def test_executemany_of_large_rows_stays_under_the_size_limit(cur):
    cur.execute("create or replace table wide (a integer, s varchar)")
    text = "\u00e9" * 100_000  # 200,000 bytes a row
    cur.executemany("insert into wide (a, s) values (?, ?)", [(i, text) for i in range(30)])
    assert cur.rowcount == 30
    cur.execute("select count(*) from wide where s = ?", [text])
    assert cur.fetchone() == (30,)


@pytest.mark.parametrize("operation,written", [
    ("insert into once values (?)", []),  # one multi-row statement: it fails whole
    ("insert into once select ?", [(1,), (2,), (3,)]),  # one query per set: the others ran
])
def test_executemany_raises_the_first_failure(cur, operation, written):
    cur.execute("create or replace table once (a integer primary key)")
    with pytest.raises(dbapi.DatabaseError) as info:
        cur.executemany(operation, [(1,), (2,), (1,), (3,), (2,)])
    # sets run side by side may also meet at commit time, which the engine words otherwise
    assert "Constraint Error" in str(info.value) or "constraint violation" in str(info.value)
    assert any(" statements of the batch failed" in n for n in info.value.__notes__)
    cur.execute("select a from once order by a")
    assert cur.fetchall() == written
    with pytest.raises(dbapi.ProgrammingError, match="cannot pass a object"):
        cur.executemany(operation, [(4,), (object(),)])
    cur.execute("select count(*) from once where a = 4")
    assert cur.fetchone() == (0,)  # a bad set stops the whole call before anything is sent
