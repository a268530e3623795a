"""Typed exceptions: every error the server can send arrives as its class, with its code and its text.

The extension raises the classes of kova_driver.errors itself, from the error
it decoded (never from its text) and, for a session end, from the status the
session ended in; every one stays a RuntimeError with the extension's text.
"""

from __future__ import annotations

import asyncio
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _kova_driver_py as kd
from driver_helpers import closed_port, config_for, connect
from kova_driver import errors as E
from kova_driver.connection import Connection, connect as kova_connect
from kova_driver.testing import AuthMode, KovaTestServer, NoAnswer, QueryErrorCode, QueryErrorItem

ROOT = pathlib.Path(__file__).resolve().parents[2]

M = "boom: it's <here>"

# Every code the server may send, with the message it sends and what the caller
# gets: (code, message, class, text, kind, category, detail). Several messages
# look like another kind's text: the class must still follow the code.
CASES = [
    (1, M, E.QueryCanceled, "Runtime error: Canceled", "Canceled", "Runtime", None),
    (2, M, E.InternalServerError, f"Internal error: Internal error during query procesing: {M}", "InternalError",
     "Internal", M),
    (100, M, E.SessionEnded, "Client error: Session ended (gracefully or not)", "SessionEnded", "Client", None),
    (101, M, E.RequestAborted, "Client error: Request aborted", "RequestAborted", "Client", None),
    (102, M, E.QueryTooLong, "Client error: Query too long", "QueryTooLong", "Client", None),
    (1000, M, E.CompilationError, f"Compilation error: Planner error: {M}", "PlannerError", "Compile", M),
    (1000, "", E.CompilationError, "Compilation error: Planner error: ", "PlannerError", "Compile", ""),
    (1001, M, E.CompilationError, "Compilation error: Unknown user", "UnknownUser", "Compile", None),
    (2000, M, E.InvalidGuid, "Runtime error: GUID not valid or already in use", "InvalidGuid", "Runtime", None),
    (2001, M, E.ResourceLimitExceeded, "Runtime error: Memory quota exceeded", "MemQuotaExceeded", "Runtime", None),
    (2002, M, E.ResourceLimitExceeded, "Runtime error: Temporary buffer overflow", "MemTempExceeded", "Runtime",
     None),
    (2100, M, E.ExternalSourceError, "External error: ORKA server connection failed", "OrkaConnectionFailed",
     "External", None),
    (2101, M, E.ExternalSourceError, "External error: Query function in ORKA has not been linked correctly",
     "OrkaQueryLinkingFailed", "External", None),
    (2102, M, E.ExternalSourceError, "External error: No ORKA database present", "OrkaNoDatabase", "External",
     None),
    (2103, M, E.ExternalSourceError, f"External error: Unknown ORKA table: {M}", "OrkaUnknownTable", "External", M),
    (2200, M, E.ExternalSourceError, f"External error: MySQL execute error: {M}", "MyExecuteFailed", "External", M),
    (2201, M, E.ExternalSourceError, f"External error: MySQL fetch error: {M}", "MyFetchFailed", "External", M),
    (2210, M, E.ExternalSourceError, f"External error: Postgres execute error: {M}", "PgExecuteFailed", "External",
     M),
    (2211, M, E.ExternalSourceError, f"External error: Postgres fetch error: {M}", "PgFetchFailed", "External", M),
    (2220, M, E.ExternalSourceError, f"External error: Sqlite execute error: {M}", "SqliteExecuteFailed",
     "External", M),
    (2221, M, E.ExternalSourceError, f"External error: Sqlite fetch error: {M}", "SqliteFetchFailed", "External",
     M),
    (2230, M, E.ExternalSourceError, f"External error: ODBC execute error: {M}", "OdbcExecuteFailed", "External",
     M),
    (2231, M, E.ExternalSourceError, f"External error: ODBC fetch error: {M}", "OdbcFetchFailed", "External", M),
    (2300, M, E.ExternalSourceError, f"External error: Map query execute error: {M}", "MapExecError", "External",
     M),
    # 3000 and 3001 show the message alone: only the code tells them apart, and
    # a message that reads like another kind's text changes nothing.
    (3000, M, E.InvalidDataError, f"Runtime error: {M}", "InvalidArgs", "Runtime", M),
    (3001, M, E.InvalidDataError, f"Runtime error: {M}", "ResultOutOfRange", "Runtime", M),
    (3000, "Canceled", E.InvalidDataError, "Runtime error: Canceled", "InvalidArgs", "Runtime", "Canceled"),
    (3001, "GUID not valid or already in use", E.InvalidDataError, "Runtime error: GUID not valid or already in use",
     "ResultOutOfRange", "Runtime", "GUID not valid or already in use"),
    (3000, "Planner error: x", E.InvalidDataError, "Runtime error: Planner error: x", "InvalidArgs", "Runtime",
     "Planner error: x"),
    (1000, "a\x00b\nc", E.CompilationError, "Compilation error: Planner error: a\x00b\nc", "PlannerError",
     "Compile", "a\x00b\nc"),
    (1000, "ä\x00ö €", E.CompilationError, "Compilation error: Planner error: ä\x00ö €", "PlannerError", "Compile",
     "ä\x00ö €"),
    (2, "Canceled", E.InternalServerError, "Internal error: Internal error during query procesing: Canceled",
     "InternalError", "Internal", "Canceled"),
    # Codes this driver does not know.
    (7, M, E.UnknownServerError, f"Unknown error: 7 ({M})", "Unknown", "Unknown", M),
    (-1, M, E.UnknownServerError, f"Unknown error: -1 ({M})", "Unknown", "Unknown", M),
    (2104, "a\nb (c)", E.UnknownServerError, "Unknown error: 2104 (a\nb (c))", "Unknown", "Unknown", "a\nb (c)"),
    (2147483647, "x) (y", E.UnknownServerError, "Unknown error: 2147483647 (x) (y)", "Unknown", "Unknown",
     "x) (y"),
    (-2147483648, "", E.UnknownServerError, "Unknown error: -2147483648 ()", "Unknown", "Unknown", ""),
]
IDS = [f"{c[0]}-{i}" for i, c in enumerate(CASES)]


