"""The development server: DuckDB answering through the real driver."""

from __future__ import annotations

import asyncio
import logging
import math
import pathlib
import socket
import struct

import pytest

duckdb = pytest.importorskip("duckdb")

import _kova_driver_py as kd  # noqa: E402
from kova_driver._wire import row_layout as _row_layout  # noqa: E402
from kova_driver import _wire as w  # noqa: E402
from kova_driver.server._engine import Engine  # noqa: E402
from kova_driver.server import Credentials, DevServer, credentials_from_env  # noqa: E402

LONG_QUERY = "select count(*) from range(1000000) a, range(1000000) b where a.range + b.range = -1"


@pytest.fixture(scope="module")
def server():
    with DevServer() as srv:
        yield srv


@pytest.fixture(scope="module")
def session(server):
    handle = server.connect()
    yield handle
    handle.stop()


@pytest.fixture
def own_server():
    """A server of the test's own, for tests that change or stop it."""
    servers: list[DevServer] = []

    def make(**options):
        srv = DevServer(**options).start()
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.stop()


# ---------------------------------------------------------------------------
# Types

TYPE_CASES = [
    # (id, SQL expression, wire type, value as Python gets it)
    ("boolean", "true", "bool", True),
    ("tinyint", "(-128)::tinyint", "i8", -128),
    ("smallint", "(-32768)::smallint", "i16", -32768),
    ("integer", "(-2147483648)::integer", "i32", -2147483648),
    ("bigint", "(-9223372036854775808)::bigint", "i64", -9223372036854775808),
    ("utinyint", "255::utinyint", "u8", 255),
    ("usmallint", "65535::usmallint", "u16", 65535),
    ("uinteger", "4294967295::uinteger", "u32", 4294967295),
    ("ubigint", "18446744073709551615::ubigint", "u64", 18446744073709551615),
    ("float", "1.5::float", "f32", 1.5),
    ("double", "(-2.25)::double", "f64", -2.25),
    ("double-inf", "'-inf'::double", "f64", -math.inf),
    ("varchar", "'héllo ✓'", "text", "héllo ✓"),
    ("varchar-empty", "''", "text", ""),
    ("json", "'{\"a\": 1}'::json", "text", '{"a": 1}'),
    ("blob", "'\\x00\\xFFab'::blob", "blob", b"\x00\xffab"),
    ("timestamp", "timestamp '2024-01-02 03:04:05.123456'", "ts", 1704164645.123456),
    ("timestamp_s", "timestamp_s '2024-01-02 03:04:05'", "ts", 1704164645.0),
    ("timestamp_ms", "timestamp_ms '2024-01-02 03:04:05.250'", "ts", 1704164645.25),
    ("timestamp_ns", "timestamp_ns '2024-01-02 03:04:05.123456789'", "ts", 1704164645.123456),
    ("timestamptz", "timestamptz '2024-01-02 03:04:05+02'", "ts", 1704157445.0),
    ("timestamp-infinity", "'infinity'::timestamp", "ts", math.inf),
    ("date", "date '2024-01-02'", "epoch", 1704153600),
    ("date-epoch", "date '1970-01-01'", "epoch", 0),
    ("decimal", "123.45::decimal(10,2)", "f64", 123.45),
    ("decimal-wide", "(-98765.4321)::decimal(38,4)", "f64", -98765.4321),
    ("hugeint", "(-4611686018427387904)::hugeint", "i64", -4611686018427387904),
    ("uhugeint", "18446744073709551615::uhugeint", "u64", 18446744073709551615),
    ("uuid", "'3e3f1f5c-0a1b-4c2d-8e9f-001122334455'::uuid", "text",
     "3e3f1f5c-0a1b-4c2d-8e9f-001122334455"),
    ("time", "time '03:04:05.5'", "text", "03:04:05.5"),
    ("interval", "interval '1 month 2 days'", "text", "1 month 2 days"),
    ("enum", "'b'::enum('a', 'b')", "text", "b"),
    ("bit", "'1011'::bit", "text", "1011"),
    ("list", "[1, 2, null]", "text", "[1,2,null]"),
    ("struct", "{'a': 1, 'b': 'x y'}", "text", '{"a":1,"b":"x y"}'),
    ("map", "map {'k': [1.5]}", "text", '{"k":[1.5]}'),
]


