"""Typed use of the driver: mypy --strict must accept this file and infer each revealed type.

Every ``reveal_type`` line ends with ``# revealed: TYPE``, the type the checker must show;
tests/python/test_wheel.py checks it against a freshly installed wheel. Run directly, the
script queries a scripted test server and prints ``ok``.
"""

from __future__ import annotations

import asyncio
from typing import reveal_type

import _kova_driver_py
import kova_driver
from kova_driver import errors
from kova_driver.connection import Connection, async_connect, connect
from kova_driver.testing import Column, KovaTestServer, Query, ResultSet


def answer(query: Query) -> list[ResultSet]:
    return [ResultSet(columns=[Column("id", "i64"), Column("name", "text", nullable=True)],
                      rows=[(1, "alpha"), (2, None)], name="items")]


def with_extension(server: KovaTestServer) -> None:
    config = kova_driver.SessionConfig().host(server.host).user(server.org, server.user, server.password)
    reveal_type(config)  # revealed: _kova_driver_py.SessionConfig
    session = config.build()
    reveal_type(session)  # revealed: _kova_driver_py.SessionHandle
    results = session.run_query("select id, name from items")
    reveal_type(results)  # revealed: list[_kova_driver_py.Rows]
    rows = results[0]
    reveal_type(rows.row_type)  # revealed: _kova_driver_py.RowType
    reveal_type(session.status())  # revealed: _kova_driver_py.SessionStatus
    assert session.status() == _kova_driver_py.SessionStatus.Connected
    result, cancel = session.submit_query("select id, name from items")
    reveal_type(cancel)  # revealed: _kova_driver_py.CancelHandle
    assert len(result.get()[0]) == 2
    session.stop()


def with_connection(server: KovaTestServer) -> None:
    with connect(host=server.host, org=server.org, user=server.user, password=server.password) as conn:
        reveal_type(conn)  # revealed: kova_driver.connection.Connection
        rows = conn.query("select id, name from items", timeout=10)
        reveal_type(rows)  # revealed: _kova_driver_py.Rows
        reveal_type(conn.query_all("select id, name from items"))  # revealed: list[_kova_driver_py.Rows]
        assert rows.to_list() == [(1, "alpha"), (2, None)]
    reveal_type(conn.closed)  # revealed: bool
    try:
        conn.query("select 1")
    except errors.SessionEnded as e:
        reveal_type(e)  # revealed: kova_driver.errors.SessionEnded
        assert isinstance(e, RuntimeError)
    else:
        raise AssertionError("a stopped connection ran a query")


async def with_asyncio(server: KovaTestServer) -> None:
    conn = await async_connect(host=server.host, org=server.org, user=server.user,
                               password=server.password)
    reveal_type(conn)  # revealed: kova_driver.connection.Connection
    async with conn:
        rows = await conn.async_query("select id, name from items")
        reveal_type(rows)  # revealed: _kova_driver_py.Rows
        assert len(rows) == 2


def errors_by_kind(conn: Connection) -> int | None:
    try:
        conn.query("select broken")
    except errors.QueryError as e:
        reveal_type(e.code)  # revealed: int | None
        return e.code
    except kova_driver.Error as e:
        reveal_type(e)  # revealed: kova_driver.errors.Error
    return None


def top_level_names(server: KovaTestServer) -> None:
    # The package re-exports the connection layer beside the extension's names.
    conn = kova_driver.connect(host=server.host, org=server.org, user=server.user,
                               password=server.password)
    reveal_type(conn)  # revealed: kova_driver.connection.Connection
    with conn:
        reveal_type(conn.query("select id, name from items").to_list())  # revealed: list[tuple[object, ...]]
        reveal_type(conn.status())  # revealed: _kova_driver_py.SessionStatus
    reveal_type(kova_driver.QueryTimeout("late"))  # revealed: kova_driver.errors.QueryTimeout
    reveal_type(kova_driver.__version__)  # revealed: str


def main() -> None:
    with KovaTestServer(answer) as server:
        with_extension(server)
        with_connection(server)
        top_level_names(server)
        asyncio.run(with_asyncio(server))
    print("ok")


if __name__ == "__main__":
    main()
