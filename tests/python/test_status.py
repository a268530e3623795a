"""SessionStatus, the session handle's status and control commands, and how blocking waits meet signals."""

import _thread
import socket
import threading
import time

import pytest

from driver_helpers import interrupted_once, wait_status
from kova_driver import SessionConfig, SessionHandle, SessionStatus
from kova_driver.testing import KovaTestServer, NoAnswer, default_handler

MEMBERS = [
    ("Connected", 0, True),
    ("AuthenticationFailed", 1, False),
    ("NoReachableHosts", 2, False),
    ("Stopped", 3, False),
]


@pytest.mark.parametrize("name, value, truth", MEMBERS)
def test_members(name, value, truth):
    s = getattr(SessionStatus, name)
    assert type(s) is SessionStatus
    assert repr(s) == str(s) == f"SessionStatus.{name}"
    assert int(s) == value
    assert bool(s) is truth
    assert s == getattr(SessionStatus, name) and not s != getattr(SessionStatus, name)
    for other, _, _ in MEMBERS:
        if other != name:
            assert s != getattr(SessionStatus, other) and not s == getattr(SessionStatus, other)


def test_equality_with_other_kinds_and_no_ordering_or_hash():
    c = SessionStatus.Connected
    assert not (c == 0) and c != 0
    assert c != "SessionStatus.Connected"
    for compare in (lambda: c < SessionStatus.Stopped, lambda: c <= c, lambda: c > 0, lambda: c >= c):
        with pytest.raises(TypeError):
            compare()
    with pytest.raises(TypeError):
        hash(c)
    with pytest.raises(TypeError):
        {c}
    with pytest.raises(TypeError):
        SessionStatus.Connected = SessionStatus.Stopped
    assert int(SessionStatus.Connected) == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def handler(query):
    return NoAnswer() if query.sql == "hang" else default_handler(query)


@pytest.fixture(scope="module")
def server():
    with KovaTestServer(handler=handler) as srv:
        yield srv


def connect(srv, password=None):
    return (SessionConfig().host(srv.host).user(srv.org, srv.user, password or srv.password)
            .connect_max_retry_count(0).build())


def test_status_stop_and_restart(server):
    h = connect(server)
    wait_status(h, SessionStatus.Connected)
    assert h.status() is SessionStatus.Connected
    assert bool(h) is True
    assert h.stop() is None
    wait_status(h, SessionStatus.Stopped)
    assert bool(h) is False
    with pytest.raises(RuntimeError, match=r"^Client error: Session ended \(gracefully or not\)$"):
        h.run_query("select 1")
    assert h.restart() is None
    wait_status(h, SessionStatus.Connected)
    assert h.run_query("select 1")[0].to_list() == [(1,)]
    with pytest.raises(TypeError, match=r"^SessionHandle.status\(\) takes 0 positional arguments but 1 was given$"):
        h.status(1)


def test_refused_credentials_and_unreachable_hosts(server):
    refused = connect(server, password="wrong-" + server.password)
    wait_status(refused, SessionStatus.AuthenticationFailed)
    assert not refused
    nowhere = SessionConfig().host(f"127.0.0.1:{free_port()}").user("o", "u", "p").connect_max_retry_count(0)
    unreachable = nowhere.build()
    assert type(unreachable) is SessionHandle
    wait_status(unreachable, SessionStatus.NoReachableHosts)


def test_ctrl_c_in_run_query_cancels_the_query(server):
    h = connect(server)
    seen = len(server.queries)

    with interrupted_once(server, lambda s: len(s.queries) > seen):
        h.run_query("hang")
    guid = server.queries[seen].message.guid
    server.wait_for(lambda s: any(c.message.guid == guid for c in s.cancels))
    assert h.run_query("select 1")[0].to_list() == [(1,)]


def test_ctrl_c_in_get_leaves_the_handle_waiting(server):
    h = connect(server)
    result, cancel = h.submit_query("hang")

    def interrupt_once_waiting():
        # While get() waits it holds the handle: that is how this thread,
        # running meanwhile, knows the main thread is inside the wait.
        while True:
            try:
                result.try_get()
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                break
            time.sleep(0.001)
        _thread.interrupt_main()

    helper = threading.Thread(target=interrupt_once_waiting)
    helper.start()
    with pytest.raises(KeyboardInterrupt):
        result.get()
    helper.join()
    assert result.try_get() is None
    cancel.cancel()
    with pytest.raises(RuntimeError, match="^Runtime error: Canceled$"):
        result.get()
