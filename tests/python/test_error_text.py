"""Query error texts reach Python whole: every byte of the server's message."""

from __future__ import annotations

import pytest

from driver_helpers import connect
from kova_driver.testing import KovaTestServer, QueryErrorCode, QueryErrorItem


@pytest.mark.parametrize(("code", "message", "text"), [
    (QueryErrorCode.PlannerError, "a\x00b", "Compilation error: Planner error: a\x00b"),
    (QueryErrorCode.PlannerError, "\x00", "Compilation error: Planner error: \x00"),
    (QueryErrorCode.PlannerError, "x\x00\x00y\x00", "Compilation error: Planner error: x\x00\x00y\x00"),
    (QueryErrorCode.PlannerError, "ä\x00ö €", "Compilation error: Planner error: ä\x00ö €"),
])
def test_error_message_keeps_every_byte(code, message, text):
    with KovaTestServer(handler=lambda q: [QueryErrorItem(code, message)]) as server:
        h = connect(server)
        with pytest.raises(RuntimeError) as blocking:
            h.run_query("q")
        assert str(blocking.value) == text
        r, _ = h.submit_query("q")
        with pytest.raises(RuntimeError) as got:
            r.get()
        assert got.value.args == (text,)