@pytest.fixture(scope="module")
def error_server():
    """Answers query "i" with the error of CASES[i]."""
    def answer(query):
        code, message = CASES[int(query.sql)][:2]
        return [QueryErrorItem(code, message)]

    with KovaTestServer(handler=answer) as server:
        yield server


def check(exc, case):
    code, _, cls, text, kind, category, detail = case
    assert type(exc) is cls
    assert isinstance(exc, RuntimeError) and isinstance(exc, E.Error)
    assert str(exc) == text and exc.args == (text,)
    assert exc.code == code
    assert (exc.kind, exc.category, exc.detail) == (kind, category, detail)
    if isinstance(exc, E.SessionError):
        # A session end the server sent: the session itself is connected.
        assert exc.status is (kd.SessionStatus.Connected if code == 100 else None)
    assert exc.__cause__ is None


@pytest.mark.parametrize("i", range(len(CASES)), ids=IDS)
def test_every_server_error_arrives_as_its_class_code_and_text(error_server, i):
    case = CASES[i]
    h = connect(error_server)
    try:
        with pytest.raises(RuntimeError) as blocking:
            h.run_query(str(i))
        check(blocking.value, case)

        r, _ = h.submit_query(str(i))
        with pytest.raises(RuntimeError) as got:
            r.get()
        check(got.value, case)

        async def awaited():
            with pytest.raises(RuntimeError) as info:
                await h.async_run_query(str(i))
            return info.value

        check(asyncio.run(awaited()), case)

        outcomes = h._run_queries(["0", str(i)])
        assert type(outcomes[0]) is E.QueryCanceled
        check(outcomes[1], case)
    finally:
        h.stop()


@pytest.mark.parametrize("i", range(len(CASES)), ids=IDS)
def test_every_server_error_through_a_connection(error_server, i):
    case = CASES[i]
    with kova_connect(environ={}, host=error_server.host, org=error_server.org, user=error_server.user,
                      password=error_server.password) as conn:
        with pytest.raises(RuntimeError) as info:
            conn.query(str(i))
        check(info.value, case)
        with pytest.raises(E.BatchError) as batch:
            conn.run_queries([str(i)])
        check(batch.value.exceptions[0], case)
        assert batch.value.exceptions[0].__notes__[-1] == "query 0 of the batch"


