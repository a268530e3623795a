"""Rows per second of the development server's packer, and of whole results.

Packs a million-row trades result (time, symbol, price, size) as the server
does: once with fixed-size columns only, once with the text column too. Then
runs the same queries end to end: DuckDB, projection, packing and frame, and
through the driver into Rows.

    .venv/bin/python bench/bench_dev_server.py [--rows 1000000] [--repeat 5]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from kova_driver.server._engine import Engine, QueryRun  # noqa: E402
from kova_driver._wire.row_layout import pack_columns  # noqa: E402
from kova_driver.server import DevServer  # noqa: E402

# label: (the query, the same columns as the server fetches them for packing, their wire types)
QUERIES = {
    "fixed-size (time, price, size)": (
        "SELECT time, price, size FROM trades",
        "SELECT epoch(time) AS time, price, size FROM trades",
        ["ts", "f64", "i32"]),
    "with text (time, symbol, price, size)": (
        "SELECT time, symbol, price, size FROM trades",
        "SELECT epoch(time) AS time, symbol, price, size, strlen(symbol) AS symbol_bytes FROM trades",
        ["ts", "text", "f64", "i32"]),
}


def best_of(repeat: int, work) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    init = (ROOT / "examples" / "trades.sql").read_text().replace("1000000", str(args.rows))

    engine = Engine()
    engine.execute_script(init)
    print(f"{args.rows:,} rows, best of {args.repeat}")
    for label, (sql, fetch, wire_types) in QUERIES.items():
        cur = engine.cursor()
        arrays = cur.execute(fetch).fetchnumpy()
        names = [n for n in arrays if not n.endswith("_bytes")]
        lengths = [arrays.get(n + "_bytes") for n in names]
        packing = best_of(args.repeat, lambda: pack_columns(names, wire_types, [arrays[n] for n in names],
                                                            lengths))
        answer = best_of(args.repeat, lambda: engine.answer(QueryRun("0" * 16, sql), 1))
        print(f"  {label}")
        print(f"    packer alone        {args.rows / packing:>14,.0f} rows/s  ({packing * 1000:7.1f} ms)")
        print(f"    query to frame      {args.rows / answer:>14,.0f} rows/s  ({answer * 1000:7.1f} ms)")
        cur.close()
    engine.close()

    with DevServer(init_sql=[init]) as server:
        session = server.connect()
        try:
            for label, (sql, _, _) in QUERIES.items():
                took = best_of(args.repeat, lambda: session.run_query(sql))
                print(f"  through the driver, {label}: {args.rows / took:,.0f} rows/s ({took * 1000:.1f} ms)")
        finally:
            session.stop()


if __name__ == "__main__":
    main()
