"""Pipelined batches end to end: Connection.run_queries, its awaitable twin and the handle's batch call."""

from __future__ import annotations

import asyncio
from concurrent.futures import ThreadPoolExecutor

import pytest

import _kova_driver_py as kd
from driver_helpers import connect as connect_handle, interrupted_once
from kova_driver import connect
from kova_driver.errors import (
    BatchError,
    CompilationError,
    Error,
    QueryCanceled,
    QueryTimeout,
    QueryTooLong,
    RequestAborted,
    SessionEnded,
)
from kova_driver.testing import Column, KovaTestServer, NoAnswer, QueryErrorItem, ResultSet

MAX_QUERY_BYTES = 1 << 20


async def numbered(query):
    """'n <k> ...' answers k; 'bad <k>' fails with a planner error; 'wait' never answers."""
    word, _, rest = query.sql.partition(" ")
    if word == "wait":
        return NoAnswer()
    if word == "bad":
        return QueryErrorItem(1000, f"no table {rest}")
    return ResultSet(columns=[Column("k", "i64")], rows=[(int(rest.split()[0]),)])


@pytest.fixture
def server():
    with KovaTestServer(handler=numbered) as s:
        yield s


def opts(srv: KovaTestServer, **more):
    return dict(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password, **more)


def values(results):
    return [[rows.to_list() for rows in result] for result in results]


def sent_guids(server, texts):
    return {f.message.guid for f in server.queries if f.message.sql in texts}


def assert_cancelled(server, waiting, batch):
    """Every query that never answers was cancelled, and only queries of the batch were.

    An answered query may be cancelled too when its answer was still on its
    way; the server then ignores the cancel.
    """
    # The cancels of a batch go out in one write but arrive one frame at a time.
    server.wait_for(lambda s: sent_guids(s, waiting) <= {f.message.guid for f in s.cancels})
    cancelled = {f.message.guid for f in server.cancels}
    assert sent_guids(server, waiting) <= cancelled <= sent_guids(server, batch)


# -- results ------------------------------------------------------------------


@pytest.mark.parametrize("n", [1, 7, 3000])
def test_results_come_back_in_the_order_given(server, n):
    texts = [f"n {k}" for k in range(n)]
    with connect(**opts(server)) as conn:
        assert values(conn.run_queries(texts)) == [[[(k,)]] for k in range(n)]
        assert values(asyncio.run(conn.async_run_queries(tuple(texts)))) == [[[(k,)]] for k in range(n)]
    assert len(server.queries) == 2 * n


def test_texts_of_the_largest_size_go_out_in_several_writes_and_come_back_in_order(server):
    # Over 4 MiB of frames: the session writes them in bounded pieces.
    texts = [(f"n {k} --").ljust(MAX_QUERY_BYTES, "x") for k in range(6)]
    with connect(**opts(server)) as conn:
        assert values(conn.run_queries(texts)) == [[[(k,)]] for k in range(6)]
    assert [f.message.sql for f in server.queries] == texts


def test_empty_batch_returns_at_once_and_sends_nothing(server):
    h = connect_handle(server)
    assert h._run_queries([]) == []
    with connect(**opts(server)) as conn:
        assert conn.run_queries([]) == []
        assert asyncio.run(conn.async_run_queries([], timeout=5)) == []
    assert server.queries == []


# -- failures ----------------------------------------------------------------


def test_the_handle_returns_each_failure_in_place_as_the_single_query_would_raise_it(server):
    h = connect_handle(server)
    outcomes = h._run_queries(["n 1", "bad t", "n 3"])
    assert [o[0].to_list() for o in (outcomes[0], outcomes[2])] == [[(1,)], [(3,)]]
    with pytest.raises(RuntimeError) as single:
        h.run_query("bad t")
    assert type(outcomes[1]) is type(single.value) is CompilationError
    assert str(outcomes[1]) == str(single.value)
    assert (outcomes[1].code, outcomes[1].detail) == (single.value.code, single.value.detail) == (1000, "no table t")


def test_a_failed_query_hides_none_of_the_others(server):
    texts = ["n 0", "bad a", "n 2", "bad b", "n 4"]
    with connect(**opts(server)) as conn:
        with pytest.raises(BatchError) as info:
            conn.run_queries(texts)
        e = info.value
        assert isinstance(e, Error) and isinstance(e, ExceptionGroup)
        assert str(e).startswith("2 of 5 queries of the batch failed")
        assert [values([r])[0] for r in (e.results[0], e.results[2], e.results[4])] == [[[(0,)]], [[(2,)]], [[(4,)]]]
        assert e.results[1] is e.exceptions[0] and e.results[3] is e.exceptions[1]
        for position, failure in ((1, e.results[1]), (3, e.results[3])):
            assert type(failure) is CompilationError and failure.code == 1000
            assert failure.__notes__ == [f"query {position} of the batch"]
        assert str(e.results[3]) == str(pytest.raises(CompilationError, conn.query, "bad b").value)

        async def failures_by_kind():
            caught = []
            try:
                await conn.async_run_queries(texts)
            except* CompilationError as group:
                caught.extend(group.exceptions)
            return caught

        assert [str(f) for f in asyncio.run(failures_by_kind())] == [str(e.results[1]), str(e.results[3])]


