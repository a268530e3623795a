"""Connection.stream / async_stream: results read chunk by chunk while they arrive.

The test server plays the slow or failing server (a result frame sent in
pieces by the test itself, a drop in the middle); the development server
runs the real queries.
"""

from __future__ import annotations

import asyncio
import threading

import pytest

import kova_driver
from kova_driver import errors
from kova_driver._stream import STREAM_MARKER
from kova_driver.server import DevServer
from kova_driver.testing import (Column, KovaTestServer, NoAnswer, QueryErrorCode, QueryErrorItem, ResultSet,
                                 default_handler)
from kova_driver.testing import encode_query_result

pa = pytest.importorskip("pyarrow")


@pytest.fixture(scope="module")
def dev():
    with DevServer() as srv:
        yield srv


def connect_to(srv, **options):
    return kova_driver.connect(host=srv.host, org=srv.org, user=srv.user, password=srv.password, **options)


@pytest.fixture
def conn(dev):
    with connect_to(dev) as c:
        yield c


class Playback:
    """A test server that never answers by itself: the test sends the result frame, in pieces."""

    def __init__(self) -> None:
        self.asked = threading.Event()
        self.query = None
        self.server = KovaTestServer(handler=self._handle)

    def _handle(self, query):
        if not query.sql.startswith(STREAM_MARKER):
            return default_handler(query)  # the Connection's own queries
        self.query = query
        self.asked.set()
        return NoAnswer()

    def frame(self, items) -> bytes:
        assert self.asked.wait(10)
        return encode_query_result(self.query.tag, items, self.query.guid_text)

    def send(self, data: bytes) -> None:
        self.server.send_raw(data, self.query.connection_id)


@pytest.fixture
def playback():
    p = Playback()
    with p.server:
        yield p


ROWS = [(i, f"name {i}") for i in range(2000)]
RESULT = ResultSet(columns=[Column("id", "i64"), Column("name", "text")], rows=ROWS, name="items")


def values(chunks) -> list[tuple]:
    return [tuple(r) for rows in chunks for r in rows]


# ---- chunks -------------------------------------------------------------------------------


def test_first_chunk_arrives_before_the_result_ends(playback):
    with connect_to(playback.server) as conn, conn.stream("select * from items", window=1 << 20) as stream:
        frame = playback.frame([RESULT])
        half = len(frame) // 2
        playback.send(frame[:half])
        first = next(stream)  # the rest of the frame has not been sent yet
        assert 0 < len(first) < len(ROWS)
        assert not stream.done
        playback.send(frame[half:])
        rest = list(stream)
        assert values([first, *rest]) == ROWS
        assert stream.done and stream.trailer.name == "items"
        assert stream.trailer.guid == playback.query.guid_text


@pytest.mark.parametrize("sql", [
    "select i, i * 0.5 as half from range(300000) t(i)",                       # fixed-size rows
    "select i, 'row ' || i as label, null::int as nothing from range(30000) t(i)",  # one row per part
])
def test_chunks_hold_whole_rows_within_the_window_and_add_up_to_the_result(conn, sql):
    window = 64 << 10
    chunks = list(conn.stream(sql, window=window))
    assert len(chunks) > 3
    expected = conn.query(sql)
    assert values(chunks) == [tuple(r) for r in expected]
    for rows in chunks:
        assert rows.row_type.columns == expected.row_type.columns
        if not rows.row_type.row_size or "label" in sql:
            continue
        assert len(rows) * rows.row_type.row_size <= window


def test_a_row_larger_than_the_window_comes_whole(conn):
    sql = "select repeat('x', 100000) as big, i from range(3) t(i)"
    chunks = list(conn.stream(sql, window=1000))
    assert [r[1] for r in values(chunks)] == [0, 1, 2]
    assert all(len(r[0]) == 100000 for r in values(chunks))


