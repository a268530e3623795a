"""Exceptions that say what kind of failure happened.

The extension reports every failed query as a ``RuntimeError`` carrying the
error's text. The classes here keep that contract -- each derives from
``RuntimeError`` (the client-side length check from ``ValueError`` as well)
and ``str(e)`` is the extension's text, unchanged -- and add what a caller
needs to decide: the class, and ``code`` / ``kind`` / ``category`` /
``detail`` for query errors, ``status`` for session ends.

:func:`map_exception` turns an exception raised by the extension into its
typed counterpart; :class:`kova_driver.connection.Connection` raises the typed
ones directly. Notes, ``__cause__`` and the traceback of the original
exception are kept. Nothing here blocks or touches the network; the
functions are pure and thread-safe.

Hierarchy::

    Error (RuntimeError)
    +-- ConfigurationError (also ValueError)      bad DSN or option
    +-- ResultShapeError (also ValueError)        query()/scalar() got another shape
    +-- BatchError (also ExceptionGroup)          run_queries(): some queries failed
    +-- QueryError                                the server (or the session) failed a query
    |   +-- QueryCanceled                         1
    |   |   +-- QueryTimeout (also TimeoutError)  timeout= ran out
    |   +-- QueryTooLong (also ValueError)        102, and the client-side length check
    |   +-- CompilationError                      1000, 1001
    |   +-- ResourceLimitExceeded                 2001, 2002
    |   +-- InvalidDataError                      3000, 3001 (same text form)
    |   +-- ExternalSourceError                   2100..2300
    |   +-- InternalServerError                   2
    |   +-- UnknownServerError                    any other code
    |   +-- InvalidGuid                           2000
    +-- SessionError                              the session could not complete it
        +-- RequestAborted                        101: connection lost while waiting
        +-- SessionEnded                          100: the session is not running
            +-- ConnectionFailed                  it gave up on every host
            +-- AuthenticationFailed              the server refused the credentials
"""

from __future__ import annotations

import re
from typing import Any, Sequence

__all__ = [
    "Error",
    "ConfigurationError",
    "ResultShapeError",
    "BatchError",
    "QueryError",
    "QueryCanceled",
    "QueryTimeout",
    "QueryTooLong",
    "CompilationError",
    "ResourceLimitExceeded",
    "InvalidDataError",
    "InvalidGuid",
    "ExternalSourceError",
    "InternalServerError",
    "UnknownServerError",
    "SessionError",
    "RequestAborted",
    "SessionEnded",
    "ConnectionFailed",
    "AuthenticationFailed",
    "map_exception",
    "query_error_for",
    "SESSION_ENDED_TEXT",
    "REQUEST_ABORTED_TEXT",
]

SESSION_ENDED_TEXT = "Client error: Session ended (gracefully or not)"
REQUEST_ABORTED_TEXT = "Client error: Request aborted"
_TOO_LONG_CLIENT = re.compile(r"SQL query too long: \d+\Z")


class Error(RuntimeError):
    """Base of every exception of this package's connection layer.

    ``except kova_driver.errors.Error`` catches every failure the connection
    layer reports (and ``except RuntimeError`` still does).
    """


class ConfigurationError(Error, ValueError):
    """A DSN, option or environment setting that cannot start a session.

    The message names the setting, never the password's value.
    """


class ResultShapeError(Error, ValueError):
    """``query()`` or ``scalar()`` received a result of another shape than asked for.

    Raised before sending when ``query()`` is given several statements;
    otherwise after the query ran.
    """


class BatchError(ExceptionGroup, Error):
    """Some queries of a pipelined batch failed (``Connection.run_queries``).

    An ``ExceptionGroup`` of the failures (``except* QueryCanceled`` works),
    and an :class:`Error`. Every query of the batch has its own outcome;
    one query failing neither stops nor hides the others.

    Args:
        message: the error text ("2 of 100 queries of the batch failed").
        exceptions: the failures, typed as a single query's would be, each
            with a note naming its position ("query 7 of the batch").
        results: every outcome in the order of the batch.

    Attributes:
        results: for each query of the batch, in order, its list of
            :class:`~kova_driver.Rows` (one per statement) or its exception
            (the same object as in ``exceptions``).
    """

    results: list[Any]

    def __new__(cls, message: str, exceptions: Sequence[Exception], results: Sequence[Any]) -> BatchError:
        self = super().__new__(cls, message, exceptions)
        self.results = list(results)
        return self

    def __init__(self, message: str, exceptions: Sequence[Exception], results: Sequence[Any]) -> None:
        super().__init__(message, exceptions)

    def derive(self, excs: Sequence[Exception]) -> ExceptionGroup[Exception]:  # type: ignore[override]
        # A part split off by ``except*`` is a plain group of those failures.
        return ExceptionGroup(self.message, excs)