@pytest.mark.parametrize("expr,wire_type,value", [c[1:] for c in TYPE_CASES],
                         ids=[c[0] for c in TYPE_CASES])
def test_type_round_trip_with_and_without_null(session, expr, wire_type, value):
    with_null, = session.run_query(f"select v from (values ({expr}), (null)) t(v)")
    assert with_null.row_type.columns == [("v", wire_type, True)]
    got = with_null.to_list()
    assert len(got) == 2 and got[1] == (None,)
    assert type(got[0][0]) is type(value) and got[0][0] == value

    without_null, = session.run_query(f"select {expr} as v")
    assert without_null.row_type.columns == [("v", wire_type, False)]
    assert without_null.to_list() == [(value,)]


WIDE_VARLEN = """
select i::integer as a,
       case when i % 3 = 0 then null else 'row ' || i || repeat('é', i % 4) end as s,
       case when i % 5 = 0 then null else i * 0.5 end::double as f,
       i % 2 = 0 as b,
       case when i % 7 = 0 then null else repeat('x', i % 37)::blob end as bl,
       (i % 120)::tinyint as t,
       case when i % 4 = 1 then null else (i * 1000)::ubigint end as u,
       repeat('long value ', i % 50) as s2,
       i::smallint as sm,
       case when i % 6 = 0 then null else i end::integer as last_nullable
from range(300) r(i) order by i
"""
WIDE_FIXED = """
select i::integer as a, i % 2 = 0 as b, (i % 120)::tinyint as t,
       case when i % 4 = 1 then null else i * 1000 end::ubigint as u,
       i * 0.25 as f, i::smallint as s1, (i + 1)::smallint as s2, i::bigint as g, (i * 3)::usmallint as us,
       case when i % 6 = 0 then null else i end::integer as last_nullable
from range(300) r(i) order by i
"""


@pytest.mark.parametrize("query", [WIDE_VARLEN, WIDE_FIXED], ids=["varlen", "fixed"])
@pytest.mark.parametrize("variant", ["default", "tiny-pieces", "relation"])
def test_packed_rows_match_the_engine(server, session, monkeypatch, query, variant):
    # ten columns: the null bitmap takes two bytes; tiny pieces make the packer
    # split fixed-size rows into many parts and copy value bytes in many rounds;
    # "relation" takes the path of statements that are not plain queries
    if variant == "tiny-pieces":
        monkeypatch.setattr(_row_layout, "_PART_BYTES", 100)
        monkeypatch.setattr(_row_layout, "_SCATTER_BYTES", 64)
    if variant == "relation":
        monkeypatch.setattr(Engine, "_run_wrapped", lambda *args: None)
    expected = duckdb.connect().sql(query).fetchall()
    rows, = session.run_query(query)
    got = rows.to_list()
    assert len(got) == 300
    for want, have in zip(expected, got):
        assert tuple(bytes(v) if isinstance(v, bytearray) else v for v in want) == have
    assert [c[2] for c in rows.row_type.columns] == [any(r[i] is None for r in expected)
                                                     for i in range(len(expected[0]))]


def test_duplicate_column_names_and_empty_results(session):
    dup, empty = session.run_query("select 1 as a, 'x' as a, 2 as a; select 1 as n where false")
    assert [c[:2] for c in dup.row_type.columns] == [("a", "i32"), ("a", "text"), ("a", "i32")]
    assert dup.to_list() == [(1, "x", 2)]
    assert len(empty) == 0 and empty.row_type.columns == [("n", "i32", False)]
    assert session.run_query("  -- nothing but a comment\n") == []


# ---------------------------------------------------------------------------
# Statements and errors


def test_each_statement_gives_one_result_in_order(session):
    results = session.run_query(
        "create table multi(a integer, s varchar); "
        "insert into multi values (1, 'one'), (2, null); "
        "select a, s from multi order by a; "
        "select count(*) as n from multi")
    assert len(results) == 4
    assert results[1].to_list() == [(2,)]  # the insert's row count
    assert results[2].to_list() == [(1, "one"), (2, None)]
    assert results[3].to_list() == [(2,)]