def test_the_cases_cover_every_code_of_the_table():
    table = {code for _, code, *_ in kd._query_error_kinds() if code}
    assert table == {c[0] for c in CASES if c[2] is not E.UnknownServerError}
    assert table == {int(c) for c in QueryErrorCode}


def test_the_servers_codes_are_the_tables():
    # The test and development servers encode errors by these names.
    table = {kind: code for kind, code, *_ in kd._query_error_kinds() if kind != "Unknown"}
    assert {c.name: c.value for c in QueryErrorCode} == table


def test_the_errors_page_lists_the_table():
    page = (ROOT / "docs" / "errors.md").read_text()
    rows = re.findall(r"^\| (-?\d+|other) \| `(\w+)` \| `(\w+)` \| `(.*)` \|$", page, re.M)
    listed = [(kind, 0 if code == "other" else int(code), family, text) for code, kind, family, text in rows]
    table = []
    for kind, code, _category, text, has_message, family in kd._query_error_kinds():
        if kind == "Unknown":
            text += "<code> (<message>)"
        elif has_message:
            text += "<message>"
        table.append((kind, code, family, text))
    assert listed == table


def test_the_session_texts_are_the_tables():
    texts = {kind: text for kind, _, _, text, _, _ in kd._query_error_kinds()}
    assert E.SESSION_ENDED_TEXT == texts["SessionEnded"]
    assert E.REQUEST_ABORTED_TEXT == texts["RequestAborted"]


# ---- errors of the session ---------------------------------------------------------


def test_a_session_end_is_typed_by_the_status_the_session_ended_in():
    with KovaTestServer(auth_mode=AuthMode.Refuse) as bad:
        h = config_for(bad).build()
        with pytest.raises(E.AuthenticationFailed) as refused:
            h.run_query("x")
    assert refused.value.status is kd.SessionStatus.AuthenticationFailed
    assert str(refused.value) == E.SESSION_ENDED_TEXT
    assert str(refused.value.__cause__) == "Session failure: AuthFailed"

    h = config_for(closed_port(), connect_max_retry_count=0).build()
    with pytest.raises(E.ConnectionFailed) as gave_up:
        h.run_query("x")
    assert gave_up.value.status is kd.SessionStatus.NoReachableHosts
    assert str(gave_up.value.__cause__).startswith("Session failure: NoHosts - Connect failed - ")
    outcomes = h._run_queries(["a", "b"])
    assert [type(o) for o in outcomes] == [E.ConnectionFailed, E.ConnectionFailed]
    assert all(o.status is kd.SessionStatus.NoReachableHosts for o in outcomes)


def test_a_query_waiting_when_the_session_stops_ends_with_status_stopped():
    with KovaTestServer(handler=lambda q: NoAnswer()) as server:
        h = connect(server)
        r, _ = h.submit_query("waits")
        server.wait_for(lambda s: s.queries)
        h.stop()
        with pytest.raises(E.SessionEnded) as waiting:
            r.get()
        with pytest.raises(E.SessionEnded) as late:
            h.run_query("after stop")
    for exc in (waiting.value, late.value):
        assert type(exc) is E.SessionEnded and exc.status is kd.SessionStatus.Stopped
        assert (exc.code, exc.kind, exc.category, exc.detail) == (100, "SessionEnded", "Client", None)
        assert str(exc.__cause__) == "Session stopped externally"


class CountingHandle:
    """A session handle that counts the status requests made through it."""

    def __init__(self, handle):
        self._handle = handle
        self.status_calls = 0

    def status(self):
        self.status_calls += 1
        return self._handle.status()

    async def async_status(self):
        self.status_calls += 1
        return await self._handle.async_status()

    def __getattr__(self, name):
        return getattr(self._handle, name)


def counted(conn: Connection) -> CountingHandle:
    conn.handle = CountingHandle(conn.handle)  # type: ignore[assignment]
    return conn.handle  # type: ignore[return-value]


