"""Typed exceptions: every query error text maps to its class, code and kind, and stays a RuntimeError."""

from __future__ import annotations

import pytest

from kova_driver import errors as E
from kova_driver.errors import map_exception

M = "boom: it's <here>"

# (text, class, code, kind, category, detail)
CASES = [
    ("Runtime error: Canceled", E.QueryCanceled, 1, "Canceled", "Runtime", None),
    (f"Internal error: Internal error during query procesing: {M}", E.InternalServerError, 2, "InternalError",
     "Internal", M),
    ("Client error: Query too long", E.QueryTooLong, 102, "QueryTooLong", "Client", None),
    (f"Compilation error: Planner error: {M}", E.CompilationError, 1000, "PlannerError", "Compile", M),
    ("Compilation error: Planner error: ", E.CompilationError, 1000, "PlannerError", "Compile", ""),
    ("Compilation error: Unknown user", E.CompilationError, 1001, "UnknownUser", "Compile", None),
    ("Runtime error: GUID not valid or already in use", E.InvalidGuid, 2000, "InvalidGuid", "Runtime", None),
    ("Runtime error: Memory quota exceeded", E.ResourceLimitExceeded, 2001, "MemQuotaExceeded", "Runtime", None),
    ("Runtime error: Temporary buffer overflow", E.ResourceLimitExceeded, 2002, "MemTempExceeded", "Runtime",
     None),
    ("External error: ORKA server connection failed", E.ExternalSourceError, 2100, "OrkaConnectionFailed",
     "External", None),
    ("External error: Query function in ORKA has not been linked correctly", E.ExternalSourceError, 2101,
     "OrkaQueryLinkingFailed", "External", None),
    ("External error: No ORKA database present", E.ExternalSourceError, 2102, "OrkaNoDatabase", "External", None),
    (f"External error: Unknown ORKA table: {M}", E.ExternalSourceError, 2103, "OrkaUnknownTable", "External", M),
    (f"External error: MySQL execute error: {M}", E.ExternalSourceError, 2200, "MyExecuteFailed", "External", M),
    ("External error: MySQL execute error: ", E.ExternalSourceError, 2200, "MyExecuteFailed", "External", ""),
    (f"External error: MySQL fetch error: {M}", E.ExternalSourceError, 2201, "MyFetchFailed", "External", M),
    (f"External error: Postgres execute error: {M}", E.ExternalSourceError, 2210, "PgExecuteFailed", "External", M),
    (f"External error: Postgres fetch error: {M}", E.ExternalSourceError, 2211, "PgFetchFailed", "External", M),
    (f"External error: Sqlite execute error: {M}", E.ExternalSourceError, 2220, "SqliteExecuteFailed", "External",
     M),
    (f"External error: Sqlite fetch error: {M}", E.ExternalSourceError, 2221, "SqliteFetchFailed", "External", M),
    (f"External error: ODBC execute error: {M}", E.ExternalSourceError, 2230, "OdbcExecuteFailed", "External", M),
    (f"External error: ODBC fetch error: {M}", E.ExternalSourceError, 2231, "OdbcFetchFailed", "External", M),
    (f"External error: Map query execute error: {M}", E.ExternalSourceError, 2300, "MapExecError", "External", M),
    # 3000 and 3001 print the message alone: the class is known, the code is not.
    (f"Runtime error: {M}", E.InvalidDataError, None, None, "Runtime", M),
    (f"Unknown error: 7 ({M})", E.UnknownServerError, 7, "Unknown", "Unknown", M),
    (f"Unknown error: -1 ({M})", E.UnknownServerError, -1, "Unknown", "Unknown", M),
    ("Unknown error: 2104 (a\nb (c))", E.UnknownServerError, 2104, "Unknown", "Unknown", "a\nb (c)"),
    ("Client error: Session ended (gracefully or not)", E.SessionEnded, 100, "SessionEnded", "Client", None),
    ("Client error: Request aborted", E.RequestAborted, 101, "RequestAborted", "Client", None),
]


@pytest.mark.parametrize("text, cls, code, kind, category, detail", CASES, ids=[c[0][:40] for c in CASES])
def test_each_query_error_text_maps_to_its_class(text, cls, code, kind, category, detail):
    mapped = map_exception(RuntimeError(text))
    assert type(mapped) is cls
    assert isinstance(mapped, RuntimeError) and isinstance(mapped, E.Error)
    assert str(mapped) == text and mapped.args == (text,)
    assert (mapped.code, mapped.kind, mapped.category, mapped.detail) == (code, kind, category, detail)


def test_client_side_length_check_stays_a_value_error():
    text = "SQL query too long: 1048577"
    mapped = map_exception(ValueError(text))
    assert type(mapped) is E.QueryTooLong
    assert isinstance(mapped, ValueError) and isinstance(mapped, RuntimeError) and str(mapped) == text


@pytest.mark.parametrize("exc", [
    RuntimeError("Already borrowed"),
    RuntimeError("cannot reuse already awaited coroutine"),
    RuntimeError("Compilation error:"),          # a category prefix without a known kind
    ValueError("cannot convert float seconds to Duration: value is negative"),
    TypeError("Runtime error: Canceled"),          # only RuntimeError (and the length ValueError) are mapped
    KeyboardInterrupt(),
])
def test_other_exceptions_are_returned_unchanged(exc):
    assert map_exception(exc) is exc


def test_typed_exceptions_are_returned_unchanged():
    exc = E.QueryCanceled("Runtime error: Canceled", code=1, kind="Canceled", category="Runtime")
    assert map_exception(exc) is exc


@pytest.mark.parametrize("status_name, cls", [
    ("NoReachableHosts", E.ConnectionFailed),
    ("AuthenticationFailed", E.AuthenticationFailed),
    ("Stopped", E.SessionEnded),
    ("Connected", E.SessionEnded),
])
def test_session_end_class_follows_the_status(status_name, cls):
    from kova_driver import SessionStatus

    status = getattr(SessionStatus, status_name)
    mapped = map_exception(RuntimeError(E.SESSION_ENDED_TEXT), status=status)
    assert type(mapped) is cls and mapped.status is status
    assert str(mapped) == E.SESSION_ENDED_TEXT and isinstance(mapped, RuntimeError)
    assert not isinstance(mapped, E.QueryError)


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
    mapped = map_exception(original)
    assert mapped.__cause__ is cause
    assert isinstance(mapped.__context__, KeyError)
    assert mapped.__suppress_context__ is True
    assert mapped.__traceback__ is original.__traceback__
    assert mapped.__notes__ == original.__notes__


def test_timeout_is_a_cancel_and_a_timeout_error():
    assert issubclass(E.QueryTimeout, E.QueryCanceled)
    assert issubclass(E.QueryTimeout, TimeoutError) and issubclass(E.QueryTimeout, RuntimeError)
    e = E.QueryTimeout("late", code=1, kind="Canceled", category="Runtime")
    assert str(e) == "late" and e.code == 1


def test_configuration_and_shape_errors_are_value_errors():
    for cls in (E.ConfigurationError, E.ResultShapeError):
        assert issubclass(cls, E.Error) and issubclass(cls, ValueError) and issubclass(cls, RuntimeError)
