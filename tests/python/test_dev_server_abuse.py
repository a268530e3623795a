"""The development server holds under clients that never log in, guess passwords or
send hostile names."""

from __future__ import annotations

import dataclasses
import logging
import os
import pathlib
import re
import select
import socket
import subprocess
import sys

import pytest

duckdb = pytest.importorskip("duckdb")

import _kova_driver_py as kd  # noqa: E402
from kova_driver import _wire as w  # noqa: E402
from kova_driver.server._records import ConnectionState  # noqa: E402
from kova_driver.server import LIMITS, DevServer  # noqa: E402

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
REFUSED = re.compile(r"Permission Error|configuration has been locked|disabled")
GUARD = 20.0  # seconds a socket waits for the server at most (a broken server, not a slow one)


@pytest.fixture
def own_server():
    servers: list[DevServer] = []

    def make(*args, **options):
        srv = DevServer(*args, **options).start()
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.stop()


def lan_address() -> str | None:
    """An address of this machine other than loopback (no packet is sent), or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(("198.51.100.1", 9))
            address = probe.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") or address == "0.0.0.0" else address


def read_frame(sock: socket.socket) -> tuple[w.FrameHeader, bytes] | None:
    """The next frame from the server, or None when it closed the connection."""
    head = sock.recv(w.HEADER_SIZE, socket.MSG_WAITALL)
    if not head:
        return None
    header = w.unpack_header(head)
    return header, sock.recv(header.length, socket.MSG_WAITALL)


def connect(port: int, host: str = "127.0.0.1") -> tuple[socket.socket, int]:
    """A raw connection that has read its challenge; the challenge's tag."""
    sock = socket.create_connection((host, port), timeout=GUARD)
    frame = read_frame(sock)
    assert frame is not None and frame[0].opcode == w.Opcode.AuthChallenge
    return sock, frame[0].tag


def has_data(sock: socket.socket) -> bool:
    """Whether the server has sent anything (or closed) by now, without waiting."""
    return bool(select.select([sock], [], [], 0)[0])


def login(srv: DevServer, host: str = "127.0.0.1") -> list:
    config = kd.SessionConfig().host(f"{host}:{srv.port}").user(srv.org, srv.user, srv.password) \
        .connect_max_retry_count(0)
    handle = config.build()
    try:
        return handle.run_query("select 42 as answer")[0].to_list()
    finally:
        handle.stop()


def closed(srv: DevServer, predicate) -> list:
    return srv.test_server.wait_for(lambda s: [c for c in s.connections if not c.open and predicate(c)])


# ---------------------------------------------------------------------------
# Before the login: frames, connections


@pytest.mark.parametrize("opcode,length,answered", [
    (w.Opcode.Auth, 4097, True),
    (w.Opcode.Auth, 16 * 1024 * 1024, True),
    (w.Opcode.Ping, 4097, False),
    (w.Opcode.Query, 1024 * 1024, False),
], ids=["auth-just-over", "auth-16MiB", "ping", "query"])
def test_an_over_long_frame_before_the_login_is_refused_on_its_header(own_server, opcode, length, answered):
    srv = own_server()
    sock, tag = connect(srv.port)
    with sock:
        sock.sendall(w.pack_header(opcode, tag, length))  # and not one byte of the body
        frame = read_frame(sock)
        if answered:  # an Auth gets the refusal every refused login gets
            assert frame is not None and frame[0].opcode == w.Opcode.Error
            assert w.encode_frame(frame[0].opcode, frame[0].tag, frame[1]) == w.encode_error(tag)
            frame = read_frame(sock)
        assert frame is None
    info, = closed(srv, lambda c: True)
    assert f"body of {length} bytes before authentication (at most 4096)" in info.close_reason


def test_an_auth_of_the_largest_allowed_body_is_read(own_server):
    srv = own_server()
    sock, tag = connect(srv.port)
    frame = w.encode_auth(tag, srv.org, srv.user, "")
    padded = w.encode_auth(tag, srv.org, srv.user, "p" * (4096 + w.HEADER_SIZE - len(frame)))
    assert w.unpack_header(padded).length == 4096
    with sock:
        sock.sendall(padded)
        reply = read_frame(sock)
        assert reply is not None and reply[0].opcode == w.Opcode.Error
    info, = closed(srv, lambda c: True)
    assert info.close_reason == "credentials refused" and info.user == srv.user


