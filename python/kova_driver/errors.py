"""Exceptions that say what kind of failure happened.

The extension raises these classes itself: importing this module registers
them with it (``import kova_driver`` does so as soon as it loads the
extension), and from then on a failed query raises its class with ``code`` /
``kind`` / ``category`` / ``detail`` taken from the error the server sent, and
a session end its subclass chosen by the status the session ended in. Each
derives from ``RuntimeError`` (the length check from ``ValueError`` as well)
and ``str(e)`` is the extension's text, unchanged. Without this module the
extension raises plain ``RuntimeError`` / ``ValueError`` with the same texts.

The codes, kinds, texts and the class of each are listed in the errors page
of the documentation; that table and this module are checked against the
extension's own. Nothing here blocks or touches the network.

Hierarchy::

    Error (RuntimeError)
    +-- ConfigurationError (also ValueError)      bad DSN or option
    +-- ResultShapeError (also ValueError)        query()/scalar() got another shape
    +-- BatchError (also ExceptionGroup)          run_queries(): some queries failed
    +-- QueryError                                the server (or the session) failed a query
    |   +-- QueryCanceled                         cancelled on the server
    |   |   +-- QueryTimeout (also TimeoutError)  timeout= ran out
    |   +-- QueryTooLong (also ValueError)        refused by the server, or by the length check
    |   +-- CompilationError                      could not plan the query, unknown user
    |   +-- ResourceLimitExceeded                 memory quota, temporary buffers
    |   +-- InvalidDataError                      invalid arguments, result out of range
    |   +-- ExternalSourceError                   an external source failed
    |   +-- InternalServerError                   the server failed internally
    |   +-- UnknownServerError                    a code this driver does not know
    |   +-- InvalidGuid                           the query's GUID was refused
    +-- SessionError                              the session could not complete it
        +-- RequestAborted                        connection lost while waiting
        +-- SessionEnded                          the session is not running
            +-- ConnectionFailed                  it gave up on every host
            +-- AuthenticationFailed              the server refused the credentials
"""

from __future__ import annotations

from typing import Any, Sequence

__all__ = [
    "Error",
    "ConfigurationError",
    "TlsSetupError",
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
    "SESSION_ENDED_TEXT",
    "REQUEST_ABORTED_TEXT",
]

SESSION_ENDED_TEXT = "Client error: Session ended (gracefully or not)"
REQUEST_ABORTED_TEXT = "Client error: Request aborted"


def _rebuild(cls: type[BaseException], args: tuple[Any, ...], state: dict[str, Any]) -> BaseException:
    """An exception of this package from what pickling kept: constructed anew, attributes restored."""
    inst = cls(*args)
    inst.__dict__.update(state)
    return inst


class Error(RuntimeError):
    """Base of every exception of this package's connection layer.

    ``except kova_driver.errors.Error`` catches every failure the connection
    layer reports (and ``except RuntimeError`` still does).

    Every one survives pickling (also with tblib's support installed, as
    Dask's workers have it) with its class, text and attributes.
    """

    def __reduce__(self) -> tuple[Any, ...]:
        # Constructed through the class itself: a generic rebuilder that calls
        # __new__ directly fails for the classes that are also OSErrors.
        return (_rebuild, (type(self), self.args, dict(self.__dict__)))


class ConfigurationError(Error, ValueError):
    """A DSN, option or environment setting that cannot start a session.

    The message names the setting, never the password's value.
    """


class TlsSetupError(Error, ConnectionError):
    """A TLS setting cannot be used: a CA, certificate or key file that cannot be
    loaded, or a key that does not match its certificate. Raised by ``connect()``
    before any connection attempt; the message names the file. Also a
    ``ConnectionError``, as the extension's own error for it is."""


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

    def __reduce__(self) -> tuple[Any, ...]:
        state = {k: v for k, v in self.__dict__.items() if k != "results"}
        return (_rebuild, (type(self), (self.message, list(self.exceptions), self.results), state))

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
        code: the numeric error code the server sent (the session's own
            errors have theirs too); None only for a text refused by the
            client-side length check, which never reached the server.
        kind: the error kind ("Canceled", "PlannerError", ...).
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
    A session end raised by the driver has as ``status`` the status the
    session was in when it ended the query (which also chose its class); an
    aborted request has None, the session going on.

    Args:
        message: the error text.
        status: the :class:`~kova_driver.SessionStatus` of the failure, or None.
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


def map_exception(exc: BaseException, *, status: Any = None) -> BaseException:
    """The typed counterpart of an exception raised by the extension: ``exc`` itself.

    Kept for code written when the extension raised only ``RuntimeError``:
    since this module registers its classes with the extension, every query
    error it raises is already typed (a session end's class chosen by the
    status the session ended in), so nothing is left to map. Any exception is
    returned unchanged, ``status`` is not used. Never blocks.

    Args:
        exc: an exception caught from a call of the extension.
        status: ignored; the session's status when it ended the query is the
            exception's own ``status``.

    Returns:
        ``exc``.
    """
    return exc


def _add_note(exc: BaseException, note: str) -> None:
    notes = getattr(exc, "__notes__", None)
    if notes is None:
        notes = []
        setattr(exc, "__notes__", notes)  # add_note() is 3.11+
    notes.append(note)


def _register() -> None:
    """Has the extension raise these classes (when it is there: the test
    server's modules import without it)."""
    try:
        import _kova_driver_py
    except ModuleNotFoundError as e:
        if e.name != "_kova_driver_py":
            raise
        return
    _kova_driver_py._set_error_classes(
        {name: cls for name, cls in globals().items() if isinstance(cls, type) and issubclass(cls, Error)})


_register()
