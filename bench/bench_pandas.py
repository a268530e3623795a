"""What a pandas data frame of a result costs, next to to_list() and the Arrow export.

    python bench/bench_pandas.py [--rows N] [--repeat R]

Serves N rows (default a million) of (i64, f64, 16-character text, i32, ts) from the
test server over a real session, once with a non-nullable and once with a nullable i32
(every tenth value null). Times, in one run, best of R:

- ``pyarrow.record_batch(rows)`` (the Arrow export, imported by pyarrow),
- ``rows.to_pandas()``,
- ``kova_driver.to_pandas(rows)`` with each dtype backend and timestamp mode,
- ``to_list()`` of the same rows, for scale,
- a NumPy copy of the bytes that the fixed-size columns occupy (N x 28 bytes),
- pyarrow's own ``Table.to_pandas()`` (and with ``types_mapper=pd.ArrowDtype``) of the
  exported table, the table made beforehand.

Targets: ``rows.to_pandas()`` at most 0.5x ``to_list()``; ``kova_driver.to_pandas(
dtype_backend="pyarrow")`` within 2x of pyarrow's own ``Table.to_pandas()``. A
``rows.to_pandas()`` that fails (a null in a nullable integer column) is reported as such.

Needs the built driver, NumPy, pandas and pyarrow.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))


def best(fn: Callable[[], Any], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def make_rows(n: int, nullable: bool) -> list[tuple[Any, ...]]:
    base = 1_700_000_000.0
    return [(i, i * 0.25, f"label-{i:010d}", None if nullable and i % 10 == 0 else i % 1000, base + i * 0.001)
            for i in range(n)]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    n, repeat = args.rows, args.repeat

    import pandas as pd
    import pyarrow as pa

    import kova_driver
    from kova_driver import SessionConfig
    from kova_driver.testing import Column, KovaTestServer, ResultSet

    cases = {}
    for nullable in (False, True):
        cols = [Column("id", "i64"), Column("price", "f64"), Column("label", "text"),
                Column("qty", "i32", nullable=nullable), Column("at", "ts")]
        name = "nullable i32" if nullable else "i32"
        cases[name] = ResultSet(columns=cols, rows=make_rows(n, nullable), rows_per_part=1 << 16)

    answers = {name: [rs] for name, rs in cases.items()}
    with KovaTestServer(handler=lambda q: answers[q.sql]) as srv:
        session = SessionConfig().host(srv.host).user(srv.org, srv.user, srv.password).build()
        results = {name: session.run_query(name)[0] for name in cases}

    fixed_bytes = n * (8 + 8 + 4 + 8)
    src = np.frombuffer(np.random.default_rng(1).bytes(fixed_bytes), dtype=np.uint8)
    print(f"rows: {n:,}; best of {repeat}; pandas {pd.__version__}, pyarrow {pa.__version__}")
    for name, rows in results.items():
        print(f"-- (i64, f64, text, {name}, ts)")
        table = pa.table(rows)
        lines: dict[str, float | None] = {}
        lines["to_list()"] = best(rows.to_list, repeat)
        lines["NumPy copy of the fixed-size bytes"] = best(src.copy, repeat)
        lines["Arrow export (pyarrow.record_batch)"] = best(lambda: pa.record_batch(rows), repeat)
        lines["pyarrow Table.to_pandas()"] = best(table.to_pandas, repeat)
        lines["pyarrow Table.to_pandas(types_mapper=ArrowDtype)"] = best(
            lambda: table.to_pandas(types_mapper=pd.ArrowDtype), repeat)
        try:
            lines["Rows.to_pandas()"] = best(rows.to_pandas, repeat)
        except TypeError:
            lines["Rows.to_pandas()"] = None
        for backend in ("numpy", "pyarrow"):
            for ts in ("float", "datetime64"):
                lines[f"kova_driver.to_pandas({backend}, {ts})"] = best(
                    lambda: kova_driver.to_pandas(rows, dtype_backend=backend, timestamps=ts), repeat)
        base = lines["to_list()"]
        for label, t in lines.items():
            if t is None:
                print(f"  {label:52s}   fails (a null in a nullable integer column)")
            else:
                print(f"  {label:52s} {t * 1e3:9.1f} ms  ({t / base:5.2f}x to_list)")
        own = lines["pyarrow Table.to_pandas(types_mapper=ArrowDtype)"]
        export = lines["Arrow export (pyarrow.record_batch)"]
        assert own is not None and export is not None
        for ts in ("float", "datetime64"):
            t = lines[f"kova_driver.to_pandas(pyarrow, {ts})"]
            assert t is not None
            print(f"  kova_driver.to_pandas(pyarrow, {ts}): x{t / own:.1f} pyarrow's own to_pandas(ArrowDtype) "
                  f"of a ready table, x{t / (export + own):.2f} the export plus that to_pandas")
    print("targets: Rows.to_pandas() <= 0.5x to_list(); kova_driver.to_pandas(pyarrow) within 2x of "
          "pyarrow's own Table.to_pandas()")


if __name__ == "__main__":
    main()
