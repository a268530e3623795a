"""What the Arrow export of a result costs next to one plain copy of the same bytes.

    python bench/bench_arrow.py [--rows N] [--repeat R]

Serves N rows (default a million) of (i64, f64, 16-character text, i32, ts) from
the test server over a real session, once with a non-nullable and once with a
nullable i32 (every tenth value null), and the same columns without the text
column. Times, in one run:

- ``__arrow_c_array__()`` of each result (the export alone, capsules dropped),
- ``pyarrow.record_batch(rows)`` (the export imported by pyarrow),
- ``to_list()`` of the same rows, for scale,
- a NumPy copy of the bytes that the fixed-size columns occupy (N x 28 bytes), taken
  alternately with the export, the reference for the target: fixed-size columns
  exported within 2x of that copy.

Needs the built driver, NumPy, and pyarrow for the pyarrow line.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))


def timed(fn: Callable[[], Any], repeat: int) -> tuple[float, float]:
    """(best, median) seconds of `repeat` calls."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def make_rows(n: int, nullable: bool, text: bool) -> list[tuple[Any, ...]]:
    base = 1_700_000_000.0
    rows = []
    for i in range(n):
        qty = None if nullable and i % 10 == 0 else i % 1000
        row: tuple[Any, ...] = (i, i * 0.25)
        if text:
            row += (f"label-{i:010d}",)   # 16 characters
        rows.append(row + (qty, base + i * 0.001))
    return rows


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    n = args.rows

    from kova_driver import SessionConfig
    from kova_driver.testing import Column, KovaTestServer, ResultSet

    try:
        import pyarrow as pa
    except ImportError:
        pa = None

    cases = {}
    for nullable in (False, True):
        for text in (True, False):
            cols = [Column("id", "i64"), Column("price", "f64")]
            if text:
                cols.append(Column("label", "text"))
            cols += [Column("qty", "i32", nullable=nullable), Column("at", "ts")]
            name = ("nullable i32" if nullable else "i32") + (", with text" if text else ", fixed-size only")
            cases[name] = ResultSet(columns=cols, rows=make_rows(n, nullable, text), rows_per_part=1 << 16)

    answers = {name: [rs] for name, rs in cases.items()}
    with KovaTestServer(handler=lambda q: answers[q.sql]) as srv:
        session = SessionConfig().host(srv.host).user(srv.org, srv.user, srv.password).build()
        results = {name: session.run_query(name)[0] for name in cases}

    fixed_bytes = n * (8 + 8 + 4 + 8)
    src = np.frombuffer(np.random.default_rng(1).bytes(fixed_bytes), dtype=np.uint8)
    print(f"rows: {n:,}; repeat {args.repeat}; times are best / median; each export alternates with a "
          f"NumPy copy of {fixed_bytes / 1e6:.0f} MB (the fixed-size columns' bytes), so both meet the "
          f"allocator in the same state")
    for name, rows in results.items():
        exp, copy = [], []
        for _ in range(args.repeat):
            exp.append(timed(lambda: rows.__arrow_c_array__(), 1)[0])
            copy.append(timed(lambda: src.copy(), 1)[0])
        line = (f"{name:30s} export {min(exp) * 1e3:6.2f} / {statistics.median(exp) * 1e3:6.2f} ms, "
                f"copy {min(copy) * 1e3:5.2f} / {statistics.median(copy) * 1e3:5.2f} ms "
                f"(x{min(exp) / min(copy):.2f})")
        if pa is not None:
            pa_best, _ = timed(lambda: pa.record_batch(rows), args.repeat)
            line += f"; pyarrow.record_batch {pa_best * 1e3:6.2f} ms"
        list_best, _ = timed(lambda: rows.to_list(), max(1, args.repeat // 3))
        line += f"; to_list {list_best * 1e3:6.1f} ms"
        print(line)
    print("target: fixed-size only export within 2x of the copy")


if __name__ == "__main__":
    main()
