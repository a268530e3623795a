"""The driver end to end against the scriptable test server."""

from __future__ import annotations

import gc
import struct
import threading
import time

import pytest

import _kova_driver_py as kd
from driver_helpers import UNDER_ASAN, closed_port, config_for, connect, interrupted_once, run_python
from kova_driver.testing import (
    AuthMode,
    Column,
    Delay,
    KovaTestServer,
    NoAnswer,
    Opcode,
    QueryErrorItem,
    ResultSet,
)


@pytest.fixture
def server():
    with KovaTestServer() as s:
        yield s


def value_of(rows_list):
    return [r.to_list() for r in rows_list]


# -- connecting ---------------------------------------------------------------


def test_connects_and_reports_connected(server):
    h = connect(server)
    assert bool(h) is True
    assert server.connection_count == 1
    assert h.run_query("select 1")[0].to_list() == [(1,)]


def test_wrong_credentials_give_up_after_one_attempt():
    with KovaTestServer(auth_mode=AuthMode.Refuse, password="pw") as bad, \
            KovaTestServer(password="pw") as good:
        h = config_for(bad, good).build()
        assert h.status() is kd.SessionStatus.AuthenticationFailed
        assert len(bad.auths) == 1
        assert good.connection_count == 0  # no other host, no further pass
        with pytest.raises(RuntimeError, match=r"^Client error: Session ended \(gracefully or not\)$"):
            h.run_query("select 1")


def test_unreachable_hosts_are_tried_in_passes_with_backoff():
    host = closed_port()
    t0 = time.monotonic()  # before build(): connecting starts there
    h = config_for(host, connect_max_retry_count=2, connect_backoff_base_duration=0.05).build()
    assert h.status() is kd.SessionStatus.NoReachableHosts
    # two sleeps: 0.05 and 0.1 s, each scaled by a jitter of at least 0.875
    assert time.monotonic() - t0 >= 0.875 * 0.15
    assert not h


