"""Sessions over TLS against the test server: verification and its failures,
what reaches a server that failed it, and the session's work over TLS."""

from __future__ import annotations

import re
import signal
import ssl

import pytest

pytest.importorskip("cryptography")

import _kova_driver_py as kd  # noqa: E402
from driver_helpers import run_python  # noqa: E402
from kova_driver import ConfigurationError, ConnectionFailed, connect  # noqa: E402
from kova_driver._dsn import parse_dsn, resolve_options  # noqa: E402
from kova_driver.testing import Column, KovaTestServer, NoAnswer, ResultSet, default_handler  # noqa: E402
from tls_certs import Certs, make_certs  # noqa: E402

LOCAL = "localhost"


@pytest.fixture(scope="module")
def certs(tmp_path_factory) -> Certs:
    return make_certs(tmp_path_factory.mktemp("tls"))


def tls_connect(server: KovaTestServer, certs: Certs | None, *, name: str = LOCAL, **options):
    """kova_driver.connect to ``name``:port of the server, trusting the test CA unless told otherwise."""
    options.setdefault("connect_max_retry_count", 0)
    options.setdefault("connect_timeout", 30)  # a failure must come from TLS, never from this limit
    if certs is not None:
        options.setdefault("tls_ca", certs.ca)
    return connect(environ={}, host=f"{name}:{server.port}", org=server.org, user=server.user,
                   password=server.password, **options)


def failure_note(info: pytest.ExceptionInfo[ConnectionFailed]) -> str:
    return " | ".join(getattr(info.value, "__notes__", []))


# -- verification ---------------------------------------------------------------

# (server certificate, mode, host name the client uses, None when it connects or the cause it fails with)
VERIFY_CASES = [
    ("server", "verify-full", LOCAL, None),
    ("server", "verify-full", "127.0.0.1", None),
    ("other_host", "verify-ca", LOCAL, None),
    ("cn_only", "verify-ca", LOCAL, None),
    ("other_host", "verify-full", LOCAL, r"host name mismatch: the server's certificate is not valid for 'localhost'"),
    ("untrusted", "verify-full", LOCAL, r"certificate verify failed: unable to get local issuer certificate"),
    ("untrusted", "verify-ca", LOCAL, r"certificate verify failed: unable to get local issuer certificate"),
    ("expired", "verify-full", LOCAL, r"certificate verify failed: certificate has expired"),
    ("expired", "verify-ca", LOCAL, r"certificate verify failed: certificate has expired"),
    # a host named only in the subject's common name is not a verified host
    ("cn_only", "verify-full", LOCAL, r"host name mismatch: the server's certificate is not valid for 'localhost'"),
    # require with a CA file of its own checks the chain against it, like verify-ca
    ("untrusted", "require", LOCAL, r"certificate verify failed: unable to get local issuer certificate"),
    ("expired", "require", LOCAL, r"certificate verify failed: certificate has expired"),
    ("other_host", "require", LOCAL, None),
]


@pytest.mark.parametrize("cert, mode, name, cause", VERIFY_CASES)
def test_verification_outcome_and_what_reaches_the_server(certs, cert, mode, name, cause):
    with KovaTestServer(tls=getattr(certs, cert)) as server:
        if cause is None:
            with tls_connect(server, certs, name=name, tls=mode) as conn:
                assert conn.scalar("select 1") == 1
            (auth,) = server.auths
            assert auth.message.password == server.password
        else:
            with pytest.raises(ConnectionFailed) as info:
                tls_connect(server, certs, name=name, tls=mode)
            assert re.search(r"Connect failed - " + cause, failure_note(info)), failure_note(info)
            # the handshake failed before the session sent anything: no frame,
            # the password least of all, reached the server
            assert server.received == [] and server.connections == []


@pytest.mark.parametrize("cert", ["untrusted", "expired", "other_host"])
def test_require_without_a_ca_file_checks_nothing(certs, cert):
    with KovaTestServer(tls=getattr(certs, cert)) as server:
        with tls_connect(server, None, tls="require") as conn:
            assert conn.scalar("select 1") == 1


def test_the_system_trust_store_does_not_know_a_private_ca(certs):
    with KovaTestServer(tls=certs.server) as server:
        with pytest.raises(ConnectionFailed) as info:
            tls_connect(server, None, tls="verify-full")
        assert "certificate verify failed" in failure_note(info)
        assert server.received == []


def test_the_system_trust_store_follows_ssl_cert_file(certs, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs.ca))
    with KovaTestServer(tls=certs.server) as server:
        with tls_connect(server, None, tls="verify-full") as conn:
            assert conn.scalar("select 1") == 1


