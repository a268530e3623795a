"""Queries per second of pipelined batches: Connection.run_queries and async_run_queries.

A batch of one-row `select 1` queries, next to the raw pipelined socket client
(the same frames in one write, then every result read) against the same
server process, in the same run, interleaved round by round. Prints each
round's queries/s and, at the end, the best and the median of each with their
ratio to the raw client's.

    .venv/bin/python bench/bench_batches.py [--queries 10000] [--rounds 15]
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

from harness import ORG, PASSWORD, USER, BenchServer, RawClient  # noqa: E402


def rate(count: int, run: Callable[[], object]) -> float:
    t0 = time.perf_counter()
    run()
    return count / (time.perf_counter() - t0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=10_000, help="queries per batch")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    n = args.queries

    import kova_driver

    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}; "
          f"{n:,} one-row queries per batch, {args.rounds} rounds")
    with BenchServer() as srv:
        raw = RawClient(srv.port)
        conn = kova_driver.connect(environ={}, host=srv.host, org=ORG, user=USER, password=PASSWORD)
        handle = conn.handle
        texts = ["select 1"] * n
        loop = asyncio.new_event_loop()

        def blocking() -> None:
            results = conn.run_queries(texts)
            assert len(results) == n

        def awaited() -> None:
            results = loop.run_until_complete(conn.async_run_queries(texts))
            assert len(results) == n

        def handle_only() -> None:
            assert len(handle._run_queries(texts)) == n

        cases: dict[str, Callable[[], None]] = {
            "raw pipelined socket": lambda: raw.pipelined(n),
            "Connection.run_queries": blocking,
            "Connection.async_run_queries": awaited,
            "SessionHandle._run_queries": handle_only,
        }
        for run in cases.values():  # warm-up: connections, allocator, caches
            run()
        figures: dict[str, list[float]] = {name: [] for name in cases}
        for r in range(args.rounds):
            line = []
            for name, run in cases.items():
                figures[name].append(rate(n, run))
                line.append(f"{figures[name][-1] / 1000:7.1f}")
            print(f"round {r + 1:2d}: " + " ".join(line) + "  k queries/s")

        raw_best = max(figures["raw pipelined socket"])
        raw_median = statistics.median(figures["raw pipelined socket"])
        print()
        print(f"{'':32s} {'best k/s':>9s} {'median k/s':>11s} {'best/raw':>9s} {'median/raw':>11s}")
        for name, values in figures.items():
            best, median = max(values), statistics.median(values)
            print(f"{name:32s} {best / 1000:9.1f} {median / 1000:11.1f} {best / raw_best:9.2f} "
                  f"{median / raw_median:11.2f}")
        conn.close()
        raw.close()
        loop.close()


if __name__ == "__main__":
    main()
