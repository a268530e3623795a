"""The kova command, run as a separate process against the development server."""

from __future__ import annotations

import importlib.metadata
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
    return subprocess.run([sys.executable, "-m", "kova_driver", *args], input=stdin, capture_output=True,
                          text=True, env=kova_env(**env), timeout=timeout)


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
    assert kova("query", "--database", db, "create table t as select 7 as a").returncode == 0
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
