"""connect(): DSN and options, the Connection's calls, timeouts, reconnects and typed session errors."""

from __future__ import annotations

import asyncio

import pytest

from driver_helpers import closed_port, wait_status
from kova_driver import SessionStatus
from kova_driver import errors as E
from kova_driver._dsn import parse_dsn, resolve_options
from kova_driver.connection import Connection, async_connect, connect
from kova_driver.testing import AuthMode, KovaTestServer, NoAnswer, QueryErrorCode, QueryErrorItem

SECRET = "s3cr#t:@/?%&pw"
SECRET_DSN = "s3cr%23t%3A%40%2F%3F%25%26pw"

# ---------------------------------------------------------------------------
# DSN

DSN_CASES = [
    ("kova://ana:pw@db1:4000,db2/acme?connect_timeout=3&keepalive_timeout=15",
     dict(hosts=["db1:4000", "db2:31339"], org="acme", user="ana", password="pw",
          settings={"connect_timeout": 3.0, "keepalive_timeout": 15.0})),
    (f"kova://an%C3%A4:{SECRET_DSN}@db1/my%20org", dict(user="anä", password=SECRET, org="my org")),
    ("kova://[::1]:4000,[fe80::1%25eth0],10.0.0.1/o", dict(hosts=["[::1]:4000", "[fe80::1%eth0]:31339",
                                                               "10.0.0.1:31339"])),
    ("KOVA://u@h", dict(hosts=["h:31339"], user="u", password=None, org=None)),
    ("kova://h?randomize_host_order=yes&connect_max_retry_count=-1&reconnect=off",
     dict(settings={"randomize_host_order": True, "connect_max_retry_count": -1}, reconnect=False)),
    ("kova://h?connect_backoff_base_duration=0.1&connect_backoff_factor=1.5&connect_backoff_max_duration=2"
     "&ping_interval=1", dict(settings={"connect_backoff_base_duration": 0.1, "connect_backoff_factor": 1.5,
                                        "connect_backoff_max_duration": 2.0, "ping_interval": 1.0})),
    ("kova://u:@h", dict(password="")),
    ("kova://", dict(hosts=[], user=None, org=None)),
]


@pytest.mark.parametrize("dsn, want", DSN_CASES)
def test_dsn_forms(dsn, want):
    got = parse_dsn(dsn)
    for name, value in want.items():
        assert getattr(got, name) == value, name


BAD_DSNS = [
    ("postgres://u:pw@h/o", "must start with kova://"),
    ("kova://u:pw@h/o?color=red", "unknown option 'color'"),
    ("kova://u:pw@h/o?connect_timeout=1&connect_timeout=2", "given twice"),
    ("kova://u:pw@h/o?connect_timeout=soon", "connect_timeout='soon'"),
    ("kova://u:pw@h/o?connect_timeout=nan", "finite"),
    ("kova://u:pw@h/o?randomize_host_order=2", "true/false"),
    ("kova://u:pw@h/o?connect_timeout", "has no value"),
    ("kova://u:pw@h/o?password=x", "not in an option"),
    ("kova://u:pw@h:70000/o", "from 1 to 65535"),
    ("kova://u:pw@h:0/o", "from 1 to 65535"),
    ("kova://u:pw@h:/o", "from 1 to 65535"),
    ("kova://u:pw@::1/o", "IPv6 addresses in brackets"),
    ("kova://u:pw@[::1/o", "bad IPv6"),
    ("kova://u:pw@[::1]x/o", "unexpected text"),
    ("kova://u:pw@h,,g/o", "empty host"),
    ("kova://u:pw@h/o/x", "one organization"),
    ("kova://u:pw@h/o#frag", "fragment"),
    ("kova://u:p w@h/o", "blanks or control"),
    ("kova://u:pw%2@h/o", "percent-encoding in the password"),
    ("kova://u:pw%FF@h/o", "not UTF-8"),
    ("kova://u:p@w@h/o", "more than one '@'"),
    ("kova://u:pw@bad_host!/o", "host name"),
]