@pytest.mark.parametrize("value", ["*/ select 2 /*", "x'; --", "\n/* kova_driver:stream */\n", "\x00"])
def test_parameters_and_comments_reach_the_server_as_values(conn, value):
    got = values(conn.stream("-- a leading comment\nselect ? as v, ? as w", [value, value]))
    assert got == [(value, value)]


def test_marker_goes_in_front_of_the_text_only(playback):
    with connect_to(playback.server) as conn:
        stream = conn.stream("select '*/' -- end", window=1024)
        assert playback.asked.wait(10)
        assert playback.query.sql == STREAM_MARKER + "select '*/' -- end"
        stream.close()


# ---- failures -------------------------------------------------------------------------------


def test_error_item_raises_the_typed_error(playback):
    with connect_to(playback.server) as conn, conn.stream("select nothing") as stream:
        playback.send(playback.frame([QueryErrorItem(QueryErrorCode.PlannerError, "no such column")]))
        with pytest.raises(errors.CompilationError, match="no such column"):
            next(stream)
        assert list(stream) == []


def test_an_answer_under_another_tag_is_refused(playback):
    with connect_to(playback.server) as conn, conn.stream("select * from items") as stream:
        assert playback.asked.wait(10)
        playback.send(encode_query_result(playback.query.tag + 5, [RESULT], playback.query.guid_text))
        with pytest.raises(errors.RequestAborted, match="under tag"):
            list(stream)


