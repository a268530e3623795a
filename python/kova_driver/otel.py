"""OpenTelemetry spans and metrics for the driver's calls (the ``otel`` extra).

::

    import kova_driver.otel
    kova_driver.otel.instrument()            # the global tracer and meter providers
    ...
    kova_driver.otel.uninstrument()

While instrumented, every query call of a :class:`kova_driver.Connection`
(``query``, ``query_all``, ``scalar``, their awaitable twins, ``run_queries``
and the DB-API cursor's ``execute`` and ``executemany``, which build on them)
is a span of kind CLIENT, and so is every ``connect`` / ``async_connect``.
A query's span is named after its operation (the first keyword of a
single-statement text, e.g. ``SELECT``; ``BATCH`` for ``run_queries``), or
``kova`` when there is none, and carries the database attributes of the
OpenTelemetry semantic conventions:

- ``db.system.name`` and the older ``db.system``: ``"kova"``
- ``db.namespace``: the organization
- ``db.operation.name``: as the span name (a known first keyword of a
  single-statement text only)
- ``db.operation.batch.size``: the number of queries of a batch
- ``db.query.text``: only with ``capture_query_text=True``: the text as
  written, before binding parameters, with every string and number literal
  replaced by ``?`` and comments dropped (``capture_query_text="raw"`` keeps
  it whole)
- ``server.address``, ``server.port``: the first host of the connection
- ``db.response.returned_rows``: rows received, on success
- ``error.type``, on failure: ``timeout``, ``cancelled`` or the exception's
  class name (``CompilationError`` ...)
- ``db.response.status_code``: the server's error code, when it sent one

A failed call's span ends with status ERROR (its description is the
``error.type``; the server's error text is not recorded, as it may quote the
query). Parameters are never recorded. Each query call also records its
duration in seconds in the histogram ``db.client.operation.duration``, with
the attributes ``db.system.name``, ``db.namespace``, ``db.operation.name``,
``server.address``, ``server.port`` and ``error.type``; the up-down counter
``kova.client.operations.in_flight`` counts the query calls under way, with
the same attributes but ``error.type``; the counter ``kova.client.reconnects``
counts the connections the sessions made again after their first.

Needs ``opentelemetry-api`` (``pip install kova-driver[otel]``); an SDK and
exporter of the application's choice make the spans go somewhere.
"""

from __future__ import annotations

import threading
import re
import weakref
from typing import Any

from . import _trace
from ._sql import COMMENT, NAME, STRING, count_statements, first_keyword, scan

__all__ = ["instrument", "uninstrument", "is_instrumented"]

SYSTEM = "kova"
DURATION = "db.client.operation.duration"
IN_FLIGHT = "kova.client.operations.in_flight"
RECONNECTS = "kova.client.reconnects"
_BUCKETS = [0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0, 10.0]

_lock = threading.Lock()


def instrument(*, tracer_provider: Any = None, meter_provider: Any = None,
               capture_query_text: bool | str = False) -> None:
    """Starts a span and a duration measurement for every query and connect.

    Args:
        tracer_provider: the TracerProvider to use; default the global one.
        meter_provider: the MeterProvider to use; default the global one.
        capture_query_text: put the query text (as written, without its
            parameters) into ``db.query.text``: True with its literals
            replaced by ``?`` and its comments dropped, ``"raw"`` as it is.
            Off by default: a text can hold values the application would
            rather not export.

    Calling it again replaces the providers and settings. Applies to every
    connection, also those already open, from the next call on. Thread-safe.

    Raises:
        ImportError: ``opentelemetry-api`` is not installed.
    """
    from opentelemetry import metrics, trace

    version = _version()
    tracer = trace.get_tracer("kova_driver", version, tracer_provider=tracer_provider)
    meter = metrics.get_meter("kova_driver", version, meter_provider=meter_provider)
    try:
        histogram = meter.create_histogram(DURATION, unit="s", description="Duration of database client operations.",
                                           explicit_bucket_boundaries_advisory=_BUCKETS)
    except TypeError:  # an API older than the advisory
        histogram = meter.create_histogram(DURATION, unit="s", description="Duration of database client operations.")
    if capture_query_text not in (False, True, "raw"):
        raise ValueError(f"capture_query_text must be False, True or 'raw', not {capture_query_text!r}")
    in_flight = meter.create_up_down_counter(IN_FLIGHT, unit="{operation}",
                                             description="Database client operations under way.")
    meter.create_observable_counter(RECONNECTS, callbacks=[_Reconnects(metrics.Observation)], unit="{connection}",
                                    description="Connections made again after the first, by every session.")
    with _lock:
        _trace.otel = _Hooks(tracer, histogram, in_flight, capture_query_text, trace)


def _version() -> str:
    try:
        from _kova_driver_py import __version__
    except ImportError:
        return ""
    return str(__version__)


def uninstrument() -> None:
    """Stops making spans and measurements; calls already running still end theirs. Thread-safe."""
    with _lock:
        _trace.otel = None


def is_instrumented() -> bool:
    """Whether :func:`instrument` is in force."""
    return _trace.otel is not None


class _Reconnects:
    """The reconnect counter's callback: every live connection's reconnects since it was
    first seen, plus those of connections gone since (the count never falls)."""

    def __init__(self, observation: Any) -> None:
        self.observation = observation
        self.seen: weakref.WeakKeyDictionary[Any, int] = weakref.WeakKeyDictionary()
        self.total = 0
        self.lock = threading.Lock()

    def __call__(self, options: Any) -> list[Any]:
        with self.lock:
            for conn in list(_trace.LIVE):
                try:
                    made = conn.handle._connects()
                except (AttributeError, RuntimeError):
                    continue
                again = max(0, made - 1)
                self.total += again - self.seen.get(conn, 0)
                self.seen[conn] = again
            return [self.observation(self.total, {"db.system.name": SYSTEM})]


