"""The kova command, run as a separate process against the development server."""

from __future__ import annotations

import csv
import importlib.metadata
import io
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("duckdb")

import _kova_driver_py as kd  # noqa: E402
from driver_helpers import closed_port  # noqa: E402
from kova_driver import cli  # noqa: E402
from kova_driver.server import DevServer  # noqa: E402

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
LONG_QUERY = "select count(*) from range(1000000) a, range(1000000) b where a.range + b.range = -1"


def kova_env(**extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOVA_")}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_DIR), env.get("PYTHONPATH")]))
    env.update(extra)
    return env


def kova(*args: str, password: str | None = None, stdin: str = "", timeout: float = 60,
         **env: str) -> subprocess.CompletedProcess[str]:
    if password is not None:
        env["KOVA_PASSWORD"] = password
    done = subprocess.run([sys.executable, "-m", "kova_driver", *args], input=stdin.encode(),
                          capture_output=True, env=kova_env(**env), timeout=timeout)
    # decoded as written: text mode would turn a carriage return into a line end
    done.stdout, done.stderr = done.stdout.decode(), done.stderr.decode()
    return done


def kova_popen(*args: str, **env: str) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-m", "kova_driver", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=kova_env(**env))


@pytest.fixture(scope="module")
def server():
    with DevServer(org="acme", user="ana") as srv:
        yield srv


def against(srv: DevServer, *args: str, **kwargs) -> subprocess.CompletedProcess[str]:
    return kova("query", "--host", srv.host, "--org", srv.org, "--user", srv.user, *args,
                password=kwargs.pop("password", srv.password), **kwargs)


SQL = ("select 1 as n, 'a,b' as s, null::integer as z, date '2024-01-02' as d, 2.5 as f, "
       "timestamp '2024-01-02 03:04:05' as t; select 'x' as only")
EXPECTED = {
    "table": """\
 n | s   | z    | d          | f   | t
---+-----+------+------------+-----+---------------------
 1 | a,b | NULL | 2024-01-02 | 2.5 | 2024-01-02 03:04:05
(1 row)

 only
------
 x
(1 row)
""",
    "csv": """\
n,s,z,d,f,t
1,"a,b",,2024-01-02,2.5,2024-01-02 03:04:05

only
x
""",
    "json": """\
[{"n": 1, "s": "a,b", "z": null, "d": "2024-01-02", "f": 2.5, "t": "2024-01-02 03:04:05"}]
[{"only": "x"}]
""",
}


@pytest.mark.parametrize("form", ["table", "csv", "json"])
def test_query_prints_each_result_in_the_chosen_form(server, form):
    done = against(server, "--format", form, SQL)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == EXPECTED[form]


def test_sql_from_standard_input(server):
    done = against(server, "--format", "csv", stdin="select 41 + 1 as answer\n")
    assert (done.returncode, done.stdout) == (0, "answer\n42\n")


def test_without_a_host_an_in_process_server_answers(tmp_path):
    done = kova("query", "select 42")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[2].strip() == "42"

    db = str(tmp_path / "kept.duckdb")
    assert kova("query", "--database", db, "--create", "create table t as select 7 as a").returncode == 0
    again = kova("query", "--database", db, "--format", "csv", "select a from t")
    assert (again.returncode, again.stdout) == (0, "a\n7\n")


@pytest.mark.parametrize("case,expect", [
    ("wrong-password", "AuthenticationFailed"),
    ("unreachable", "NoReachableHosts"),
])
def test_connection_failures_report_the_session_status(server, case, expect):
    start = time.monotonic()
    if case == "wrong-password":
        done = against(server, "select 1", password="not-the-password")
    else:
        done = kova("query", "--host", closed_port(), "--timeout", "2", "select 1", password="pw")
    assert done.returncode == 1
    assert expect in done.stderr and done.stdout == ""
    assert time.monotonic() - start < 10
    assert server.password not in done.stderr


def gives_causes() -> bool:
    """Whether this extension tells why a session gave up (the cause of its SessionEnded)."""
    session = kd.SessionConfig().host(closed_port()).user("o", "u", "p").connect_max_retry_count(0).build()
    try:
        session.run_query("select 1")
    except RuntimeError as exc:
        return exc.__cause__ is not None
    finally:
        session.stop()
    return False


def test_a_refused_connection_is_named_as_such():
    host = closed_port()
    done = kova("query", "--host", host, "select 1", password="pw")
    assert (done.returncode, done.stdout) == (1, "")
    assert "NoReachableHosts" in done.stderr
    assert "within" not in done.stderr  # it failed at once, not by running out of time
    if gives_causes():
        assert done.stderr == f"kova: session status NoReachableHosts: connection refused at {host}\n"


NO_HOSTS = "session status NoReachableHosts: "


@pytest.mark.parametrize("hosts,cause,waited,expect", [
    (["h:1"], "Session failure: NoHosts - Connect failed - Connection refused", 0.01,
     "connection refused at h:1"),
    (["h:1", "g:2"], "Session failure: NoHosts - Connect failed - Connection refused", 0.01,
     "no server could be reached at h:1, g:2 (the last attempt: connection refused)"),
    (["h:1"], "Session failure: NoHosts - Connection attempt timed out for host h:1", 5.0,
     "no server answered at h:1 within 5 s"),
    (["h:1"], "Session failure: NoHosts - Connect failed - Host not found (authoritative)", 0.01,
     "no server could be reached at h:1 (the last attempt: Connect failed - Host not found (authoritative))"),
    (["h:1"], None, 0.01, "no server could be reached at h:1"),
    (["h:1"], None, 5.0, "no server answered at h:1 within 5 s"),
], ids=["refused", "refused-several", "timed-out", "unresolved", "no-cause-fast", "no-cause-slow"])
def test_an_unreachable_server_is_described_by_the_sessions_cause(hosts, cause, waited, expect):
    status = kd.SessionStatus.NoReachableHosts
    assert cli._connect_failure(status, hosts, "o", "u", 5.0, cause, waited) == NO_HOSTS + expect


def test_version_prints_the_package_version():
    done = kova("--version")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"kova {importlib.metadata.version('kova-driver')}\n"


def dsn_for(srv: DevServer, password: str | None = None, hosts: str | None = None) -> str:
    userinfo = srv.user if password is None else f"{srv.user}:{password}"
    return f"kova://{userinfo}@{hosts or srv.host}/{srv.org}?connect_timeout=10"


@pytest.mark.parametrize("how", ["argument", "KOVA_DSN", "password-from-env", "host-wins"])
def test_query_takes_the_dsn_of_connect(server, how):
    args, env, password = [], {}, None
    if how == "argument":
        args = ["--dsn", dsn_for(server, server.password)]
    elif how == "KOVA_DSN":
        env = {"KOVA_DSN": dsn_for(server, server.password)}
    elif how == "password-from-env":
        args, password = ["--dsn", dsn_for(server)], server.password
    else:  # --host replaces the DSN's hosts, as a keyword does for connect()
        args = ["--dsn", dsn_for(server, server.password, hosts=closed_port()), "--host", server.host]
    done = kova("query", *args, "--format", "csv", "select 6 * 7 as x", password=password, **env)
    assert (done.returncode, done.stdout, done.stderr) == (0, "x\n42\n", "")


@pytest.mark.parametrize("dsn,message", [
    ("kova://ana:s3cret-pw@127.0.0.1:1/acme?bogus=1", "invalid DSN: unknown option 'bogus'"),
    ("kova://ana:s3cret-pw@127.0.0.1:99999/acme", "invalid host"),
    ("http://ana:s3cret-pw@127.0.0.1/acme", "invalid DSN: it must start with kova://"),
    ("kova://ana:s3cret-pw@127.0.0.1:1/acme?connect_timeout=-1", "connect_timeout"),
], ids=["unknown-option", "bad-port", "bad-scheme", "bad-setting"])
def test_a_bad_dsn_is_a_usage_error_that_hides_the_password(dsn, message):
    done = kova("query", "--dsn", dsn, "select 1")
    assert done.returncode == 2 and done.stdout == ""
    assert message in done.stderr
    assert "s3cret-pw" not in done.stderr


def test_the_password_of_a_dsn_never_shows(server):
    for args in (["--dsn", dsn_for(server, "wrong-s3cret")],
                 ["--dsn", dsn_for(server, "wrong-s3cret", hosts=closed_port())]):
        done = kova("query", *args, "select 1")
        assert done.returncode == 1
        assert "session status" in done.stderr
        assert "wrong-s3cret" not in done.stderr + done.stdout


def test_a_server_address_from_the_dsn_cannot_go_with_database():
    done = kova("query", "--database", "x.duckdb", "select 1", KOVA_DSN="kova://a:pw@127.0.0.1:1/o")
    assert done.returncode == 2
    assert "--database" in done.stderr and "pw@" not in done.stderr


@pytest.mark.parametrize("name", [
    "missing.duckdb",
    "two\nlines.duckdb",               # a line break must not start a line of its own
    "\x1b[2Jcleared\x07.duckdb",       # nor may a terminal control reach the terminal
    "\u202eevil.duckdb",                # nor a bidirectional override reorder the line
], ids=["plain", "newline", "escape", "bidi"])
def test_database_names_a_missing_file_and_makes_none_without_create(tmp_path, name):
    path = tmp_path / name
    done = kova("query", "--database", str(path), "select 1")
    assert (done.returncode, done.stdout) == (2, "")
    assert not path.exists()
    assert done.stderr.startswith("kova: no database file ") and "--create" in done.stderr
    assert done.stderr.count("\n") == 1 and not re.search("[\x00-\x1f\x7f\u202e]", done.stderr[:-1])

    made = kova("query", "--database", str(path), "--create", "create table t as select 7 as a")
    assert made.returncode == 0, made.stderr
    again = kova("query", "--database", str(path), "--format", "csv", "select a from t")
    assert (again.returncode, again.stdout) == (0, "a\n7\n")


def test_create_goes_only_with_database():
    done = kova("query", "--create", "select 1")
    assert done.returncode == 2 and "--database" in done.stderr


@pytest.mark.parametrize("sql,expect", [
    ("select (select count(*) from items) || ' ' || (select count(*) from people) || ' ' || "
     "(select count(*) from orders) || ' ' || (select count(*) from trades) as n", "n\n200 120 500 480\n"),
    # the sample holds what real data holds: nulls, dates before 1970, decimals
    ("select count(*) filter (where price is null) as no_price, min(born) as first_born, "
     "(select sum(price) from items where id <= 3) as first_three from people, items where people.id = 1",
     "no_price,first_born,first_three\n8,1931-10-28 00:00:00,2.97\n"),
], ids=["counts", "nulls-old-dates-decimals"])
def test_serve_sample_loads_the_sample_tables(tmp_path, sql, expect):
    proc = kova_popen("serve", "--sample", "--port", "0", KOVA_PASSWORD="pw")
    try:
        found = re.match(r"kova: serving :memory: on (\S+) ", proc.stdout.readline())
        assert found, proc.stderr.read()
        done = kova("query", "--host", found.group(1), "--format", "csv", sql, password="pw")
        assert (done.returncode, done.stdout) == (0, expect), done.stderr
    finally:
        proc.terminate()
        proc.communicate(timeout=60)


def test_serve_sample_loads_into_a_database_file_again_and_again(tmp_path):
    db = tmp_path / "sample.duckdb"
    for _ in range(2):  # a second start replaces the tables rather than failing on them
        proc = kova_popen("serve", "--sample", "--database", str(db), "--port", "0", KOVA_PASSWORD="pw")
        try:
            assert proc.stdout.readline().startswith("kova: serving "), proc.stderr.read()
        finally:
            proc.terminate()
            proc.communicate(timeout=60)
        assert proc.returncode == 0
    done = kova("query", "--database", str(db), "--format", "csv", "select count(*) as n from trades")
    assert (done.returncode, done.stdout) == (0, "n\n480\n")


def test_serve_sample_cannot_go_with_read_only(tmp_path):
    done = kova("serve", "--sample", "--read-only", "--database", str(tmp_path / "x.duckdb"), "--port", "0")
    assert done.returncode == 2 and "--read-only" in done.stderr


def test_a_failing_query_prints_the_engine_message(server):
    done = against(server, "select * from missing_table")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("kova: Compilation error: Planner error: Catalog Error: Table with name "
                                  "missing_table does not exist")


@pytest.mark.parametrize("args,env,message", [
    (["--host", "127.0.0.1:1", "--database", "x.duckdb", "select 1"], {"KOVA_PASSWORD": "pw"}, "--database"),
    (["--host", "127.0.0.1:1", "select 1"], {}, "KOVA_PASSWORD"),
    (["   "], {}, "empty"),
    (["--format", "xml", "select 1"], {}, "invalid choice"),
], ids=["database-with-host", "no-password", "empty-sql", "bad-format"])
def test_wrong_command_lines_exit_with_2(args, env, message):
    done = kova("query", *args, **env)
    assert done.returncode == 2
    assert message in done.stderr


def test_timeout_cancels_the_query_on_the_server(server):
    start = time.monotonic()
    done = against(server, "--timeout", "0.5", LONG_QUERY)
    assert done.returncode == 1
    assert "ran longer than 0.5 s and was cancelled" in done.stderr
    server.wait_for(lambda s: not s.queries(), timeout=1.0)
    assert time.monotonic() - start < 30


def test_ctrl_c_cancels_the_query_on_the_server(server):
    proc = kova_popen("query", "--host", server.host, "--org", server.org, "--user", server.user, LONG_QUERY,
                      KOVA_PASSWORD=server.password)
    try:
        server.wait_for(lambda s: any(q.sql == LONG_QUERY for q in s.queries()), timeout=30)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 130
        server.wait_for(lambda s: not s.queries(), timeout=1.0)
    finally:
        proc.kill()
        proc.communicate()


# kova serve with every wait of an Event on the main thread interrupted by
# SIGTERM at its worst moment: while the wait holds the Event's lock
SIGTERM_INSIDE_A_WAIT = """
import os, signal, sys, threading
from kova_driver import cli

plain_wait = threading.Event.wait

def wait(self, timeout=None):
    serving = signal.getsignal(signal.SIGTERM) not in (signal.SIG_DFL, None)  # kova's handler is set
    if serving and threading.current_thread() is threading.main_thread():
        with self._cond:
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(1000):  # the handler runs at one of these steps, the lock held
                pass
    return plain_wait(self, timeout)

threading.Event.wait = wait
sys.exit(cli.main(["serve", "--port", "0"]))
"""


def test_serve_stops_on_sigterm_whenever_it_arrives():
    proc = subprocess.Popen([sys.executable, "-c", SIGTERM_INSIDE_A_WAIT], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=kova_env(KOVA_PASSWORD="pw"))
    try:
        assert proc.stdout.readline().startswith("kova: serving "), proc.stderr.read()
        # the server waits on an Event until it is stopped: the patched wait sends SIGTERM
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0 and err.endswith("kova: stopped\n"), err
    finally:
        proc.kill()
        proc.communicate()


@pytest.mark.parametrize("given_password", [True, False], ids=["from-env", "generated"])
def test_serve_runs_a_server_until_terminated(given_password):
    env = {"KOVA_ORG": "acme", "KOVA_USER": "ana"}
    if given_password:
        env["KOVA_PASSWORD"] = "served-password"
    proc = kova_popen("serve", "--port", "0", **env)
    try:
        first_err = ""
        if given_password:
            password = "served-password"
        else:
            first_err = proc.stderr.readline()
            password = re.search(r"the password of this server is (\S+)$", first_err.strip()).group(1)
        ready = proc.stdout.readline()
        host = re.search(r" on (127\.0\.0\.1:\d+) for organization acme, user ana", ready).group(1)
        session = kd.SessionConfig().host(host).user("acme", "ana", password).build()
        try:
            assert session.run_query("select 6 * 7 as x")[0].to_list() == [(42,)]
        finally:
            session.stop()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        out, err = proc.communicate()
        # a generated password is shown once; one from the environment never
        assert (ready + out + first_err + err).count(password) == (0 if given_password else 1)
    finally:
        proc.kill()
        proc.communicate()


def test_with_standard_error_closed_serve_keeps_its_password_off_standard_output():
    proc = subprocess.Popen(["sh", "-c", 'exec "$0" "$@" 2>&-', sys.executable, "-m", "kova_driver",
                             "serve", "--port", "0"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            text=True, env=kova_env())
    try:
        first = proc.stdout.readline()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        out = first + proc.stdout.read()
        assert re.fullmatch(r"kova: serving :memory: on 127\.0\.0\.1:\d+ for organization dev, user dev; "
                            r"Ctrl-C stops\n", out), out
    finally:
        proc.kill()
        proc.stdout.close()


def test_elapsed_time_shows_on_a_terminal_and_is_cleared(server):
    import pty

    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen(
            [sys.executable, "-m", "kova_driver", "query", "--host", server.host, "--org", server.org,
             "--user", server.user, "--timeout", "3", LONG_QUERY],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=follower,
            env=kova_env(KOVA_PASSWORD=server.password))
        os.close(follower)
        follower = -1
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            shown += chunk
        assert proc.wait(timeout=30) == 1
        proc.stdout.close()
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)
    text = shown.decode()
    assert re.search(r"running 0\.\d s", text)
    assert "\r\x1b[K" + "kova: the query ran longer than 3 s" in text.replace("\r\n", "\n")


# ---------------------------------------------------------------------------
# What reaches a terminal

# Characters that must never reach a terminal raw from data: they move the
# cursor, ring, clear, set titles, end lines or reorder text on screen.
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]")
HOSTILE_VALUE = "a\x1b[31mred\x07\x00\rx\n 2 | fake\x7f\x85\u202egnp.exe\u2066\u2069 \\ \\n\t|"
HOSTILE_NAME = "c\x1b]0;owned\x07\u202eol\r\n 9"


