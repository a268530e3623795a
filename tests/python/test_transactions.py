"""Transactions on the development server: one begun by a query holds across the
connection's later queries until COMMIT or ROLLBACK ends it (or the connection
closes), and dbapi's commit() and rollback() end it."""

from __future__ import annotations

import asyncio

import pytest

duckdb = pytest.importorskip("duckdb")

import kova_driver  # noqa: E402
from kova_driver import dbapi  # noqa: E402
from kova_driver import errors as E  # noqa: E402
from kova_driver.server import DevServer  # noqa: E402

PEOPLE = 2000
LONG_QUERY = "select count(*) from range(1000000) a, range(1000000) b where a.range + b.range = -1"


@pytest.fixture
def server():
    with DevServer(init_sql=[f"create table people as select range as id from range({PEOPLE})",
                             "create table keyed (id int primary key); insert into keyed values (1)"]) as srv:
        yield srv


def kwargs(srv):
    return dict(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password)


def count(conn, table="people"):
    return conn.scalar(f"select count(*) from {table}")


@pytest.fixture
def conns(server):
    opened = []

    def make():
        conn = kova_driver.connect(**kwargs(server))
        opened.append(conn)
        return conn

    yield make
    for conn in opened:
        if not conn.closed:
            conn.close()


# How a transaction is ended: each way, and what the table holds afterwards.
ENDINGS = [
    ("rollback", 0, PEOPLE),
    ("abort", 0, PEOPLE),
    ("commit", 0, 0),
    ("end", 0, 0),
]


@pytest.mark.parametrize("ending, inside, after", ENDINGS)
def test_a_transaction_holds_across_queries_until_its_end(conns, ending, inside, after):
    conn, other = conns(), conns()
    conn.query("begin")
    conn.query("delete from people")
    assert count(conn) == inside
    assert count(other) == PEOPLE  # not committed: no other connection sees it
    conn.query(ending)
    assert count(conn) == after
    assert count(other) == after


def test_dbapi_rollback_brings_the_rows_back(server):
    with dbapi.connect(**kwargs(server)) as conn:
        cur = conn.cursor()
        cur.execute("begin")
        cur.execute("delete from people")
        cur.execute("select count(*) from people")
        assert cur.fetchone() == (0,)
        cur.execute("rollback")
        cur.execute("select count(*) from people")
        assert cur.fetchone() == (PEOPLE,)
        # the same through the connection's methods
        cur.execute("begin")
        cur.execute("delete from people where id < 10")
        conn.rollback()
        cur.execute("select count(*) from people")
        assert cur.fetchone() == (PEOPLE,)
        # nothing left to undo: said so, never a silent no-op
        with pytest.raises(dbapi.NotSupportedError, match="no transaction is open"):
            conn.rollback()


def test_dbapi_commit_ends_the_transaction_and_is_a_no_op_without_one(server, conns):
    other = conns()
    with dbapi.connect(**kwargs(server)) as conn:
        cur = conn.cursor()
        conn.commit()  # nothing open: nothing sent
        cur.execute("start transaction")
        cur.execute("delete from people where id < 500")
        assert count(other) == PEOPLE
        conn.commit()
        assert count(other) == PEOPLE - 500
        conn.commit()
        with pytest.raises(dbapi.NotSupportedError):
            conn.rollback()


def test_commit_after_a_failed_statement_is_refused_not_silently_rolled_back(server, conns):
    other = conns()
    with dbapi.connect(**kwargs(server)) as conn:
        cur = conn.cursor()
        cur.execute("begin")
        cur.execute("delete from people")
        with pytest.raises(dbapi.DatabaseError):
            cur.execute("insert into keyed values (1)")  # fails the transaction on the server
        with pytest.raises(dbapi.DatabaseError, match="COMMIT refused.*rolled back"):
            conn.commit()
        cur.execute("select count(*) from people")
        assert cur.fetchone() == (PEOPLE,)
    conn2 = conns()
    conn2.query("begin")
    conn2.query("delete from people")
    with pytest.raises(E.QueryError):
        conn2.query_all("insert into keyed values (2); insert into keyed values (1)")
    with pytest.raises(E.QueryError, match="COMMIT refused"):
        conn2.query("/* done */ end")
    conn2.query("begin")  # a new one can start: the failed one has ended
    conn2.query("rollback")
    assert count(other) == PEOPLE