@pytest.mark.parametrize("cut", ["drop", "garbage"])
def test_connection_lost_in_the_middle_raises_request_aborted(playback, cut):
    with connect_to(playback.server) as conn:
        stream = conn.stream("select * from items", window=1 << 20)
        frame = playback.frame([RESULT])
        playback.send(frame[:len(frame) // 2])
        first = next(stream)
        assert len(first) > 0
        if cut == "drop":
            playback.server.drop_connections()
        else:
            playback.send(b"\xff" * 64)  # a part length far past the frame, then the end
            playback.server.drop_connections()
        with pytest.raises(errors.RequestAborted):
            list(stream)
        assert list(stream) == []  # ended, and nothing hangs


def test_timeout_cancels_the_query(playback):
    with connect_to(playback.server) as conn:
        stream = conn.stream("select * from items", timeout=0.3)
        with pytest.raises(errors.QueryTimeout):
            next(stream)
        cancel = playback.server.wait_for(lambda s: s.cancels)
        assert cancel[0].message.guid_text == playback.query.guid_text


def test_closed_connection_refuses_a_stream(dev):
    conn = connect_to(dev)
    conn.close()
    with pytest.raises(errors.SessionEnded):
        conn.stream("select 1")


def test_several_statements_are_refused_before_sending(conn):
    with pytest.raises(errors.ResultShapeError):
        conn.stream("select 1; select 2")


# ---- stopping early -------------------------------------------------------------------------


BIG = "select i, i + 1 as j from range(5000000) t(i)"


def _break(conn):
    for _ in conn.stream(BIG, window=1 << 16):
        break


def _close(conn):
    stream = conn.stream(BIG, window=1 << 16)
    next(stream)
    stream.close()


def _raise(conn):
    with pytest.raises(ZeroDivisionError), conn.stream(BIG, window=1 << 16) as stream:
        for _ in stream:
            1 / 0


def _interrupt(conn):
    with pytest.raises(KeyboardInterrupt), conn.stream(BIG, window=1 << 16) as stream:
        for _ in stream:
            raise KeyboardInterrupt


@pytest.mark.parametrize("stop", [_break, _close, _raise, _interrupt], ids=lambda f: f.__name__[1:])
def test_stopping_early_cancels_on_the_server_and_the_connection_goes_on(dev, conn, stop):
    stop(conn)
    dev.wait_for(lambda s: not s.queries(), timeout=30)
    assert conn.scalar("select 41 + 1") == 42


def test_stopping_early_sends_a_cancel_for_the_query(playback):
    with connect_to(playback.server) as conn:
        stream = conn.stream("select * from items", window=1 << 10)
        frame = playback.frame([RESULT])
        playback.send(frame[:len(frame) // 2])
        next(stream)
        stream.close()
        cancel = playback.server.wait_for(lambda s: s.cancels)
        assert cancel[0].message.guid_text == playback.query.guid_text


# ---- asyncio ------------------------------------------------------------------------------


def test_async_stream_gives_the_same_chunks(conn):
    sql = "select i, 'n' || i as s from range(20000) t(i)"

    async def main():
        out = []
        async with conn.async_stream(sql, window=1 << 14) as stream:
            async for rows in stream:
                out.append(rows)
        return out

    chunks = asyncio.run(main())
    assert len(chunks) > 1
    assert values(chunks) == [tuple(r) for r in conn.query(sql)]


def test_cancelling_the_task_cancels_the_query(playback):
    async def main(conn):
        got_one = asyncio.Event()

        async def consume():
            async for _ in conn.async_stream("select * from items", window=1 << 10):
                got_one.set()

        task = asyncio.create_task(consume())
        frame = await asyncio.to_thread(playback.frame, [RESULT])
        playback.send(frame[:len(frame) // 2])
        await got_one.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with connect_to(playback.server) as conn:
        asyncio.run(main(conn))
        cancel = playback.server.wait_for(lambda s: s.cancels)
        assert cancel[0].message.guid_text == playback.query.guid_text
        assert conn.scalar("select 1") == 1


# ---- Arrow -----------------------------------------------------------------------------------


def test_arrow_reader_round_trip(conn):
    sql = "select i, 'n' || i as s, i::double / 3 as d from range(50000) t(i)"
    reader = conn.stream(sql, window=1 << 16).to_arrow_reader()
    assert isinstance(reader, pa.RecordBatchReader)
    table = reader.read_all()
    expected = kova_driver.to_arrow(conn.query(sql))
    assert table.num_rows == 50000
    assert table.to_pydict() == expected.to_pydict()
    assert table.schema.equals(expected.schema, check_metadata=False)


def test_arrow_c_stream_feeds_pyarrow(conn, tmp_path):
    stream = conn.stream("select i from range(1000) t(i)", window=1024)
    table = pa.RecordBatchReader.from_stream(stream).read_all()
    assert table.column(0).to_pylist() == list(range(1000))


@pytest.mark.parametrize("row_group_bytes, groups", [(0, "one per chunk"), (1 << 30, "one")])
def test_to_parquet_writes_every_row_in_row_groups_of_chunks(conn, tmp_path, row_group_bytes, groups):
    import pyarrow.parquet as pq

    sql = "select i, 'n' || i as s from range(20000) t(i)"
    path = tmp_path / "out.parquet"
    with conn.stream(sql, window=1 << 14) as stream:
        assert stream.to_parquet(path, row_group_bytes=row_group_bytes) == 20000
    f = pq.ParquetFile(path)
    assert f.read().to_pydict() == kova_driver.to_arrow(conn.query(sql)).to_pydict()
    assert (f.num_row_groups == 1) == (groups == "one") and f.num_row_groups >= 1


# ---- the development server ---------------------------------------------------------------


def test_dev_server_streams_past_its_buffered_cap(tmp_path):
    with DevServer(max_result_rows=1000) as srv, connect_to(srv) as conn:
        sql = "select i, 'v' || i as s from range(5000) t(i) -- a trailing comment"
        with pytest.raises(errors.InvalidDataError, match=r"more than 1000 rows.*Connection\.stream\(\)"):
            conn.query(sql)
        got = values(conn.stream(sql, window=4096))
        assert got == [(i, f"v{i}") for i in range(5000)]


def test_streamed_values_are_the_buffered_values(conn):
    sql = """select i, i % 3 = 0 as b, case when i % 5 = 0 then null else i::double / 7 end as d,
                    date '2024-01-01' + i::int as day, timestamp '2024-01-01' + i * interval 1 second as ts,
                    case when i % 4 = 0 then null else repeat('é', i % 9) end as t, encode('b' || i) as bl
             from range(3000) t(i) order by i desc"""
    assert values(conn.stream(sql, window=1 << 12)) == [tuple(r) for r in conn.query(sql)]
    # a column with no null in its first batches and nulls later stays one row type throughout
    late = "select case when i > 900000 then null else i end as v from range(1000000) t(i)"
    chunks = list(conn.stream(late, window=1 << 16))
    assert len({str(c.row_type.columns) for c in chunks}) == 1 and chunks[0].row_type.any_nullable
    assert values(chunks)[-1] == (None,) and len(values(chunks)) == 1000000


@pytest.mark.parametrize("sql, error", [
    ("select 18446744073709551615::ubigint * 2::hugeint as big", errors.InvalidDataError),
    ("select date '1900-01-01' as old", None),  # out of the epoch range: sent as a timestamp
    ("select nonsense from nowhere", errors.CompilationError),
])
def test_streamed_failures_and_type_decisions_match_the_buffered_read(conn, sql, error):
    if error is None:
        assert values(conn.stream(sql)) == [tuple(r) for r in conn.query(sql)]
        return
    with pytest.raises(error) as buffered:
        conn.query(sql)
    with pytest.raises(error) as streamed:
        list(conn.stream(sql))
    assert str(streamed.value) == str(buffered.value)


def test_dask_pyarrow_partitions_are_streamed_past_the_buffered_cap(monkeypatch):
    pytest.importorskip("dask.dataframe")
    from kova_driver import dask as kova_dask

    with DevServer(max_result_rows=100) as srv:
        monkeypatch.setenv("KOVA_PASSWORD", srv.password)
        frame = kova_dask.read_queries(
            ["select i from range(0, 500) t(i)", "select i from range(500, 1000) t(i)"],
            host=srv.host, org=srv.org, user=srv.user, dtype_backend="pyarrow",
            meta=kova_dask.read_queries(["select i from range(0) t(i)"], host=srv.host, org=srv.org,
                                        user=srv.user, dtype_backend="pyarrow").compute(scheduler="synchronous"))
        got = frame.compute(scheduler="synchronous")
        kova_dask.close_sessions()
    assert got["i"].tolist() == list(range(1000))


# ---- TLS ------------------------------------------------------------------------------------

TLS_CASES = [
    ("server", "verify-full", None),
    ("other_host", "verify-ca", None),
    ("other_host", "verify-full", errors.ConnectionFailed),
    ("cn_only", "verify-full", errors.ConnectionFailed),  # names are read from alternative names only
    ("cn_only", "verify-ca", None),
    ("untrusted", "require", errors.ConnectionFailed),  # require with a CA file checks the chain
]


@pytest.mark.parametrize("cert, mode, failure", TLS_CASES)
def test_the_stream_connects_with_the_connections_tls_settings(tmp_path, cert, mode, failure):
    pytest.importorskip("cryptography")
    from tls_certs import make_certs

    certs = make_certs(tmp_path)
    with KovaTestServer(tls=getattr(certs, cert)) as server:
        conn = kova_driver.connect(environ={}, host=f"localhost:{server.port}", org=server.org, user=server.user,
                                   password=server.password, tls=mode, tls_ca=str(certs.ca), wait=False,
                                   connect_max_retry_count=0)
        with conn:
            if failure is not None:
                with pytest.raises(failure):
                    conn.stream("select 1")
                return
            assert values(conn.stream("select 1")) == [(1,)]

            async def main():
                async with conn.async_stream("select 1") as chunks:
                    return [tuple(r) async for rows in chunks for r in rows]

            assert asyncio.run(main()) == [(1,)]