def hostile_sql() -> str:
    # built from chr() so the text holds what a command line cannot (NUL)
    value = " || ".join(f"chr({ord(c)})" for c in HOSTILE_VALUE)
    return f'select {value} as "{HOSTILE_NAME}", 7 as n'


def test_a_table_shows_control_characters_escaped_in_values_and_names(server):
    done = against(server, hostile_sql())
    assert (done.returncode, done.stderr) == (0, "")
    # a backslash in the data shows doubled, so "\\n" (two characters) stays
    # apart from "\n" (an escaped line end)
    name = r"c\x1b]0;owned\x07\u202eol\r\n 9"
    value = r"a\x1b[31mred\x07\x00\rx\n 2 | fake\x7f\x85\u202egnp.exe\u2066\u2069 \\ \\n\t|"
    width = len(value)
    assert done.stdout == (f" {name.ljust(width)} | n\n"
                           f"-{'-' * width}-+---\n"
                           f" {value} | 7\n"
                           "(1 row)\n")
    assert not RAW_CONTROL.search(done.stdout)


def test_a_table_tells_text_with_backslashes_from_blobs_and_escapes(server):
    done = against(server, "select '\\x01' as t, '\\x01'::blob as b union all "
                           "select 'a\\nb', null union all select 'a' || chr(10) || 'b', null")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (" t     | b\n"
                           "-------+------\n"
                           r" \\x01 | \x01" "\n"
                           r" a\\nb | NULL" "\n"
                           r" a\nb  | NULL" "\n"
                           "(3 rows)\n")


