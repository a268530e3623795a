"""A child made by fork() after the parent used the driver.

The child has none of the parent's threads: it gets a runtime of its own, and
what it inherited (sessions, pending results) answers at once as ended. The
parent goes on as before. Children never hang the run: every wait for one has
a deadline, after which the child is killed.
"""

from __future__ import annotations

import multiprocessing
import os
import pickle
import signal
import threading
import time
import traceback
from typing import Callable

import pytest

import _kova_driver_py as kd
from driver_helpers import config_for, connect
from kova_driver.testing import AuthMode, KovaTestServer, QueryErrorCode, QueryErrorItem, default_handler

_ENDED = "Client error: Session ended (gracefully or not)"

# Forking a process with threads (the test server's) is what these tests do.
pytestmark = pytest.mark.filterwarnings("ignore:.*multi-threaded.*fork:DeprecationWarning")


def in_child(body: Callable[[], object], timeout: float = 30) -> object:
    """Runs body() in a child made by os.fork() and returns what it returned
    (or raises what it raised, as an AssertionError with the child's traceback)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child
        os.close(read_end)
        try:
            try:
                out = pickle.dumps(("ok", body()))
            except BaseException:  # noqa: BLE001 - reported to the parent
                out = pickle.dumps(("error", traceback.format_exc()))
            with os.fdopen(write_end, "wb") as w:
                w.write(out)
        finally:
            os._exit(0)
    os.close(write_end)
    data = b""
    reaped = False
    deadline = time.monotonic() + timeout
    try:
        os.set_blocking(read_end, False)
        while True:
            try:
                chunk = os.read(read_end, 1 << 16)
            except BlockingIOError:
                chunk = None
            if chunk:
                data += chunk
                continue
            if chunk == b"":  # the child closed its end: it is done
                break
            if not reaped and os.waitpid(pid, os.WNOHANG)[0]:
                reaped = True
                continue  # read what it left in the pipe
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                reaped = True
                pytest.fail(f"the child hung for {timeout} s")
            time.sleep(0.01)
    finally:
        os.close(read_end)
        if not reaped:
            os.waitpid(pid, 0)
    assert data, "the child died without a word"
    kind, value = pickle.loads(data)
    assert kind == "ok", value
    return value


def fresh_query(server: KovaTestServer) -> list:
    handle = connect(server)
    try:
        return [rows.to_list() for rows in handle.run_query("select 1")]
    finally:
        handle.stop()


def inherited_ends_at_once(handle: kd.SessionHandle) -> dict:
    """Every call on a session the child inherited, and what it came to."""
    seen: dict = {}
    try:
        handle.run_query("select 1")
    except RuntimeError as e:
        seen["run_query"] = str(e)
        seen["why"] = str(e.__cause__)
    result, cancel = handle.submit_query("select 1")
    try:
        result.get()
    except RuntimeError as e:
        seen["get"] = str(e)
    seen["status"] = handle.status() is kd.SessionStatus.Stopped
    seen["bool"] = bool(handle)
    cancel.cancel()
    handle.restart()
    handle.stop()
    seen["status after restart"] = handle.status() is kd.SessionStatus.Stopped
    return seen


_WHY = ("the session belongs to the parent process: a child made by fork() has none of its threads, "
        "so build a new session in the child")
_ENDED_CALLS = {"run_query": _ENDED, "why": _WHY, "get": _ENDED, "status": True, "bool": False,
                "status after restart": True}


@pytest.fixture
def server():
    with KovaTestServer() as s:
        yield s


def test_child_gets_a_runtime_of_its_own_and_inherited_sessions_end(server: KovaTestServer) -> None:
    handle = connect(server)
    expected = [rows.to_list() for rows in handle.run_query("select 1")]

    def child():
        return fresh_query(server), inherited_ends_at_once(handle)

    fresh, inherited = in_child(child)
    assert fresh == expected
    assert inherited == _ENDED_CALLS
    # The parent is unaffected.
    assert [rows.to_list() for rows in handle.run_query("select 1")] == expected
    assert handle.status() is kd.SessionStatus.Connected


def test_a_connection_lent_at_the_fork_stays_the_parents(server: KovaTestServer) -> None:
    # Lent to blocking callers, the parent's socket is in reach of the child's
    # run_query: the child must still never touch it.
    handle = connect(server)
    expected = [rows.to_list() for rows in handle.run_query("select 1")]
    deadline = time.monotonic() + 10
    while not handle._connection_lent():
        assert time.monotonic() < deadline
        time.sleep(0.0005)
    assert in_child(lambda: inherited_ends_at_once(handle)) == _ENDED_CALLS
    assert [rows.to_list() for rows in handle.run_query("select 1")] == expected
    assert len(server.queries) == 2


def test_fork_while_a_query_waits_in_the_parent(server: KovaTestServer) -> None:
    release = threading.Event()

    def handler(query):
        if query.sql == "held":
            release.wait(60)
            return [QueryErrorItem(QueryErrorCode.PlannerError, "answered")]
        return default_handler(query)

    server.handler = handler
    expected = fresh_query(server)
    handle = connect(server)
    result, _cancel = handle.submit_query("held")
    outcome: list = []
    waiter = threading.Thread(target=lambda: outcome.append(_run(lambda: handle.run_query("held"))))
    waiter.start()
    server.wait_for(lambda s: len([q for q in s.queries if q.message.sql == "held"]) == 2)

    def child():
        seen = {"pending get": _run(result.get), "fresh": fresh_query(server)}
        seen.update(inherited_ends_at_once(handle))
        return seen

    seen = in_child(child)
    assert seen.pop("pending get") == _ENDED
    assert seen.pop("fresh") == expected
    assert seen == _ENDED_CALLS

    release.set()
    waiter.join(60)
    assert outcome == ["Compilation error: Planner error: answered"]
    assert _run(result.get) == "Compilation error: Planner error: answered"


def test_fork_while_a_session_connects(server: KovaTestServer) -> None:
    server.auth_mode = AuthMode.NoChallenge
    connecting = config_for(server).build()
    server.wait_for(lambda s: s.connection_count >= 1)

    def child():
        server_ok = KovaTestServer().start()  # the parent's server still says nothing
        try:
            return fresh_query(server_ok), inherited_ends_at_once(connecting)
        finally:
            server_ok.stop()

    fresh, inherited = in_child(child)
    assert fresh == [[(1,)]]
    assert inherited == _ENDED_CALLS
    # In the parent the session goes on connecting, and connects once it can.
    server.auth_mode = AuthMode.Normal
    server.drop_connections()
    assert connecting.status() is kd.SessionStatus.Connected


def _count_rows(host_org_user_pw: tuple[str, str, str, str]) -> int:
    host, org, user, pw = host_org_user_pw
    cfg = kd.SessionConfig()
    cfg.host(host)
    cfg.user(org, user, pw)
    handle = cfg.build()
    try:
        return sum(len(rows.to_list()) for rows in handle.run_query("select 1"))
    finally:
        handle.stop()


def test_multiprocessing_fork_pool(server: KovaTestServer) -> None:
    handle = connect(server)
    expected = sum(len(rows.to_list()) for rows in handle.run_query("select 1"))
    target = (server.host, server.org, server.user, server.password)
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(2) as pool:
        counts = pool.map_async(_count_rows, [target] * 4).get(timeout=60)
    assert counts == [expected] * 4
    assert handle.status() is kd.SessionStatus.Connected


def _run(call: Callable[[], object]) -> object:
    try:
        return call()
    except RuntimeError as e:
        return str(e)
