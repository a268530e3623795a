"""kova_driver.otel: spans and the duration histogram of the calls, read back with
the OpenTelemetry SDK's in-memory exporter and metric reader, on the development
server."""

from __future__ import annotations

import asyncio
import gc
import time

import pytest
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode

import kova_driver
import kova_driver.otel
from kova_driver import dbapi, errors
from kova_driver.server import DevServer

PASSWORD = "pa55-w0rd-secret"
SECRET = "hunter2-param"
SLOW = "select count(*) from range(100000000) a, range(1000) b"


@pytest.fixture(scope="module")
def server():
    with DevServer(password=PASSWORD, init_sql="create table t as select range as i from range(3)") as srv:
        yield srv


@pytest.fixture(scope="module")
def conn(server):
    with kova_driver.connect(environ={}, host=server.host, org=server.org, user=server.user,
                             password=PASSWORD) as c:
        yield c


class Telemetry:
    def __init__(self) -> None:
        self.spans = InMemorySpanExporter()
        self.tracer_provider = TracerProvider()
        self.tracer_provider.add_span_processor(SimpleSpanProcessor(self.spans))
        self.reader = InMemoryMetricReader()
        self.meter_provider = MeterProvider(metric_readers=[self.reader])

    def durations(self) -> list:
        data = self.reader.get_metrics_data()
        points = []
        for rm in data.resource_metrics if data else []:
            for sm in rm.scope_metrics:
                for metric in sm.metrics:
                    if metric.name == "db.client.operation.duration":
                        assert metric.unit == "s"
                        points.extend(metric.data.data_points)
        return points


@pytest.fixture
def telemetry():
    t = Telemetry()
    kova_driver.otel.instrument(tracer_provider=t.tracer_provider, meter_provider=t.meter_provider)
    try:
        yield t
    finally:
        kova_driver.otel.uninstrument()


async def _cancelled(conn):
    task = asyncio.ensure_future(conn.async_query(SLOW))
    await asyncio.sleep(0)
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


# (name, call, span name, attributes expected, error.type or None)
CASES = [
    ("query", lambda c: c.query("select i from t where ? <> ''", [SECRET]), "SELECT",
     {"db.operation.name": "SELECT", "db.response.returned_rows": 3}, None),
    ("query_all", lambda c: c.query_all("select 1; select i from t"), "kova",
     {"db.response.returned_rows": 4}, None),
    ("failure", lambda c: c.query("selec 1"), "kova", {"db.response.status_code": "1000"}, "CompilationError"),
    ("timeout", lambda c: c.query(SLOW, timeout=0.05), "SELECT", {"db.operation.name": "SELECT"}, "timeout"),
    ("async", lambda c: asyncio.run(c.async_query("with x as (select 1) select * from x")), "WITH",
     {"db.response.returned_rows": 1}, None),
    ("async timeout", lambda c: asyncio.run(c.async_query(SLOW, timeout=0.05)), "SELECT", {}, "timeout"),
    ("async cancelled", lambda c: asyncio.run(_cancelled(c)), "SELECT", {}, "cancelled"),
    ("batch", lambda c: c.run_queries(["select 1", "select ?"], [None, [SECRET]]), "BATCH",
     {"db.operation.batch.size": 2, "db.response.returned_rows": 2}, None),
    ("async batch", lambda c: asyncio.run(c.async_run_queries(["select 1"])), "BATCH",
     {"db.operation.batch.size": 1}, None),
    ("dbapi", lambda c: dbapi.Connection(c).cursor().execute("insert into t values (?)", [7]), "INSERT",
     {"db.operation.name": "INSERT"}, None),
]


@pytest.mark.parametrize("name, call, span_name, attrs, error", CASES, ids=[c[0] for c in CASES])
def test_a_span_and_a_duration_per_call(server, conn, telemetry, name, call, span_name, attrs, error):
    try:
        call(conn)
    except (errors.Error, dbapi.Error):
        assert error is not None
    (span,) = telemetry.spans.get_finished_spans()
    assert span.name == span_name and span.kind is SpanKind.CLIENT
    expected = {"db.system.name": "kova", "db.system": "kova", "db.namespace": server.org, "server.address": "127.0.0.1",
                "server.port": server.port, **attrs}
    assert {k: span.attributes.get(k) for k in expected} == expected
    assert "db.query.text" not in span.attributes
    assert span.attributes.get("error.type") == error
    assert (span.status.status_code is StatusCode.ERROR) == (error is not None)
    assert not any(SECRET in str(v) for v in span.attributes.values())
    (point,) = telemetry.durations()
    assert point.count == 1 and point.sum >= 0
    assert point.attributes.get("error.type") == error
    assert point.attributes["db.system.name"] == "kova"


