"""Writes through the development server: executemany, one multi-row VALUES text, Connection.insert.

* executemany of 2,000 one-row inserts (i, text, double) through
  ``kova_driver.dbapi``, against one statement with the same 2,000 rows in
  its VALUES list. Targets: at least 20x faster than 6.9 s (one round trip per
  row, as it was), and within 2x of the single statement.
* ``Connection.insert`` of a 10^6-row, 3-column DataFrame (int64, str,
  float64), in rows per second, next to DuckDB inserting the same INSERT
  texts in-process (``duckdb.connect().execute``): the server's own cost.

    .venv/bin/python bench/bench_writes.py [--rows 1000000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import duckdb  # noqa: E402
import pandas as pd  # noqa: E402

import kova_driver  # noqa: E402
from kova_driver import _insert, dbapi  # noqa: E402
from kova_driver.server import DevServer  # noqa: E402

DDL = "create or replace table w (a bigint, s varchar, f double)"


def best(fn, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with DevServer() as srv:
        kw = dict(environ={}, host=srv.host, org=srv.org, user=srv.user, password=srv.password)
        conn = dbapi.connect(**kw)
        cur = conn.cursor()
        params = [(i, f"name {i}", i / 3) for i in range(2000)]

        def many() -> None:
            cur.execute(DDL)
            cur.executemany("insert into w values (?, ?, ?)", params)

        values = ", ".join("(" + ", ".join(dbapi.render_literal(v) for v in p) + ")" for p in params)

        def single() -> None:
            cur.execute(DDL)
            cur.execute("insert into w values " + values)

        t_many = best(many, args.rounds)
        t_single = best(single, args.rounds)
        print(f"executemany 2000 rows: {t_many:.3f} s   ({6.9 / t_many:.0f}x faster than 6.9 s; target >= 20x)")
        print(f"one VALUES statement:  {t_single:.3f} s   (executemany / single = {t_many / t_single:.2f}; "
              "target <= 2)")

        n = args.rows
        frame = pd.DataFrame({"a": range(n), "s": [f"name {i}" for i in range(n)],
                              "f": [i / 3 for i in range(n)]})
        k: kova_driver.Connection = conn.kova

        def load() -> None:
            k.query(DDL)
            k.insert("w", frame)

        t_insert = best(load, 1)
        assert k.scalar("select count(*) from w") == n
        t0 = time.perf_counter()
        total, batches = _insert.batches("w", frame, None)
        texts = [sql for batch in batches for sql, _ in batch]
        t_render = time.perf_counter() - t0
        local = duckdb.connect()
        local.execute(DDL)
        t0 = time.perf_counter()
        for sql in texts:
            local.execute(sql)
        t_duck = time.perf_counter() - t0
        print(f"Connection.insert {n} rows x 3 columns: {t_insert:.2f} s = {n / t_insert:,.0f} rows/s "
              f"({len(texts)} statements; rendering alone {t_render:.2f} s)")
        print(f"DuckDB in-process, the same INSERT texts: {t_duck:.2f} s = {n / t_duck:,.0f} rows/s")
        conn.close()


if __name__ == "__main__":
    main()