@pytest.mark.parametrize("sql,columns,first_row", [
    ("insert into kinds values (1, date '2024-01-02', 'x') returning *",
     [("a", "i32"), ("d", "epoch"), ("s", "text")], (1, 1704153600, "x")),
    ("update kinds set a = 2 returning a, d", [("a", "i32"), ("d", "epoch")], (2, 1704153600)),
    ("describe kinds", [("column_name", "text"), ("column_type", "text")], ("a", "INTEGER")),
    ("pivot kinds on s using sum(a)", [("d", "epoch"), ("x", "i64")], (1704153600, 1)),
    ("call pragma_version()", [("library_version", "text")], None),
    ("select 1 as a order by 1 -- a comment at the end", [("a", "i32")], (1,)),
    ("with x as (select 2 as b) select * from x union all select 3", [("b", "i32")], (2,)),
], ids=["insert-returning", "update-returning", "describe", "pivot", "call", "trailing-comment", "with-union"])
def test_statement_kinds(session, sql, columns, first_row):
    session.run_query("create or replace table kinds as select 1::integer as a, date '2024-01-02' as d, 'x' as s")
    rows, = session.run_query(sql)
    assert [c[:2] for c in rows.row_type.columns[:len(columns)]] == columns
    if first_row is not None:
        assert rows.to_list()[0][:len(first_row)] == first_row


def test_a_failing_statement_ends_the_text(session):
    with pytest.raises(RuntimeError, match="Conversion Error"):
        session.run_query("create table stops(a integer); insert into stops values (1); "
                          "select 'x'::integer; insert into stops values (2)")
    rows, = session.run_query("select count(*) from stops")
    assert rows.to_list() == [(1,)]


ERROR_CASES = [
    ("parse", "selec 1", 'Compilation error: Planner error: Parser Error: syntax error at or near "selec"'),
    ("catalog", "select * from no_such_table",
     "Compilation error: Planner error: Catalog Error: Table with name no_such_table does not exist"),
    ("binder", "select no_such_column", "Compilation error: Planner error: Binder Error: Referenced column"),
    ("conversion", "select 'abc'::integer",
     "Runtime error: Conversion Error: Could not convert string 'abc' to INT32"),
    ("invalid-input", "select error('boom')", "Runtime error: Invalid Input Error: boom"),
    ("out-of-range", "select 2147483647::integer + 1", "Runtime error: Out of Range Error: Overflow"),
    ("hugeint-range", "select 100000000000000000000::hugeint as h",
     "Runtime error: column 'h': a value does not fit in i64"),
    ("constraint", "create table pk(a integer primary key); insert into pk values (1), (1)",
     "Runtime error: Constraint Error: "),
]


