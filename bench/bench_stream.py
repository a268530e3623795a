"""Streaming a large result into a Parquet file, against the buffered way.

The server of bench/harness.py (its own process) answers ``rows:N`` with N rows
of (i64, f64, 16-character text), 44 bytes a row on the wire. Each measurement
runs in a fresh client process, the ways alternated round by round:

* stream: ``Connection.stream`` (``--window``, default 4 MiB) -> ``to_arrow_reader()``,
  and with a file -> ``to_parquet()``, a row group per chunk, written while the
  result arrives;
* buffered: ``Connection.query`` -> ``kova_driver.to_arrow``, and with a file ->
  ``pyarrow.parquet.write_table``.

Both ways are measured to Arrow batches alone (the driver's part) and on to a
Parquet file, with the same writer settings (pyarrow's defaults, or
``--dictionary-pagesize-limit``). Printed per way: wall time (best / median),
rows per second, the growth of the client's peak RSS over its RSS before the
query (VmHWM after a reset through /proc/self/clear_refs), and for the stream
the time from sending the query to the first Arrow batch in hand. Targets:
stream peak growth <= 64 MB, stream throughput >= 0.8x the buffered way, first
batch <= 0.1 s.

pyarrow's writer tries a dictionary for every column chunk until its
dictionary page is full: a stream's many smaller row groups pay that attempt
more often than the buffered way's 2^20-row ones, which shows with columns of
distinct text (``--dictionary-pagesize-limit 65536`` makes the attempt short).

    .venv/bin/python bench/bench_stream.py [--rows 10000000] [--rounds 3] [--window BYTES]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

from harness import ORG, PASSWORD, USER, BenchServer, reset_peak, status_kb, wire_size


def child(host: str, rows: int, way: str, path: str, window: int, writer_options: dict[str, int]) -> None:
    import pyarrow.parquet as pq

    import kova_driver
    import kova_driver._stream  # noqa: F401  (imports are not the query's cost)

    conn = kova_driver.connect(host=host, org=ORG, user=USER, password=PASSWORD)
    # the same way once on a small result first: the code it runs (pyarrow's and the
    # Parquet writer's pages) is then resident already and not counted as growth
    measure(conn, 1000, way, path, window, writer_options)
    gc.collect()
    base = status_kb("VmRSS")
    reset_peak()
    t0 = time.perf_counter()
    first, written = measure(conn, rows, way, path, window, writer_options, t0)
    took = time.perf_counter() - t0
    peak = status_kb("VmHWM")
    conn.close()
    assert written == rows, (written, rows)
    print(json.dumps({"seconds": took, "first": first, "growth": (peak - base) * 1024}))


def measure(conn: Any, rows: int, way: str, path: str, window: int, writer_options: dict[str, int],
            t0: float = 0.0) -> tuple[float | None, int]:
    """Reads `rows:{rows}` the `way` given; (seconds from t0 to the first batch, rows written)."""
    import pyarrow.parquet as pq

    import kova_driver

    first = None
    written = 0
    if way.startswith("stream"):
        with conn.stream(f"rows:{rows}", window=window) as stream:
            if way == "stream":
                for batch in stream.to_arrow_reader():
                    if first is None:
                        first = time.perf_counter() - t0
                    written += batch.num_rows
            else:  # the public way: row groups gathered from several chunks
                written = stream.to_parquet(path, **writer_options)
    else:
        table = kova_driver.to_arrow(conn.query(f"rows:{rows}"))
        if way == "buffered+parquet":
            pq.write_table(table, path, **writer_options)
        written = table.num_rows
    return first, written


def run(host: str, rows: int, way: str, window: int, writer_options: dict[str, int]) -> dict[str, float]:
    with tempfile.TemporaryDirectory(prefix="kova-bench-stream-") as scratch:
        out = subprocess.run([sys.executable, __file__, "--child", host, str(rows), way,
                              os.path.join(scratch, "out.parquet"), str(window), json.dumps(writer_options)],
                             check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--window", type=int, default=4 << 20, help="the stream's window in bytes (default: the driver's, 4 MiB)")
    parser.add_argument("--dictionary-pagesize-limit", type=int, help="a Parquet writer setting, for both ways")
    parser.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        host, rows, way, path, window, options = args.child
        child(host, int(rows), way, path, int(window), json.loads(options))
        return

    n = args.rows
    writer_options = {}
    if args.dictionary_pagesize_limit is not None:
        writer_options["dictionary_pagesize_limit"] = args.dictionary_pagesize_limit
    print(f"load: {os.getloadavg()}; {n} rows, {wire_size(n) / 1e6:.0f} MB on the wire; window {args.window} "
          f"bytes; Parquet writer settings {writer_options or 'default'}; rounds {args.rounds}, best / median; "
          "each measurement a fresh client process")
    ways = ("stream", "buffered", "stream+parquet", "buffered+parquet")
    results: dict[str, list[dict[str, float]]] = {way: [] for way in ways}
    with BenchServer(preload=(n,)) as srv:
        for _ in range(args.rounds):
            for way in ways:
                results[way].append(run(srv.host, n, way, args.window, writer_options))
    best = {}
    for way, rounds in results.items():
        secs = [r["seconds"] for r in rounds]
        growth = max(r["growth"] for r in rounds)
        best[way] = min(secs)
        line = (f"{way:17s} {min(secs):7.2f} / {statistics.median(secs):7.2f} s  "
                f"{n / min(secs) / 1e6:6.2f} M rows/s  peak RSS growth {growth / 1e6:8.1f} MB")
        if way == "stream":
            firsts = [r["first"] for r in rounds]
            line += f"  first batch {min(firsts) * 1e3:6.1f} / {statistics.median(firsts) * 1e3:6.1f} ms"
        print(line)
    for kind in ("", "+parquet"):
        ratio = best["buffered" + kind] / best["stream" + kind]
        print(f"stream{kind} throughput / buffered{kind}: {ratio:.2f}x (target >= 0.8)")


if __name__ == "__main__":
    main()
