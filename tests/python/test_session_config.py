"""SessionConfig: setters, argument conversion, text form, borrows and build."""

import re

import numpy as np
import pytest

from kova_driver import SessionConfig, SessionHandle

DEFAULT_TEXT = (
    "SessionConfig { hosts: [], auth: None, connect_max_retry_count: Some(3), connect_timeout: 3s, "
    "connect_backoff_base: 100ms, connect_backoff_factor: 2.0, connect_backoff_max: 30s, keepalive_timeout: 15s, "
    "ping_interval: 10s, randomize_host_order: false, retry_queries_on_reconnect: false }"
)


def field(cfg, name):
    """The value of one field in the text form."""
    match = re.search(rf"\b{name}: (Some\(Basic \{{.*?\}}\)|\[.*?\]|[^,]+?)(, | \}}$)", repr(cfg))
    assert match, repr(cfg)
    return match.group(1)


def test_default_text_and_fluent_self():
    cfg = SessionConfig()
    assert repr(cfg) == str(cfg) == DEFAULT_TEXT
    assert cfg.host("db1") is cfg
    assert cfg.host("db2:4000").hosts(("db3", "[::1]")) is cfg
    assert field(cfg, "hosts") == '["db1:31339", "db2:4000", "db3:31339", "[::1]:31339"]'
    assert cfg.hosts([]) is cfg
    assert field(cfg, "hosts") == '["db1:31339", "db2:4000", "db3:31339", "[::1]:31339"]'


@pytest.mark.parametrize("method, value, name, text", [
    ("connect_max_retry_count", 0, "connect_max_retry_count", "Some(0)"),
    ("connect_max_retry_count", 7, "connect_max_retry_count", "Some(7)"),
    ("connect_max_retry_count", -1, "connect_max_retry_count", "None"),
    ("connect_max_retry_count", -7, "connect_max_retry_count", "None"),
    ("connect_max_retry_count", True, "connect_max_retry_count", "Some(1)"),
    ("connect_max_retry_count", np.int64(5), "connect_max_retry_count", "Some(5)"),
    ("connect_timeout", 2, "connect_timeout", "2s"),
    ("connect_timeout", 0, "connect_timeout", "0ns"),
    ("connect_timeout", -0.0, "connect_timeout", "0ns"),
    ("connect_timeout", 1e-10, "connect_timeout", "0ns"),
    ("connect_timeout", 1.5, "connect_timeout", "1.5s"),
    ("connect_backoff_base_duration", 0.25, "connect_backoff_base", "250ms"),
    ("connect_backoff_max_duration", 60, "connect_backoff_max", "60s"),
    ("keepalive_timeout", 2.5e-6, "keepalive_timeout", "2.5µs"),
    ("ping_interval", 0.0015, "ping_interval", "1.5ms"),
    ("ping_interval", np.float32(0.5), "ping_interval", "500ms"),
    ("connect_backoff_factor", 1, "connect_backoff_factor", "1.0"),
    ("connect_backoff_factor", 2.5, "connect_backoff_factor", "2.5"),
    ("connect_backoff_factor", float("inf"), "connect_backoff_factor", "inf"),
    ("randomize_host_order", True, "randomize_host_order", "true"),
    ("randomize_host_order", False, "randomize_host_order", "false"),
    ("randomize_host_order", np.bool_(True), "randomize_host_order", "true"),
    ("restart_on_query", True, "restart_on_query", "true"),
    ("restart_on_query", np.bool_(True), "restart_on_query", "true"),
])
def test_setters(method, value, name, text):
    cfg = SessionConfig()
    assert getattr(cfg, method)(value) is cfg
    assert field(cfg, name) == text


