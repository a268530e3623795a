"""Failures at the edges: a plain client meeting a TLS server, ``async with``
on async_connect without ``await``, a TLS file that cannot load, errors that
cross processes (pickle, tblib) and constraint violations through dbapi."""

from __future__ import annotations

import asyncio
import pathlib
import pickle
import subprocess
import sys
import warnings

import pytest

import kova_driver
from kova_driver import errors as E
from kova_driver.testing import Column, KovaTestServer, ResultSet
from tls_certs import make_certs


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("tls"))


def answer(query):
    return [ResultSet(columns=[Column("x", "i64")], rows=[(42,)], name="r")]


def options(server, **more):
    return dict(environ={}, host=f"127.0.0.1:{server.port}", org=server.org, user=server.user,
                password=server.password, connect_max_retry_count=0, **more)


# -- a plain client against a TLS server -------------------------------------------

# (the server's handshake limit, the client's connect timeout): the server closes first,
# or the client gives up first; either way the failure names TLS as the likely reason.
WHO_ENDS_IT = [pytest.param(0.5, 30, id="server-closes"), pytest.param(30, 0.5, id="client-times-out")]


@pytest.mark.parametrize("handshake, connect_timeout", WHO_ENDS_IT)
def test_a_plain_client_against_a_tls_server_is_told_tls_may_be_wanted(certs, handshake, connect_timeout):
    with KovaTestServer(answer, tls=certs.server, tls_handshake_timeout=handshake) as server:
        with pytest.raises(E.ConnectionFailed) as info:
            kova_driver.connect(**options(server, connect_timeout=connect_timeout))
    notes = " | ".join(info.value.__notes__)
    assert "may expect TLS" in notes and "tls=require" in notes, notes


def test_the_tls_hint_is_not_given_to_a_tls_client_or_a_refused_plain_one(certs):
    with KovaTestServer(answer, tls=certs.server, tls_handshake_timeout=30) as server:
        with pytest.raises(E.ConnectionFailed) as info:  # TLS on, the server's CA not trusted
            kova_driver.connect(**options(server, tls="verify-full", connect_timeout=5))
    assert "may expect TLS" not in " | ".join(info.value.__notes__)
    with KovaTestServer(answer) as server:
        port = server.port
    with pytest.raises(E.ConnectionFailed) as info:  # nothing listens: refused, not TLS
        kova_driver.connect(environ={}, host=f"127.0.0.1:{port}", org="o", user="u", password="p",
                            connect_max_retry_count=0, connect_timeout=5)
    assert "may expect TLS" not in " | ".join(getattr(info.value, "__notes__", []))


# -- async_connect with and without await ------------------------------------------


def test_async_connect_works_in_async_with_with_and_without_await():
    async def main(server):
        async with kova_driver.async_connect(**options(server)) as conn:
            assert (await conn.async_query("select x")).to_list() == [(42,)]
        assert conn.closed  # the block's end stops the session
        async with await kova_driver.async_connect(**options(server)) as conn2:
            assert conn2.scalar("select x") == 42
        assert conn2.closed
        conn3 = await kova_driver.async_connect(**options(server))
        try:
            assert isinstance(conn3, kova_driver.Connection)
        finally:
            conn3.close()

    with KovaTestServer(answer) as server, warnings.catch_warnings():
        warnings.simplefilter("error")  # no "never awaited" warning either
        asyncio.run(main(server))


def test_async_with_async_connect_raises_the_typed_failure():
    async def main(server):
        async with kova_driver.async_connect(**{**options(server), "password": "wrong"}):
            pass

    with KovaTestServer(answer) as server:
        with pytest.raises(E.AuthenticationFailed):
            asyncio.run(main(server))


# -- a TLS setting that cannot load ------------------------------------------------


def test_a_missing_ca_file_raises_a_typed_connection_error(tmp_path):
    missing = tmp_path / "nowhere.pem"
    with pytest.raises(ConnectionError) as info:
        kova_driver.connect(environ={}, host="127.0.0.1:9", org="o", user="u", password="p",
                            tls="verify-full", tls_ca=str(missing))
    assert type(info.value) is E.TlsSetupError
    assert "nowhere.pem" in str(info.value)


# -- errors across processes -------------------------------------------------------

# One instance of every kind of error, with its attributes.
def _samples():
    out = [E.QueryTimeout("query timed out after 2 s"),
           E.ConnectionFailed("could not connect: no host", status=None),
           E.ConfigurationError("bad option"),
           E.ResultShapeError("expected one statement")]
    out.append(E.CompilationError("Compilation error: Planner error: no such table: t", code=1000,
                                  kind="PlannerError", category="Compile", detail="no such table: t"))
    out.append(E.AuthenticationFailed("could not connect: refused", status=None))
    out.append(E.BatchError("1 of 2 queries of the batch failed", [out[0]], [[], out[0]]))
    from kova_driver import dbapi
    out.append(dbapi.OperationalError("lost"))
    return out


def _round_trip_all() -> None:
    for exc in _samples():
        back = pickle.loads(pickle.dumps(exc))
        assert type(back) is type(exc), (type(back), type(exc))
        assert str(back) == str(exc)
        assert _attrs(back) == _attrs(exc)


def _attrs(exc):
    out = {k: v for k, v in vars(exc).items() if k not in ("__notes__", "results")}
    if isinstance(exc, E.BatchError):
        out["results"] = [r if isinstance(r, list) else (type(r), str(r)) for r in exc.results]
        out["exceptions"] = [(type(x), str(x)) for x in exc.exceptions]
    return out


def test_errors_survive_pickle_with_class_text_and_attributes():
    _round_trip_all()


def test_errors_survive_tblib_pickling():
    pytest.importorskip("tblib")
    # tblib's support changes pickling for the whole process: a process of its own
    # the classes exist before the support is installed, as in a Dask worker that imported the driver
    code = ("import sys; sys.path[:0] = sys.argv[1:]; import test_error_edges as m; "
            "import tblib.pickling_support as t; t.install(); m._round_trip_all()")
    proc = subprocess.run([sys.executable, "-c", code, str(pathlib.Path(__file__).parent),
                           str(pathlib.Path(__file__).parents[2] / "python")],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]


# -- constraint violations ---------------------------------------------------------


def test_a_constraint_violation_is_an_integrity_error():
    pytest.importorskip("duckdb")
    from kova_driver import dbapi
    from kova_driver.server import DevServer

    with DevServer(init_sql=["create table keyed (id int primary key); insert into keyed values (1)"]) as srv:
        with dbapi.connect(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password) as conn:
            for sql in ("insert into keyed values (1)", "insert into keyed values (null)"):
                with pytest.raises(dbapi.IntegrityError, match="^Runtime error: Constraint Error: ") as info:
                    conn.cursor().execute(sql)
                assert info.value.code == 3000
            # other invalid data stays a DataError, even when its text talks of constraints
            with pytest.raises(dbapi.DataError):
                conn.cursor().execute("select error('Constraint Error: fake')")