def test_a_failed_attempt_is_logged_with_its_cause(certs):
    with KovaTestServer(tls=certs.untrusted) as server:
        r = run_python(f"""
            import _kova_driver_py as kd
            kd.set_log_level(kd.LOG_INFO)
            h = kd.SessionConfig().host("localhost:{server.port}").user("o", "u", "secret-pw") \\
                .tls("verify-full", {str(certs.ca)!r}, None, None).connect_max_retry_count(1) \\
                .connect_backoff_base_duration(0.01).build()
            print(h.status())
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "SessionStatus.NoReachableHosts"
    lines = [ln for ln in r.stderr.splitlines() if "Connection attempt to" in ln]
    assert len(lines) == 2, r.stderr  # one attempt per pass, then the backoff and the next pass
    for ln in lines:
        assert " WARN " in ln and "Connect failed" in ln
    # the listing goes on over the next lines, down to the cause
    assert r.stderr.count("certificate verify failed: unable to get local issuer certificate") == 2, r.stderr
    assert "secret-pw" not in r.stderr


@pytest.mark.parametrize("with_cert", [True, False])
def test_a_server_that_asks_for_a_client_certificate(certs, with_cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*certs.server)
    ctx.load_verify_locations(certs.ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    client = dict(tls_cert=certs.client[0], tls_key=certs.client[1]) if with_cert else {}
    with KovaTestServer(tls=ctx) as server:
        if with_cert:
            with tls_connect(server, certs, **client) as conn:
                assert conn.scalar("select 1") == 1
        else:
            with pytest.raises(ConnectionFailed):
                tls_connect(server, certs)
            assert server.auths == []


# -- one side without TLS --------------------------------------------------------


def test_a_tls_client_against_a_plain_server_says_so(certs):
    with KovaTestServer() as server:
        with pytest.raises(ConnectionFailed) as info:
            tls_connect(server, certs, tls="require")
        assert "server does not speak TLS" in failure_note(info)
        assert server.auths == []


def test_a_plain_client_against_a_tls_server_is_closed_before_its_timeout(certs):
    with KovaTestServer(tls=certs.server, tls_handshake_timeout=0.5) as server:
        with pytest.raises(ConnectionFailed) as info:
            tls_connect(server, None)  # no TLS option: plain TCP, waiting up to 30 s to connect
        note = failure_note(info)
        # the server's close ends the attempt, not the client's limit
        assert "Recv failed" in note and "timed out" not in note, note
        assert server.received == []


# -- the session's work over TLS ----------------------------------------------------

BIG = ResultSet(columns=[Column("id", "i64"), Column("x", "f64")],
                rows=[(i, i / 2) for i in range(50_000)], rows_per_part=997)


def test_queries_in_flight_results_over_many_records_and_cancels(certs):
    def handler(query):
        if query.sql == "big":
            return BIG
        if query.sql == "forever":
            return NoAnswer()
        return default_handler(query)  # one row: 1

    with KovaTestServer(tls=certs.server, handler=handler) as server:
        cfg = kd.SessionConfig().host(f"localhost:{server.port}").user(server.org, server.user, server.password)
        h = cfg.tls("verify-full", str(certs.ca), None, None).ping_interval(0.05).build()
        assert h.status() is kd.SessionStatus.Connected
        waiting, cancel = h.submit_query("forever")
        many = [h.submit_query("big" if i % 8 == 0 else "small")[0] for i in range(64)]
        for i, r in enumerate(many):
            (rows,) = r.get()
            assert len(rows) == (50_000 if i % 8 == 0 else 1)
        assert h.run_query("big")[0].to_list()[-1] == (49_999, 49_999 / 2)
        cancel.cancel()
        with pytest.raises(RuntimeError, match=r"^Runtime error: Canceled$"):
            waiting.get()
        server.wait_for(lambda s: len(s.pings) >= 3)  # pings go out and are answered over TLS
        assert h.status() is kd.SessionStatus.Connected


@pytest.mark.parametrize("how", ["dropped", "idle timeout"])
def test_reconnects_over_tls(certs, how):
    with KovaTestServer(tls=certs.server) as server:
        cfg = kd.SessionConfig().host(f"localhost:{server.port}").user(server.org, server.user, server.password)
        h = cfg.tls("verify-full", str(certs.ca), None, None).keepalive_timeout(1.0).ping_interval(0.1).build()
        assert h.run_query("a")[0].to_list() == [(1,)]
        if how == "dropped":
            server.drop_connections()
        else:
            server.silent = True  # no pongs: the idle limit ends the connection
        server.wait_for(lambda s: len(s.connections) >= 2, timeout=10)
        server.silent = False
        assert h.run_query("b")[0].to_list() == [(1,)]
        assert all(a.message.password == server.password for a in server.auths)


# -- options ------------------------------------------------------------------------


@pytest.mark.parametrize("dsn, keywords, expect", [
    ("kova://h", {}, "off"),
    ("kova://h?tls=verify-full&tls_ca=/c/ca.pem", {}, ("verify-full", "/c/ca.pem", None, None)),
    ("kova://h?tls=require", {}, ("require", None, None, None)),
    ("kova://h?tls_ca=ca.pem&tls_cert=c.pem&tls_key=k.pem", {}, ("verify-full", "ca.pem", "c.pem", "k.pem")),
    ("kova://h?tls=verify-ca", {"tls": "verify-full"}, ("verify-full", None, None, None)),
    ("kova://h", {"tls": True}, ("verify-full", None, None, None)),
    ("kova://h?tls=require", {"tls": False}, "off"),
    ("kova://h?tls=verify-ca", {"tls_ca": "x.pem"}, ("verify-ca", "x.pem", None, None)),
])
def test_tls_options_from_the_dsn_and_keywords(dsn, keywords, expect):
    opts = resolve_options(dsn, environ={}, password="pw", **keywords)
    mode = opts.tls_mode()
    assert (mode if mode == "off" else (mode, opts.tls_ca, opts.tls_cert, opts.tls_key)) == expect
    assert "pw" not in repr(opts)


@pytest.mark.parametrize("dsn, keywords, error, message", [
    ("kova://h?tls=maybe", {}, ConfigurationError, r"option tls='maybe': expected one of off, require"),
    ("kova://h?tls=", {}, ConfigurationError, r"option tls=''"),
    ("kova://h?tls_ca=", {}, ConfigurationError, r"option tls_ca='': expected a file name"),
    ("kova://h", {"tls": "yes"}, ConfigurationError, r"tls='yes': expected one of"),
    ("kova://h", {"tls": 1}, TypeError, r"tls must be a str or a bool"),
    ("kova://h?tls=off&tls_ca=ca.pem", {}, ConfigurationError, r"tls=off cannot go with tls_ca"),
    ("kova://h?tls_cert=c.pem", {}, ConfigurationError, r"tls_cert and tls_key go together"),
])
def test_bad_tls_options_are_refused(dsn, keywords, error, message):
    with pytest.raises(error, match=message):
        resolve_options(dsn, environ={}, password="pw", **keywords).session_config()


def test_session_config_text_is_unchanged_without_tls():
    plain = kd.SessionConfig().host("h").user("o", "u", "s3cret")
    off = kd.SessionConfig().host("h").user("o", "u", "s3cret").tls("off", "ca.pem", None, None)
    assert repr(off) == repr(plain) and str(off) == str(plain)
    assert "tls" not in repr(plain)
    on = kd.SessionConfig().host("h").user("o", "u", "s3cret").tls("verify-ca", "ca.pem", "c.pem", "k.pem")
    assert repr(on).endswith(', retry_queries_on_reconnect: false, tls: Some(Tls { mode: verify-ca, '
                             'ca_file: Some("ca.pem"), cert_file: Some("c.pem"), key_file: Some("k.pem") }) }')
    assert "s3cret" not in repr(on)


@pytest.mark.parametrize("args, error, message", [
    (("sometimes", None, None, None), ValueError, r"invalid TLS mode 'sometimes'"),
    (("verify-full", None, "c.pem", None), ValueError, r"cert_file and key_file go together"),
    (("verify-full", 3, None, None), TypeError, r"ca_file"),
])
def test_session_config_tls_refuses_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        kd.SessionConfig().tls(*args)


def test_a_missing_tls_file_fails_the_build_naming_it(tmp_path):
    missing = tmp_path / "nowhere.pem"
    cfg = kd.SessionConfig().host("h").user("o", "u", "s3cret").tls("verify-full", str(missing), None, None)
    with pytest.raises(ConnectionError, match=r"^Invalid TLS settings: cannot load the CA file '.*nowhere\.pem'"):
        cfg.build()


def test_dsn_parser_reads_the_tls_options_as_given():
    opts = parse_dsn("kova://ana:s3cret@db1/acme?tls=verify-ca&tls_ca=%2Fetc%2Fca.pem")
    assert (opts.tls, opts.tls_ca) == ("verify-ca", "/etc/ca.pem")
    assert "s3cret" not in repr(opts)


# -- the development server and the kova command -----------------------------------


def test_the_development_server_serves_tls(certs):
    pytest.importorskip("duckdb")
    from kova_driver.server import DevServer

    with DevServer(tls=certs.server) as dev:
        assert "tls=True" in repr(dev)
        session = dev.connect()  # its own session_config() encrypts without checking
        try:
            assert session.run_query("select 6 * 7 as x")[0].to_list() == [(42,)]
        finally:
            session.stop()
        with connect(environ={}, host=f"localhost:{dev.test_server.port}", org=dev.org, user=dev.user,
                     password=dev.password, tls_ca=certs.ca, connect_max_retry_count=0) as conn:
            assert conn.scalar("select 'over tls'") == "over tls"


def test_kova_serve_with_a_throwaway_certificate_and_kova_query_trusting_it():
    pytest.importorskip("duckdb")
    from test_cli import kova, kova_popen
    from kova_driver.server._tls import fingerprint

    proc = kova_popen("serve", "--port", "0", "--tls-self-signed", KOVA_PASSWORD="served-pw")
    try:
        said = proc.stderr.readline()
        m = re.search(r"SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2}); .* tls_ca=(\S+)$", said.strip())
        assert m, said
        ready = proc.stdout.readline()
        host = re.search(r" on (127\.0\.0\.1:\d+) over TLS for", ready).group(1)
        assert fingerprint(m.group(2)) == m.group(1)
        port = host.rsplit(":", 1)[1]
        base = ("query", "--host", f"localhost:{port}", "select 42 as x", "--format", "csv")
        trusted = kova(*base, "--tls-ca", m.group(2), password="served-pw")
        assert trusted.returncode == 0, trusted.stderr
        assert trusted.stdout.splitlines() == ["x", "42"]
        unverified = kova(*base, "--tls", "require", password="served-pw")
        assert unverified.returncode == 0, unverified.stderr
        untrusted = kova(*base, "--tls", "verify-full", password="served-pw")
        assert untrusted.returncode == 1 and "certificate verify failed" in untrusted.stderr, untrusted.stderr
        plain = kova(*base, "--timeout", "30", password="served-pw")
        assert plain.returncode == 1 and "served-pw" not in plain.stderr + plain.stdout
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.communicate()


@pytest.mark.parametrize("args, message", [
    (("serve", "--tls-cert", "c.pem"), "--tls-cert and --tls-key go together"),
    (("serve", "--tls-self-signed", "--tls-key", "k.pem"), "--tls-self-signed cannot go with"),
    (("serve", "--tls-cert", "nowhere.pem", "--tls-key", "nowhere.key"), "cannot read nowhere.pem"),
    (("query", "--tls-ca", "ca.pem", "select 1"), "the TLS options need a server address"),
    (("query", "--host", "h", "--tls", "maybe", "select 1"), "invalid choice: 'maybe'"),
])
def test_kova_tls_command_line_mistakes_exit_with_2(args, message):
    pytest.importorskip("duckdb")
    from test_cli import kova

    r = kova(*args, password="pw")
    assert r.returncode == 2 and message in r.stderr, r.stderr


def test_dbapi_connect_passes_the_tls_options_through(certs):
    from kova_driver import dbapi

    with KovaTestServer(tls=certs.server) as server:
        conn = dbapi.connect(f"kova://{server.user}@localhost:{server.port}/{server.org}?tls_ca={certs.ca}",
                             password=server.password, connect_max_retry_count=0)
        try:
            cur = conn.cursor()
            cur.execute("select 1")
            assert cur.fetchall() == [(1,)]
        finally:
            conn.close()
        with pytest.raises(dbapi.OperationalError):
            dbapi.connect(f"kova://{server.user}@localhost:{server.port}/{server.org}",
                          password=server.password, tls="verify-full", connect_max_retry_count=0)


def test_an_encrypted_client_key_is_refused_without_asking_for_its_pass_phrase(certs, tmp_path):
    from cryptography.hazmat.primitives import serialization

    key = serialization.load_pem_private_key(certs.client[1].read_bytes(), None)
    locked = tmp_path / "locked.key"
    locked.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.BestAvailableEncryption(b"hunter2")))
    cfg = kd.SessionConfig().host("h").user("o", "u", "s3cret").tls("verify-full", str(certs.ca),
                                                                    str(certs.client[0]), str(locked))
    with pytest.raises(ConnectionError, match=r"^Invalid TLS settings: cannot load the client key '.*locked\.key'"):
        cfg.build()
