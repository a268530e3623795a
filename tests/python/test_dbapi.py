"""kova_driver.dbapi: the PEP 249 compliance suite, parameter quoting and pandas, on the development server."""

from __future__ import annotations

import datetime as dt
import decimal
import unittest

import pytest

pytest.importorskip("duckdb")
dbapi20 = pytest.importorskip("dbapi20")  # the dbapi-compliance package

from kova_driver import dbapi  # noqa: E402
from kova_driver import errors as E  # noqa: E402
from kova_driver.server import DevServer  # noqa: E402


@pytest.fixture(scope="module")
def server():
    with DevServer() as srv:
        yield srv


def kwargs(srv):
    return dict(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password)


@pytest.fixture
def cur(server):
    conn = dbapi.connect(**kwargs(server))
    yield conn.cursor()
    conn.close()


# ---------------------------------------------------------------------------
# The public compliance suite


class TestCompliance(dbapi20.DatabaseAPI20Test):
    driver = dbapi
    server: DevServer

    @classmethod
    def setUpClass(cls):
        cls.server = DevServer().start()
        cls.connect_kw_args = kwargs(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_nextset(self):
        con = self._connect()
        try:
            cur = con.cursor()
            cur.execute("select 1 as a; select 'x' as b, 2 as c")
            assert cur.fetchall() == [(1,)]
            assert cur.nextset() is True
            assert [d[0] for d in cur.description] == ["b", "c"] and cur.fetchone() == ("x", 2)
            assert cur.nextset() is None
        finally:
            con.close()

    def test_setoutputsize(self):
        con = self._connect()
        try:
            cur = con.cursor()
            cur.setoutputsize(10, 0)
            cur.execute("select 'a long text'")
            assert cur.fetchone() == ("a long text",)
        finally:
            con.close()


def test_the_compliance_suite_ran():
    # pytest collects the unittest class above; make sure it is not silently empty.
    names = unittest.defaultTestLoader.getTestCaseNames(TestCompliance)
    assert len(names) >= 30


# ---------------------------------------------------------------------------
# Parameters become literals


TRICKY = [
    "it's", "''", "'; drop table t; --", "back\\slash\\", "\\'", "-- comment", "/* open", "*/", "? :name %s",
    "nul\x00in\x00side", "\x00", "tab\tnew\nline\r", "non-BMP 😀 𝄞", "$$dollar$$", '"quoted"', "",
]


@pytest.mark.parametrize("text", TRICKY)
def test_text_parameters_stay_literals(cur, text):
    cur.execute("select ? as v, ? as w", (text, "after"))
    assert cur.fetchall() == [(text, "after")]


VALUES = [
    (None, None),
    (True, True),
    (False, False),
    (0, 0),
    (-5, -5),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (1.5, 1.5),
    (-0.25, -0.25),
    (1e300, 1e300),
    (b"", b""),
    (b"\x00\xff'\\--", b"\x00\xff'\\--"),
    (bytearray(b"ab"), b"ab"),
    (decimal.Decimal("-12.5"), -12.5),
    (dt.date(2024, 1, 2), dt.date(2024, 1, 2)),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 500000), dt.datetime(2024, 1, 2, 3, 4, 5, 500000, tzinfo=dt.timezone.utc)),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=2))),
     dt.datetime(2024, 1, 2, 1, 4, 5, tzinfo=dt.timezone.utc)),
    (dt.time(13, 45, 30), "13:45:30"),
]


@pytest.mark.parametrize("value, back", VALUES, ids=[repr(v[0])[:30] for v in VALUES])
def test_values_round_trip(cur, value, back):
    cur.execute("select ?", [value])
    assert cur.fetchone() == (back,)


def test_negative_numbers_never_make_a_comment(cur):
    cur.execute("select 1-?, 2-?", (-1, decimal.Decimal("-1")))
    assert cur.fetchone() == (2, 3.0)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), decimal.Decimal("NaN"), [1], {"a": 1}, object(),
                                   dt.timedelta(1), "lone \udc80 surrogate", complex(1, 2)])
def test_unsupported_values_raise_programming_error(cur, value):
    with pytest.raises(dbapi.ProgrammingError):
        cur.execute("select ?", (value,))