@pytest.mark.parametrize("dsn, message", BAD_DSNS)
def test_bad_dsns_are_refused_without_the_password(dsn, message):
    with pytest.raises(E.ConfigurationError) as info:
        parse_dsn(dsn)
    assert message in str(info.value)
    for secret in ("pw", "p w", "p@w"):
        assert f":{secret}" not in str(info.value)


@pytest.mark.parametrize("dsn", [
    # A password with stray reserved characters must not leak into a host or option error.
    "kova://u:pa?ss/wo:rd@h:99999/o", "kova://h:secretpw/o", "kova://u:x%zzsecretpw@h/o",
])
def test_misplaced_passwords_never_show_in_errors(dsn):
    with pytest.raises(E.ConfigurationError) as info:
        parse_dsn(dsn)
    assert "secretpw" not in str(info.value) and "wo:rd" not in str(info.value)


def test_precedence_keywords_over_dsn_over_environment():
    env = {"KOVA_DSN": "kova://envdsn:dsnpw@dsnhost/dsnorg", "KOVA_HOST": "envhost",
           "KOVA_ORG": "envorg", "KOVA_USER": "envuser", "KOVA_PASSWORD": "envpw"}
    got = resolve_options(environ=env)
    assert (got.hosts, got.org, got.user, got.password) == (["dsnhost:31339"], "dsnorg", "envdsn", "dsnpw")
    got = resolve_options("kova://h2", environ=env, user="kw", port=4000, host=["a", "b:5"],
                          connect_timeout=2)
    assert (got.hosts, got.org, got.user, got.password) == (["a:4000", "b:5"], "envorg", "kw", "envpw")
    assert got.settings == {"connect_timeout": 2}
    got = resolve_options(environ={"KOVA_HOST": "x,[::1]:7", "KOVA_PASSWORD": "p"})
    assert (got.hosts, got.org, got.user) == (["x:31339", "[::1]:7"], "dev", "dev")


@pytest.mark.parametrize("options, error, message", [
    (dict(colour="red"), TypeError, "unknown option(s) colour"),
    (dict(host=3), TypeError, "sequence of str"),
    (dict(host="h", port=0), E.ConfigurationError, "port"),
    (dict(host="h", password=5), TypeError, "password must be a str"),
])
def test_bad_keywords(options, error, message):
    with pytest.raises(error) as info:
        resolve_options(environ={}, **options)
    assert message in str(info.value)


@pytest.mark.parametrize("options, error, message", [
    (dict(password="pw"), E.ConfigurationError, "no host given"),
    (dict(host="h"), E.ConfigurationError, "no password given"),
    (dict(host="h", password="pw", connect_timeout=-1), E.ConfigurationError, "connect_timeout: cannot convert"),
    (dict(host="h", password="pw", connect_backoff_factor=0.5), E.ConfigurationError, "invalid backoff factor"),
    (dict(host="h", password="pw", connect_max_retry_count=2**40), E.ConfigurationError, "connect_max_retry_count"),
    (dict(host="h", password="pw", randomize_host_order=1), TypeError, "randomize_host_order"),
])
def test_options_the_session_refuses(options, error, message):
    with pytest.raises(error) as info:
        connect(environ={}, **options)
    assert message in str(info.value)


def _refusal(dsn=None, **options):
    """The ConfigurationError connect() raises, or None when it made a connection (closed again)."""
    try:
        conn = connect(dsn, wait=False, **options)
    except E.ConfigurationError as e:
        return e
    conn.close()
    return None


