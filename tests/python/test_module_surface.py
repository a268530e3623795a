"""What the extension module registers and how its classes and functions present themselves."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import _kova_driver_py as m
import kova_driver
from driver_helpers import sanitizer_env

EXPECTED_ALL = [
    "SessionConfig", "SessionHandle", "ResultHandle", "CancelHandle", "SessionStatus",
    "RowIter", "Rows", "RowType", "set_log_level",
    "LOG_DEBUG", "LOG_ERR", "LOG_INFO", "LOG_TRACE", "__version__",
]
SESSION_CLASSES = ["SessionConfig", "SessionHandle", "ResultHandle", "CancelHandle", "SessionStatus"]
ROW_CLASSES = ["RowIter", "Rows", "RowType"]


def test_registration_order_version_and_reexport():
    assert m.__all__ == EXPECTED_ALL
    assert m.__version__ == "0.10.0"
    assert m.__doc__ == "Tarvo Brindlume KOVA connector"
    assert (m.LOG_ERR, m.LOG_INFO, m.LOG_DEBUG, m.LOG_TRACE) == (0, 1, 2, 3)
    # the package re-exports the extension first, then its own connection layer
    assert kova_driver.__all__[: len(EXPECTED_ALL)] == EXPECTED_ALL
    assert "connect" in kova_driver.__all__
    for name in EXPECTED_ALL:
        assert getattr(kova_driver, name) is getattr(m, name)


@pytest.mark.parametrize("name", SESSION_CLASSES + ROW_CLASSES)
def test_classes_are_final(name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (getattr(m, name),), {})


@pytest.mark.parametrize("name", [n for n in SESSION_CLASSES + ROW_CLASSES if n != "SessionConfig"])
def test_only_session_config_can_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(m, name)()
    assert type(m.SessionConfig()) is m.SessionConfig


def test_module_qualifier():
    for name in SESSION_CLASSES:
        cls = getattr(m, name)
        assert cls.__module__ == "kova_driver"
        assert repr(cls) == f"<class 'kova_driver.{name}'>"
    for name in ROW_CLASSES:
        cls = getattr(m, name)
        assert cls.__module__ != "kova_driver"
        assert cls.__qualname__ == name


@pytest.mark.parametrize("cls, doc", [
    (m.SessionConfig, "A configuration object to create new KOVA client sessions"),
    (m.SessionHandle, "Handle through which users can interact with the KOVA client session"),
    (m.ResultHandle, "Handle through which users can obtain results from submitted KOVA queries"),
    (m.CancelHandle, "Handle through which users can cancel submitted KOVA queries"),
    (m.SessionStatus, "KOVA client session status"),
    (m.Rows, "KOVA query result rows"),
    (m.RowIter, "Python iterator over Rows"),
    (m.RowType, ""),
])
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc


def test_session_config_text_signature():
    assert m.SessionConfig.__text_signature__ == "()"
    assert str(inspect.signature(m.SessionConfig)) == "()"


@pytest.mark.parametrize("func, signature, doc", [
    (m.SessionConfig.host, "($self, hostname)", "Add an KOVA host address (with its port)"),
    (m.SessionConfig.user, "($self, organization, username, password)",
     "Specify arguments for basic client authentication"),
    (m.SessionConfig.connect_backoff_max_duration, "($self, base_secs)",
     "Maximum duration of backoff after each failed round of connection attempts"),
    (m.SessionConfig.build, "($self)",
     "Starts the session after setting all desired options, returns a SessionHandle"),
    (m.SessionHandle.submit_query, "($self, query)", "Submits a query for execution"),
    (m.SessionHandle.run_query, "($self, query)",
     "Sends a query to the server and waits for the result. Returns a list of results as Rows objects"),
    (m.SessionHandle.status, "($self)", "Returns the KOVA client session status as a SessionStatus enum"),
    (m.ResultHandle.try_get, "($self)", "If the result is ready, returns it, otherwise returns None"),
    (m.CancelHandle.cancel, "($self)",
     "Tries to cancel a submitted query. If the query is already done, does nothing."),
    (m.Rows.to_list, "($self)", "Converts rows to a Python list of lists of appropriate Python data types"),
    (m.RowType.is_varlen, "($self)", "Returns whether any of the columns has variable length"),
    (m.set_log_level, "(verbosity)", "Sets the log level for the module"),
])
def test_method_text_signatures(func, signature, doc):
    assert func.__text_signature__ == signature
    assert func.__doc__ == doc


def test_set_log_level_is_owned_by_the_module():
    assert m.set_log_level.__name__ == "set_log_level"
    assert m.set_log_level.__self__ is m
    assert m.set_log_level.__module__ == "_kova_driver_py"
    assert m.Rows.row_type.__doc__ == "Row type of rows"


@pytest.mark.parametrize("call, message", [
    (lambda c: c.user("o"),
     "SessionConfig.user() missing 2 required positional arguments: 'username' and 'password'"),
    (lambda c: c.user(),
     "SessionConfig.user() missing 3 required positional arguments: 'organization', 'username', and 'password'"),
    (lambda c: c.host(),
     "SessionConfig.host() missing 1 required positional argument: 'hostname'"),
    (lambda c: c.host("a", "b"), "SessionConfig.host() takes 1 positional argument but 2 were given"),
    (lambda c: c.build(1), "SessionConfig.build() takes 0 positional arguments but 1 was given"),
    (lambda c: c.host(host="a"), "SessionConfig.host() got an unexpected keyword argument 'host'"),
    (lambda c: c.user("o", "u", "p", organization="o"),
     "SessionConfig.user() got multiple values for argument 'organization'"),
    (lambda c: c.connect_backoff_max_duration(max_secs=1),
     "SessionConfig.connect_backoff_max_duration() got an unexpected keyword argument 'max_secs'"),
    (lambda c: m.set_log_level(), "set_log_level() missing 1 required positional argument: 'verbosity'"),
    (lambda c: m.set_log_level(level=1), "set_log_level() got an unexpected keyword argument 'level'"),
    (lambda c: m.SessionConfig(1), "SessionConfig() takes 0 positional arguments but 1 was given"),
    (lambda c: m.SessionConfig(x=1), "SessionConfig() got an unexpected keyword argument 'x'"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_argument_matching_wording(call, message):
    with pytest.raises(TypeError) as exc:
        call(m.SessionConfig())
    assert str(exc.value) == message


def test_keywords_built_at_run_time_match():
    # Not interned: found by comparing the text.
    key = "".join(["host", "name"])
    cfg = m.SessionConfig().host(**{key: "db1"})
    assert '"db1:31339"' in repr(cfg)


@pytest.mark.parametrize("value, exc, message", [
    ("1", TypeError, "argument 'verbosity': 'str' object cannot be interpreted as an integer"),
    (1.0, TypeError, "argument 'verbosity': 'float' object cannot be interpreted as an integer"),
    (-1, OverflowError, "out of range integral type conversion attempted"),
    (256, OverflowError, "out of range integral type conversion attempted"),
    (2**31 - 1, OverflowError, "out of range integral type conversion attempted"),
    (2**31, OverflowError, "Python int too large to convert to C int"),
    (-2**70, OverflowError, "Python int too large to convert to C int"),
])
def test_set_log_level_refuses_bad_verbosity(value, exc, message):
    with pytest.raises(exc) as info:
        m.set_log_level(value)
    assert str(info.value) == message


def child_env():
    """An almost empty environment; a sanitizer run's preload and options pass on."""
    return {"PATH": "", "PYTHONPATH": ":".join(sys.path), **sanitizer_env()}


