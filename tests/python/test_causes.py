"""Why the session gave a query up reaches the caller as the exception's cause.

The exception's type and text stay exactly as they are; its __cause__ is a
RuntimeError holding the text of the session's error report."""

from __future__ import annotations

import asyncio
import re

import pytest

import _kova_driver_py as kd
from driver_helpers import closed_port, config_for, connect, connection_faults, garbage
from kova_driver.testing import AuthMode, KovaTestServer, NoAnswer, QueryErrorItem

ABORTED = r"^Client error: Request aborted$"
ENDED = r"^Client error: Session ended \(gracefully or not\)$"


@pytest.fixture
def server():
    with KovaTestServer() as s:
        s.handler = lambda q: NoAnswer()
        yield s


def causes(exc_info):
    """The texts of the exception's causes, outermost first."""
    out = []
    cause = exc_info.value.__cause__
    while cause is not None:
        assert type(cause) is RuntimeError
        out.append(str(cause))
        cause = cause.__cause__
    return out


@connection_faults
def test_a_lost_connection_says_why_the_query_was_aborted(server, fault, cause):
    h = connect(server)
    r, _ = h.submit_query("waits")
    server.wait_for(lambda s: s.queries)
    fault(server)
    with pytest.raises(RuntimeError, match=ABORTED) as exc_info:
        r.get()
    assert len(causes(exc_info)) == 1
    assert re.search(cause, causes(exc_info)[0]), causes(exc_info)
    # The result handle keeps its outcome, cause included.
    with pytest.raises(RuntimeError, match=ABORTED) as again:
        r.get()
    assert causes(again) == causes(exc_info)


def test_idle_timeout_is_named(server):
    h = connect(server, keepalive_timeout=0.5, ping_interval=30.0)
    r, _ = h.submit_query("waits")
    server.wait_for(lambda s: s.queries)
    server.silent = True
    server.wait_for(lambda s: len(s.connections) >= 2, timeout=30)  # the reconnect has begun
    server.silent = False
    with pytest.raises(RuntimeError, match=ABORTED) as exc_info:
        r.get()
    assert causes(exc_info) == ["Recv failed - idle timeout"]


def test_a_stopped_session_says_so(server):
    h = connect(server)
    r, _ = h.submit_query("waits")
    server.wait_for(lambda s: s.queries)
    h.stop()
    with pytest.raises(RuntimeError, match=ENDED) as waiting:
        r.get()
    with pytest.raises(RuntimeError, match=ENDED) as late:
        h.run_query("after stop")
    assert causes(waiting) == causes(late) == ["Session stopped externally"]


def test_a_session_that_gave_up_says_why():
    with KovaTestServer(auth_mode=AuthMode.Refuse) as bad:
        h = config_for(bad).build()
        with pytest.raises(RuntimeError, match=ENDED) as exc_info:
            h.run_query("x")
    assert causes(exc_info) == ["Session failure: AuthFailed"]

    h = config_for(closed_port(), connect_max_retry_count=0).build()
    with pytest.raises(RuntimeError, match=ENDED) as exc_info:
        h.run_query("x")
    assert len(causes(exc_info)) == 1
    assert causes(exc_info)[0].startswith("Session failure: NoHosts - Connect failed - ")


def test_server_errors_carry_no_cause(server):
    server.handler = lambda q: QueryErrorItem(1000, "bad column")
    h = connect(server)
    with pytest.raises(RuntimeError, match=r"^Compilation error: Planner error: bad column$") as exc_info:
        h.run_query("x")
    assert causes(exc_info) == []


def test_awaiting_callers_get_the_cause_too(server):
    h = connect(server)

    async def main():
        r, _ = await h.async_submit_query("waits")
        await server.async_wait_for(lambda s: s.queries)
        garbage(server)
        with pytest.raises(RuntimeError, match=ABORTED) as exc_info:
            await r.async_get()
        return causes(exc_info)

    assert asyncio.run(main()) == ["Recv failed - invalid opcode: 7"]


def test_typed_errors_keep_the_cause(server):
    from kova_driver import errors

    h = connect(server)
    r, _ = h.submit_query("waits")
    server.wait_for(lambda s: s.queries)
    garbage(server)
    with pytest.raises(RuntimeError, match=ABORTED) as exc_info:
        r.get()
    typed = errors.map_exception(exc_info.value)
    assert isinstance(typed, errors.RequestAborted)
    assert str(typed) == "Client error: Request aborted"
    assert typed.__cause__ is exc_info.value.__cause__
