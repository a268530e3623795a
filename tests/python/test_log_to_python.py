"""log_to_python: the driver's records through `logging`, forwarded by their own thread.

The driver's logger can be installed once per process, so every case that
installs it runs in a fresh interpreter; the child prints what its logging
handler received on standard output.
"""

from __future__ import annotations

import logging
import os
import pathlib
import re

import pytest

from driver_helpers import run_python
from kova_driver.logging_bridge import TRACE
from test_logging import SCENARIO

PW = "pa55-w0rd-secret"

# Collects every record the handler receives, printed as name|levelno|levelname|message.
HANDLER = r"""
import logging, sys, threading
from kova_driver.logging_bridge import TRACE, log_to_python

class Collect(logging.Handler):
    def emit(self, record):
        sys.stdout.write(f"REC|{record.name}|{record.levelno}|{record.levelname}|{record.getMessage()}\n")
        sys.stdout.flush()

logging.getLogger().addHandler(Collect())
logging.getLogger().setLevel(1)
"""

REC = re.compile(r"^REC\|([^|]+)\|(\d+)\|([A-Z]+)\|(.*)$")


def records_of(stdout: str) -> list[tuple[str, int, str, str]]:
    out = []
    for line in stdout.splitlines():
        m = REC.match(line)
        if m:
            out.append((m.group(1), int(m.group(2)), m.group(3), m.group(4)))
    return out


# The child imports the package of this checkout, as the tests here do.
CHILD_PATH = os.pathsep.join([str(pathlib.Path(__file__).resolve().parents[2] / "python"), "tests/python"])


def run_child(code: str) -> tuple[list[tuple[str, int, str, str]], str]:
    r = run_python(code, env={"PYTHONPATH": CHILD_PATH})
    assert r.returncode == 0, r.stderr
    assert PW not in r.stdout and PW not in r.stderr
    return records_of(r.stdout), r.stderr


# The extension's targets land on loggers under the package's own, never on the root logger.
TARGETS = {"kova_driver.session", "kova_driver.protocol", "kova_driver.rows"}


def driver_records(records):
    return [r for r in records if r[0] in TARGETS]


def has(records, name, levelno, pattern):
    return any(n == name and lv == levelno and re.search(pattern, msg) for n, lv, _, msg in records)


V1 = "kova_driver.session"
EVERY_RECORD = [
    (V1, logging.INFO, r"^Connected to 127\.0\.0\.1:\d+$"),
    (V1, logging.WARNING, r"^Connection attempt to 127\.0\.0\.1:\d+ failed: 0: Connect failed, at "),
    (V1, logging.WARNING, r"^Connection attempt timed out for host 127\.0\.0\.1:\d+$"),
    (V1, logging.ERROR, r"^Connect fatally failed: AuthFailed$"),
    (V1, logging.ERROR, r"^Failure: Recv failed - early eof, reconnecting\.\.\.$"),
    (V1, logging.WARNING, r"^Received response for unknown message: 4242$"),
    (V1, TRACE, r'^recv cmd :: Command\(Run\(Query \{ guid: Guid\(\d+\), sql: "select 1" \}, '),
    (V1, TRACE, r"^recv cmd :: Ping$"),
    (V1, TRACE, r"^recv msg :: result\(\d+\)$"),
    (V1, TRACE, r"^recv msg :: pong\(\d+\)$"),
    ("kova_driver.protocol", logging.WARNING, r"^Draining unknown trailing message bytes: 2$"),
    ("kova_driver.rows", logging.WARNING, r"^Realigning rows, which involves a lot of copying!$"),
]