@pytest.mark.parametrize("name, text, refused", [
    ("ping_interval", "0", True),  # pinged the server without pause
    ("ping_interval", "0.0", True),
    ("ping_interval", "0.009", True),
    ("ping_interval", "0.01", False),
    ("keepalive_timeout", "0", True),  # dropped every connection before it logged in
    ("keepalive_timeout", "1e-9", True),
    ("keepalive_timeout", "-0", True),
    ("keepalive_timeout", "0.01", False),
    ("connect_timeout", "0", True),  # gave up every attempt at once
    ("connect_timeout", "0.000001", True),
    ("connect_timeout", "0.01", False),
])
@pytest.mark.parametrize("given_as", ["keyword", "dsn"])
def test_pacing_settings_below_ten_milliseconds_are_refused(name, text, refused, given_as):
    host = closed_port()
    if given_as == "keyword":
        error = _refusal(environ={}, host=host, password="pw", connect_max_retry_count=0, **{name: float(text)})
    else:
        error = _refusal(f"kova://u:{SECRET_DSN}@{host}/o?connect_max_retry_count=0&{name}={text}", environ={})
    if not refused:
        assert error is None
        return
    assert error is not None, f"{name}={text} was taken"
    assert name in str(error) and "at least 0.01 seconds" in str(error)
    assert SECRET not in str(error)


def test_a_dsn_that_moves_the_target_never_reaches_the_other_host():
    # The password from the environment, a host with TLS and a CA written, and an '@' in the CA's file
    # name: read from the last '@', the session went in clear to the host after it and logged in there.
    with KovaTestServer(password=SECRET) as trap:
        dsn = f"kova://db1.example.com/{trap.org}?tls=verify-full&tls_ca=/srv/certs@{trap.host}/ca.pem"
        try:
            conn = connect(dsn, environ={"KOVA_PASSWORD": SECRET}, connect_max_retry_count=0)  # waits
        except E.ConfigurationError as e:
            error = e
        except E.SessionEnded:
            error = None
        else:
            conn.close()
            error = None
        assert trap.auths == [] and trap.connection_count == 0
    assert error is not None and "'@' after the host list" in str(error)
    assert SECRET not in str(error) and trap.host not in str(error)


def test_every_session_setting_reaches_the_config():
    opts = resolve_options(environ={}, host="db1", org="o", user="u", password=SECRET, connect_max_retry_count=-1,
                           connect_timeout=1.5, connect_backoff_base_duration=0.2, connect_backoff_factor=3,
                           connect_backoff_max_duration=4, keepalive_timeout=5, ping_interval=0.5,
                           randomize_host_order=True)
    text = str(opts.session_config())
    assert text == ('SessionConfig { hosts: ["db1:31339"], auth: Some(Basic { org: "o", user: "u", pwd: ****** }), '
                    "connect_max_retry_count: None, connect_timeout: 1.5s, connect_backoff_base: 200ms, "
                    "connect_backoff_factor: 3.0, connect_backoff_max: 4s, keepalive_timeout: 5s, "
                    "ping_interval: 500ms, randomize_host_order: true, retry_queries_on_reconnect: false }")
    assert SECRET not in repr(opts) and "'***'" in repr(opts)


# ---------------------------------------------------------------------------
# Against a server


@pytest.fixture
def server():
    with KovaTestServer() as srv:
        yield srv


def opts(srv: KovaTestServer, **more):
    return dict(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password, **more)


def test_with_block_stops_the_session_and_repr_hides_the_password(server):
    with connect(**opts(server)) as conn:
        assert isinstance(conn, Connection) and conn.status() is SessionStatus.Connected
        assert conn.scalar("select 1") == 1
        assert server.password not in repr(conn) and server.host in repr(conn)
    assert conn.closed and conn.handle.status() is SessionStatus.Stopped
    with pytest.raises(E.SessionEnded) as info:
        conn.query("select 1")
    assert type(info.value) is E.SessionEnded and str(info.value) == E.SESSION_ENDED_TEXT
    assert info.value.status is SessionStatus.Stopped
    assert "closed" in info.value.__notes__[-1]


def test_dsn_from_the_environment(server, monkeypatch):
    monkeypatch.setenv("KOVA_DSN", f"kova://{server.user}@{server.host}/{server.org}")
    monkeypatch.setenv("KOVA_PASSWORD", server.password)
    with connect() as conn:
        assert conn.scalar("select 1") == 1


