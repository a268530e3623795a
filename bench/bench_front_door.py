"""The public API next to the session handle: sequential one-row queries.

One server process (bench/harness.py) answers every client from pre-encoded
frames. Each round times, in a rotating order, the handle's blocking and
awaited round trips and the public calls users make on one Connection:
``query``, ``query(timeout=...)``, ``dbapi`` ``execute`` + ``fetchall`` and
``await async_query``; then 10,000 awaits in one gather through the handle
and through ``Connection.async_query``. It prints the median µs per query,
what each adds over the handle, and the ratios.

    .venv/bin/python bench/bench_front_door.py [--rounds 15] [--queries 2000] [--gather 10000]

Targets: query adds at most 3 µs, query(timeout=) at most 5, dbapi at most 8,
async_query at most 3 over the handle's await; the gather at least 0.9x the
handle's rate.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from harness import ORG, PASSWORD, USER, BenchServer  # noqa: E402

import kova_driver  # noqa: E402
from kova_driver import dbapi  # noqa: E402


def timed(fn: Callable[[], None], n: int) -> float:
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) * 1e6 / n


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--gather", type=int, default=10_000)
    args = parser.parse_args()
    n = args.queries

    with BenchServer() as srv:
        conn = kova_driver.connect(environ={}, host=srv.host, org=ORG, user=USER, password=PASSWORD)
        handle = conn.handle
        cur = dbapi.Connection(conn).cursor()
        loop = asyncio.new_event_loop()

        def h_run() -> None:
            handle.run_query("select 1")

        def c_query() -> None:
            conn.query("select 1")

        def c_timeout() -> None:
            conn.query("select 1", timeout=5)

        def d_exec() -> None:
            cur.execute("select 1")
            cur.fetchall()

        async def h_await_n() -> None:
            for _ in range(n):
                await handle.async_run_query("select 1")

        async def c_await_n() -> None:
            for _ in range(n):
                await conn.async_query("select 1")

        def h_await() -> float:
            t0 = time.perf_counter()
            loop.run_until_complete(h_await_n())
            return (time.perf_counter() - t0) * 1e6 / n

        def c_await() -> float:
            t0 = time.perf_counter()
            loop.run_until_complete(c_await_n())
            return (time.perf_counter() - t0) * 1e6 / n

        def gather_rate(make: Callable[[], object]) -> float:
            async def go() -> None:
                await asyncio.gather(*(make() for _ in range(args.gather)))  # type: ignore[misc]
            t0 = time.perf_counter()
            loop.run_until_complete(go())
            return args.gather / (time.perf_counter() - t0)

        blocking = {"handle.run_query": h_run, "Connection.query": c_query,
                    "Connection.query(timeout=5)": c_timeout, "dbapi execute+fetchall": d_exec}
        awaited = {"await handle.async_run_query": h_await, "await Connection.async_query": c_await}
        gathers = {"gather handle": lambda: handle.async_run_query("select 1"),
                   "gather Connection": lambda: conn.async_query("select 1")}
        for fn in blocking.values():  # warm every path
            timed(fn, 300)
        for af in awaited.values():
            af()
        results: dict[str, list[float]] = {name: [] for name in [*blocking, *awaited, *gathers]}
        print(f"load: {os.getloadavg()[0]:.2f}; {args.rounds} rounds of {n} sequential queries per path, "
              f"{args.gather} per gather")
        for r in range(args.rounds):
            names = list(results)
            k = r % len(names)
            for name in names[k:] + names[:k]:
                if name in blocking:
                    results[name].append(timed(blocking[name], n))
                elif name in awaited:
                    results[name].append(awaited[name]())
                else:
                    results[name].append(gather_rate(gathers[name]))

        med = {name: statistics.median(v) for name, v in results.items()}
        base = med["handle.run_query"]
        for name, target in (("Connection.query", 3), ("Connection.query(timeout=5)", 5),
                             ("dbapi execute+fetchall", 8)):
            print(f"{name:<32} {med[name]:7.1f} µs median, {med[name] / base:4.2f}x the handle, "
                  f"adds {med[name] - base:5.1f} µs (target: at most {target})")
        print(f"{'handle.run_query':<32} {base:7.1f} µs median")
        abase = med["await handle.async_run_query"]
        ac = med["await Connection.async_query"]
        print(f"{'await Connection.async_query':<32} {ac:7.1f} µs median, {ac / abase:4.2f}x the handle's "
              f"{abase:.1f} µs, adds {ac - abase:5.1f} µs (target: at most 3)")
        g_h, g_c = med["gather handle"], med["gather Connection"]
        print(f"gather of {args.gather}: handle {g_h:,.0f}/s, Connection {g_c:,.0f}/s, "
              f"ratio {g_c / g_h:.2f} (target: at least 0.9)")
        conn.close()
        loop.close()


if __name__ == "__main__":
    main()