@pytest.mark.parametrize("level, present, absent", [
    ("TRACE", [logging.ERROR, logging.WARNING, logging.INFO, TRACE], []),
    ("logging.WARNING", [logging.ERROR, logging.WARNING], [logging.INFO, TRACE]),
    ("'error'", [logging.ERROR], [logging.WARNING, logging.INFO, TRACE]),
])
def test_records_reach_logging_with_their_target_and_level(level, present, absent):
    code = SCENARIO.replace("{before}", "").replace("kd.set_log_level({level})", HANDLER + f"log_to_python({level})")
    records, stderr = run_child(code)
    # The sink is switched: nothing of the driver's on standard error while
    # the interpreter runs (sessions still up at exit write there after the flush).
    before_exit = stderr.partition("DONE")[0]
    assert not re.search(r"(ERROR|WARN |INFO |TRACE) (kova_driver|brindlume_types)", before_exit), stderr
    ours = driver_records(records)
    levels = {lv for _, lv, _, _ in ours}
    assert set(present) <= levels and not levels & set(absent)
    if level == "TRACE":
        for name, levelno, pattern in EVERY_RECORD:
            assert has(ours, name, levelno, pattern), (name, levelno, pattern)
        assert any(lvname == "TRACE" for _, lv, lvname, _ in ours if lv == TRACE)


def test_a_lagging_forwarder_never_holds_up_session_work():
    # The handler blocks the forwarder until every query is done: the records
    # wait in the queue while the sessions go on.
    code = HANDLER + r"""
import time
import _kova_driver_py as kd
from kova_driver.testing import KovaTestServer
from driver_helpers import connect

release = threading.Event()
blocked = threading.Event()
results = []
enough = threading.Event()
QUERIES = 40

class Gate(logging.Handler):
    def emit(self, record):
        if threading.current_thread().name != "kova-log-forwarder":
            return
        blocked.set()
        release.wait()
        if record.getMessage().startswith("recv msg :: result"):
            results.append(record)
            if len(results) >= 2 * QUERIES:
                enough.set()

logging.getLogger().addHandler(Gate())
log_to_python(TRACE)

with KovaTestServer(password="pa55-w0rd-secret") as server:
    a = connect(server)
    assert blocked.wait(30)
    b = connect(server)

    def other():
        for i in range(QUERIES):
            assert len(b.run_query(f"select {i}")) == 1

    t = threading.Thread(target=other)
    t.start()
    for i in range(QUERIES):
        assert len(a.run_query("select '100%s done'")) == 1
    t.join()
    pending, peak = kd._log_pending()
    assert pending >= 2 * QUERIES and peak >= pending, (pending, peak)
    released_at = time.time()
    release.set()
    assert enough.wait(60)
    # stamped when the driver wrote them, not when they were forwarded
    assert all(r.created <= released_at for r in results[: 2 * QUERIES])
    print("ALL DONE")
"""
    records, _ = run_child(code)
    # '%' in a message is kept as written, never formatted
    assert has(records, V1, TRACE, r"sql: \"select '100%s done'\"")


def test_records_written_just_before_exit_are_flushed():
    # The forwarder is held until the interpreter exits: what the queries
    # logged is still queued then, and the exit hook hands it over.
    code = HANDLER + r"""
import atexit
import _kova_driver_py as kd
from kova_driver.testing import KovaTestServer
from driver_helpers import connect

release = threading.Event()

class Hold(logging.Handler):
    def emit(self, record):
        if threading.current_thread().name == "kova-log-forwarder":
            release.wait()

logging.getLogger().addHandler(Hold())
log_to_python(TRACE)
atexit.register(release.set)  # runs before the flush, which was registered earlier

server = KovaTestServer(password="pa55-w0rd-secret").start()
h = connect(server)
for i in range(5):
    h.run_query(f"select {i} as last_words")
assert kd._log_pending()[0] > 0
print("EXITING", flush=True)
# the session stays up: its records after the flush go to standard error
"""
    records, _ = run_child(code)
    ours = driver_records(records)
    assert has(ours, V1, logging.INFO, r"^Connected to ")
    for i in range(5):
        assert has(ours, V1, TRACE, rf'sql: "select {i} as last_words"'), i


def test_one_logger_per_process_whichever_installs_it():
    code = r"""
import _kova_driver_py as kd
from kova_driver.logging_bridge import log_to_python
log_to_python("INFO")
try:
    log_to_python("DEBUG")
except RuntimeError as e:
    print("again:", e)
try:
    kd.set_log_level(kd.LOG_TRACE)
except BaseException as e:
    print("set_log_level:", type(e).__name__, e)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "again: the driver's logger is already installed" in r.stdout
    assert "set_log_level: InternalFailure logger already initialised" in r.stdout

    r = run_python("import _kova_driver_py as kd\nfrom kova_driver.logging_bridge import log_to_python\n"
                   "kd.set_log_level(kd.LOG_INFO)\nlog_to_python('INFO')\n")
    assert r.returncode == 1
    assert "RuntimeError: the driver's logger is already installed" in r.stderr


def test_bad_levels_are_refused_and_install_nothing():
    code = r"""