def test_query_shapes(server):
    from kova_driver.testing import Column, ResultSet

    def handler(q):
        one = ResultSet(columns=[Column("a", "i64")], rows=[(1,)])
        two = ResultSet(columns=[Column("a", "i64"), Column("b", "i64")], rows=[(1, 2), (3, 4)])
        empty = ResultSet(columns=[Column("a", "i64")], rows=[])
        return {"one": [one], "two": [two], "both": [one, two], "empty": [empty], "none": []}[q.sql]

    server.handler = handler
    with connect(**opts(server)) as conn:
        assert conn.query("one").to_list() == [(1,)]
        assert [len(r) for r in conn.query_all("both")] == [1, 2]
        assert conn.scalar("one") == 1 and conn.scalar("empty") is None
        for sql, message in [("two", "one column"), ("none", "the server sent 0"), ("both", "the server sent 2")]:
            with pytest.raises(E.ResultShapeError, match=message):
                conn.scalar(sql)
        sent = len(server.queries)
        with pytest.raises(E.ResultShapeError, match="several"):
            conn.query("select 1; select 2")
        assert len(server.queries) == sent, "a text of several statements is refused before it is sent"
        # Semicolons in literals and comments, and a trailing one, still make one statement.
        server.handler = None
        assert conn.query("select ';' /* ; */; -- ; comment").to_list() == [(1,)]


@pytest.mark.parametrize("code, cls", [
    (QueryErrorCode.Canceled, E.QueryCanceled),
    (QueryErrorCode.PlannerError, E.CompilationError),
    (QueryErrorCode.MemQuotaExceeded, E.ResourceLimitExceeded),
    (QueryErrorCode.InternalError, E.InternalServerError),
])
def test_server_errors_are_typed_and_keep_their_text(server, code, cls):
    server.handler = lambda q: [QueryErrorItem(code, "it's broken")]
    with connect(**opts(server)) as conn:
        with pytest.raises(cls) as blocking:
            conn.query("x")
        with pytest.raises(cls) as awaited:
            asyncio.run(conn.async_query("x"))
    assert isinstance(blocking.value, RuntimeError) and blocking.value.code == int(code)
    assert str(blocking.value) == str(awaited.value)
    with pytest.raises(RuntimeError) as raw:
        conn.handle.restart()
        conn.handle.run_query("x")
    assert str(raw.value) == str(blocking.value)


def test_async_twins_and_async_with(server):
    async def main():
        async with await async_connect(**opts(server)) as conn:
            assert await conn.async_scalar("q") == 1
            assert len(await conn.async_query_all("q")) == 1
            assert (await conn.async_query("q")).to_list() == [(1,)]
            assert await conn.async_status() is SessionStatus.Connected
        return conn

    conn = asyncio.run(main())
    assert conn.closed and conn.status() is SessionStatus.Stopped


@pytest.mark.parametrize("mode", ["blocking", "async"])
def test_timeout_cancels_the_query_on_the_server(server, mode):
    server.handler = lambda q: NoAnswer() if q.sql == "slow" else [QueryErrorItem(QueryErrorCode.Canceled, "")]
    with connect(**opts(server)) as conn:
        with pytest.raises(E.QueryTimeout) as info:
            if mode == "blocking":
                conn.query("slow", timeout=0.2)
            else:
                asyncio.run(conn.async_query("slow", timeout=0.2))
        assert isinstance(info.value, TimeoutError) and isinstance(info.value, E.QueryCanceled)
        assert info.value.timeout == 0.2
        server.wait_for(lambda s: len(s.cancels) == 1)
        assert server.cancels[0].message.guid == server.queries[-1].message.guid
        # The connection stays usable.
        server.handler = None
        assert conn.scalar("fast", timeout=30) == 1


def test_timeout_also_bounds_a_connect_phase(server):
    server.auth_mode = AuthMode.NoReply
    with connect(**opts(server, connect_timeout=60, keepalive_timeout=60), wait=False) as conn:
        with pytest.raises(E.QueryTimeout):
            conn.query("q", timeout=0.2)


@pytest.mark.parametrize("bad", [0, -1, "1", True])
def test_bad_timeouts(server, bad):
    with connect(**opts(server)) as conn:
        with pytest.raises((TypeError, ValueError)):
            conn.query("q", timeout=bad)


