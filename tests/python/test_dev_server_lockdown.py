"""The development server keeps its clients away from files unless told otherwise."""

from __future__ import annotations

import logging
import os
import pathlib
import re
import socket
import subprocess
import sys

import pytest

duckdb = pytest.importorskip("duckdb")

import _kova_driver_py as kd  # noqa: E402
from kova_driver import _wire as w  # noqa: E402
from kova_driver.server._records import ConnectionState  # noqa: E402
from kova_driver.server import DevServer  # noqa: E402

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
SECRET = "kova-secret-4711"
# the refusal, not some other failure, must be what stops each attempt
REFUSED = re.compile(r"Permission Error|configuration has been locked|disabled")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("lockdown")
    secret = root / "secret.csv"
    secret.write_text(f"word,n\n{SECRET},1\n")
    return root, secret


@pytest.fixture(scope="module")
def locked(files):
    with DevServer(init_sql=["create table t as select 1 as n"]) as srv:
        session = srv.connect()
        yield srv, session
        session.stop()


def can_read(session, path: pathlib.Path | str) -> bool:
    """Whether the session gets the file's content; a refusal must be the lock's."""
    try:
        rows, = session.run_query(f"select content from read_text('{path}')")
    except RuntimeError as exc:
        assert REFUSED.search(str(exc)), str(exc)
        return False
    return bool(rows.to_list())


ATTACKS = [
    # (id, SQL with {secret} and {out})
    ("read_csv", "select * from read_csv('{secret}')"),
    ("read_text", "select content from read_text('{secret}')"),
    ("read_blob", "select content from read_blob('{secret}')"),
    ("replacement-scan", "select * from '{secret}'"),
    ("glob", "select * from glob('{secret}')"),
    ("etc-passwd", "select content from read_text('/etc/passwd')"),
    ("copy-to", "copy (select 1 as n) to '{out}'"),
    ("copy-from", "copy t from '{secret}'"),
    ("attach", "attach '{out}' as other"),
    ("export", "export database '{out}'"),
    ("install", "install httpfs"),
    ("load", "load httpfs"),
    ("load-file", "load '{out}'"),
    ("set", "set enable_external_access = true; select content from read_text('{secret}')"),
    ("set-global", "set global enable_external_access = true"),
    ("set-session", "set session enable_external_access = true"),
    ("reset", "reset enable_external_access"),
    ("pragma", "pragma enable_external_access = true"),
    ("unlock", "set lock_configuration = false"),
    ("reset-lock", "reset lock_configuration"),
    ("allowed-paths", "set allowed_paths = ['{secret}']"),
    ("autoinstall", "set autoinstall_known_extensions = true"),
    ("profiling-output", "set profiling_output = '{out}'"),
    ("log-query-path", "set log_query_path = '{out}'; select 1"),
]


@pytest.mark.parametrize("sql", [a[1] for a in ATTACKS], ids=[a[0] for a in ATTACKS])
def test_a_client_reaches_no_file_by_default(locked, files, sql):
    srv, session = locked
    root, secret = files
    out = root / "written"
    with pytest.raises(RuntimeError) as failure:
        session.run_query(sql.format(secret=secret, out=out))
    assert REFUSED.search(str(failure.value)), str(failure.value)
    assert SECRET not in str(failure.value) and "root:" not in str(failure.value)
    assert not out.exists()
    # whatever was tried, the lock still holds and the session still answers
    assert not can_read(session, secret)
    assert session.run_query("select n from t")[0].to_list() == [(1,)]


def test_with_file_access_a_client_reads_and_writes_files(own_lockdown_server, files):
    root, secret = files
    srv = own_lockdown_server(allow_file_access=True)
    assert srv.allow_file_access
    out = root / "copied.csv"
    session = srv.connect()
    try:
        assert can_read(session, secret)
        rows, = session.run_query(f"select word from read_csv('{secret}')")
        assert rows.to_list() == [(SECRET,)]
        session.run_query(f"copy (select 'out' as w) to '{out}'")
        assert out.read_text().split() == ["w", "out"]
        if os.path.exists("/etc/passwd"):
            assert can_read(session, "/etc/passwd")
    finally:
        session.stop()


def test_init_scripts_read_files_before_the_lock(own_lockdown_server, files):
    root, secret = files
    srv = own_lockdown_server(init_sql=[f"create table loaded as select * from read_csv('{secret}')"])
    assert not srv.allow_file_access
    session = srv.connect()
    try:
        assert session.run_query("select word, n from loaded")[0].to_list() == [(SECRET, 1)]
        assert not can_read(session, secret)
    finally:
        session.stop()
    # the lock holds for the server's own SQL after the start too
    with pytest.raises(duckdb.Error, match="Permission Error"):
        srv.execute(f"create table again as select * from read_csv('{secret}')")


def test_a_database_file_stays_writable_under_the_lock(own_lockdown_server, tmp_path):
    srv = own_lockdown_server(str(tmp_path / "data.duckdb"))
    session = srv.connect()
    try:
        session.run_query("create table kept as select range as i from range(1000); checkpoint")
        assert session.run_query("select count(*) from kept")[0].to_list() == [(1000,)]
    finally:
        session.stop()


def test_a_configuration_locked_with_file_access_on_is_refused(own_lockdown_server):
    with pytest.raises(ValueError, match="enable_external_access"):
        own_lockdown_server(duckdb_config={"lock_configuration": True})
    # locked already, and closed to files: nothing left to do
    srv = own_lockdown_server(duckdb_config={"lock_configuration": True, "enable_external_access": False,
                                             "autoinstall_known_extensions": False,
                                             "autoload_known_extensions": False,
                                             "allow_community_extensions": False})
    assert srv.running
    assert own_lockdown_server(duckdb_config={"lock_configuration": True}, allow_file_access=True).running