@pytest.mark.parametrize("reconnect", [False, True])
def test_a_connection_asks_no_status_to_type_an_error(reconnect):
    with KovaTestServer(handler=lambda q: QueryErrorItem(3000, "bad")) as server:
        conn = kova_connect(environ={}, host=server.host, org=server.org, user=server.user,
                            password=server.password, reconnect=reconnect)
        handle = counted(conn)
        with pytest.raises(E.InvalidDataError):
            conn.query("x")
        with pytest.raises(E.BatchError):
            conn.run_queries(["x", "y"])

        async def awaited():
            with pytest.raises(E.InvalidDataError):
                await conn.async_query("x")
            with pytest.raises(E.BatchError):
                await conn.async_run_queries(["x"])

        asyncio.run(awaited())
        conn.close()
        with pytest.raises(E.SessionEnded) as ended:
            conn.query("x")
        assert ended.value.status is kd.SessionStatus.Stopped
        assert "the connection is closed" in ended.value.__notes__[-1]
        with pytest.raises(E.BatchError) as batch:
            conn.run_queries(["x"])
        assert type(batch.value.exceptions[0]) is E.SessionEnded
        assert handle.status_calls == 0


@pytest.mark.parametrize("reconnect", [False, True])
def test_a_connection_that_gave_up_is_typed_without_asking(reconnect):
    conn = kova_connect(environ={}, host=closed_port(), password="p", connect_max_retry_count=0, wait=False,
                        reconnect=reconnect)
    handle = counted(conn)
    with pytest.raises(E.ConnectionFailed) as info:
        conn.query("x")
    assert info.value.status is kd.SessionStatus.NoReachableHosts
    assert "could be reached (status NoReachableHosts)" in info.value.__notes__[-1]

    async def awaited():
        with pytest.raises(E.ConnectionFailed):
            await conn.async_query("x")

    asyncio.run(awaited())
    assert handle.status_calls == 0
    conn.close()


# ---- the client's own refusal ------------------------------------------------------

TOO_LONG = "x" * (1024 * 1024 + 1)


def test_the_length_check_raises_query_too_long_without_a_code(error_server):
    h = connect(error_server)
    try:
        for call in (h.run_query, h.submit_query):
            with pytest.raises(ValueError) as info:
                call(TOO_LONG)
            exc = info.value
            assert type(exc) is E.QueryTooLong and isinstance(exc, RuntimeError)
            assert str(exc) == f"SQL query too long: {len(TOO_LONG)}"
            assert (exc.code, exc.kind, exc.category, exc.detail) == (None, "QueryTooLong", "Client", None)
        with pytest.raises(E.QueryTooLong) as batch:
            h._run_queries(["0", TOO_LONG])
        assert batch.value.__notes__ == ["item 1 of the batch; nothing was sent"]
    finally:
        h.stop()


# ---- the extension on its own ------------------------------------------------------


@pytest.fixture
def unregistered():
    kd._set_error_classes(None)
    try:
        yield
    finally:
        E._register()


def test_without_registered_classes_the_extension_raises_plain_errors(error_server, unregistered):
    h = connect(error_server)
    try:
        with pytest.raises(RuntimeError) as info:
            h.run_query("0")
        assert type(info.value) is RuntimeError and str(info.value) == "Runtime error: Canceled"
        with pytest.raises(ValueError) as too_long:
            h.run_query(TOO_LONG)
        assert type(too_long.value) is ValueError
        h.stop()
        with pytest.raises(RuntimeError) as ended:
            h.run_query("0")
        assert type(ended.value) is RuntimeError and str(ended.value) == E.SESSION_ENDED_TEXT
        assert str(ended.value.__cause__) == "Session stopped externally"
    finally:
        h.stop()