def test_placeholders_in_literals_names_and_comments_are_left_alone(cur):
    cur.execute("""select '?' as "?", ? as x -- ?
                   /* ? /* nested ? */ ? */, $$?$$ as d, E'\\'?' as e""", ("v",))
    assert cur.fetchone() == ("?", "v", "?", "'?")
    cur.execute("select :n::varchar || ':m' as a, :n as b", {"n": 7})
    assert cur.fetchone() == ("7:m", 7)


@pytest.mark.parametrize("sql, params", [
    ("select ?, ?", (1,)),
    ("select ?", (1, 2)),
    ("select '?'", (1,)),
    ("select :a", {"b": 1}),
    ("select ?", "ab"),
    ("select ?", 5),
])
def test_parameter_count_and_kind_mismatches(cur, sql, params):
    with pytest.raises(dbapi.ProgrammingError):
        cur.execute(sql, params)


# ---------------------------------------------------------------------------
# Errors, description, rowcount


@pytest.mark.parametrize("sql, cls, kova_cls", [
    ("selec 1", dbapi.ProgrammingError, E.CompilationError),
    ("select 'a'::int", dbapi.DataError, E.InvalidDataError),
    ("select 1::tinyint + 1000::tinyint", dbapi.DataError, E.InvalidDataError),
])
def test_query_errors_map_to_the_pep_249_classes(cur, sql, cls, kova_cls):
    with pytest.raises(cls) as info:
        cur.execute(sql)
    assert isinstance(info.value, dbapi.DatabaseError) and isinstance(info.value, RuntimeError)
    assert type(info.value.__cause__) is kova_cls and str(info.value) == str(info.value.__cause__)
    assert info.value.code == info.value.__cause__.code


def test_description_type_codes_and_rowcount(cur):
    cur.execute("create table kinds (i bigint, f double, s varchar, b blob, t timestamp, d date, ok boolean)")
    assert cur.description is None and cur.rowcount == -1
    cur.executemany("insert into kinds values (?, ?, ?, ?, ?, ?, ?)",
                    [(1, 1.5, "a", b"x", dt.datetime(2024, 1, 1), dt.date(2024, 1, 1), True)] * 3)
    assert cur.rowcount == 3
    cur.execute("update kinds set i = 2 where i = 1")
    assert cur.description is None and cur.rowcount == 3
    cur.execute("select * from kinds")
    types = [d[1] for d in cur.description]
    assert types[0] == dbapi.NUMBER and types[1] == dbapi.NUMBER and types[2] == dbapi.STRING
    assert types[3] == dbapi.BINARY and types[4] == dbapi.DATETIME and types[5] == dbapi.DATETIME
    assert types[2] != dbapi.NUMBER and cur.rowcount == 3
    assert [row[0] for row in cur] == [2, 2, 2]
    cur.execute("drop table kinds")


def test_closed_connection_and_cursor(server):
    conn = dbapi.connect(**kwargs(server))
    cur = conn.cursor()
    cur.close()
    with pytest.raises(dbapi.InterfaceError):
        cur.execute("select 1")
    conn.close()
    for call in (conn.cursor, conn.commit, conn.rollback, conn.close):
        with pytest.raises(dbapi.InterfaceError):
            call()


def test_connect_failures_are_operational_or_interface_errors(server):
    with pytest.raises(dbapi.OperationalError) as info:
        dbapi.connect(**{**kwargs(server), "password": "wrong"})
    assert type(info.value.__cause__) is E.AuthenticationFailed
    with pytest.raises(dbapi.InterfaceError):
        dbapi.connect("kova://u:pw@h/o?nope=1")


def test_rollback_is_not_supported(server):
    with dbapi.connect(**kwargs(server)) as conn:
        conn.commit()
        with pytest.raises(dbapi.NotSupportedError):
            conn.rollback()


def test_pandas_read_sql(server):
    pd = pytest.importorskip("pandas")
    with dbapi.connect(**kwargs(server)) as conn:
        with pytest.warns(UserWarning):  # pandas names SQLAlchemy and sqlite3 as its tested connections
            frame = pd.read_sql("select range as n, 'x' || range as s from range(3) where range < ?", conn,
                                params=(5,))
    assert list(frame.columns) == ["n", "s"]
    assert frame["n"].tolist() == [0, 1, 2] and frame["s"].tolist() == ["x0", "x1", "x2"]
