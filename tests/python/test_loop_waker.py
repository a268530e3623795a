"""The loop waker: registered only once the loop took its reader, and owning
nothing that keeps a dropped task (and the borrow it holds) alive."""

from __future__ import annotations

import asyncio
import gc
import sys
import threading
import weakref

import pytest

from driver_helpers import connect
from kova_driver.testing import Column, KovaTestServer, ResultSet


@pytest.fixture
def held():
    """A server whose query "held" is answered only once the event is set."""
    release = threading.Event()

    def handler(q):
        if q.sql == "held":
            release.wait(60)
        return [ResultSet(columns=[Column("sql", "text")], rows=[(q.sql,)])]

    with KovaTestServer(handler=handler) as server:
        yield server, release
        release.set()


class FlakyReaderLoop(asyncio.SelectorEventLoop):
    """A loop whose first add_reader fails with the given error."""

    def __init__(self, error: BaseException) -> None:
        super().__init__()
        self.error: BaseException | None = error

    def add_reader(self, fd, callback, *args):
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        return super().add_reader(fd, callback, *args)


@pytest.mark.parametrize("error", [OSError("no room for a reader"), RuntimeError("no room for a reader")],
                         ids=["OSError", "RuntimeError"])
def test_failed_add_reader_leaves_no_waker_without_a_reader(held, error):
    server, release = held
    h = connect(server)
    r, _ = h.submit_query("held")

    async def main():
        with pytest.raises(type(error), match="^no room for a reader$"):
            await r.async_get()
        task = asyncio.ensure_future(r.async_get())
        await asyncio.sleep(0)  # the task now waits for its wake-up
        release.set()
        # Without a reader behind the loop's waker the wake-up never arrives.
        return await asyncio.wait_for(task, 30)

    loop = FlakyReaderLoop(error)
    try:
        rows = loop.run_until_complete(main())
    finally:
        loop.close()
    assert rows[0].to_list() == [("held",)]


def _loops() -> list:
    loops = [pytest.param(asyncio.new_event_loop, id="asyncio")]
    try:
        import uvloop
    except ImportError:
        return loops
    return [*loops, pytest.param(uvloop.new_event_loop, id="uvloop")]


@pytest.mark.parametrize("new_loop", _loops())
def test_task_dropped_on_a_closed_loop_frees_the_handle(held, new_loop):
    server, release = held
    h = connect(server)
    r, _ = h.submit_query("held")
    loop = new_loop()

    async def start():
        task = asyncio.ensure_future(r.async_get())
        await asyncio.sleep(0)  # the task takes the borrow and waits on a loop future
        return task

    task = loop.run_until_complete(start())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        r.try_get()
    loop.close()  # the task is left waiting on a loop that will never run again
    release.set()  # its wake-up goes to the closed loop, before or after the task is gone
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
    del task
    gc.collect()
    assert r.get()[0].to_list() == [("held",)]


def test_closing_a_waiting_coroutine_frees_the_handle(held):
    server, release = held
    h = connect(server)
    r, _ = h.submit_query("held")

    async def main():
        coro = r.async_get()
        fut = coro.send(None)  # waiting on a loop future now
        assert isinstance(fut, asyncio.Future)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            r.try_get()
        coro.close()
        assert r.try_get() is None
        release.set()
        return await r.async_get()

    assert asyncio.run(main())[0].to_list() == [("held",)]


def test_task_nobody_references_lives_while_its_loop_runs(held):
    # The loop keeps a task waiting on the driver alive, as it keeps one
    # waiting on a socket: through what it watches (here the waker).
    server, release = held
    h = connect(server)
    r, _ = h.submit_query("held")

    async def main():
        got = asyncio.Event()
        results = []

        async def wait_for_answer():
            results.append(await r.async_get())
            got.set()

        asyncio.ensure_future(wait_for_answer())  # no reference kept
        await asyncio.sleep(0)  # it is waiting on its loop future now
        gc.collect()
        release.set()
        await asyncio.wait_for(got.wait(), 30)
        return results

    assert asyncio.run(main())[0][0].to_list() == [("held",)]


def test_a_late_wake_up_of_a_closed_coroutine_wakes_no_later_waiter():
    # A closed coroutine's wake-up can still arrive (its result handle keeps
    # the receiver, and the callback with it). The waiter that took its place
    # in the waker must sleep on until its own wake-up.
    events = {"first": threading.Event(), "second": threading.Event()}

    def handler(q):
        if q.sql in events:
            events[q.sql].wait(60)
        return [ResultSet(columns=[Column("sql", "text")], rows=[(q.sql,)])]

    with KovaTestServer(handler=handler) as server:
        try:
            h = connect(server)
            first, _ = h.submit_query("first")
            second, _ = h.submit_query("second")

            async def main():
                closed = first.async_get()
                assert isinstance(closed.send(None), asyncio.Future)
                closed.close()
                waiting = second.async_get()
                fut = waiting.send(None)
                events["first"].set()
                # Waited for in place, which leaves the closed coroutine's callback installed.
                assert first.get()[0].to_list() == [("first",)]
                # Wake-ups are taken in order: the stale one went before this query's.
                assert (await h.async_run_query("now"))[0].to_list() == [("now",)]
                assert not fut.done()
                events["second"].set()
                # The future was taken from a coroutine driven by hand, with no
                # task to clear its blocking flag: wait for it through a callback.
                resolved = asyncio.Event()
                fut.add_done_callback(lambda _: resolved.set())
                await asyncio.wait_for(resolved.wait(), 30)
                with pytest.raises(StopIteration) as stop:
                    waiting.send(None)
                return stop.value.value

            assert asyncio.run(main())[0].to_list() == [("second",)]
        finally:
            for e in events.values():
                e.set()


def test_a_coroutine_in_a_cycle_through_its_argument_is_collected(held):
    # Most coroutines hold only a str and stay out of the collector's sight;
    # one whose argument can lead back to it must stay in it.
    server, _ = held
    h = connect(server)

    class Query(str):
        pass

    query = Query("held")
    query.coro = h.async_run_query(query)
    gone = weakref.ref(query)
    del query
    gc.collect()
    assert gone() is None


def test_a_wake_up_for_a_future_cancelled_meanwhile_is_dropped_quietly(held, monkeypatch):
    # The loop future was cancelled before its coroutine heard of it: the
    # wake-up finds it done, which is no failure to report, and the
    # coroutine still ends with its result when driven.
    server, release = held
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    h = connect(server)

    async def main():
        coro = h.async_run_query("held")
        fut = coro.send(None)
        assert isinstance(fut, asyncio.Future)
        fut.cancel()
        release.set()
        # Wake-ups are taken in order: the cancelled future's went before this query's.
        assert (await h.async_run_query("now"))[0].to_list() == [("now",)]
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        return stop.value.value

    assert asyncio.run(main())[0].to_list() == [("held",)]
    assert reported == []
