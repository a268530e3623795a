"""Sequential blocking queries run their round trips on the caller's thread.

Once a blocking caller has asked, a session that has nothing else under way
lends its connection: the next run_query writes its frame and reads its reply
itself. Everything else must behave exactly as when the session's own thread
does the I/O; every test here starts from a lent connection."""

from __future__ import annotations

import asyncio
import os
import re
import stat
import threading
import time

import pytest

import _kova_driver_py as kd
from driver_helpers import connect, connection_faults, interrupted_once, lend_connection, run_python, wait_status
from kova_driver.testing import Column, KovaTestServer, NoAnswer, ResultSet

ABORTED = r"^Client error: Request aborted$"


def wait_until(check, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.0005)


lent = lend_connection


def numbers(q):
    """Answers "select N" with N."""
    return [ResultSet(columns=[Column("n", "i64")], rows=[(int(q.sql.split()[1]),)])]


@pytest.fixture
def server():
    with KovaTestServer(handler=numbers) as s:
        yield s


async def awaited(h, sql):
    return await h.async_run_query(sql)


# A blocking caller drives the socket in its waits; an awaiting one from its
# loop, which watches the socket meanwhile.
RUNNERS = {
    "blocking": lambda h, sql: h.run_query(sql),
    "awaiting": lambda h, sql: asyncio.run(awaited(h, sql)),
}
runners = pytest.mark.parametrize("run", RUNNERS.values(), ids=RUNNERS.keys())