class Seconds:
    """An object with only __float__ / __index__."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)

    def __index__(self):
        return int(self.v)


def test_restart_on_query_shows_only_when_set_and_last():
    cfg = SessionConfig()
    assert cfg.restart_on_query(False) is cfg
    assert repr(cfg) == DEFAULT_TEXT
    cfg.restart_on_query(True)
    assert repr(cfg) == DEFAULT_TEXT[:-2] + ", restart_on_query: true }"
    cfg.tls("require", None, None, None)
    assert repr(cfg).endswith("key_file: None }), restart_on_query: true }")
    cfg.restart_on_query(restart_on_query=False)
    assert repr(cfg).endswith("key_file: None }) }")


def test_float_and_integer_protocols():
    cfg = SessionConfig().connect_timeout(Seconds(4)).connect_max_retry_count(Seconds(9))
    assert field(cfg, "connect_timeout") == "4s"
    assert field(cfg, "connect_max_retry_count") == "Some(9)"


def test_keyword_names():
    cfg = (SessionConfig().host(hostname="a").hosts(hostnames=["b"])
           .user(organization="o", username="u", password="p").connect_max_retry_count(retry_count=1)
           .connect_timeout(timeout_secs=1).connect_backoff_base_duration(base_secs=1)
           .connect_backoff_factor(factor=3).connect_backoff_max_duration(base_secs=60)
           .keepalive_timeout(timeout_secs=2).ping_interval(interval_secs=3)
           .randomize_host_order(randomize_host_order=True))
    assert repr(cfg) == (
        'SessionConfig { hosts: ["a:31339", "b:31339"], auth: Some(Basic { org: "o", user: "u", pwd: ****** }), '
        "connect_max_retry_count: Some(1), connect_timeout: 1s, connect_backoff_base: 1s, "
        "connect_backoff_factor: 3.0, connect_backoff_max: 60s, keepalive_timeout: 2s, ping_interval: 3s, "
        "randomize_host_order: true, retry_queries_on_reconnect: false }")


class BadSequence:
    """A sequence whose iteration fails half-way."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 0:
            return "ok"
        raise KeyError("boom")


class NoLenSequence:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i < 2:
            return f"h{i}"
        raise IndexError


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.host(1), TypeError, "argument 'hostname': 'int' object is not an instance of 'str'"),
    (lambda c: c.host(b"db"), TypeError, "argument 'hostname': 'bytes' object is not an instance of 'str'"),
    (lambda c: c.hosts("db1"), TypeError, "argument 'hostnames': a single str is not taken as a list of host strings"),
    (lambda c: c.hosts({"a"}), TypeError, "argument 'hostnames': 'set' object is not an instance of 'Sequence'"),
    (lambda c: c.hosts({"a": 1}), TypeError, "argument 'hostnames': 'dict' object is not an instance of 'Sequence'"),
    (lambda c: c.hosts(h for h in ["a"]), TypeError,
     "argument 'hostnames': 'generator' object is not an instance of 'Sequence'"),
    (lambda c: c.hosts(["a", 1]), TypeError, "argument 'hostnames': 'int' object is not an instance of 'str'"),
    (lambda c: c.hosts(BadSequence()), KeyError, "'boom'"),
    (lambda c: c.user("o", 1, "p"), TypeError, "argument 'username': 'int' object is not an instance of 'str'"),
    (lambda c: c.user("o", "u", None), TypeError, "argument 'password': 'NoneType' object is not an instance of 'str'"),
    (lambda c: c.user("o\udc80", "u", "p"), UnicodeEncodeError, None),
    (lambda c: c.connect_max_retry_count(1.0), TypeError,
     "argument 'retry_count': 'float' object cannot be interpreted as an integer"),
    (lambda c: c.connect_max_retry_count("3"), TypeError,
     "argument 'retry_count': 'str' object cannot be interpreted as an integer"),
    (lambda c: c.connect_max_retry_count(2**31), OverflowError, "Python int too large to convert to C int"),
    (lambda c: c.connect_max_retry_count(-2**31 - 1), OverflowError, "Python int too large to convert to C int"),
    (lambda c: c.connect_max_retry_count(2**80), OverflowError, "Python int too large to convert to C int"),
    (lambda c: c.connect_timeout("1"), TypeError, "argument 'timeout_secs': must be real number, not str"),
    (lambda c: c.ping_interval(None), TypeError, "argument 'interval_secs': must be real number, not NoneType"),
    (lambda c: c.connect_timeout(-0.5), ValueError, "cannot convert float seconds to Duration: value is negative"),
    (lambda c: c.keepalive_timeout(-1e-300), ValueError,
     "cannot convert float seconds to Duration: value is negative"),
    (lambda c: c.connect_timeout(float("inf")), ValueError,
     "cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda c: c.connect_backoff_base_duration(float("nan")), ValueError,
     "cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda c: c.connect_backoff_max_duration(2.0**64), ValueError,
     "cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda c: c.connect_timeout(2**1100), OverflowError, None),
    (lambda c: c.connect_backoff_factor(0.999), ValueError, "invalid backoff factor"),
    (lambda c: c.connect_backoff_factor(float("nan")), ValueError, "invalid backoff factor"),
    (lambda c: c.connect_backoff_factor(-float("inf")), ValueError, "invalid backoff factor"),
    (lambda c: c.randomize_host_order(1), TypeError,
     "argument 'randomize_host_order': 'int' object is not an instance of 'bool'"),
    (lambda c: c.randomize_host_order(None), TypeError,
     "argument 'randomize_host_order': 'NoneType' object is not an instance of 'bool'"),
    (lambda c: c.restart_on_query(1), TypeError,
     "argument 'restart_on_query': 'int' object is not an instance of 'bool'"),
])
def test_conversion_errors_leave_the_record_unchanged(call, exc, message):
    cfg = SessionConfig().host("keep")
    before = repr(cfg)
    with pytest.raises(exc) as info:
        call(cfg)
    if message is not None:
        assert str(info.value) == message
    if exc is TypeError and message.startswith("argument '"):
        assert isinstance(info.value.__cause__, TypeError)
        assert message.endswith(str(info.value.__cause__))
    assert repr(cfg) == before