def test_refused_login_is_authentication_failed_and_never_retried(server):
    server.auth_mode = AuthMode.Refuse
    with pytest.raises(E.AuthenticationFailed) as info:
        connect(**opts(server))
    assert info.value.status is SessionStatus.AuthenticationFailed
    assert server.password not in str(info.value)
    with connect(**opts(server), wait=False) as conn:
        for call in (lambda: conn.query("q"), lambda: asyncio.run(conn.async_query("q"))):
            with pytest.raises(E.AuthenticationFailed) as info:
                call()
            assert str(info.value) == E.SESSION_ENDED_TEXT
            assert isinstance(info.value, RuntimeError) and info.value.status is SessionStatus.AuthenticationFailed
            assert any("refused the credentials" in n for n in info.value.__notes__)
        attempts = len(server.auths)
    assert attempts == 2, "one login per session, none repeated by the calls"


def test_unreachable_host_is_connection_failed():
    with pytest.raises(E.ConnectionFailed) as info:
        connect(environ={}, host=closed_port(), password="pw", connect_max_retry_count=0)
    assert info.value.status is SessionStatus.NoReachableHosts


@pytest.mark.parametrize("mode", ["blocking", "async"])
def test_next_call_reconnects_after_the_session_gave_up(server, mode):
    fast = dict(connect_max_retry_count=0, connect_timeout=5, ping_interval=0.05, keepalive_timeout=5)
    with connect(**opts(server, **fast)) as conn:
        server.refuse_connections = True
        server.drop_connections()
        wait_status(conn, SessionStatus.NoReachableHosts)  # the drop is noticed asynchronously
        server.refuse_connections = False
        if mode == "blocking":
            assert conn.scalar("q") == 1
        else:
            assert asyncio.run(conn.async_scalar("q")) == 1


def test_the_session_itself_restarts_for_a_query_after_giving_up(server):
    """reconnect lives in the session: the handle's own calls, single and batch, restart it too;
    turned off on the Connection, or after close(), the next call ends at once."""
    fast = dict(connect_max_retry_count=0, connect_timeout=5, ping_interval=0.05, keepalive_timeout=5)

    def give_up(conn):
        server.refuse_connections = True
        server.drop_connections()
        wait_status(conn, SessionStatus.NoReachableHosts)
        server.refuse_connections = False

    with connect(**opts(server, **fast)) as conn:
        assert conn.handle._give_up_cause() is None
        give_up(conn)
        cause = conn.handle._give_up_cause()
        assert cause.startswith("Session failure: NoHosts - "), cause
        assert conn.handle.run_query("select 1")[0].to_list() == [(1,)]
        assert conn.handle._give_up_cause() is None
        give_up(conn)
        assert conn.handle._run_queries(["select 2"])[0][0].to_list() == [(1,)]

        give_up(conn)
        conn.reconnect = False
        for call in (lambda: conn.handle.run_query("q"), lambda: conn.query("q")):
            with pytest.raises(E.ConnectionFailed) as info:
                call()
            assert str(info.value.__cause__) == conn.handle._give_up_cause()
        conn.reconnect = True
        assert conn.scalar("select 3") == 1

        give_up(conn)
        conn.close()
        with pytest.raises(E.SessionEnded) as ended:
            conn.query("q")
        assert ended.value.status is SessionStatus.NoReachableHosts
        conn.restart()
        assert conn.scalar("select 4") == 1


def test_without_reconnect_a_gave_up_session_raises_connection_failed(server):
    fast = dict(connect_max_retry_count=0, connect_timeout=5, reconnect=False)
    with connect(**opts(server, **fast)) as conn:
        server.refuse_connections = True
        server.drop_connections()
        wait_status(conn, SessionStatus.NoReachableHosts)
        server.refuse_connections = False
        with pytest.raises(E.ConnectionFailed) as info:
            conn.query("q")
        assert str(info.value) == E.SESSION_ENDED_TEXT
        assert info.value.status is SessionStatus.NoReachableHosts
        conn.restart()
        assert conn.scalar("q") == 1