def in_thread(fn):
    """Starts fn in a thread; returns a callable giving its result or raising its exception."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()

    def join():
        t.join(30)
        assert not t.is_alive()
        if "error" in out:
            raise out["error"]
        return out["value"]

    return join


@runners
def test_sequential_queries_keep_the_connection_lent_and_answer_right(server, run):
    rows = [(i, f"name-{i:06d}" * 3) for i in range(50_000)]
    big = ResultSet(columns=[Column("id", "i64"), Column("name", "text")], rows=rows)
    two = [ResultSet(columns=[Column("a", "i32")], rows=[(1,), (2,)]),
           ResultSet(columns=[Column("b", "f64", nullable=True)], rows=[(None,), (2.5,)])]
    server.handler = lambda q: big if q.sql == "big" else two if q.sql == "two" else numbers(q)
    h = lent(connect(server))
    for i in range(100):
        assert run(h, f"select {i}")[0].to_list() == [(i,)]
    assert run(h, "big")[0].to_list() == rows  # parts read straight into the result
    assert [r.to_list() for r in run(h, "two")] == [[(1,), (2,)], [(None,), (2.5,)]]
    lent(h)  # lent again after a long transfer
    assert len(server.connections) == 1


@connection_faults
@runners
def test_a_connection_lost_in_the_callers_hands_aborts_its_query_with_the_cause(server, fault, cause, run):
    h = lent(connect(server))
    server.handler = lambda q: NoAnswer()
    result = in_thread(lambda: run(h, "waits"))
    server.wait_for(lambda s: s.queries[1:])
    fault(server)
    with pytest.raises(RuntimeError, match=ABORTED) as exc_info:
        result()
    assert re.search(cause, str(exc_info.value.__cause__)), exc_info.value.__cause__
    # The session reconnects and goes on.
    server.handler = numbers
    assert h.run_query("select 1")[0].to_list() == [(1,)]


@runners
def test_the_idle_timeout_holds_in_the_callers_hands(server, run):
    h = lent(connect(server, keepalive_timeout=0.5, ping_interval=30.0))
    server.handler = lambda q: NoAnswer()
    with pytest.raises(RuntimeError, match=ABORTED) as exc_info:
        run(h, "waits")
    assert str(exc_info.value.__cause__) == "Recv failed - idle timeout"


def test_interrupting_the_caller_cancels_its_query_and_the_session_goes_on(server):
    h = lent(connect(server))
    server.handler = lambda q: NoAnswer()

    with interrupted_once(server, lambda s: s.queries[1:]):
        h.run_query("forever")
    server.wait_for(lambda s: s.cancels)
    assert server.cancels[0].body[4:] == server.queries[1].body[-16:]
    server.handler = numbers
    assert h.run_query("select 2")[0].to_list() == [(2,)]
    assert len(server.connections) == 1


@runners
def test_other_callers_take_the_connection_back_from_a_waiting_holder(server, run):
    gate = threading.Event()

    async def handler(q):
        if q.sql == "held":
            while not gate.is_set():
                await asyncio.sleep(0.002)
            return [ResultSet(columns=[Column("x", "i64")], rows=[(7,)])]
        return numbers(q)

    server.handler = handler
    h = lent(connect(server))
    held = in_thread(lambda: run(h, "held"))
    server.wait_for(lambda s: s.queries[1:])
    # Another thread's commands and queries go through while the holder waits.
    assert h.status() is kd.SessionStatus.Connected
    assert h.run_query("select 3")[0].to_list() == [(3,)]
    r, _ = h.submit_query("select 4")
    assert r.get()[0].to_list() == [(4,)]
    assert asyncio.run(h.async_run_query("select 5"))[0].to_list() == [(5,)]
    gate.set()
    assert held()[0].to_list() == [(7,)]
    assert h.run_query("select 6")[0].to_list() == [(6,)]
    assert len(server.connections) == 1


def test_cancelling_an_awaiting_holder_cancels_its_query_on_the_server(server):
    h = lent(connect(server))
    server.handler = lambda q: NoAnswer()

    async def main():
        task = asyncio.ensure_future(h.async_run_query("forever"))
        while not server.queries[1:]:
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    server.wait_for(lambda s: s.cancels)
    assert server.cancels[0].body[4:] == server.queries[1].body[-16:]
    server.handler = numbers
    assert asyncio.run(awaited(h, "select 2"))[0].to_list() == [(2,)]
    assert len(server.connections) == 1


def test_concurrent_callers_of_a_lent_connection_each_get_their_own_answer(server):
    h = lent(connect(server))

    def blocking():
        for i in range(300):
            assert h.run_query(f"select {i}")[0].to_list() == [(i,)]

    async def awaiting():
        for _ in range(5):
            got = await asyncio.gather(*(h.async_run_query(f"select {i}") for i in range(100)))
            assert [r[0].to_list() for r in got] == [[(i,)] for i in range(100)]
            for i in range(50):
                assert (await h.async_run_query(f"select {i}"))[0].to_list() == [(i,)]

    others = [in_thread(blocking), in_thread(lambda: asyncio.run(awaiting()))]
    blocking()
    for join in others:
        join()
    assert len(server.connections) == 1


def test_an_awaiting_query_on_a_loop_that_stopped_keeps_nobody_waiting(server):
    h = lent(connect(server))
    server.handler = lambda q: NoAnswer() if q.sql == "waits" else numbers(q)
    loop = asyncio.new_event_loop()
    try:
        task = loop.create_task(h.async_run_query("waits"))
        while not server.queries[1:]:
            loop.run_until_complete(asyncio.sleep(0.001))
        # Its loop is not running: blocking callers still get the connection.
        assert h.run_query("select 5")[0].to_list() == [(5,)]
        assert h.status() is kd.SessionStatus.Connected
        task.cancel()
        loop.run_until_complete(asyncio.gather(task, return_exceptions=True))
    finally:
        loop.close()
    server.wait_for(lambda s: s.cancels)


def test_pings_go_out_between_lent_round_trips(server):
    h = lent(connect(server, ping_interval=0.02))
    pings = len(server.pings)
    deadline = time.monotonic() + 20
    i = 0
    while len(server.pings) < pings + 3:
        assert time.monotonic() < deadline
        assert h.run_query(f"select {i}")[0].to_list() == [(i,)]
        i += 1
    assert len(server.connections) == 1


@runners
def test_a_query_right_after_a_drop_goes_out_on_a_new_connection(server, run):
    h = lent(connect(server))
    server.drop_connections()  # returns once the server closed them
    assert run(h, "select 7")[0].to_list() == [(7,)]
    assert len(server.connections) == 2


def test_a_drop_while_lent_and_unused_is_noticed(server):
    h = lent(connect(server))
    server.drop_connections()
    server.wait_for(lambda s: len(s.connections) >= 2, timeout=30)  # the session reconnected by itself
    assert h.run_query("select 1")[0].to_list() == [(1,)]


def test_a_stop_while_lent_ends_the_session(server):
    h = lent(connect(server))
    h.stop()
    wait_status(h, kd.SessionStatus.Stopped)
    with pytest.raises(RuntimeError, match=r"^Client error: Session ended \(gracefully or not\)$"):
        h.run_query("select 1")


class WatchingLoop(asyncio.SelectorEventLoop):
    """Records the sockets given to add_reader, and tells when one is removed."""

    def __init__(self) -> None:
        super().__init__()
        self.sockets_added: list[int] = []
        self.socket_removed = asyncio.Event()

    @staticmethod
    def _is_socket(fd: int) -> bool:
        return stat.S_ISSOCK(os.fstat(fd).st_mode)

    def add_reader(self, fd, callback, *args):
        if self._is_socket(fd):
            self.sockets_added.append(fd)
        return super().add_reader(fd, callback, *args)

    def remove_reader(self, fd):
        if self._is_socket(fd):
            self.socket_removed.set()
        return super().remove_reader(fd)


def test_sequential_awaits_on_one_loop_watch_the_socket_once_then_let_it_go(server):
    h = lent(connect(server))
    loop = WatchingLoop()

    async def main():
        for i in range(50):
            assert (await h.async_run_query(f"select {i}"))[0].to_list() == [(i,)]
        # The socket stays watched from one await to the next (a busy machine
        # may see the lease taken back and lent again now and then).
        assert 1 <= len(loop.sockets_added) < 25
        # Unused, it is let go shortly after.
        await asyncio.wait_for(loop.socket_removed.wait(), 10)

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


@pytest.mark.parametrize("loop_runs", [True, False], ids=["loop running", "loop closed"])
def test_a_stopped_session_closes_its_connection_though_a_loop_watched_it(server, loop_runs):
    h = lent(connect(server))
    closed = lambda s: s.connection_count == 0  # noqa: E731

    async def main():
        for i in range(3):
            assert (await h.async_run_query(f"select {i}"))[0].to_list() == [(i,)]
        if loop_runs:
            h.stop()
            await asyncio.to_thread(server.wait_for, closed, 10)

    asyncio.run(main())
    h.stop()
    server.wait_for(closed, 10)


def test_awaits_on_one_loop_go_on_across_a_dropped_connection(server):
    h = lent(connect(server))

    async def main():
        for round_ in range(3):
            for i in range(5):
                assert (await h.async_run_query(f"select {i}"))[0].to_list() == [(i,)]
            server.drop_connections()
            await asyncio.to_thread(server.wait_for, lambda s: len(s.connections) == round_ + 2 and s.auths[round_ + 1:])
            await asyncio.to_thread(lend_connection, h)

    asyncio.run(main())



def _public_connection(server):
    import kova_driver

    return kova_driver.connect(environ={}, host=f"127.0.0.1:{server.port}", org=server.org, user=server.user,
                               password=server.password)


def _dbapi_run(conn, sqls):
    from kova_driver import dbapi

    cur = dbapi.Connection(conn).cursor()
    out = []
    for sql in sqls:
        cur.execute(sql)
        out.append(cur.fetchall())
    return out


async def _awaited_all(conn, sqls):
    return [(await conn.async_query(sql)).to_list() for sql in sqls]


async def _awaited_batches_of_one(conn, sqls):
    return [(await conn.async_run_queries([sql]))[0][0].to_list() for sql in sqls]


# The public calls a user makes, each running a run of sequential queries.
PUBLIC_CALLS = {
    "Connection.query": lambda conn, sqls: [conn.query(sql).to_list() for sql in sqls],
    "Connection.query_timeout": lambda conn, sqls: [conn.query(sql, timeout=30).to_list() for sql in sqls],
    "dbapi": _dbapi_run,
    "Connection.async_query": lambda conn, sqls: asyncio.run(_awaited_all(conn, sqls)),
    # a batch of one query is that query
    "Connection.run_queries": lambda conn, sqls: [conn.run_queries([sql])[0][0].to_list() for sql in sqls],
    "Connection.async_run_queries": lambda conn, sqls: asyncio.run(_awaited_batches_of_one(conn, sqls)),
}


@pytest.mark.parametrize("call", PUBLIC_CALLS.values(), ids=PUBLIC_CALLS.keys())
def test_sequential_public_calls_run_on_the_lent_connection(server, call):
    with _public_connection(server) as conn:
        lent(conn.handle)
        before = conn.handle._lease_uses()
        sqls = [f"select {i}" for i in range(200)]
        assert call(conn, sqls) == [[(i,)] for i in range(200)]
        # each lent round trip takes the lease at least once; a query sent
        # through the session's own thread takes it not at all
        assert conn.handle._lease_uses() - before >= 150


@pytest.mark.parametrize("what", ["status", "run_query"])
def test_a_signal_handler_may_use_the_session_its_thread_is_driving(server, what):
    # The main thread waits in a query it drives itself when a signal comes;
    # the handler asks the same session for its status or runs a query. The
    # held query is answered only once the handler's call went through, so a
    # handler stuck behind its own thread's lease would never return.
    handler_done = threading.Event()

    async def handler(q):
        if q.sql == "held":
            while not handler_done.is_set() and not any(x.message.sql == "select 9" for x in server.queries):
                await asyncio.sleep(0.002)
            return [ResultSet(columns=[Column("x", "i64")], rows=[(7,)])]
        return numbers(q)

    server.handler = handler
    try:
        r = _run_signal_script(server, what)
    finally:
        handler_done.set()
    want = "[(7,)] [SessionStatus.Connected, [(9,)]]" if what == "status" else "[(7,)] [[(9,)]]"
    assert r.returncode == 0 and r.stdout.strip() == want, r.stdout + r.stderr


def _run_signal_script(server, what):
    return run_python(f"""
        import signal, threading, time
        import _kova_driver_py as kd
        h = kd.SessionConfig().host("127.0.0.1:{server.port}").user({server.org!r}, {server.user!r},
                                                                     {server.password!r}).build()
        deadline = time.monotonic() + 30
        while True:
            h.run_query("select 1")
            settled = time.monotonic() + 0.5
            while time.monotonic() < settled and not h._connection_lent():
                time.sleep(0.0005)
            if h._connection_lent():
                break
            assert time.monotonic() < deadline
        got = []
        def on_signal(signum, frame):
            if {what!r} == "status":
                got.append(h.status())
            got.append(h.run_query("select 9")[0].to_list())  # lets the held query be answered
        signal.signal(signal.SIGUSR1, on_signal)
        main = threading.main_thread().ident
        threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGUSR1)).start()
        print(h.run_query("held")[0].to_list(), got)
    """, timeout=30)


@runners
def test_sequential_queries_stay_lent_while_another_query_is_pending(server, run):
    # A long report stays pending on the connection; queries run one after the
    # other meanwhile still take the lent connection, and the report's reply,
    # whoever reads it, reaches its caller.
    gate = threading.Event()

    async def handler(q):
        if q.sql == "report":
            while not gate.is_set():
                await asyncio.sleep(0.002)
            return [ResultSet(columns=[Column("x", "i64")], rows=[(7,)])]
        return numbers(q)

    server.handler = handler
    h = lent(connect(server))
    report, _ = h.submit_query("report")
    server.wait_for(lambda s: any(x.message.sql == "report" for x in s.queries))
    # The submit took the connection back to the task; with the report under
    # way it is lent again once things are quiet, and then stays lent.
    lent(h)
    before = h._lease_uses()
    for i in range(200):
        assert run(h, f"select {i}")[0].to_list() == [(i,)]
    assert h._lease_uses() - before >= 150
    gate.set()
    assert report.get()[0].to_list() == [(7,)]
    assert run(h, "select 1")[0].to_list() == [(1,)]
    assert len(server.connections) == 1


@pytest.mark.parametrize("how", ["blocking", "awaiting"])
def test_every_reply_is_logged_alike_whoever_reads_it(how):
    # The records of a reply ("recv msg :: result(N)" and the delivery's
    # "recv cmd :: Receive(TaggedServerMessage(N, result))") are written for
    # each query, the ones whose caller read the reply itself included.
    r = run_python(f"""
        import asyncio, logging, re, threading, time
        from kova_driver.logging_bridge import TRACE, log_to_python
        from kova_driver.testing import KovaTestServer
        from driver_helpers import connect, lend_connection

        msgs = []
        class Collect(logging.Handler):
            def emit(self, record):
                msgs.append(record.getMessage())
        logging.getLogger().addHandler(Collect())
        logging.getLogger().setLevel(1)
        log_to_python(TRACE)

        with KovaTestServer() as server:
            h = lend_connection(connect(server))
            before = h._lease_uses()
            for i in range(30):
                if {how!r} == "blocking":
                    h.run_query(f"select {{i}}")
                else:
                    asyncio.run(h.async_run_query(f"select {{i}}"))
            lent = h._lease_uses() - before
            h.run_query("select 'last'")
            deadline = time.monotonic() + 30
            while not any("select 'last'" in m for m in msgs):
                assert time.monotonic() < deadline
                time.sleep(0.001)
        read = set(re.findall(r"^recv msg :: result\\((\\d+)\\)$", "\\n".join(msgs), re.M))
        delivered = set(re.findall(r"^recv cmd :: Receive\\(TaggedServerMessage\\((\\d+), result\\)\\)$",
                                   "\\n".join(msgs), re.M))
        print(lent >= 20, len(read) >= 30, sorted(read - delivered, key=int))
    """, env={"PYTHONPATH": os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), "tests/python", "python"]))})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "[]"], r.stdout