def test_importing_the_package_registers_the_classes():
    script = (
        "import _kova_driver_py as kd\n"
        f"h = kd.SessionConfig().host({closed_port()!r}).user('o', 'u', 'p').connect_max_retry_count(0).build()\n"
        "def kind():\n"
        "    try:\n"
        "        h.run_query('x')\n"
        "    except RuntimeError as e:\n"
        "        return f'{type(e).__module__}.{type(e).__name__}'\n"
        "print(kind())\n"
        "import kova_driver\n"
        "kova_driver.SessionConfig\n"
        "print(kind())\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["builtins.RuntimeError", "kova_driver.errors.ConnectionFailed"]


@pytest.mark.parametrize("classes, error", [
    ({}, KeyError),
    ({name: getattr(E, name) for name in E.__all__ if name != "SessionEnded"}, KeyError),
    ({**{name: getattr(E, name) for name in E.__all__}, "QueryCanceled": KeyError}, TypeError),
    ({**{name: getattr(E, name) for name in E.__all__}, "QueryTooLong": E.QueryError}, TypeError),
    ({**{name: getattr(E, name) for name in E.__all__}, "ConnectionFailed": E.RequestAborted}, TypeError),
    ({**{name: getattr(E, name) for name in E.__all__}, "InvalidGuid": "InvalidGuid"}, TypeError),
    ([E.QueryError], TypeError),
])
def test_a_bad_registration_is_refused_and_keeps_the_classes(error_server, classes, error):
    with pytest.raises(error):
        kd._set_error_classes(classes)
    h = connect(error_server)
    try:
        with pytest.raises(E.QueryCanceled):
            h.run_query("0")
    finally:
        h.stop()


# ---- the development server ----------------------------------------------------------


def test_a_failed_cast_on_the_development_server_carries_its_code():
    pytest.importorskip("duckdb")
    from kova_driver.server import DevServer

    with DevServer() as server:
        h = server.connect()
        try:
            with pytest.raises(E.InvalidDataError) as info:
                h.run_query("select cast('x' as integer)")
        finally:
            h.stop()
    assert (info.value.code, info.value.kind) == (3000, "InvalidArgs")
    assert str(info.value) == f"Runtime error: {info.value.detail}"


# ---- the classes themselves ----------------------------------------------------------


@pytest.mark.parametrize("exc", [
    RuntimeError("Already borrowed"),
    RuntimeError("cannot reuse already awaited coroutine"),
    RuntimeError("Compilation error:"),          # a category prefix without a known kind
    ValueError("cannot convert float seconds to Duration: value is negative"),
    TypeError("Runtime error: Canceled"),
    KeyboardInterrupt(),
])
def test_other_exceptions_are_returned_unchanged(exc):
    assert E.map_exception(exc) is exc


def test_typed_exceptions_are_returned_unchanged():
    exc = E.QueryCanceled("Runtime error: Canceled", code=1, kind="Canceled", category="Runtime")
    assert E.map_exception(exc) is exc
    assert E.map_exception(exc, status=kd.SessionStatus.Stopped) is exc


def test_notes_cause_context_and_traceback_are_kept():
    cause = OSError("Connection refused")
    try:
        try:
            raise KeyError("earlier")
        except KeyError:
            raise RuntimeError(E.SESSION_ENDED_TEXT) from cause
    except RuntimeError as e:
        original = e
    original.add_note("last connect attempt to db1:31339 failed: Connect failed - Connection refused")
    mapped = E.map_exception(original)
    assert mapped.__cause__ is cause
    assert isinstance(mapped.__context__, KeyError)
    assert mapped.__suppress_context__ is True
    assert mapped.__traceback__ is original.__traceback__
    assert mapped.__notes__ == original.__notes__


def test_raised_errors_pickle_with_their_attributes(error_server):
    import pickle

    h = connect(error_server)
    try:
        with pytest.raises(E.InvalidDataError) as info:
            h.run_query(str(CASES.index(next(c for c in CASES if c[0] == 3001))))
    finally:
        h.stop()
    copy = pickle.loads(pickle.dumps(info.value))
    assert type(copy) is E.InvalidDataError and str(copy) == str(info.value)
    assert (copy.code, copy.kind, copy.category, copy.detail) == (3001, "ResultOutOfRange", "Runtime", M)


def test_timeout_is_a_cancel_and_a_timeout_error():
    assert issubclass(E.QueryTimeout, E.QueryCanceled)
    assert issubclass(E.QueryTimeout, TimeoutError) and issubclass(E.QueryTimeout, RuntimeError)
    e = E.QueryTimeout("late", code=1, kind="Canceled", category="Runtime")
    assert str(e) == "late" and e.code == 1


def test_configuration_and_shape_errors_are_value_errors():
    for cls in (E.ConfigurationError, E.ResultShapeError):
        assert issubclass(cls, E.Error) and issubclass(cls, ValueError) and issubclass(cls, RuntimeError)