def test_idle_connections_are_capped_and_an_honest_client_still_logs_in(own_server):
    srv = own_server()
    cap = LIMITS.unauthenticated_per_peer
    socks = [connect(srv.port)[0] for _ in range(cap + 36)]
    try:
        srv.test_server.wait_for(lambda s: s.connection_count == cap)
        # the longest-waiting ones made room
        assert all(read_frame(s) is None for s in socks[:36])
        assert not any(has_data(s) for s in socks[36:])
        # the honest client's connection made room in turn, and stayed until it logged in
        assert login(srv) == [(42,)]
        assert read_frame(socks[36]) is None and not any(has_data(s) for s in socks[37:])
        assert srv.test_server.unauthenticated_count == cap - 1
    finally:
        for sock in socks:
            sock.close()
    srv.test_server.wait_for(lambda s: s.connection_count == 0)
    assert login(srv) == [(42,)]


def test_the_total_cap_closes_connections_of_the_busiest_peer():
    lan = lan_address()
    if lan is None:
        pytest.skip("needs an address of this machine other than loopback")
    limits = dataclasses.replace(LIMITS, unauthenticated_per_peer=8, unauthenticated_total=10)
    with DevServer(listen="0.0.0.0", limits=limits) as srv:
        local = [connect(srv.port)[0] for _ in range(8)]
        other = [connect(srv.port, lan)[0] for _ in range(3)]
        try:
            srv.test_server.wait_for(lambda s: s.connection_count == 10)
            assert read_frame(local[0]) is None  # the oldest of the busiest peer
            assert not any(has_data(s) for s in local[1:] + other)
            assert login(srv, lan) == [(42,)]
        finally:
            for sock in local + other:
                sock.close()


# ---------------------------------------------------------------------------
# Refused logins: the log, the pace, the version


HOSTILE_NAMES = [
    # (id, organization, user)
    ("forged-line", "acme\nkova: connection 1 from 10.0.0.1:1: login accepted", "ana\r\nroot"),
    ("terminal", "\x1b]0;owned\x07\x1b[2J\x1b[31m", "\x9b31m\x00\x7f"),
    ("separators", "a\u2028b\u2029c\x85d\x0b\x0c", "\u202eevil"),
    ("long", "O" * 1500 + "\n", "U" * 64),
    ("long-escapes", "\x1b" * 900, "\n" * 900),
]


@pytest.mark.parametrize("org,user", [c[1:] for c in HOSTILE_NAMES], ids=[c[0] for c in HOSTILE_NAMES])
def test_a_refused_login_logs_names_cut_and_escaped(own_server, caplog, org, user):
    caplog.set_level(logging.INFO, logger="kova_driver.server")
    srv = own_server(password="the-right-one")
    sock, tag = connect(srv.port)
    with sock:
        sock.sendall(w.encode_auth(tag, org, user, "guessed-pw-91"))
        reply = read_frame(sock)
        assert reply is not None and reply[0].opcode == w.Opcode.Error
    closed(srv, lambda c: c.close_reason == "credentials refused")
    logged = [r.getMessage() for r in caplog.records if "login refused" in r.getMessage()]
    assert len(logged) == 1
    line = logged[0]
    # one line, nothing a terminal acts on, and no longer than a line should be
    assert line.isprintable(), repr(line)
    assert len(line) < 600
    assert "guessed-pw-91" not in line and "the-right-one" not in line
    for name in (org, user):
        assert repr(name[:64]) in line
        assert (f"({len(name)} characters)" in line) == (len(name) > 64)


def test_refused_logins_of_a_peer_wait_their_turn_and_other_peers_log_in():
    lan = lan_address()
    if lan is None:
        pytest.skip("needs an address of this machine other than loopback")
    # a delay no test run reaches: what waits, waits for good
    limits = dataclasses.replace(LIMITS, refused_login_delay=600, refused_login_delay_max=600)
    with DevServer(listen="0.0.0.0", limits=limits) as srv:
        guess, guess_tag = connect(srv.port)
        right, right_tag = connect(srv.port)
        try:
            guess.sendall(w.encode_auth(guess_tag, srv.org, srv.user, "guessed-pw-91"))
            srv.test_server.wait_for(lambda s: s.connections[0].frames_received == 1)
            # the right password from the same peer waits behind the refused one
            right.sendall(w.encode_auth(right_tag, srv.org, srv.user, srv.password))
            srv.test_server.wait_for(lambda s: s.connections[1].frames_received == 1)
            assert login(srv, lan) == [(42,)]
            assert not has_data(guess) and not has_data(right)
            assert srv.test_server.connections[1].state is ConnectionState.AwaitingAuth
        finally:
            guess.close()
            right.close()