def test_hosts_length_is_only_a_hint():
    cfg = SessionConfig().hosts(NoLenSequence())
    assert field(cfg, "hosts") == '["h0:31339", "h1:31339"]'


def test_password_never_shows():
    secret = "hunter2-\N{SNOWMAN}-very-secret"
    cfg = SessionConfig().user("acme", "ana", secret)
    assert field(cfg, "auth") == 'Some(Basic { org: "acme", user: "ana", pwd: ****** })'
    # Not even its length: any password prints the same.
    assert repr(SessionConfig().user("acme", "ana", "x")) == repr(cfg) == str(cfg)
    assert secret not in repr(cfg)
    # A second call replaces the credentials.
    cfg.user("corp", "bob", "other")
    assert field(cfg, "auth") == 'Some(Basic { org: "corp", user: "bob", pwd: ****** })'


def test_unencodable_password_error_shows_no_password():
    secret = "pw-\udc80-secret"
    cfg = SessionConfig()
    with pytest.raises(UnicodeEncodeError) as info:
        cfg.user("acme", "ana", secret)
    err = info.value
    texts = [str(err), repr(err), repr(err.args), str(err.object)]
    assert not any("secret" in t or "\\udc80" in t or "\udc80" in t for t in texts)
    assert err.__cause__ is None and err.__context__ is None
    assert field(cfg, "auth") == "None"


def test_quoting_in_text_form():
    cfg = SessionConfig().host('a"b\\c\n').user("o\t", "u\x01", "p")
    assert field(cfg, "hosts") == r'["a\"b\\c\n:31339"]'
    assert field(cfg, "auth") == r'Some(Basic { org: "o\t", user: "u\u{1}", pwd: ****** })'


def test_reentrant_use_fails_with_borrow_errors():
    cfg = SessionConfig()

    class SetsWhileSetting:
        def __float__(self):
            cfg.host("inner")
            return 1.0

    class ReadsWhileSetting:
        def __index__(self):
            return len(repr(cfg))

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        cfg.connect_timeout(SetsWhileSetting())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        cfg.connect_max_retry_count(ReadsWhileSetting())

    class ReentrantHosts:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                return cfg.build()  # build takes a shared borrow
            raise IndexError

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        cfg.hosts(ReentrantHosts())
    # Every borrow was released.
    assert repr(cfg.host("after")) == DEFAULT_TEXT.replace("hosts: []", 'hosts: ["after:31339"]')


@pytest.mark.parametrize("cfg, message", [
    (SessionConfig(), "No host servers were given"),
    (SessionConfig().user("o", "u", "p"), "No host servers were given"),
    (SessionConfig().host("db1"), "No authentication method specified"),
])
def test_build_refuses_unusable_records(cfg, message):
    with pytest.raises(ConnectionError) as info:
        cfg.build()
    assert str(info.value) == message


def test_build_returns_at_once_and_records_are_independent():
    # Port 1 on loopback: nothing listens there, and build does not wait to find out.
    cfg = SessionConfig().host("127.0.0.1:1").user("o", "u", "p").connect_max_retry_count(0)
    first = cfg.build()
    second = cfg.build()
    assert type(first) is SessionHandle and first is not second
    cfg.host("127.0.0.1:2")
    assert field(cfg, "hosts") == '["127.0.0.1:1", "127.0.0.1:2"]'
    first.stop()
    second.stop()
