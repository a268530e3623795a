"""Sequential blocking round trips: the driver's run_query next to a raw socket client.

One server process (bench/harness.py) answers both from pre-encoded frames.
Rounds alternate between the clients (and which goes first), so all see the
same machine load. The driver runs twice: as it is, where a waiting caller runs
a sequential round trip on its own thread, and with KOVA_DRIVER_LEND=0, where
every round trip goes through the session's worker thread. Each round prints
microseconds per round trip for each, what the driver adds, and the client CPU
per query (all threads of this process, workers included).

    .venv/bin/python bench/bench_blocking.py [--rounds 40] [--queries 2000]

On an idle machine single rounds swing by +-25 µs (idle vCPUs wake slowly),
so the medians need some 40 rounds to settle within a few µs.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import BenchServer, RawClient  # noqa: E402


def timed(fn, n: int) -> tuple[float, float]:
    """(µs of wall time, µs of process CPU) per call of `fn`, over `n` calls."""
    c0 = time.process_time()
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    t1 = time.perf_counter()
    c1 = time.process_time()
    return (t1 - t0) * 1e6 / n, (c1 - c0) * 1e6 / n


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--queries", type=int, default=2000, help="round trips per client per round")
    args = parser.parse_args()

    with BenchServer() as srv:
        session = srv.session()
        # The same driver with its round trips kept on the session's worker
        # (the connection never lent to the caller), for comparison.
        os.environ["KOVA_DRIVER_LEND"] = "0"
        try:
            unlent_session = srv.session()
        finally:
            del os.environ["KOVA_DRIVER_LEND"]
        raw = RawClient(srv.port)

        def driver() -> None:
            session.run_query("select 1")

        def unlent() -> None:
            unlent_session.run_query("select 1")

        # Warm every path (connections, allocator, caches).
        timed(driver, 500)
        timed(unlent, 500)
        timed(raw.round_trip, 500)

        print(f"load: {os.getloadavg()[0]:.2f}; {args.rounds} rounds of {args.queries} sequential round trips each")
        print(f"{'round':>5} {'driver µs':>10} {'raw µs':>8} {'added µs':>9} {'driver CPU µs':>14} {'raw CPU µs':>11}"
              f" {'not lent µs':>12} {'its CPU µs':>11}")
        added, drv_all, raw_all, drv_cpu_all, raw_cpu_all, unl_all, unl_cpu_all = [], [], [], [], [], [], []
        for r in range(args.rounds):
            clients = [driver, raw.round_trip, unlent]
            order = clients[r % 3:] + clients[:r % 3]  # who goes first rotates
            got = {fn: timed(fn, args.queries) for fn in order}
            (d, dc), (w, wc), (u, uc) = got[driver], got[raw.round_trip], got[unlent]
            added.append(d - w)
            drv_all.append(d)
            raw_all.append(w)
            drv_cpu_all.append(dc)
            raw_cpu_all.append(wc)
            unl_all.append(u)
            unl_cpu_all.append(uc)
            print(f"{r:>5} {d:>10.1f} {w:>8.1f} {d - w:>9.1f} {dc:>14.1f} {wc:>11.1f} {u:>12.1f} {uc:>11.1f}")

        print(f"driver: best {min(drv_all):.1f} µs, median {statistics.median(drv_all):.1f} µs "
              f"({1e6 / statistics.median(drv_all):,.0f}/s); CPU median {statistics.median(drv_cpu_all):.1f} µs/query")
        print(f"raw:    best {min(raw_all):.1f} µs, median {statistics.median(raw_all):.1f} µs "
              f"({1e6 / statistics.median(raw_all):,.0f}/s); CPU median {statistics.median(raw_cpu_all):.1f} µs/query")
        print(f"added by the driver: best {min(added):.1f} µs, median {statistics.median(added):.1f} µs "
              f"(target: at most 3 µs)")
        print(f"not lent (KOVA_DRIVER_LEND=0): best {min(unl_all):.1f} µs, median {statistics.median(unl_all):.1f} µs, "
              f"adds a median of {statistics.median(u - w for u, w in zip(unl_all, raw_all)):.1f} µs; "
              f"CPU median {statistics.median(unl_cpu_all):.1f} µs/query")
        raw.close()
        session.stop()
        unlent_session.stop()


if __name__ == "__main__":
    main()