def test_a_stopped_session_fails_every_query_with_session_ended(server):
    conn = connect(**opts(server))
    conn.close()
    with pytest.raises(BatchError) as info:
        conn.run_queries(["n 1", "n 2"])
    assert all(type(f) is SessionEnded for f in info.value.results)
    assert "the session was stopped" in info.value.results[0].__notes__[0]
    assert server.queries == []


@pytest.mark.parametrize("queries, error, text", [
    ("n 1", TypeError, r"^argument 'queries': expected a sequence of str, not a single str$"),
    (b"n 1", TypeError, r"^argument 'queries': expected a sequence of str, not a single bytes$"),
    (42, TypeError, r"^argument 'queries': 'int' object is not an instance of 'Sequence'$"),
    ({"n 1"}, TypeError, r"^argument 'queries': 'set' object is not an instance of 'Sequence'$"),
    (["n 1", 2], TypeError, r"^argument 'queries': item 1 is 'int', not 'str'$"),
    (["n 1", None], TypeError, r"^argument 'queries': item 1 is 'NoneType', not 'str'$"),
    (["n 1", "x" * (MAX_QUERY_BYTES + 1)], QueryTooLong, rf"^SQL query too long: {MAX_QUERY_BYTES + 1}\n"),
    (["n 1", "\ud800"], UnicodeEncodeError, r"surrogates not allowed"),
])
def test_bad_input_is_refused_before_anything_is_sent(server, queries, error, text):
    with connect(**opts(server)) as conn:
        with pytest.raises(error, match=text) as info:
            conn.run_queries(queries)
        if error is QueryTooLong:
            assert info.value.__notes__ == ["item 1 of the batch; nothing was sent"]
        with pytest.raises(error, match=text):
            asyncio.run(conn.async_run_queries(queries))
        assert conn.query_all("n 5")[0].to_list() == [(5,)]  # still usable
    assert [f.message.sql for f in server.queries] == ["n 5"]


# -- cancelling ---------------------------------------------------------------


def test_cancelling_the_task_cancels_every_unfinished_query_on_the_server(server):
    texts = ["n 1", "wait 1", "n 2", "wait 2"]

    async def main(conn):
        task = asyncio.ensure_future(conn.async_run_queries(texts))
        await server.async_wait_for(lambda s: len(s.queries) == 4)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with connect(**opts(server)) as conn:
        asyncio.run(main(conn))
        assert_cancelled(server, {"wait 1", "wait 2"}, set(texts))
        assert conn.scalar("n 9") == 9


@pytest.mark.parametrize("awaitable", [False, True])
def test_a_timeout_cancels_every_unfinished_query_and_raises_query_timeout(server, awaitable):
    texts = ["n 1", "wait 1", "wait 2"]
    with connect(**opts(server)) as conn:
        with pytest.raises(QueryTimeout, match=r"^Batch timed out after 0.2 s") as info:
            if awaitable:
                asyncio.run(conn.async_run_queries(texts, timeout=0.2))
            else:
                conn.run_queries(texts, timeout=0.2)
        assert isinstance(info.value, QueryCanceled) and isinstance(info.value, TimeoutError)
        assert_cancelled(server, {"wait 1", "wait 2"}, set(texts))
        with pytest.raises(ValueError, match="positive"):
            conn.run_queries(texts, timeout=0)


def test_interrupting_the_blocking_call_cancels_every_unfinished_query(server):
    h = connect_handle(server)

    with interrupted_once(server, lambda s: len(s.queries) == 3):
        h._run_queries(["wait 1", "n 1", "wait 2"])
    assert_cancelled(server, {"wait 1", "wait 2"}, {"wait 1", "n 1", "wait 2"})


# -- a lost connection ----------------------------------------------------------


def test_a_lost_connection_aborts_each_waiting_query_and_keeps_the_answered_ones(server):
    with connect(**opts(server)) as conn, ThreadPoolExecutor(1) as pool:
        future = pool.submit(conn.run_queries, ["n 1", "wait 1", "n 3", "wait 2"])
        server.wait_for(lambda s: len(s.queries) == 4)
        # Answered after the batch's quick answers, on the same stream: once
        # it is back, so are they.
        assert conn.scalar("n 7") == 7
        server.drop_connections()
        with pytest.raises(BatchError) as info:
            future.result(timeout=30)
        results = info.value.results
        assert values([results[0], results[2]]) == [[[(1,)]], [[(3,)]]]
        assert [type(results[i]) for i in (1, 3)] == [RequestAborted, RequestAborted]
        assert conn.status() is kd.SessionStatus.Connected
        assert conn.scalar("n 4") == 4