def test_machine_formats_keep_hostile_values_exact(server):
    as_json = against(server, "--format", "json", hostile_sql())
    assert as_json.returncode == 0
    assert json.loads(as_json.stdout) == [{HOSTILE_NAME: HOSTILE_VALUE, "n": 7}]
    # JSON escapes every such character, so the text is also safe on a terminal
    assert not RAW_CONTROL.search(as_json.stdout)

    # CSV is data for programs: byte for byte what the server sent
    as_csv = against(server, "--format", "csv", hostile_sql())
    assert as_csv.returncode == 0
    rows = list(csv.reader(io.StringIO(as_csv.stdout, newline="")))
    assert rows == [[HOSTILE_NAME, "n"], [HOSTILE_VALUE, "7"]]


def test_an_error_message_quoting_server_text_shows_it_escaped(server):
    done = against(server, 'select * from "evil\x1b[2J\rname\u202e\nkova: fake"')
    assert done.returncode == 1 and done.stdout == ""
    assert r"evil\x1b[2J\rname\u202e" in done.stderr
    assert not RAW_CONTROL.search(done.stderr)
    # the message's own line breaks stay, but no line after the first can pass
    # for a message of its own
    first, *rest = done.stderr.splitlines()
    assert first.startswith("kova: ") and rest
    assert all(line == "" or line.startswith("  ") for line in rest)