def run_child(code):
    """Runs `code` in a fresh interpreter: the logger can be installed once per process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env=child_env())


def test_second_set_log_level_raises_internal_failure_past_except_exception():
    child = run_child("""
        import _kova_driver_py as m
        m.set_log_level(verbosity=m.LOG_ERR)
        try:
            try:
                m.set_log_level(m.LOG_TRACE)
            except Exception:
                print("caught by except Exception")
        except BaseException as e:
            print(type(e).__name__, issubclass(type(e), Exception), e)
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("InternalFailure False logger already initialised")


def test_log_level_decides_whether_the_realignment_warning_shows():
    code = """
        import sys
        import _kova_driver_py as m
        from kova_driver.testing import KovaTestServer
        m.set_log_level(int(sys.argv[1]))
        with KovaTestServer() as srv:
            h = m.SessionConfig().host(srv.host).user(srv.org, srv.user, srv.password).build()
            rows, = h.run_query("select 1")
            assert rows.to_bytes() == (1).to_bytes(8, "little")
    """
    for level, shown in [(m.LOG_ERR, False), (m.LOG_INFO, True), (7, True)]:
        child = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(level)], capture_output=True,
                               text=True, timeout=60, env=child_env())
        assert child.returncode == 0, child.stderr
        assert ("Realigning rows, which involves a lot of copying!" in child.stderr) == shown, (level, child.stderr)
    silent = run_child("""
        import _kova_driver_py as m
        from kova_driver.testing import KovaTestServer
        with KovaTestServer() as srv:
            h = m.SessionConfig().host(srv.host).user(srv.org, srv.user, srv.password).build()
            h.run_query("select 1")[0].to_bytes()
    """)
    assert silent.returncode == 0 and silent.stderr == "", silent.stderr


def test_calls_keep_no_references():
    cfg = m.SessionConfig()
    host, bad = "db1", object()
    before = sys.getrefcount(host), sys.getrefcount(bad), sys.getrefcount(cfg)
    for _ in range(1000):
        cfg.host(host)
        with pytest.raises(TypeError):
            cfg.host(bad)
        with pytest.raises(TypeError):
            cfg.hosts([host, bad])
    assert (sys.getrefcount(host), sys.getrefcount(bad), sys.getrefcount(cfg)) == before