class _Hooks:
    """What _trace calls at the start of a query or connect while instrumented."""

    def __init__(self, tracer: Any, histogram: Any, in_flight: Any, capture: bool | str, trace_api: Any) -> None:
        self.tracer = tracer
        self.histogram = histogram
        self.in_flight = in_flight
        self.capture = capture
        self.kind = trace_api.SpanKind.CLIENT
        self.error = trace_api.StatusCode.ERROR
        self.status = trace_api.Status

    def _common(self, hosts: list[str], org: str | None) -> dict[str, Any]:
        attrs: dict[str, Any] = {"db.system.name": SYSTEM, "db.system": SYSTEM}
        if org:
            attrs["db.namespace"] = org
        address, port = _trace.first_host(hosts)
        if address is not None:
            attrs["server.address"] = address
        if port is not None:
            attrs["server.port"] = port
        return attrs

    def start(self, conn: Any, sql: Any, batch: int | None) -> _Span:
        attrs = self._common(conn.hosts, conn.org)
        if batch is not None:
            operation: str | None = "BATCH"
            attrs["db.operation.batch.size"] = batch
        else:
            operation = _operation(sql)
            if self.capture and isinstance(sql, str):
                attrs["db.query.text"] = sql if self.capture == "raw" else sanitized(sql)
        if operation:
            attrs["db.operation.name"] = operation
        span = self.tracer.start_span(operation or SYSTEM, kind=self.kind, attributes=attrs)
        self.in_flight.add(1, _metric_attributes(attrs))
        return _Span(self, span, attrs, measure=True)

    def start_connect(self, hosts: list[str], org: str) -> _Span:
        attrs = self._common(hosts, org)
        span = self.tracer.start_span("connect", kind=self.kind, attributes=attrs)
        return _Span(self, span, attrs, measure=False)


class _Span:
    __slots__ = ("hooks", "span", "attrs", "measure")

    def __init__(self, hooks: _Hooks, span: Any, attrs: dict[str, Any], measure: bool) -> None:
        self.hooks = hooks
        self.span = span
        self.attrs = attrs
        self.measure = measure

    def end(self, seconds: float, rows: int | None, exc: BaseException | None, outcome: str) -> None:
        span = self.span
        if exc is None:
            if rows is not None:
                span.set_attribute("db.response.returned_rows", rows)
        else:
            span.set_attribute("error.type", outcome)
            code = getattr(exc, "code", None)
            if isinstance(code, int) and not isinstance(code, bool):
                span.set_attribute("db.response.status_code", str(code))
            span.set_status(self.hooks.status(self.hooks.error, outcome))
        span.end()
        if self.measure:
            attrs = _metric_attributes(self.attrs)
            self.hooks.in_flight.add(-1, attrs)
            if exc is not None:
                attrs["error.type"] = outcome
            self.hooks.histogram.record(seconds, attributes=attrs)


_METRIC_KEYS = frozenset({"db.system.name", "db.namespace", "db.operation.name", "server.address", "server.port"})


def _metric_attributes(attrs: dict[str, Any]) -> dict[str, Any]:
    return {k: v for k, v in attrs.items() if k in _METRIC_KEYS}


# A number in code: it starts with a digit that no name character comes right
# before, and runs on over name characters and points (1_000, 1.5e3, 0x1f),
# and a sign right after an exponent's e.
_NUMBER = re.compile(r"(?<![\w$])\.?\d(?:[\w.]|(?<=[eE])[+-])*")


def sanitized(sql: str) -> str:
    """The text with each string and number literal replaced by ``?`` and its comments dropped."""
    out: list[str] = []
    code: list[str] = []  # the run of code since the last literal, name or comment
    for piece in scan(sql):
        text = sql[piece.start:piece.end]
        if piece.kind not in (STRING, COMMENT, NAME):
            code.append(text)
            continue
        out.append(_NUMBER.sub("?", "".join(code)))
        code = []
        out.append("?" if piece.kind == STRING else " " if piece.kind == COMMENT else text)
    out.append(_NUMBER.sub("?", "".join(code)))
    return "".join(out)


def _operation(sql: Any) -> str | None:
    """The first keyword of a single-statement text, else None."""
    if not isinstance(sql, str):
        return None
    if ";" in sql and count_statements(sql) != 1:
        return None
    word = first_keyword(sql)
    return word if word in _OPERATIONS else None


# The statements' first keywords a span is named after; any other first word
# (a typo, a name) gives no operation, so spans and the histogram's series stay few.
_OPERATIONS = frozenset("""
    ABORT ALTER ANALYZE ATTACH BEGIN CALL CHECKPOINT COMMENT COMMIT COPY CREATE DEALLOCATE DELETE DESCRIBE
    DETACH DROP END EXECUTE EXPLAIN EXPORT FROM GRANT IMPORT INSERT INSTALL LOAD MERGE PIVOT PRAGMA PREPARE
    REPLACE RESET REVOKE ROLLBACK SELECT SET SHOW START SUMMARIZE TABLE TRUNCATE UNPIVOT UPDATE UPSERT USE
    VACUUM VALUES WITH
""".split())
