"""The awaitable methods under asyncio and uvloop."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import _kova_driver_py as kd
from driver_helpers import config_for, connect
from kova_driver.testing import Column, Delay, KovaTestServer, NoAnswer, ResultSet, default_handler

uvloop = pytest.importorskip("uvloop")


@pytest.fixture(params=["asyncio", "uvloop"])
def run(request):
    """Runs a coroutine function to completion on the chosen event loop."""

    def runner(main):
        if request.param == "uvloop":
            return uvloop.run(main())
        return asyncio.run(main())

    return runner


@pytest.fixture
def server():
    with KovaTestServer() as s:
        yield s


def echo_handler(q):
    return [ResultSet(columns=[Column("sql", "text")], rows=[(q.sql,)])]


def test_coroutine_names(server):
    h = connect(server)
    r, c = h.submit_query("x")
    coros = {
        "SessionHandle.async_submit_query": h.async_submit_query("x"),
        "SessionHandle.async_run_query": h.async_run_query("x"),
        "SessionHandle.async_restart": h.async_restart(),
        "SessionHandle.async_status": h.async_status(),
        "SessionHandle.async_stop": h.async_stop(),
        "ResultHandle.async_get": r.async_get(),
        "CancelHandle.async_cancel": c.async_cancel(),
    }
    for qualname, coro in coros.items():
        assert coro.__qualname__ == qualname
        assert coro.__name__ == qualname.split(".")[1]
        coro.close()  # never driven: sends nothing
    # frames arrive in order: a cancel sent on closing would come before this query
    assert h.run_query("marker")[0].to_list() == [(1,)]
    assert not server.cancels
    assert h.status() is kd.SessionStatus.Connected


def test_results_and_reuse(server, run):
    server.handler = echo_handler
    h = connect(server)

    async def main():
        rows = await h.async_run_query("select 7")
        assert rows[0].to_list() == [("select 7",)]
        coro = h.async_status()
        assert await coro is kd.SessionStatus.Connected
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await coro
        r, c = await h.async_submit_query("select 8")
        assert (await r.async_get())[0].to_list() == [("select 8",)]
        assert await c.async_cancel() is None
        assert await h.async_restart() is None
        assert await h.async_stop() is None
        assert await h.async_status() is kd.SessionStatus.Stopped
        with pytest.raises(RuntimeError, match="Session ended"):
            await h.async_run_query("late")

    run(main)


def test_bad_arguments_surface_at_the_first_await(server, run):
    h = connect(server)
    coro = h.async_run_query(5)  # no error yet

    async def main():
        with pytest.raises(TypeError, match=r"^argument 'query': 'int' object is not an instance of 'str'$"):
            await coro
        with pytest.raises(ValueError, match=r"^SQL query too long: 1048577$"):
            await h.async_run_query("x" * 1048577)

    run(main)
    with pytest.raises(TypeError):
        h.async_run_query()
    with pytest.raises(TypeError):
        h.async_status().throw(42)


def test_driving_outside_a_loop(server):
    server.handler = lambda q: NoAnswer()
    h = connect(server)
    done = h.async_stop()  # completes on its first poll: no loop needed
    with pytest.raises(StopIteration):
        done.send(None)
    h.restart()
    assert h.status() is kd.SessionStatus.Connected
    pending = h.async_run_query("waits")
    with pytest.raises(RuntimeError, match="no running event loop"):
        pending.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse"):
        pending.send(None)


def test_wait_for_timeout_cancels_the_query_on_the_server(server, run):
    server.handler = lambda q: NoAnswer()
    server.answer_cancelled = False
    h = connect(server)

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(h.async_run_query("forever"), 0.2)

    run(main)
    server.wait_for(lambda s: s.cancels)
    assert len(server.cancels) == 1
    assert server.cancels[0].body[4:] == server.queries[0].body[-16:]
    assert h.status() is kd.SessionStatus.Connected


def test_abandoned_submission_and_get_send_no_cancel(server, run):
    server.handler = lambda q: NoAnswer()
    h = connect(server)

    async def main():
        r, _ = await asyncio.wait_for(h.async_submit_query("forever"), 1)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(r.async_get(), 0.1)
        return r

    r = run(main)
    assert r.try_get() is None  # still waiting, still usable
    # frames arrive in order: a cancel sent on abandoning would come before this query
    h.submit_query("marker")
    server.wait_for(lambda s: any(f.message.sql == "marker" for f in s.queries))
    assert [f.message.sql for f in server.queries] == ["forever", "marker"]
    assert not server.cancels


def test_async_get_borrow_and_cancellation(server, run):
    server.handler = lambda q: Delay(0.3)
    h = connect(server)
    r, _ = h.submit_query("slow")

    async def main():
        task = asyncio.ensure_future(r.async_get())
        await asyncio.sleep(0)  # let it take the borrow
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            r.try_get()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        rows = await r.async_get()
        assert rows[0].to_list() == [(1,)]

    run(main)
    assert r.get()[0].to_list() == [(1,)]


def test_thousands_of_concurrent_queries(server, run):
    server.handler = echo_handler
    h = connect(server)

    async def main():
        async with asyncio.TaskGroup() as tg:
            tasks = [tg.create_task(h.async_run_query(f"q{i}")) for i in range(5000)]
        for i, t in enumerate(tasks):
            assert t.result()[0].to_list() == [(f"q{i}",)]

    run(main)


def test_cancelling_a_task_group_midway(server, run):
    def handler(q):
        n = int(q.sql[1:])
        return NoAnswer() if n % 2 else echo_handler(q)

    server.handler = handler
    h = connect(server)

    async def main():
        outcomes = []

        async def one(i):
            try:
                outcomes.append((i, await h.async_run_query(f"q{i}")))
            except asyncio.CancelledError:
                outcomes.append((i, "cancelled"))
                raise

        with pytest.raises(TimeoutError):
            async with asyncio.timeout(1.0):
                async with asyncio.TaskGroup() as tg:
                    for i in range(200):
                        tg.create_task(one(i))
        return outcomes

    outcomes = run(main)
    assert sorted(i for i, _ in outcomes) == list(range(200))
    for i, out in outcomes:
        if i % 2:
            assert out == "cancelled"
        else:
            assert out == "cancelled" or out[0].to_list() == [(f"q{i}",)]
    n_cancelled = sum(1 for i, out in outcomes if out == "cancelled")
    server.wait_for(lambda s: len(s.cancels) >= n_cancelled)
    server.handler = None
    assert h.run_query("after")[0].to_list() == [(1,)]


def test_blocking_and_awaited_calls_at_once(server, run):
    server.handler = lambda q: Delay(0.01, echo_handler(q))
    h = connect(server)
    errors = []

    def blocking():
        try:
            for i in range(50):
                assert h.run_query(f"b{i}")[0].to_list() == [(f"b{i}",)]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    async def main():
        t = threading.Thread(target=blocking)
        t.start()
        results = await asyncio.gather(*(h.async_run_query(f"a{i}") for i in range(200)))
        await asyncio.to_thread(t.join)
        return results

    results = run(main)
    assert not errors
    assert [r[0].to_list()[0][0] for r in results] == [f"a{i}" for i in range(200)]


def test_busy_loop_does_not_stall_other_sessions(run):
    with KovaTestServer() as busy_server, KovaTestServer() as other_server:
        busy = connect(busy_server)
        other = connect(other_server, ping_interval=0.1, keepalive_timeout=10.0)
        results = {}
        answered = threading.Event()

        def held_until_pinged(q):
            # answered only once the other session has kept pinging meanwhile
            seen = len(other_server.pings)
            other_server.wait_for(lambda s: len(s.pings) >= seen + 5, timeout=60)
            return default_handler(q)

        other_server.handler = held_until_pinged

        def blocking_caller():
            try:
                results["rows"] = other.run_query("slow")
            finally:
                answered.set()

        async def main():
            await busy.async_run_query("warm up")  # the loop's waker exists now
            t = threading.Thread(target=blocking_caller)
            t.start()
            end = time.monotonic() + 120  # a bound only: the loop is hogged until the answer is in
            while not answered.is_set() and time.monotonic() < end:  # holding the interpreter lock
                sum(range(1000))
            results["answered while hogged"] = answered.is_set()
            t.join()

        run(main)
        assert results["answered while hogged"]
        assert results["rows"][0].to_list() == [(1,)]
        assert other.status() is kd.SessionStatus.Connected


def test_submission_waiting_for_room_is_withdrawn_on_timeout(run):
    # A session stuck connecting holds commands in its channel of eight.
    with KovaTestServer(refuse_connections=True) as server:
        h = config_for(server, connect_max_retry_count=-1, connect_backoff_base_duration=0.05).build()

        async def main():
            for i in range(8):
                await h.async_submit_query(f"fill{i}")
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(h.async_submit_query("ninth"), 0.2)

        run(main)
        server.refuse_connections = False  # the session connects and sends what it holds
        assert h.run_query("marker")[0].to_list() == [(1,)]
        assert [f.message.sql for f in server.queries] == [f"fill{i}" for i in range(8)] + ["marker"]
        h.stop()


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors, like some third-party loops."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def test_loop_without_add_reader_is_woken_from_a_helper_thread(server):
    server.handler = lambda q: Delay(0.05, echo_handler(q))
    h = connect(server)

    async def main():
        results = await asyncio.gather(*(h.async_run_query(f"q{i}") for i in range(50)))
        return [r[0].to_list()[0][0] for r in results]

    for _ in range(2):  # a second loop of the same kind gets its own waker
        with asyncio.Runner(loop_factory=NoReaderLoop) as runner:
            assert runner.run(main()) == [f"q{i}" for i in range(50)]
