"""The log: set_log_level, the records of the driver, KOVA_LOG directives.

The logger can be installed once per process, so every case runs in a fresh
interpreter and reads its standard error.
"""

from __future__ import annotations

import re

import pytest

from driver_helpers import run_python

LINE = re.compile(r"^\S+ (ERROR|WARN |INFO |DEBUG|TRACE) (\S+): (.*)$")

# Drives the session through every situation that has a log record.
SCENARIO = r"""
import struct, sys
import _kova_driver_py as kd
from kova_driver.testing import AuthMode, Column, KovaTestServer, NoAnswer, ResultSet
from driver_helpers import closed_port

PW = "pa55-w0rd-secret"

def header(opcode, tag, length):
    return struct.pack("<HI", 1, opcode) + tag.to_bytes(16, "little") + struct.pack("<I", length)

def cfg(*hosts):
    c = kd.SessionConfig().user("test-org", "test-user", PW).connect_timeout(0.3).connect_backoff_base_duration(0.01)
    for h in hosts:
        c.host(h)
    return c

{before}
kd.set_log_level({level})
print("MARK", file=sys.stderr, flush=True)

with KovaTestServer(password=PW) as good, KovaTestServer(password=PW, auth_mode=AuthMode.NoChallenge) as mute, \
        KovaTestServer(password=PW, auth_mode=AuthMode.Refuse) as refusing:
    h = cfg(closed_port(), mute.host, good.host).build()          # failed, timed out, connected
    assert h.status() is kd.SessionStatus.Connected
    rows, = h.run_query("select 1")                              # recv cmd / recv msg
    rows.to_bytes()                                              # realigning
    good.send_raw(header(0xFFFF, 99, 3) + b"\x01\x00\x00")        # draining 2 bytes
    good.send_raw(header(13, 4242, 4) + b"\x00\x00\x00\x00")      # unknown tag 4242
    h.status()
    good.wait_for(lambda s: len(s.pings) >= 1)
    good.handler = lambda q: NoAnswer()
    h.submit_query("waits")
    good.wait_for(lambda s: len(s.queries) >= 2)
    good.drop_connections()                                       # failure, reconnecting
    good.wait_for(lambda s: len(s.connections) >= 2)
    assert h.status() is kd.SessionStatus.Connected
    bad = cfg(refusing.host).build()                              # fatally failed
    assert bad.status() is kd.SessionStatus.AuthenticationFailed
print("DONE", file=sys.stderr, flush=True)
"""


def run_scenario(level: str, env: dict[str, str] | None = None, before: str = "") -> list[tuple[str, str, str]]:
    r = run_python(SCENARIO.replace("{level}", level).replace("{before}", before),
                   env={"PYTHONPATH": "tests/python", **(env or {})})
    assert r.returncode == 0, r.stderr
    assert "pa55-w0rd-secret" not in r.stderr
    head, _, rest = r.stderr.partition("MARK\n")
    assert not head.strip(), f"log output before set_log_level: {head!r}"
    assert "DONE" in rest
    records = []
    for line in rest.splitlines():
        m = LINE.match(line)
        if m:
            records.append((m.group(1).strip(), m.group(2), m.group(3)))
    return records


def has(records, level, target, pattern):
    return any(lv == level and t == target and re.search(pattern, msg) for lv, t, msg in records)


def test_every_record_at_trace_with_its_level_and_target():
    before = "h0 = cfg(closed_port()).connect_max_retry_count(0).build(); h0.status()  # nothing logged yet"
    records = run_scenario("kd.LOG_TRACE", before=before)
    v1 = "kova_driver::v1"
    expected = [
        ("INFO", v1, r"^Connected to 127\.0\.0\.1:\d+$"),
        ("WARN", v1, r"^Connection attempt to 127\.0\.0\.1:\d+ failed: 0: Connect failed, at "),
        ("WARN", v1, r"^Connection attempt timed out for host 127\.0\.0\.1:\d+$"),
        ("ERROR", v1, r"^Connect fatally failed: AuthFailed$"),
        ("ERROR", v1, r"^Failure: Recv failed - early eof, reconnecting\.\.\.$"),
        ("WARN", v1, r"^Received response for unknown message: 4242$"),
        ("TRACE", v1, r'^recv cmd :: Command\(Run\(Query \{ guid: Guid\(\d+\), sql: "select 1" \}, '),
        ("TRACE", v1, r"^recv cmd :: Ping$"),
        ("TRACE", v1, r"^recv msg :: result\(\d+\)$"),
        ("TRACE", v1, r"^recv msg :: pong\(\d+\)$"),
        ("WARN", "brindlume_types::proto::v1", r"^Draining unknown trailing message bytes: 2$"),
        ("WARN", "brindlume_types::py", r"^Realigning rows, which involves a lot of copying!$"),
    ]
    for level, target, pattern in expected:
        assert has(records, level, target, pattern), (level, target, pattern)


@pytest.mark.parametrize(
    "level,env,present,absent",
    [
        # The call's level replaces a default from the environment.
        ("kd.LOG_ERR", {"KOVA_LOG": "debug"}, ["ERROR"], ["WARN", "INFO", "DEBUG", "TRACE"]),
        # A target named in the environment keeps its own level.
        ("kd.LOG_ERR", {"KOVA_LOG": "kova_driver::v1=trace"}, ["ERROR", "TRACE", "INFO"], []),
        ("kd.LOG_INFO", {}, ["ERROR", "WARN", "INFO"], ["DEBUG", "TRACE"]),
    ],
)
def test_levels_and_directives(level, env, present, absent):
    records = run_scenario(level, env)
    levels = {lv for lv, _, _ in records}
    for lv in present:
        assert lv in levels
    for lv in absent:
        assert lv not in levels
    realigned = has(records, "WARN", "brindlume_types::py", "Realigning")
    assert realigned == (level != "kd.LOG_ERR")
    if "kova_driver::v1=trace" in env.get("KOVA_LOG", ""):
        assert all(t == "kova_driver::v1" for lv, t, _ in records if lv in ("TRACE", "INFO", "WARN"))


def test_set_log_level_arguments_and_once_only():
    r = run_python(r"""
        import _kova_driver_py as kd
        for bad, exc in (("1", TypeError), (1.0, TypeError), (256, OverflowError), (-1, OverflowError),
                         (2**40, OverflowError)):
            try:
                kd.set_log_level(bad)
            except exc as e:
                print(type(e).__name__, e)
        kd.set_log_level(verbosity=7)
        try:
            kd.set_log_level(0)
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception))
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[2] == "OverflowError out of range integral type conversion attempted"
    assert lines[3] == "OverflowError out of range integral type conversion attempted"
    assert lines[0].startswith("TypeError") and lines[1].startswith("TypeError")
    assert lines[4].startswith("OverflowError")
    assert lines[5] == "InternalFailure False"


def test_unreadable_directives_are_reported_and_skipped():
    r = run_python(r"""
        import _kova_driver_py as kd
        kd.set_log_level(kd.LOG_ERR)
    """, env={"KOVA_LOG": "kova_driver::v1=loud,brindlume_types=warn"})
    assert r.returncode == 0, r.stderr
    assert "warning: invalid logging spec 'loud', ignoring it" in r.stderr
