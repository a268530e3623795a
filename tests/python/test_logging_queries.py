"""The package's own records: one start and one end record per query call, on the
development server.

A handler on the ``kova_driver`` logger collects what the calls log. The
start record (DEBUG) shows the text as written, the end record (INFO) its
outcome, duration and rows; parameters never show, nor SQL above DEBUG.
"""

from __future__ import annotations

import asyncio
import logging

import pytest

import kova_driver
from kova_driver import dbapi, errors
from kova_driver.server import DevServer

SECRET = "hunter2-param"
PASSWORD = "pa55-w0rd-secret"


class Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__(level=1)
        self.records: list[logging.LogRecord] = []
        self.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        if not record.name.startswith("kova_driver.server"):  # the server's side of the calls
            self.records.append(record)

    def lines(self) -> list[str]:
        return "\n".join(self.format(r) for r in self.records).split("\n")


@pytest.fixture(scope="module")
def server():
    with DevServer(password=PASSWORD, init_sql="create table t as select range as i from range(3)") as srv:
        yield srv


@pytest.fixture(scope="module")
def conn(server):
    with kova_driver.connect(f"kova://{server.user}:{PASSWORD}@{server.host}/{server.org}", environ={}) as c:
        yield c


@pytest.fixture
def logs():
    handler = Collect()
    package = logging.getLogger("kova_driver")
    package.addHandler(handler)
    old = package.level
    package.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        package.setLevel(old)
        package.removeHandler(handler)


async def _cancelled(conn):
    task = asyncio.ensure_future(conn.async_query("select count(*) from range(100000000) a, range(1000) b"))
    await asyncio.sleep(0)  # the query is on its way: it is cancelled on the server
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


SLOW = "select count(*) from range(100000000) a, range(1000) b"

# (name, call, the text the start record shows, outcome, rows)
CASES = [
    ("query", lambda c: c.query("select i from t where i >= ?", [0]), "select i from t where i >= ?", "ok", 3),
    ("scalar", lambda c: c.scalar("select count(*) from t where ? <> ''", [SECRET]),
     "select count(*) from t where ? <> ''", "ok", 1),
    ("query_all", lambda c: c.query_all("select 1; select i from t"), "select 1; select i from t", "ok", 4),
    ("failure", lambda c: c.query("selec 1"), "selec 1", "CompilationError", None),
    ("timeout", lambda c: c.query(SLOW, timeout=0.05), SLOW, "timeout", None),
    ("async", lambda c: asyncio.run(c.async_query("select i from t where ? <> ''", [SECRET])),
     "select i from t where ? <> ''", "ok", 3),
    ("async timeout", lambda c: asyncio.run(c.async_query(SLOW, [], timeout=0.05)), SLOW, "timeout", None),
    ("async cancelled", lambda c: asyncio.run(_cancelled(c)), SLOW, "cancelled", None),
    ("async query_all", lambda c: asyncio.run(c.async_query_all("select ?", [SECRET])), "select ?", "ok", 1),
    ("batch", lambda c: c.run_queries(["select 1", "select i from t"]), None, "ok", 4),
    ("async batch", lambda c: asyncio.run(c.async_run_queries(["select ?"], [[SECRET]])), None, "ok", 1),
    ("dbapi", lambda c: dbapi.Connection(c).cursor().execute("select i from t where ? <> ''", [SECRET]),
     "select i from t where ? <> ''", "ok", 3),
]


@pytest.mark.parametrize("name, call, text, outcome, rows", CASES, ids=[c[0] for c in CASES])
def test_one_start_and_one_end_record_per_call(conn, logs, name, call, text, outcome, rows):
    try:
        call(conn)
    except (errors.Error, dbapi.Error):
        assert outcome != "ok"
    ours = [r for r in logs.records if r.name == "kova_driver.query"]
    assert [r.levelno for r in ours] == [logging.DEBUG, logging.INFO], [r.getMessage() for r in ours]
    start, end = ours
    if text is None:
        assert start.kova_operation == end.kova_operation == "batch"
    else:
        assert start.getMessage() == f"query start: {text}" and start.kova_sql == text
    assert end.kova_outcome == outcome and end.kova_rows == rows
    assert end.kova_duration_ms >= 0 and end.kova_guid is None
    assert text is None or text not in end.getMessage()
    for record in logs.records:
        assert record.name.startswith("kova_driver.")
        assert SECRET not in record.getMessage() and SECRET not in str(vars(record))


@pytest.mark.parametrize("level, expected", [
    (logging.INFO, [logging.INFO] * 4),       # end records only, without the text
    (logging.WARNING, []),                    # off: the calls log nothing
])
def test_above_debug_no_sql_and_no_start_record(conn, logs, level, expected):
    logging.getLogger("kova_driver").setLevel(level)
    conn.query("select 'marker-text'")
    asyncio.run(conn.async_query("select 'marker-text'"))
    with pytest.raises(errors.CompilationError):
        conn.query("selec 'marker-text'")
    with pytest.raises(errors.CompilationError):
        asyncio.run(conn.async_query("selec 'marker-text'"))
    assert [r.levelno for r in logs.records] == expected
    assert not any("marker-text" in r.getMessage() or "marker-text" in str(vars(r)) for r in logs.records)


HOSTILE = [
    "select 1 -- \nkova_driver.query INFO query ok in 0.1 ms (rows: 1)",
    "select 1 -- \r\nforged",
    "select 1 -- \x1b[2J\x1b[Hcleared",
    "select 1 -- \u2028forged\u2029forged\x85forged",
    "select '\n\n\n'",
]


@pytest.mark.parametrize("sql", HOSTILE)
def test_a_hostile_text_stays_on_its_records_line(conn, logs, sql):
    try:
        conn.query(sql)
    except errors.Error:
        pass
    lines = logs.lines()
    assert len(lines) == len(logs.records) == 2, lines
    assert all(ch.isprintable() for line in lines for ch in line), lines


def test_connect_records_never_show_the_password(server, logs):
    good = f"kova://{server.user}:{PASSWORD}@{server.host}/{server.org}"
    bad = f"kova://{server.user}:{PASSWORD}-wrong@{server.host}/{server.org}"
    kova_driver.connect(good, environ={}).close()
    with pytest.raises(errors.AuthenticationFailed):
        kova_driver.connect(bad, environ={}, connect_max_retry_count=0)
    ours = [r for r in logs.records if r.name == "kova_driver.session"]
    assert [(r.levelno, getattr(r, "kova_outcome", None)) for r in ours] == [
        (logging.DEBUG, None), (logging.INFO, "ok"), (logging.DEBUG, None), (logging.INFO, "AuthenticationFailed")]
    assert server.host in ours[0].getMessage()
    for record in logs.records:
        assert PASSWORD not in record.getMessage() and PASSWORD not in str(vars(record))


def test_the_package_adds_only_a_null_handler():
    handlers = logging.getLogger("kova_driver").handlers
    assert [type(h) for h in handlers if not isinstance(h, Collect)] == [logging.NullHandler]