@pytest.mark.parametrize("capture, sql, text", [
    (True, "select ? as x", "select ? as x"),
    # literals and comments may hold what the application would rather keep
    (True, f"select '{SECRET}' as a, 42.5e3 as \"n 42\", i as i1 -- {SECRET}\nfrom t /* {SECRET} */",
     'select ? as a, ? as "n 42", i as i1  \nfrom t  '),
    (True, f"select $${SECRET}$$, e'\\'{SECRET}'", "select ?, ?"),
    ("raw", "select 'shown' as a -- and this", "select 'shown' as a -- and this"),
])
def test_query_text_only_when_asked_for_and_never_with_parameters(conn, telemetry, capture, sql, text):
    kova_driver.otel.instrument(tracer_provider=telemetry.tracer_provider, meter_provider=telemetry.meter_provider,
                                capture_query_text=capture)
    conn.query(sql, [SECRET] if "?" in sql else None)
    (span,) = telemetry.spans.get_finished_spans()
    assert span.attributes["db.query.text"] == text


def test_operations_in_flight_are_counted(conn, telemetry):
    def in_flight():
        data = telemetry.reader.get_metrics_data()
        return sum(p.value for rm in data.resource_metrics for sm in rm.scope_metrics for m in sm.metrics
                   if m.name == "kova.client.operations.in_flight" for p in m.data.data_points)

    async def go():
        task = asyncio.ensure_future(conn.async_query(SLOW))
        while in_flight() != 1:
            await asyncio.sleep(0.001)  # the task has started its query
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)

    conn.query("select 1")
    assert in_flight() == 0
    asyncio.run(go())
    assert in_flight() == 0


def test_connect_spans_and_no_password(server, telemetry):
    kova_driver.connect(environ={}, host=server.host, org=server.org, user=server.user, password=PASSWORD).close()
    with pytest.raises(errors.AuthenticationFailed):
        kova_driver.connect(f"kova://{server.user}:{PASSWORD}-no@{server.host}/{server.org}", environ={},
                            connect_max_retry_count=0)

    async def connect_async():
        async with kova_driver.async_connect(environ={}, host=server.host, org=server.org, user=server.user,
                                             password=PASSWORD) as c:
            await c.async_query("select 1")

    asyncio.run(connect_async())
    spans = telemetry.spans.get_finished_spans()
    assert [(s.name, s.attributes.get("error.type")) for s in spans] == [
        ("connect", None), ("connect", "AuthenticationFailed"), ("connect", None), ("SELECT", None)]
    assert spans[1].status.status_code is StatusCode.ERROR
    assert all(s.attributes["server.port"] == server.port for s in spans)
    assert not any(PASSWORD in str(v) for s in spans for v in s.attributes.values())


def test_a_query_span_is_a_child_of_the_applications_span(conn, telemetry):
    tracer = telemetry.tracer_provider.get_tracer("app")
    with tracer.start_as_current_span("request") as parent:
        conn.query("select 1")
    child, outer = telemetry.spans.get_finished_spans()
    assert child.parent is not None and child.parent.span_id == parent.get_span_context().span_id
    assert outer.name == "request"


def test_uninstrument_stops_spans_and_measurements(conn, telemetry):
    assert kova_driver.otel.is_instrumented()
    kova_driver.otel.uninstrument()
    conn.query("select 1")
    asyncio.run(conn.async_query("select 1"))
    assert not kova_driver.otel.is_instrumented()
    assert telemetry.spans.get_finished_spans() == () and telemetry.durations() == []


def test_reconnects_are_counted_and_never_fall(telemetry):
    def reconnects():
        data = telemetry.reader.get_metrics_data()
        return sum(p.value for rm in data.resource_metrics for sm in rm.scope_metrics for m in sm.metrics
                   if m.name == "kova.client.reconnects" for p in m.data.data_points)

    with DevServer(password=PASSWORD) as srv:
        c = kova_driver.connect(environ={}, host=srv.host, org=srv.org, user=srv.user, password=PASSWORD)
        c.query("select 1")
        base = reconnects()
        srv._server.drop_connections()
        deadline = time.monotonic() + 30
        while c.handle._connects() < 2:  # the session reconnects by itself
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert reconnects() == base + 1
        c.close()
        del c
        gc.collect()
        assert reconnects() == base + 1  # a connection gone keeps its count