def test_one_text_may_begin_a_transaction_the_next_ends(conns):
    conn, other = conns(), conns()
    conn.query_all("begin; insert into people values (-1); insert into people values (-2)")
    assert count(other) == PEOPLE
    conn.query("rollback")
    assert count(other) == PEOPLE
    # a text that begins and commits leaves nothing open
    conn.query_all("begin; delete from people where id < 0; insert into people values (-3); commit")
    assert count(other) == PEOPLE + 1
    with pytest.raises(E.QueryError, match="no transaction is active"):
        conn.query("rollback")


def test_closing_the_connection_rolls_back_and_releases_the_rows(conns):
    conn, other = conns(), conns()
    conn.query("begin")
    conn.query("delete from people")
    conn.close()
    # rolled back, and the rows are free for another writer at once
    assert count(other) == PEOPLE
    other.query("begin")
    other.query("delete from people where id = 0")
    other.query("commit")
    assert count(other) == PEOPLE - 1


def test_queries_in_flight_together_run_in_the_order_they_were_sent(conns):
    conn, other = conns(), conns()
    # one write, no answer awaited in between: each runs in the session the one before left
    out = conn.run_queries(["begin", "delete from people", "select count(*) from people", "rollback",
                            "select count(*) from people"])
    assert [rows[0].to_list() for rows in out[2::2]] == [[(0,)], [(PEOPLE,)]]
    assert count(other) == PEOPLE
    out = conn.run_queries(["begin"] + [f"insert into people values ({-i})" for i in range(1, 51)]
                           + ["commit"])
    assert count(other) == PEOPLE + 50


def test_asyncio_queries_in_one_transaction(server):
    asyncio.run(_asyncio_queries_in_one_transaction(server))


async def _asyncio_queries_in_one_transaction(server):
    async with await kova_driver.async_connect(**kwargs(server)) as conn:
        await conn.async_query("begin")
        await asyncio.gather(*(conn.async_query(f"delete from people where id = {i}") for i in range(100)))
        assert (await conn.async_query("select count(*) from people")).to_list() == [(PEOPLE - 100,)]
        await conn.async_query("rollback")
        assert (await conn.async_query("select count(*) from people")).to_list() == [(PEOPLE,)]


def test_without_a_transaction_queries_of_one_connection_run_side_by_side(server):
    handle = server.connect()
    try:
        result, cancel = handle.submit_query(LONG_QUERY)
        server.wait_for(lambda s: any(q.sql == LONG_QUERY for q in s.queries()))
        # a second query of the same connection is answered while the first still runs
        rows, = handle.run_query("select 42")
        assert rows.to_list() == [(42,)]
        assert any(q.sql == LONG_QUERY for q in server.queries())
        cancel.cancel()
        with pytest.raises(RuntimeError):
            result.get()
    finally:
        handle.stop()


def test_a_cancelled_query_in_a_transaction_leaves_it_open_for_rollback(server):
    handle = server.connect()
    try:
        handle.run_query("begin")
        handle.run_query("delete from people")
        result, cancel = handle.submit_query(LONG_QUERY)
        server.wait_for(lambda s: any(q.sql == LONG_QUERY for q in s.queries()))
        cancel.cancel()
        with pytest.raises(RuntimeError):
            result.get()
        handle.run_query("rollback")
        rows, = handle.run_query("select count(*) from people")
        assert rows.to_list() == [(PEOPLE,)]
    finally:
        handle.stop()
