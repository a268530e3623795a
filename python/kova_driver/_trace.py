"""Per-call log records and OpenTelemetry spans around the connection layer's calls.

The query calls of :class:`kova_driver.connection.Connection` are wrapped by
:func:`query_call`. While nobody listens -- the ``kova_driver.query`` logger
is not enabled for INFO and :mod:`kova_driver.otel` is not instrumented --
the wrapper checks that once and calls the method; nothing else happens.

When someone listens, each call gets a start record (DEBUG, with the query
text escaped and cut to ``SQL_SHOWN`` characters; a batch shows its size
only) and an end record (INFO: outcome, duration, rows), and a span and a
duration measurement when instrumented. Parameters are never shown: the
records see the text as the caller wrote it, before binding. Every text that
lands in a message is escaped so that it cannot start a line of its own.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import logging
import re
import time
import weakref
from contextvars import ContextVar
from typing import Any, Callable, Iterator, TypeVar, cast

QUERY_LOG = logging.getLogger("kova_driver.query")
SESSION_LOG = logging.getLogger("kova_driver.session")

#: The OpenTelemetry side while :func:`kova_driver.otel.instrument` is in force, else None.
otel: Any = None

#: The longest query text a record shows; longer ones are cut, with their length.
SQL_SHOWN = 1000

# Every Connection made, while it lives (the reconnect metric reads them).
LIVE: weakref.WeakSet[Any] = weakref.WeakSet()

_INFO = logging.INFO
_DEBUG = logging.DEBUG
_query_enabled = QUERY_LOG.isEnabledFor

# Set while a traced call runs, so that a wrapped call it makes (async_query's
# timeout path calls async_query_all with the bound text) is not traced twice.
_inside: ContextVar[bool] = ContextVar("kova_driver_traced_call", default=False)

_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escaped_char(m: re.Match[str]) -> str:
    c = m.group()
    named = _NAMED.get(c)
    if named is not None:
        return named
    return f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}"


def escape(text: str) -> str:
    """The text on one line: control characters and line separators written as escapes."""
    return _CONTROL.sub(_escaped_char, text)


def shown_sql(sql: Any) -> str:
    """A query text as records show it: escaped, and cut after SQL_SHOWN characters."""
    if not isinstance(sql, str):
        return f"<{type(sql).__name__}>"
    if len(sql) > SQL_SHOWN:
        return escape(sql[:SQL_SHOWN]) + f"... ({len(sql)} characters)"
    return escape(sql)


def outcome_of(exc: BaseException) -> str:
    """"timeout", "cancelled", or the exception's class name."""
    import asyncio

    from .errors import QueryCanceled, QueryTimeout

    if isinstance(exc, QueryTimeout):
        return "timeout"
    if isinstance(exc, (QueryCanceled, asyncio.CancelledError, KeyboardInterrupt)):
        return "cancelled"
    return type(exc).__name__


def _rows(result: Any) -> int:
    # Rows, a list of them (one per statement), or a batch's list of such lists
    if isinstance(result, list):
        return sum(_rows(r) for r in result)
    return len(result)


def first_host(hosts: list[str]) -> tuple[str | None, int | None]:
    """(address, port) of the first "host:port" text ("[::1]:31339" for IPv6)."""
    if not hosts:
        return None, None
    host, _, port = hosts[0].rpartition(":")
    if not host:
        return hosts[0], None
    try:
        number: int | None = int(port)
    except ValueError:
        return hosts[0], None
    return host.strip("[]"), number


class Call:
    """One traced query call: its start record and span now, its end later."""

    __slots__ = ("conn", "sql", "batch", "start", "span")

    def __init__(self, conn: Any, sql: Any, batch: int | None) -> None:
        self.conn = conn
        self.sql = sql
        self.batch = batch
        if QUERY_LOG.isEnabledFor(_DEBUG):
            if batch is None:
                text = shown_sql(sql)
                QUERY_LOG.debug("query start: %s", text,
                                extra={"kova_operation": "query", "kova_sql": text})
            else:
                QUERY_LOG.debug("batch start: %d queries", batch,
                                extra={"kova_operation": "batch", "kova_queries": batch})
        hooks = otel
        self.span = hooks.start(conn, sql, batch) if hooks is not None else None
        self.start = time.perf_counter()

    def end(self, result: Any, exc: BaseException | None) -> None:
        seconds = time.perf_counter() - self.start
        rows = None
        if exc is None:
            try:
                rows = _rows(result)
            except TypeError:
                rows = None
            outcome = "ok"
        else:
            outcome = outcome_of(exc)
        if self.span is not None:
            self.span.end(seconds, rows, exc, outcome)
        if QUERY_LOG.isEnabledFor(_INFO):
            what = "query" if self.batch is None else f"batch of {self.batch}"
            ms = seconds * 1000
            extra = {"kova_guid": None, "kova_duration_ms": ms, "kova_rows": rows, "kova_outcome": outcome,
                     "kova_operation": "query" if self.batch is None else "batch"}
            if self.batch is not None:
                extra["kova_queries"] = self.batch
            if exc is None:
                QUERY_LOG.info("%s ok in %.3f ms (rows: %s)", what, ms, rows, extra=extra)
            else:
                QUERY_LOG.info("%s %s in %.3f ms", what, outcome if outcome in ("timeout", "cancelled")
                               else f"failed ({outcome})", ms, extra=extra)