@pytest.mark.parametrize("listen,allow,warned", [
    ("0.0.0.0", True, True),
    ("127.0.0.1", True, False),
    ("localhost", True, False),
    ("0.0.0.0", False, False),
])
def test_file_access_beyond_loopback_is_warned_about(own_lockdown_server, caplog, listen, allow, warned):
    caplog.set_level(logging.WARNING, logger="kova_driver.server")
    own_lockdown_server(listen=listen, allow_file_access=allow)
    warnings = [r.getMessage() for r in caplog.records
                if r.name == "kova_driver.server" and r.levelno == logging.WARNING]
    assert any("every file" in m for m in warnings) == warned, warnings


def test_a_refused_login_is_logged_with_the_peer_and_without_the_password(own_lockdown_server, caplog):
    caplog.set_level(logging.INFO, logger="kova_driver.server")
    srv = own_lockdown_server(org="acme", user="ana", password="the-right-one")
    handle = kd.SessionConfig().host(srv.host).user("acme", "mallory", "guessed-pw-91") \
        .connect_max_retry_count(0).build()
    try:
        assert handle.status() == kd.SessionStatus.AuthenticationFailed
    finally:
        handle.stop()
    refused = srv.test_server.wait_for(
        lambda s: [c for c in s.connections if c.close_reason == "credentials refused"])
    texts = [r.getMessage() for r in caplog.records if r.name == "kova_driver.server"]
    logged = [t for t in texts if "login refused" in t]
    assert len(logged) == 1 and refused[0].peer.startswith("127.0.0.1:")
    assert f"from {refused[0].peer}:" in logged[0] and "'mallory'" in logged[0]
    for text in texts:
        assert "guessed-pw-91" not in text and "the-right-one" not in text


def test_a_connection_that_never_authenticates_is_closed(own_lockdown_server):
    srv = own_lockdown_server(auth_timeout=0.3)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
        header = w.unpack_header(sock.recv(w.HEADER_SIZE, socket.MSG_WAITALL))
        assert header.opcode == w.Opcode.AuthChallenge
        sock.recv(header.length, socket.MSG_WAITALL)
        assert sock.recv(1) == b""  # closed by the server, not by this side's timeout
    info = srv.test_server.wait_for(lambda s: s.connections[0].state is ConnectionState.Closed
                                    and s.connections[0])
    assert info.close_reason == "not authenticated within 0.3 s"


@pytest.mark.parametrize("timeout", [0, -1.0, float("nan")])
def test_auth_timeout_must_be_positive(timeout):
    with pytest.raises(ValueError, match="auth_timeout"):
        DevServer(auth_timeout=timeout)


# ---------------------------------------------------------------------------
# kova serve


def _env() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOVA_")}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_DIR), env.get("PYTHONPATH")]))
    env["KOVA_PASSWORD"] = "served-password"
    return env


def _serve(*args: str) -> tuple[subprocess.Popen[str], str]:
    env = _env()
    proc = subprocess.Popen([sys.executable, "-m", "kova_driver", "serve", "--port", "0", *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    ready = proc.stdout.readline()
    found = re.search(r" on \S+:(\d+) for organization", ready)
    if not found:
        proc.kill()
        raise AssertionError(f"kova serve did not start: {ready!r} {proc.communicate()[1]!r}")
    return proc, found.group(1)


@pytest.mark.parametrize("args,readable,warned", [
    ([], False, False),
    (["--allow-file-access"], True, False),
    (["--listen", "0.0.0.0", "--allow-file-access"], True, True),
    (["--listen", "0.0.0.0"], False, False),
], ids=["default", "allowed", "allowed-beyond-loopback", "beyond-loopback"])
def test_kova_serve_locks_files_unless_allowed(files, args, readable, warned):
    root, secret = files
    proc, port = _serve(*args)
    try:
        handle = kd.SessionConfig().host(f"127.0.0.1:{port}").user("dev", "dev", "served-password").build()
        try:
            assert can_read(handle, secret) == readable
            handle.run_query("select 1")
        finally:
            handle.stop()
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=60)
    assert ("every file this process can" in err) == warned, err
    assert "served-password" not in err


def test_kova_serve_reads_init_files_and_logs_refused_logins(files, tmp_path):
    root, secret = files
    init = tmp_path / "init.sql"
    init.write_text(f"create table loaded as select * from read_csv('{secret}');\n")
    proc, port = _serve("--init", str(init))
    try:
        for password in ("guessed-pw-91", "served-password"):
            handle = kd.SessionConfig().host(f"127.0.0.1:{port}").user("dev", "dev", password) \
                .connect_max_retry_count(0).build()
            try:
                if password == "served-password":
                    assert handle.run_query("select word from loaded")[0].to_list() == [(SECRET,)]
                    assert not can_read(handle, secret)
                else:
                    assert handle.status() == kd.SessionStatus.AuthenticationFailed
            finally:
                handle.stop()
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=60)
    assert re.search(r"^kova: connection \d+ from 127\.0\.0\.1:\d+: login refused", err, re.M), err
    assert "guessed-pw-91" not in err and "served-password" not in err


@pytest.mark.parametrize("value", ["0", "-2", "soon"])
def test_kova_serve_refuses_a_bad_auth_timeout(value):
    done = subprocess.run([sys.executable, "-m", "kova_driver", "serve", "--auth-timeout", value],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=_env(), timeout=60)
    assert done.returncode == 2 and "--auth-timeout" in done.stderr


@pytest.fixture
def own_lockdown_server():
    servers: list[DevServer] = []

    def make(*args, **options):
        srv = DevServer(*args, **options).start()
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.stop()