class QueryError(Error):
    """A query failed; ``str(e)`` is the driver's text for it.

    Args:
        message: the error text.
        code: the numeric code, if known.
        kind: the error kind's name, if known.
        category: the error's category.
        detail: the server's message, if the kind keeps one.

    Attributes:
        code: the server's numeric error code, or None where the text alone
            cannot tell (3000 and 3001 share their text form).
        kind: the error kind ("Canceled", "PlannerError", ...), or None when
            ``code`` is None.
        category: "Client", "Compile", "Runtime", "External", "Internal" or "Unknown".
        detail: the server's own message, for the kinds that keep one, else None.
    """

    code: int | None
    kind: str | None
    category: str
    detail: str | None

    def __init__(self, message: str, *, code: int | None = None, kind: str | None = None,
                 category: str = "Unknown", detail: str | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.kind = kind
        self.category = category
        self.detail = detail


class QueryCanceled(QueryError):
    """The query was cancelled on the server (code 1)."""


class QueryTimeout(QueryCanceled, TimeoutError):
    """A call's ``timeout=`` ran out; the query was cancelled on the server.

    ``timeout`` holds the limit in seconds. ``except TimeoutError`` catches it
    too. Its ``code`` is 1 and its ``kind`` "Canceled", as for a cancel.
    """

    timeout: float | None = None


class QueryTooLong(QueryError, ValueError):
    """The query text is too long: refused by the client before sending, or by the server (102)."""


class CompilationError(QueryError):
    """The server could not plan the query (1000) or does not know the user (1001)."""


class ResourceLimitExceeded(QueryError):
    """The query ran out of its memory quota (2001) or temporary buffers (2002)."""


class InvalidDataError(QueryError):
    """Invalid arguments or a result out of range (3000 or 3001; their texts look alike)."""


class InvalidGuid(QueryError):
    """The query's GUID was refused by the server (2000)."""


class ExternalSourceError(QueryError):
    """An external source (ORKA, MySQL, Postgres, Sqlite, ODBC, map query) failed (2100-2300)."""


class InternalServerError(QueryError):
    """The server failed internally while processing the query (2)."""


class UnknownServerError(QueryError):
    """An error code this driver does not know."""


class SessionError(Error):
    """The session could not complete the request; ``status`` is the session status if known.

    ``code`` and ``kind`` follow :class:`QueryError` (client codes 100 and 101).

    Args:
        message: the error text.
        status: the :class:`~kova_driver.SessionStatus` after the failure, or None.
    """

    code: int
    kind: str
    category = "Client"
    detail: str | None = None

    def __init__(self, message: str, *, status: Any = None) -> None:
        super().__init__(message)
        self.status = status


class RequestAborted(SessionError):
    """The connection was lost while the query waited (101); the query may have run."""

    code = 101
    kind = "RequestAborted"


class SessionEnded(SessionError):
    """The session is not running (100): stopped, or it gave up connecting.

    Raised by a :class:`~kova_driver.connection.Connection` with a note that
    says why (``e.__notes__``); where the driver knows the cause of the end,
    it is the ``__cause__``.
    """

    code = 100
    kind = "SessionEnded"


class ConnectionFailed(SessionEnded):
    """The session gave up after its last pass over the hosts (status NoReachableHosts).

    A :class:`~kova_driver.connection.Connection` with ``reconnect`` on starts a
    fresh connect phase at the next call.
    """


class AuthenticationFailed(SessionEnded):
    """The server refused the credentials (status AuthenticationFailed); never retried.

    Fix the credentials and call ``restart()``, or connect anew.
    """


# (code, kind, class, fixed text after the category prefix or None for a kept message,
# prefix of a kept message)
_Kind = tuple[int, str, type[QueryError], str | None, str]
_KINDS: dict[str, list[_Kind]] = {
    "Client": [
        (102, "QueryTooLong", QueryTooLong, "Query too long", ""),
    ],
    "Compile": [
        (1000, "PlannerError", CompilationError, None, "Planner error: "),
        (1001, "UnknownUser", CompilationError, "Unknown user", ""),
    ],
    "Runtime": [
        (1, "Canceled", QueryCanceled, "Canceled", ""),
        (2000, "InvalidGuid", InvalidGuid, "GUID not valid or already in use", ""),
        (2001, "MemQuotaExceeded", ResourceLimitExceeded, "Memory quota exceeded", ""),
        (2002, "MemTempExceeded", ResourceLimitExceeded, "Temporary buffer overflow", ""),
    ],
    "External": [
        (2100, "OrkaConnectionFailed", ExternalSourceError, "ORKA server connection failed", ""),
        (2101, "OrkaQueryLinkingFailed", ExternalSourceError,
         "Query function in ORKA has not been linked correctly", ""),
        (2102, "OrkaNoDatabase", ExternalSourceError, "No ORKA database present", ""),
        (2103, "OrkaUnknownTable", ExternalSourceError, None, "Unknown ORKA table: "),
        (2200, "MyExecuteFailed", ExternalSourceError, None, "MySQL execute error: "),
        (2201, "MyFetchFailed", ExternalSourceError, None, "MySQL fetch error: "),
        (2210, "PgExecuteFailed", ExternalSourceError, None, "Postgres execute error: "),
        (2211, "PgFetchFailed", ExternalSourceError, None, "Postgres fetch error: "),
        (2220, "SqliteExecuteFailed", ExternalSourceError, None, "Sqlite execute error: "),
        (2221, "SqliteFetchFailed", ExternalSourceError, None, "Sqlite fetch error: "),
        (2230, "OdbcExecuteFailed", ExternalSourceError, None, "ODBC execute error: "),
        (2231, "OdbcFetchFailed", ExternalSourceError, None, "ODBC fetch error: "),
        (2300, "MapExecError", ExternalSourceError, None, "Map query execute error: "),
    ],
    "Internal": [
        (2, "InternalError", InternalServerError, None, "Internal error during query procesing: "),
    ],
}
_PREFIXES = {
    "Client error: ": "Client",
    "Compilation error: ": "Compile",
    "Runtime error: ": "Runtime",
    "External error: ": "External",
    "Internal error: ": "Internal",
}
_UNKNOWN = re.compile(r"Unknown error: (-?\d+) \((.*)\)\Z", re.S)


def query_error_for(text: str) -> QueryError | SessionError | None:
    """The typed exception for a query error's text, or None if the text is no query error.

    Args:
        text: an error text as the extension raises it, for example
            "Compilation error: Planner error: ...".

    Returns:
        A new, unraised exception whose ``str()`` is ``text``, or None.

    Session ends come back as :class:`SessionEnded` without a status; use
    :func:`map_exception` with the session's status to tell the reason.
    Never raises; never blocks.
    """
    if text == SESSION_ENDED_TEXT:
        return SessionEnded(text)
    if text == REQUEST_ABORTED_TEXT:
        return RequestAborted(text)
    if _TOO_LONG_CLIENT.match(text):
        return QueryTooLong(text, code=None, kind="QueryTooLong", category="Client")
    m = _UNKNOWN.match(text)
    if m:
        return UnknownServerError(text, code=int(m.group(1)), kind="Unknown", category="Unknown",
                                  detail=m.group(2))
    for prefix, category in _PREFIXES.items():
        if not text.startswith(prefix):
            continue
        rest = text[len(prefix):]
        for code, kind, cls, fixed, kept_prefix in _KINDS[category]:
            if fixed is not None and rest == fixed:
                return cls(text, code=code, kind=kind, category=category)
            if fixed is None and rest.startswith(kept_prefix):
                return cls(text, code=code, kind=kind, category=category, detail=rest[len(kept_prefix):])
        if category == "Runtime":
            # InvalidArgs (3000) and ResultOutOfRange (3001) both show the message alone.
            return InvalidDataError(text, category=category, detail=rest)
        return None
    return None


def _status_name(status: Any) -> str:
    return str(status).rpartition(".")[2]


def map_exception(exc: BaseException, *, status: Any = None) -> BaseException:
    """The typed counterpart of an exception raised by the extension, else ``exc`` itself.

    A ``RuntimeError`` (or the ``ValueError`` of an over-long text) whose
    message is a query error's text becomes the matching :class:`QueryError`
    or :class:`SessionError` subclass with the same ``str()``. ``status``, the
    session's status after the failure, picks the subclass of a session end:
    ``NoReachableHosts`` gives :class:`ConnectionFailed`,
    ``AuthenticationFailed`` gives :class:`AuthenticationFailed`. The
    original's notes, ``__cause__``, ``__context__`` and traceback carry over.
    Exceptions that are already typed, or that are no query error, are
    returned unchanged. Never blocks.

    Args:
        exc: an exception caught from a call of the extension.
        status: the session's :class:`~kova_driver.SessionStatus` after the
            failure, or None (a session end then maps to :class:`SessionEnded`).

    Returns:
        The typed exception (not raised), or ``exc`` itself. Raise it with a
        plain ``raise``: ``raise ... from`` would replace the carried-over
        ``__cause__``.
    """
    if isinstance(exc, Error) or type(exc) not in (RuntimeError, ValueError):
        return exc
    text = str(exc)
    if type(exc) is ValueError and not _TOO_LONG_CLIENT.match(text):
        return exc
    mapped: BaseException | None = query_error_for(text)
    if mapped is None:
        return exc
    if isinstance(mapped, SessionEnded) and status is not None:
        name = _status_name(status)
        cls = {"NoReachableHosts": ConnectionFailed, "AuthenticationFailed": AuthenticationFailed}.get(
            name, SessionEnded)
        mapped = cls(text, status=status)
    elif isinstance(mapped, SessionError):
        mapped.status = status
    return _carry_over(exc, mapped)


def _carry_over(original: BaseException, mapped: BaseException) -> BaseException:
    mapped.__cause__ = original.__cause__
    mapped.__context__ = original.__context__
    mapped.__suppress_context__ = original.__suppress_context__
    mapped.__traceback__ = original.__traceback__
    for note in getattr(original, "__notes__", ()):
        _add_note(mapped, note)
    return mapped


def _add_note(exc: BaseException, note: str) -> None:
    notes = getattr(exc, "__notes__", None)
    if notes is None:
        notes = []
        setattr(exc, "__notes__", notes)  # add_note() is 3.11+
    notes.append(note)