# ---------------------------------------------------------------------------
# An unusable standard output

def kova_redirected(redirect: str, *args: str, **env: str) -> subprocess.CompletedProcess[str]:
    """The command with a shell redirection of its own descriptors (such as >&-)."""
    return subprocess.run(["sh", "-c", f'exec "$0" "$@" {redirect}', sys.executable, "-m", "kova_driver",
                           *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=kova_env(**env), timeout=60)


@pytest.mark.parametrize("redirect,message", [
    (">&-", "kova: standard output is closed; nothing was run\n"),
    (">/dev/full", "kova: cannot write the results: [Errno 28] No space left on device\n"),
], ids=["closed", "full"])
def test_an_unusable_standard_output_ends_with_120_and_one_line(tmp_path, redirect, message):
    if redirect == ">/dev/full" and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    db = str(tmp_path / "d.duckdb")
    done = kova_redirected(redirect, "query", "--database", db, "--create",
                           "create table t as select 1 as a; select 2")
    assert (done.returncode, done.stderr) == (120, message)
    ran = kova("query", "--database", db, "--create", "--format", "csv", "select count(*) as c from t")
    # a closed output is seen before anything runs; a full one only on writing
    assert ran.returncode == (1 if redirect == ">&-" else 0)


def test_a_reader_that_goes_away_ends_the_command_quietly_with_141(server):
    proc = kova_popen("query", "--host", server.host, "--org", server.org, "--user", server.user,
                      "select * from range(300000)", KOVA_PASSWORD=server.password)
    try:
        assert proc.stdout.readline() == " range\n"  # far more is on its way than a pipe holds
        proc.stdout.close()
        assert proc.wait(timeout=60) == 141
        assert proc.stderr.read() == ""
    finally:
        proc.kill()
        proc.stderr.close()


def test_with_standard_error_closed_a_failure_stays_off_standard_output(server):
    done = kova_redirected("2>&-", "query", "select * from missing_table")
    assert (done.returncode, done.stdout) == (1, "")
