"""DB-API cursors over large results: memory before the first fetch, and fetch cost by position.

The 44-byte rows of bench/harness.py's ``rows:N`` (i64, f64, 16-char text),
served by the harness's own process from frames encoded once.

* peak RSS: a fresh process per size connects through ``kova_driver.dbapi``,
  runs a one-row query, resets its peak (/proc/self/clear_refs) and calls
  ``execute``; VmHWM minus the RSS before it, against the wire size
  (target: at most 1.2x).
* fetchmany(1000): the median cost of 1000-row fetches at the start of a
  10^6..10^7-row result, against the same at its end (target: the same).

    .venv/bin/python bench/bench_dbapi_fetch.py [--sizes 1000000,10000000] [--rounds 50]
"""

from __future__ import annotations

import argparse
import gc
import json
import statistics
import subprocess
import sys
import time

from harness import BenchServer, status_kb, wire_size

from kova_driver import dbapi


def connect(port: int) -> dbapi.Connection:
    return dbapi.connect(environ={}, host=f"127.0.0.1:{port}", org="bench", user="bench",
                         password="bench-password")


def rss_child(port: int, rows: int) -> None:
    cur = connect(port).cursor()
    cur.execute("select 1")
    gc.collect()
    base = status_kb("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    cur.execute(f"rows:{rows}")
    peak = status_kb("VmHWM")
    assert cur.rowcount == rows
    print(json.dumps({"base_kb": base, "peak_kb": peak}))


def peak_growth(port: int, rows: int) -> float:
    out = subprocess.run([sys.executable, __file__, "--rss-child", str(port), str(rows)],
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    return (r["peak_kb"] - r["base_kb"]) * 1024


def fetch_costs(port: int, rows: int, rounds: int) -> tuple[float, float, float]:
    cur = connect(port).cursor()
    t0 = time.perf_counter()
    cur.execute(f"rows:{rows}")
    execute_s = time.perf_counter() - t0
    start = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        cur.fetchmany(1000)
        start.append(time.perf_counter() - t0)
    cur._position = rows - 1000 * rounds  # moved near the end, untimed
    end = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        got = cur.fetchmany(1000)
        end.append(time.perf_counter() - t0)
        assert len(got) == 1000
    return execute_s, statistics.median(start), statistics.median(end)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000000,10000000")
    parser.add_argument("--rounds", type=int, default=50)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    with BenchServer(preload=tuple(sizes)) as srv:
        print(f"{'rows':>10} {'wire MB':>8} {'peak MB':>8} {'ratio':>6} (target <= 1.2)   "
              f"{'execute s':>9} {'fetchmany start ms':>18} {'end ms':>7} (target: the same)")
        for rows in sizes:
            wire = wire_size(rows)
            growth = peak_growth(srv.port, rows)
            execute_s, start, end = fetch_costs(srv.port, rows, args.rounds)
            print(f"{rows:>10} {wire / 1e6:>8.1f} {growth / 1e6:>8.1f} {growth / wire:>6.2f}                   "
                  f"{execute_s:>9.2f} {start * 1e3:>18.3f} {end * 1e3:>7.3f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--rss-child":
        rss_child(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