import _kova_driver_py as kd
from kova_driver.logging_bridge import log_to_python
for level, exc in [(0, ValueError), (3, ValueError), (-10, ValueError), ("LOUD", ValueError),
                   (True, TypeError), (2.5, TypeError), (None, TypeError)]:
    try:
        log_to_python(level)
    except exc as e:
        print("refused", repr(level), e)
    else:
        raise AssertionError(level)
kd.set_log_level(kd.LOG_ERR)  # the slot is still free
print("FREE")
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "refused 0 level 0 is not a logging level; use logging.INFO" in r.stdout
    assert r.stdout.count("refused") == 7 and "FREE" in r.stdout


def test_a_forwarder_still_waiting_at_finalization_ends_quietly():
    # Without the exit hook (as when it is interrupted) the forwarder is still
    # waiting while the interpreter finalizes and a session keeps writing: it
    # must neither crash the process nor take the interpreter lock back.
    code = HANDLER + r"""
import atexit
import _kova_driver_py as kd
from kova_driver import logging_bridge
from driver_helpers import closed_port

seen = threading.Event()

class Count(logging.Handler):
    n = 0
    def emit(self, record):
        Count.n += 1
        if Count.n >= 20:
            seen.set()

logging.getLogger().addHandler(Count())
log_to_python(TRACE)
atexit.unregister(logging_bridge._flush_at_exit)
h = (kd.SessionConfig().host(closed_port()).user("o", "u", "pa55-w0rd-secret")
     .connect_backoff_base_duration(0.001).connect_backoff_max_duration(0.001)
     .connect_max_retry_count(10**6).build())
assert seen.wait(60)
"""
    for _ in range(3):
        records, stderr = run_child(code)
        assert "FATAL" not in stderr
        assert has(records, V1, logging.WARNING, r"^Connection attempt to .* failed: ")


# One failed connection attempt: a WARNING record whose message holds the place
# in the driver's source the failure arose, and a multi-line cause listing.
FAILED_ATTEMPT = r"""
import _kova_driver_py as kd
from driver_helpers import closed_port
log_to_python(logging.WARNING)
h = kd.SessionConfig().host(closed_port()).user("o", "u", "pa55-w0rd-secret").connect_max_retry_count(0).build()
h.status()
h.stop()
logging.shutdown()
"""


@pytest.mark.parametrize("root_level, location", [(logging.INFO, False), (logging.DEBUG, True)])
def test_source_locations_only_for_debug_and_every_record_on_one_line(root_level, location):
    code = HANDLER + f"logging.getLogger().setLevel({root_level})\n" + FAILED_ATTEMPT
    records, _ = run_child(code)
    attempts = [msg for name, lv, _, msg in records if name == V1 and "Connection attempt" in msg]
    assert attempts, records
    for msg in attempts:
        assert bool(re.search(r", at kova/[\w/]+\.cpp:\d+:\d+", msg)) == location, msg
    # REC lines are one per record: a cause listing's line breaks are escapes
    r = run_python(code, env={"PYTHONPATH": CHILD_PATH})
    lines = [line for line in r.stdout.splitlines() if line]
    assert lines and all(line.startswith("REC|") for line in lines), r.stdout


def test_no_handler_configured_prints_nothing():
    # The records' loggers sit under kova_driver, which has a NullHandler: an
    # application that configured no logging sees none of them on standard
    # error (logging's last-resort handler would print the warnings).
    code = "import logging\nfrom kova_driver.logging_bridge import log_to_python\n" + FAILED_ATTEMPT
    r = run_python(code, env={"PYTHONPATH": CHILD_PATH})
    assert r.returncode == 0, r.stderr
    assert "Connection attempt" not in r.stderr, r.stderr