def test_each_failed_attempt_is_logged():
    host = closed_port()
    r = run_python(f"""
        import _kova_driver_py as kd
        kd.set_log_level(kd.LOG_INFO)
        h = kd.SessionConfig().host({host!r}).user("o", "u", "secret-pw") \\
            .connect_max_retry_count(3).connect_backoff_base_duration(0.01).build()
        print(h.status())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "SessionStatus.NoReachableHosts"
    lines = [ln for ln in r.stderr.splitlines() if "Connection attempt to" in ln]
    assert len(lines) == 4
    for ln in lines:
        assert " WARN " in ln and "kova_driver::v1" in ln
        assert f"Connection attempt to {host} failed: 0: Connect failed, at " in ln
    assert "secret-pw" not in r.stderr


def test_silent_server_times_out_then_next_host_connects():
    with KovaTestServer(auth_mode=AuthMode.NoChallenge, password="pw") as silent, \
            KovaTestServer(password="pw") as good:
        # the limit applies to the good host too: generous enough for a loaded machine
        h = config_for(silent, good, connect_timeout=2.0).build()
        assert h.status() is kd.SessionStatus.Connected
        assert len(silent.connections) == 1
        assert good.connection_count == 1


def test_keepalive_timeout_reconnects(server):
    h = connect(server, keepalive_timeout=1.0, ping_interval=0.1, connect_timeout=1.0)
    server.silent = True  # no pongs: the idle limit ends the connection
    server.wait_for(lambda s: len(s.connections) >= 2, timeout=10)
    server.silent = False
    server.wait_for(lambda s: sum(c.state.value == "authenticated" for c in s.connections) >= 1, timeout=10)
    assert h.status() is kd.SessionStatus.Connected
    assert h.run_query("select 1")[0].to_list() == [(1,)]


def test_pings_carry_fresh_tags(server):
    h = connect(server, ping_interval=0.05)
    server.wait_for(lambda s: len(s.pings) >= 3)
    assert h
    pings = server.pings[:3]
    assert [p.length for p in pings] == [1, 1, 1]
    assert [p.body for p in pings] == [b"\x01"] * 3
    tags = [p.tag for p in pings]
    assert tags == sorted(tags) and len(set(tags)) == 3


# -- queries ------------------------------------------------------------------


def test_results_are_delivered_by_tag_whatever_the_order():
    release_first = threading.Event()

    def handler(q):
        n = int(q.sql.split()[1])
        rs = ResultSet(columns=[Column("n", "i32")], rows=[(n,)], name="q")
        if n == 1:  # held until the second answer has been seen
            release_first.wait(30)
        return [rs]

    with KovaTestServer(handler=handler) as server:
        h = connect(server)
        r1, _ = h.submit_query("select 1")
        r2, _ = h.submit_query("select 2")
        try:
            assert r2.get()[0].to_list() == [(2,)]
            assert r1.try_get() is None
        finally:
            release_first.set()
        assert r1.get()[0].to_list() == [(1,)]
        tags = [f.tag for f in server.queries]
        assert tags[1] == tags[0] + 1


def test_query_frame_is_byte_exact(server):
    h = connect(server)
    h.run_query("select 42")
    q = server.queries[0]
    assert (q.version, q.opcode, q.length) == (1, Opcode.Query, 24 + len("select 42"))
    sql_len, = struct.unpack_from("<I", q.body)
    assert sql_len == 9 and q.body[4:13] == b"select 42"
    assert q.body[13:17] == struct.pack("<I", 16)
    guid = q.body[17:].decode()
    assert len(guid) == 16 and guid == guid.lower() and int(guid, 16) >= 0


def test_auth_frame_is_byte_exact():
    with KovaTestServer(org="acme", user="ana", password="s3cret", challenge_tag=(2 << 64) + 1) as server:
        connect(server)
        a = server.auths[0]
        assert a.tag == (2 << 64) + 1
        body = b"".join(struct.pack("<I", len(x)) + x for x in (b"kova-builtin", b"acme", b"ana", b"s3cret"))
        assert a.body == body and a.length == 28 + 4 + 3 + 6


def test_cancel_sends_the_query_guid(server):
    server.handler = lambda q: NoAnswer()
    h = connect(server)
    r, c = h.submit_query("select forever")
    server.wait_for(lambda s: s.queries)
    assert c.cancel() is None
    server.wait_for(lambda s: s.cancels)
    cancel = server.cancels[0]
    assert cancel.length == 20
    assert cancel.body[4:].decode() == server.queries[0].body[-16:].decode()
    with pytest.raises(RuntimeError, match=r"^Runtime error: Canceled$"):
        r.get()
    c.cancel()  # cancelling a finished query is allowed
    server.wait_for(lambda s: len(s.cancels) == 2)


@pytest.mark.parametrize(
    "code,message,text",
    [
        (1, "M", "Runtime error: Canceled"),
        (2, "M", "Internal error: Internal error during query procesing: M"),
        (100, "M", "Client error: Session ended (gracefully or not)"),
        (101, "M", "Client error: Request aborted"),
        (102, "M", "Client error: Query too long"),
        (1000, "M", "Compilation error: Planner error: M"),
        (1001, "M", "Compilation error: Unknown user"),
        (2000, "M", "Runtime error: GUID not valid or already in use"),
        (2001, "M", "Runtime error: Memory quota exceeded"),
        (2002, "M", "Runtime error: Temporary buffer overflow"),
        (2100, "M", "External error: ORKA server connection failed"),
        (2101, "M", "External error: Query function in ORKA has not been linked correctly"),
        (2102, "M", "External error: No ORKA database present"),
        (2103, "M", "External error: Unknown ORKA table: M"),
        (2200, "M", "External error: MySQL execute error: M"),
        (2200, "", "External error: MySQL execute error: "),
        (2201, "M", "External error: MySQL fetch error: M"),
        (2210, "M", "External error: Postgres execute error: M"),
        (2211, "M", "External error: Postgres fetch error: M"),
        (2220, "M", "External error: Sqlite execute error: M"),
        (2221, "M", "External error: Sqlite fetch error: M"),
        (2230, "M", "External error: ODBC execute error: M"),
        (2231, "M", "External error: ODBC fetch error: M"),
        (2300, "M", "External error: Map query execute error: M"),
        (3000, "M", "Runtime error: M"),
        (3001, "M", "Runtime error: M"),
        (7, "M", "Unknown error: 7 (M)"),
        (-1, "M", "Unknown error: -1 (M)"),
        (2104, "M", "Unknown error: 2104 (M)"),
    ],
)
def test_query_error_texts(server, code, message, text):
    server.handler = lambda q: [QueryErrorItem(code, message)]
    h = connect(server)
    with pytest.raises(RuntimeError) as e:
        h.run_query("x")
    assert str(e.value) == text


def test_first_error_wins_over_result_sets(server):
    rs = ResultSet(columns=[Column("a", "i8")], rows=[(1,)])
    server.handler = lambda q: [rs, QueryErrorItem(1000, "bad"), rs]
    h = connect(server)
    r, _ = h.submit_query("x")
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^Compilation error: Planner error: bad$"):
            r.get()


def test_empty_result_list(server):
    server.handler = lambda q: []
    assert connect(server).run_query("x") == []


def test_get_twice_gives_equal_results_over_the_same_data(server):
    h = connect(server)
    r, _ = h.submit_query("x")
    a, b = r.get(), r.get()
    assert a is not b and repr(a[0]) == repr(b[0])
    assert r.try_get()[0].to_list() == [(1,)]


# -- session control ----------------------------------------------------------


def test_stop_restart_and_status(server):
    server.handler = lambda q: NoAnswer()
    h = connect(server)
    r, _ = h.submit_query("waits")
    server.wait_for(lambda s: s.queries)
    assert h.stop() is None
    with pytest.raises(RuntimeError, match=r"^Client error: Session ended \(gracefully or not\)$"):
        r.get()
    assert h.status() is kd.SessionStatus.Stopped
    with pytest.raises(RuntimeError, match=r"Session ended"):
        h.run_query("after stop")
    assert h.stop() is None  # ignored while idle
    assert h.restart() is None
    assert h.status() is kd.SessionStatus.Connected
    assert h.restart() is None  # ignored while connected
    server.handler = None
    assert h.run_query("again")[0].to_list() == [(1,)]


def test_dropped_connection_aborts_waiting_queries(server):
    server.handler = lambda q: NoAnswer()
    h = connect(server)
    r, _ = h.submit_query("waits")
    server.wait_for(lambda s: s.queries)
    server.drop_connections()
    with pytest.raises(RuntimeError, match=r"^Client error: Request aborted$"):
        r.get()
    assert h.status() is kd.SessionStatus.Connected


def test_garbage_from_the_server_reconnects_and_loses_nothing(server):
    server.handler = lambda q: NoAnswer()
    h = connect(server)
    r, _ = h.submit_query("waits")
    server.wait_for(lambda s: s.queries)
    server.send_raw(b"\x01\x00\x07\x00\x00\x00" + bytes(20))  # opcode 7: not a server message
    with pytest.raises(RuntimeError, match=r"^Client error: Request aborted$"):
        r.get()
    server.wait_for(lambda s: len(s.connections) >= 2)
    server.handler = None
    assert h.run_query("x")[0].to_list() == [(1,)]


def test_dropping_every_handle_ends_the_session(server):
    h = connect(server)
    r, c = h.submit_query("x")
    r.get()
    del h, r
    gc.collect()
    # the cancel handle still keeps the session alive: its cancel goes out
    c.cancel()
    server.wait_for(lambda s: s.cancels)
    assert any(conn.open for conn in server.connections)
    del c
    server.wait_for(lambda s: not any(conn.open for conn in s.connections))


def test_other_threads_run_while_a_query_waits(server):
    server.handler = lambda q: Delay(0.5)
    h = connect(server)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        h.run_query("slow")
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 5


def test_interrupt_during_run_query_cancels_it(server):
    server.handler = lambda q: NoAnswer()
    h = connect(server)

    with interrupted_once(server, lambda s: s.queries):
        h.run_query("forever")
    server.wait_for(lambda s: s.cancels)
    assert server.cancels[0].body[4:] == server.queries[0].body[-16:]


def test_interrupt_during_get_leaves_the_handle_usable(server):
    server.handler = lambda q: Delay(1.0)
    h = connect(server)
    r, _ = h.submit_query("slow")

    def interrupt():
        # get() holds the handle's borrow while it waits with the lock
        # released: a refused try_get() shows the main thread is inside it.
        while True:
            try:
                r.try_get()
            except RuntimeError:
                break
        import _thread

        _thread.interrupt_main()

    t = threading.Thread(target=interrupt)
    with pytest.raises(KeyboardInterrupt):
        t.start()
        r.get()
    t.join()
    assert r.get()[0].to_list() == [(1,)]
    assert not server.cancels


def test_password_never_shows(server):
    cfg = config_for(server)
    assert server.password not in repr(cfg) and server.password not in str(cfg)
    assert "******" in repr(cfg)


# -- resources ----------------------------------------------------------------


def _rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_many_queries_leak_nothing(server):
    rs = ResultSet(columns=[Column("id", "i64"), Column("name", "text", nullable=True)],
                   rows=[(1, "a"), (2, None)])
    server.handler = lambda q: [rs]
    h = connect(server)

    def batch(n):
        for _ in range(n):
            rows = h.run_query("q")
            assert rows[0].to_list() == [(1, "a"), (2, None)]

    batch(2000)  # warm up allocators and caches
    server.clear_received()  # the server's own record of frames grows by design
    gc.collect()
    objects, rss = len(gc.get_objects()), _rss_kib()
    batch(10000)
    server.clear_received()
    gc.collect()
    assert len(gc.get_objects()) - objects < 100
    if not UNDER_ASAN:
        assert _rss_kib() - rss < 8 * 1024