def test_a_slowed_refusal_is_the_same_error_and_the_right_password_then_gets_in(own_server):
    limits = dataclasses.replace(LIMITS, refused_login_delay=0.05, refused_login_delay_max=0.05)
    srv = own_server(limits=limits)
    for _ in range(3):
        sock, tag = connect(srv.port)
        with sock:
            sock.sendall(w.encode_auth(tag, srv.org, srv.user, "guessed-pw-91"))
            reply = read_frame(sock)
            assert reply is not None
            assert w.encode_frame(reply[0].opcode, reply[0].tag, reply[1]) == w.encode_error(tag)
            assert read_frame(sock) is None
    assert login(srv) == [(42,)]


@pytest.mark.parametrize("version", [0, 2, 0xFFFF])
def test_an_auth_of_an_unknown_protocol_version_is_refused(own_server, caplog, version):
    caplog.set_level(logging.INFO, logger="kova_driver.server")
    srv = own_server()
    sock, tag = connect(srv.port)
    body = b"".join(w.encode_string(s) for s in (w.AUTH_METHOD, srv.org, srv.user, srv.password))
    with sock:
        sock.sendall(w.encode_frame(w.Opcode.Auth, tag, body, version=version))
        reply = read_frame(sock)
        assert reply is not None
        assert w.encode_frame(reply[0].opcode, reply[0].tag, reply[1]) == w.encode_error(tag)
        assert read_frame(sock) is None
    info, = closed(srv, lambda c: True)
    why = f"protocol version {version} is not supported (this server speaks 1)"
    assert info.close_reason == why
    assert any(why in r.getMessage() and "login refused" in r.getMessage() for r in caplog.records)
    assert all(srv.password not in r.getMessage() for r in caplog.records)


# ---------------------------------------------------------------------------
# Records


def test_closed_connections_are_forgotten(own_server):
    srv = own_server()

    def churn(n: int) -> int:
        for _ in range(n):
            connect(srv.port)[0].close()
        srv.test_server.wait_for(lambda s: s.connection_count == 0)
        return len(srv.test_server.connections)

    kept = churn(100)
    assert churn(200) == kept <= 100
    assert login(srv) == [(42,)]


# ---------------------------------------------------------------------------
# The temp directory


TEMP_ATTACKS = [
    ("copy-to", "copy (select 1 as n) to '{dir}/out.csv'"),
    ("read_text", "select content from read_text('{dir}/*')"),
    ("glob", "select * from glob('{dir}/*')"),
    ("attach", "attach '{dir}/other.duckdb' as other"),
]


@pytest.fixture
def locked_in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".tmp").mkdir()  # DuckDB's temp directory by default, made ready by someone
    (tmp_path / ".tmp" / "planted.csv").write_text("n\n1\n")
    with DevServer() as srv:
        session = srv.connect()
        yield srv, session, tmp_path
        session.stop()


@pytest.mark.parametrize("sql", [a[1] for a in TEMP_ATTACKS], ids=[a[0] for a in TEMP_ATTACKS])
def test_no_client_reaches_a_temp_directory(locked_in_tmp, sql):
    srv, session, cwd = locked_in_tmp

    def refused(directory) -> None:
        with pytest.raises(RuntimeError) as failure:
            session.run_query(sql.format(dir=directory))
        assert REFUSED.search(str(failure.value)), str(failure.value)

    refused(".tmp")
    refused(cwd / ".tmp")
    assert sorted(os.listdir(cwd / ".tmp")) == ["planted.csv"]
    # the server's own one: private, outside the working directory, and out of reach too
    spill = srv._engine.temp_dir
    assert spill is not None and not spill.startswith(str(cwd))
    assert os.stat(spill).st_mode & 0o777 == 0o700
    refused(spill)
    assert os.listdir(spill) == []
    assert session.run_query("select current_setting('allowed_directories') as d")[0].to_list() == [("[]",)]