_F = TypeVar("_F", bound=Callable[..., Any])


def query_call(batch: bool = False) -> Callable[[_F], _F]:
    """Wraps a blocking query method ``(self, what, params=None, *, timeout=None)``."""

    def wrap(fn: _F) -> _F:
        @functools.wraps(fn)
        def call(self: Any, what: Any, params: Any = None, *, timeout: float | None = None) -> Any:
            if otel is None and not _query_enabled(_INFO):
                return fn(self, what, params, timeout=timeout)
            if _inside.get():
                return fn(self, what, params, timeout=timeout)
            traced = Call(self, what, _batch_size(what) if batch else None)
            token = _inside.set(True)
            try:
                result = fn(self, what, params, timeout=timeout)
            except BaseException as e:
                traced.end(None, e)
                raise
            finally:
                _inside.reset(token)
            traced.end(result, None)
            return result

        return cast(_F, call)

    return wrap


def async_query_call(batch: bool = False) -> Callable[[_F], _F]:
    """Wraps an awaitable query method; untraced, the method's own coroutine is returned as it is."""

    def wrap(fn: _F) -> _F:
        async def traced_call(self: Any, what: Any, params: Any, timeout: float | None) -> Any:
            traced = Call(self, what, _batch_size(what) if batch else None)
            token = _inside.set(True)
            try:
                result = await fn(self, what, params, timeout=timeout)
            except BaseException as e:
                traced.end(None, e)
                raise
            finally:
                _inside.reset(token)
            traced.end(result, None)
            return result

        @functools.wraps(fn)
        def call(self: Any, what: Any, params: Any = None, *, timeout: float | None = None) -> Any:
            if (otel is None and not _query_enabled(_INFO)) or _inside.get():
                return fn(self, what, params, timeout=timeout)
            return traced_call(self, what, params, timeout)

        mark = getattr(inspect, "markcoroutinefunction", None)  # 3.12 on
        if mark is not None:
            mark(call)
        return cast(_F, call)

    return wrap


def _batch_size(queries: Any) -> int | None:
    try:
        return len(queries)
    except TypeError:
        return None


@contextlib.contextmanager
def _connecting(hosts: list[str], org: str, user: str) -> Iterator[None]:
    if SESSION_LOG.isEnabledFor(_DEBUG):
        SESSION_LOG.debug("connecting to %s as user %s of organization %s", escape(", ".join(hosts)),
                          escape(repr(user)), escape(repr(org)), extra={"kova_hosts": list(hosts)})
    hooks = otel
    span = hooks.start_connect(hosts, org) if hooks is not None else None
    start = time.perf_counter()
    exc: BaseException | None = None
    try:
        yield
    except BaseException as e:
        exc = e
        raise
    finally:
        seconds = time.perf_counter() - start
        outcome = "ok" if exc is None else outcome_of(exc)
        if span is not None:
            span.end(seconds, None, exc, outcome)
        if SESSION_LOG.isEnabledFor(_INFO):
            ms = seconds * 1000
            extra = {"kova_duration_ms": ms, "kova_outcome": outcome, "kova_operation": "connect"}
            if exc is None:
                SESSION_LOG.info("connect ok in %.3f ms", ms, extra=extra)
            else:
                SESSION_LOG.info("connect failed (%s) in %.3f ms", outcome, ms, extra=extra)


_NOTHING = contextlib.nullcontext()


def connecting(options: Any) -> contextlib.AbstractContextManager[None]:
    """Around connect(): records and a span when someone listens, else nothing."""
    if otel is None and not SESSION_LOG.isEnabledFor(_INFO):
        return _NOTHING
    return _connecting(list(options.hosts), options.org, options.user)