@pytest.mark.parametrize("sql,text", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_engine_errors_arrive_with_their_codes(session, sql, text):
    with pytest.raises(RuntimeError) as failure:
        session.run_query(sql)
    assert str(failure.value).startswith(text)
    assert session.run_query("select 1")[0].to_list() == [(1,)]  # the session is unharmed


def test_out_of_memory_is_the_memory_quota_error(own_server):
    srv = own_server(duckdb_config={"memory_limit": "20MB"})
    session = srv.connect()
    try:
        with pytest.raises(RuntimeError, match="^Runtime error: Memory quota exceeded$"):
            session.run_query("select list(i) from range(10000000) t(i)")
    finally:
        session.stop()


def test_results_over_the_row_limit_are_refused(own_server):
    srv = own_server(max_result_rows=10)
    session = srv.connect()
    try:
        assert len(session.run_query("select * from range(10)")[0]) == 10
        with pytest.raises(RuntimeError, match="the result has more than 10 rows"):
            session.run_query("select * from range(11)")
    finally:
        session.stop()


def test_database_file_init_and_read_only(own_server, tmp_path):
    path = tmp_path / "data.duckdb"
    first = own_server(database=path, init_sql=["create table t as select 7 as a"])
    session = first.connect()
    session.run_query("insert into t values (8)")
    session.stop()
    first.stop()

    again = own_server(database=path, read_only=True)
    session = again.connect()
    try:
        assert session.run_query("select a from t order by a")[0].to_list() == [(7,), (8,)]
        with pytest.raises(RuntimeError, match="read-only"):
            session.run_query("insert into t values (9)")
    finally:
        session.stop()


# ---------------------------------------------------------------------------
# Cancels


def _wait_running(srv: DevServer, sql: str) -> None:
    srv.wait_for(lambda s: any(q.sql == sql for q in s.queries()), timeout=5)


def test_cancel_interrupts_the_statement_on_the_server(own_server):
    srv = own_server()
    session = srv.connect()
    try:
        result, cancel = session.submit_query(LONG_QUERY)
        _wait_running(srv, LONG_QUERY)
        cancel.cancel()
        with pytest.raises(RuntimeError, match="^Runtime error: Canceled$"):
            result.get()
        srv.wait_for(lambda s: not s.queries(), timeout=1.0)
        assert session.run_query("select 5")[0].to_list() == [(5,)]
    finally:
        session.stop()


def test_asyncio_timeout_cancels_on_the_server(own_server):
    srv = own_server()
    session = srv.connect()

    async def main():
        query = asyncio.ensure_future(session.async_run_query(LONG_QUERY))
        await asyncio.to_thread(_wait_running, srv, LONG_QUERY)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(query, timeout=0.3)

    try:
        asyncio.run(main())
        # the query would run for hours: only the cancel ends it
        srv.wait_for(lambda s: not s.queries(), timeout=30)
    finally:
        session.stop()


def test_a_client_going_away_stops_its_queries(own_server):
    srv = own_server()
    session = srv.connect()
    session.submit_query(LONG_QUERY)
    _wait_running(srv, LONG_QUERY)
    session.stop()
    srv.wait_for(lambda s: not s.queries(), timeout=1.0)


def test_a_query_cancelled_while_waiting_for_a_worker_never_runs_long(own_server):
    srv = own_server(workers=1)
    session = srv.connect()
    try:
        busy_result, busy_cancel = session.submit_query(LONG_QUERY)
        _wait_running(srv, LONG_QUERY)
        queued_sql = LONG_QUERY + " -- queued"
        queued_result, queued_cancel = session.submit_query(queued_sql)
        _wait_running(srv, queued_sql)
        queued_cancel.cancel()
        with pytest.raises(RuntimeError, match="Canceled"):
            queued_result.get()
        busy_cancel.cancel()
        with pytest.raises(RuntimeError, match="Canceled"):
            busy_result.get()
        srv.wait_for(lambda s: not s.queries(), timeout=1.0)
    finally:
        session.stop()


# ---------------------------------------------------------------------------
# Clients


def test_many_clients_and_queries_at_once(own_server):
    srv = own_server(workers=4)
    sessions = [srv.connect() for _ in range(3)]
    try:
        handles = [(k, s.submit_query(f"select {k} as k, sum(i)::bigint as total, 'q{k}' as label "
                                      f"from range({k * 100}) t(i)")[0])
                   for k in range(60) for s in [sessions[k % 3]]]
        for k, result in handles:
            rows, = result.get()
            assert rows.to_list() == [(k, sum(range(k * 100)) if k else None, f"q{k}")]
    finally:
        for s in sessions:
            s.stop()


def test_wrong_credentials_are_refused(server):
    handle = kd.SessionConfig().host(server.host).user(server.org, server.user, "not-the-password") \
        .connect_max_retry_count(0).build()
    try:
        assert handle.status() == kd.SessionStatus.AuthenticationFailed
    finally:
        handle.stop()


def _raw_client(srv: DevServer, authenticate: bool) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    header = w.unpack_header(_recv_exactly(sock, w.HEADER_SIZE))
    _recv_exactly(sock, header.length)
    if authenticate:
        sock.sendall(w.encode_auth(header.tag, srv.org, srv.user, srv.password))
        reply = w.unpack_header(_recv_exactly(sock, w.HEADER_SIZE))
        assert reply.opcode == w.Opcode.AuthSuccess
        _recv_exactly(sock, reply.length)
    return sock


def _recv_exactly(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "connection closed"
        data += chunk
    return data


@pytest.mark.parametrize("authenticate", [False, True], ids=["before-auth", "after-auth"])
@pytest.mark.parametrize("garbage", [
    b"\xff" * 26,  # an opcode no client sends
    w.encode_frame(w.Opcode.Query, 1, struct.pack("<I", 5)),  # a 5-byte text in a 4-byte body
    w.encode_frame(w.Opcode.Query, 1, w.encode_string(b"ab\xff") + w.encode_string("0" * 16)),  # not UTF-8
], ids=["opcode", "short-body", "bad-utf8"])
def test_a_client_sending_garbage_is_dropped_others_go_on(server, session, garbage, authenticate):
    sock = _raw_client(server, authenticate)
    with sock:
        sock.sendall(garbage)
        assert sock.recv(1) == b""  # closed by the server
    assert session.run_query("select 'still here' as s")[0].to_list() == [("still here",)]


# ---------------------------------------------------------------------------
# Credentials


@pytest.mark.parametrize("env,args,org,user,generated", [
    ({}, (None, None), "dev", "dev", True),
    ({"KOVA_ORG": "acme", "KOVA_USER": "ana", "KOVA_PASSWORD": "s3cret"}, (None, None), "acme", "ana", False),
    ({"KOVA_ORG": "acme", "KOVA_PASSWORD": ""}, ("other", "bob"), "other", "bob", True),
])
def test_credentials_from_options_and_environment(env, args, org, user, generated):
    creds = credentials_from_env(*args, environ=env)
    assert (creds.org, creds.user, creds.generated) == (org, user, generated)
    if generated:
        assert len(creds.password) >= 20 and creds.password != credentials_from_env(environ=env).password
    else:
        assert creds.password == env["KOVA_PASSWORD"]
    assert creds.password not in repr(creds)


def test_generated_passwords_differ_and_stay_out_of_reprs():
    a, b = DevServer(), DevServer()
    assert a.password != b.password
    assert a.password not in repr(a)
    assert "s3cret" not in repr(Credentials("o", "u", "s3cret"))



# ---------------------------------------------------------------------------
# The examples of the demo, on a smaller day of trades


def test_demo_examples_run(own_server, monkeypatch, capsys, caplog):
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    monkeypatch.syspath_prepend(str(examples))
    import blocking_query
    import cancel_on_timeout
    import many_async_queries
    import numpy_and_pandas

    # 20,000 trades spread over the same trading day
    trades = ((examples / "trades.sql").read_text().replace("range(1000000)", "range(20000)")
              .replace("i * 23400", "i * 1170000"))
    srv = own_server(init_sql=[trades])
    session = srv.connect()
    caplog.set_level(logging.INFO, logger="kova_driver.server")
    try:
        blocking_query.run(session)
        asyncio.run(many_async_queries.run(session, 100))
        numpy_and_pandas.to_numpy(session)
        numpy_and_pandas.to_pandas(session)
        asyncio.run(cancel_on_timeout.run(session, timeout=0.2))
        srv.wait_for(lambda s: not s.queries(), timeout=30)
        # the cancel reached the statement while it ran on the server
        assert any(": cancelled in " in r.getMessage() for r in caplog.records
                   if r.name == "kova_driver.server")
    finally:
        session.stop()
    out = capsys.readouterr().out
    assert "TSLA" in out and "100 queries answered" in out
    assert "NumPy: 20,000 rows" in out and "pandas: 20,000 rows" in out
    assert "cancelled after" in out and "the session carries on: 20,000 trades" in out


def test_frames_are_counted_not_recorded(own_server):
    srv = own_server()
    session = srv.connect()
    try:
        assert session.run_query("select 1")[0].to_list() == [(1,)]
        engine = srv.test_server
        assert engine.record_frames is False and engine.received == []
        assert engine.wait_for(lambda s: s.connections[0].frames_received >= 2)  # Auth and Query
    finally:
        session.stop()
