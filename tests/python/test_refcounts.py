"""Reference counts around the main entry points: after many calls every
argument, self and exception holds as many references as before, and no
coroutine stays alive."""

from __future__ import annotations

import asyncio
import gc
import sys

import pytest

import _kova_driver_py as kd
from driver_helpers import connect
from kova_driver.testing import Column, KovaTestServer, QueryErrorCode, QueryErrorItem, ResultSet

N = 1000


def handler(q):
    if q.sql.startswith("fail"):
        return [QueryErrorItem(QueryErrorCode.PlannerError, "no such table")]
    return [ResultSet(columns=[Column("id", "i64"), Column("name", "text", nullable=True)],
                      rows=[(1, "a"), (2, None)], name="r")]


@pytest.fixture(scope="module")
def session():
    with KovaTestServer(handler=handler) as server:
        yield connect(server)


def fresh(text: str) -> str:
    return "".join([text, ""])  # a str object of its own, not shared with the test's constants


def coroutines() -> int:
    return sum(1 for o in gc.get_objects() if type(o).__name__ == "Coroutine" and type(o).__module__ == "kova_driver")


def refcounts(*objs: object) -> list[int]:
    gc.collect()  # what earlier tests left for the collector holds references too
    return [sys.getrefcount(o) for o in objs]


def repeat(body) -> None:
    for _ in range(N):
        body()
    gc.collect()


def test_run_query_and_to_list(session):
    sql = fresh("select")
    before = refcounts(session, sql)
    repeat(lambda: session.run_query(sql))
    assert refcounts(session, sql) == before

    (rows,) = session.run_query(sql)
    before = refcounts(rows)
    repeat(rows.to_list)
    repeat(lambda: list(rows))
    assert refcounts(rows) == before
    value = rows.to_list()
    counts = [sys.getrefcount(value)] + [sys.getrefcount(value[i]) for i in range(len(value))]
    assert counts == [2, 2, 2]  # the name (or the list) and getrefcount's argument


def test_failures(session):
    sql = fresh("fail")
    before = refcounts(session, sql)

    def failing():
        with pytest.raises(RuntimeError, match="^Compilation error: Planner error: no such table$"):
            session.run_query(sql)

    repeat(failing)
    assert refcounts(session, sql) == before

    wrong = object()
    before = refcounts(session, wrong)

    def wrong_type():
        with pytest.raises(TypeError):
            session.run_query(wrong)

    repeat(wrong_type)
    assert refcounts(session, wrong) == before


def test_submit_and_get(session):
    sql = fresh("select")
    before = refcounts(session, sql)

    def submit():
        r, c = session.submit_query(sql)
        r.get()
        r.try_get()
        c.cancel()

    repeat(submit)
    assert refcounts(session, sql) == before


def test_async_run_query(session):
    sql = fresh("select")
    fail = fresh("fail")
    before = refcounts(session, sql, fail)
    coros_before = coroutines()

    async def main():
        for _ in range(N):
            await session.async_run_query(sql)
            with pytest.raises(RuntimeError):
                await session.async_run_query(fail)
            r, _ = await session.async_submit_query(sql)
            await r.async_get()

    asyncio.run(main())
    gc.collect()
    assert refcounts(session, sql, fail) == before
    assert coroutines() == coros_before


def test_coroutine_close_and_throw(session):
    sql = fresh("select")
    error = ValueError("thrown in")
    before = refcounts(session, sql, error)
    coros_before = coroutines()

    def close_unstarted():
        session.async_run_query(sql).close()

    def throw_unstarted():
        with pytest.raises(ValueError):
            session.async_run_query(sql).throw(error)

    def throw_type():
        with pytest.raises(ValueError):
            session.async_status().throw(ValueError, "made here")

    repeat(close_unstarted)
    repeat(throw_unstarted)
    repeat(throw_type)
    error.__traceback__ = None
    assert refcounts(session, sql, error) == before
    assert coroutines() == coros_before


def test_coroutine_close_and_throw_while_waiting():
    with KovaTestServer(handler=lambda q: __import__("kova_driver.testing").testing.NoAnswer()) as server:
        session = connect(server)
        sql = fresh("waits")
        r, c = session.submit_query(sql)
        error = KeyError("thrown in")
        before = refcounts(session, sql, r, error)
        coros_before = coroutines()

        async def main():
            for i in range(N // 4):
                coro = session.async_run_query(sql) if i % 2 else r.async_get()
                fut = coro.send(None)  # waiting on a loop future now
                assert isinstance(fut, asyncio.Future)
                if i % 4 < 2:
                    coro.close()
                else:
                    with pytest.raises(KeyError):
                        coro.throw(error)
                    error.__traceback__ = None
                del coro, fut

        asyncio.run(main())
        gc.collect()
        assert refcounts(session, sql, r, error) == before
        assert coroutines() == coros_before
        assert r.try_get() is None  # still waiting, still usable
        assert session.status() is kd.SessionStatus.Connected