def test_a_server_whose_init_spilled_keeps_its_temp_directory_out_of_reach(own_server, caplog):
    caplog.set_level(logging.WARNING, logger="kova_driver.server")
    srv = own_server(duckdb_config={"memory_limit": "64MB", "threads": 1}, init_sql=[
        "create table big as select i, md5(i::varchar) as m from range(2000000) t(i) order by m"])
    spill = srv._engine.temp_dir
    assert os.listdir(spill)  # DuckDB keeps the table's blocks there: it cannot drop the directory
    session = srv.connect()
    try:
        with pytest.raises(RuntimeError, match=REFUSED):
            session.run_query(f"select * from glob('{spill}/*')")
        assert session.run_query("select count(*) from big")[0].to_list() == [(2000000,)]
    finally:
        session.stop()
    assert not [r for r in caplog.records if "through SQL" in r.getMessage()]


def test_a_temp_directory_of_the_config_is_warned_about(own_server, caplog, tmp_path):
    caplog.set_level(logging.WARNING, logger="kova_driver.server")
    own_server(duckdb_config={"temp_directory": str(tmp_path / "spill")})
    warned = [r.getMessage() for r in caplog.records if "through SQL" in r.getMessage()]
    assert len(warned) == 1 and str(tmp_path / "spill") in warned[0]


def test_the_private_temp_directory_goes_with_the_server(own_server):
    srv = own_server(allow_file_access=True)
    spill = srv._engine.temp_dir
    session = srv.connect()
    try:
        assert session.run_query("select current_setting('temp_directory')")[0].to_list() == [(spill,)]
    finally:
        session.stop()
    srv.stop()
    assert not os.path.exists(spill)


# ---------------------------------------------------------------------------
# Memory under load (bench/load_unauthenticated.py is the full-size run)


def _rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def _hostile(port: int, length: int, sent: int) -> socket.socket | None:
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
        sock.sendall(w.pack_header(w.Opcode.Auth, 1, length) + b"\0" * sent)
        return sock
    except OSError:  # refused on the header while the body was still going out
        return None


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads /proc")
def test_kova_serve_stays_bounded_under_idle_sockets_and_lets_an_honest_client_in():
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOVA_")}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_DIR), env.get("PYTHONPATH")]))
    env["KOVA_PASSWORD"] = "served-password"
    proc = subprocess.Popen([sys.executable, "-m", "kova_driver", "serve", "--port", "0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=env)
    socks: list[socket.socket] = []
    try:
        found = re.search(r" on \S+:(\d+) for organization", proc.stdout.readline())
        assert found, "kova serve did not start"
        port = int(found.group(1))

        def honest() -> list:
            handle = kd.SessionConfig().host(f"127.0.0.1:{port}").user("dev", "dev", "served-password") \
                .connect_max_retry_count(3).build()
            try:
                return handle.run_query("select 42 as answer")[0].to_list()
            finally:
                handle.stop()

        assert honest() == [(42,)]
        rest = peak = _rss_kib(proc.pid)
        limit = LIMITS.preauth_max_body
        for i in range(300):
            if i % 3:  # the largest body allowed, all but its last byte: the server holds it
                sock = _hostile(port, limit, limit - 1)
            else:  # a megabyte the server must not read
                sock = _hostile(port, 1 << 20, (1 << 20) - 1)
            if sock is not None:
                socks.append(sock)
            if i == 150:
                assert honest() == [(42,)]
            if i % 50 == 49:
                peak = max(peak, _rss_kib(proc.pid))
        assert honest() == [(42,)]
        peak = max(peak, _rss_kib(proc.pid))
        # the bound docs/dev-server.md states
        assert (peak - rest) / 1024 < 32, (rest, peak)
    finally:
        for sock in socks:
            sock.close()
        proc.terminate()
        proc.wait(timeout=60)


# ---------------------------------------------------------------------------
# The limits themselves


@pytest.mark.parametrize("change", [
    {"preauth_max_body": -1},
    {"preauth_max_body": 16 * 1024 * 1024 + 1},
    {"unauthenticated_per_peer": 0},
    {"unauthenticated_total": -3},
    {"refused_login_delay": 3.0, "refused_login_delay_max": 2.0},
    {"refused_login_delay": -0.1},
    {"refused_login_delay": float("nan")},
    {"refused_login_delay_max": float("inf")},
    {"closed_connections_kept": -1},
], ids=lambda c: ",".join(c))
def test_limits_out_of_range_are_refused(change):
    with pytest.raises(ValueError, match=next(iter(change))):
        dataclasses.replace(LIMITS, **change)


def test_limits_of_another_kind_are_refused():
    with pytest.raises(TypeError, match="limits must be Limits"):
        DevServer(limits={"preauth_max_body": 10})
