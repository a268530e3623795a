"""How much the fixed-size path of to_numpy costs next to one plain copy.

    python bench/bench_to_numpy.py [--rows N] [--repeat R] [--fake]

Builds N rows (default 10 million) of (i64, f64, i32) and times the direct
path of to_np_arr (the packed image of Rows.to_bytes(), then an array over
it) against a NumPy copy of the same number of bytes. The target is one pass
over the data: a ratio close to 1.

With the built driver (Rows.to_numpy present) the rows come from the test
server over a real session; otherwise, or with --fake, a stand-in rows
object whose to_bytes() copies a prepared image, as the real one copies its
buffers, is given to the script loaded from the source tree. The first line
of the output says which was measured.
"""

from __future__ import annotations

import argparse
import importlib.util
import pathlib
import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

RECORD = np.dtype([("id", "<i8"), ("price", "<f8"), ("qty", "<i4")])
COLUMNS = [("id", "i64", False), ("price", "f64", False), ("qty", "i32", False)]
PART_ROWS = 1 << 20


def make_image(n: int) -> bytes:
    arr = np.empty(n, dtype=RECORD)
    arr["id"] = np.arange(n, dtype=np.int64)
    arr["price"] = arr["id"] * 0.25
    arr["qty"] = (arr["id"] % 1000).astype(np.int32)
    return arr.tobytes()


class _FakeRowType:
    columns = COLUMNS
    unaligned_size = RECORD.itemsize

    def any_nullable(self) -> bool:
        return False


class FakeRows:
    """The part of Rows that the script's direct path uses."""

    def __init__(self, image: bytes) -> None:
        self._image = image

    @property
    def row_type(self) -> _FakeRowType:
        return _FakeRowType()

    def __len__(self) -> int:
        return len(self._image) // RECORD.itemsize

    def to_bytes(self) -> bytes:
        return bytes(memoryview(self._image))  # a fresh copy, as the real one makes

    def to_list(self) -> list[Any]:
        raise AssertionError("the direct path does not read the list")


def real_driver_available() -> bool:
    try:
        import _kova_driver_py as kd
        import kova_driver.testing  # noqa: F401
    except ImportError:
        return False
    return hasattr(kd.Rows, "to_numpy")


def served_rows(image: bytes) -> Any:
    """The image as a result from the test server, received over a session."""
    import _kova_driver_py as kd
    from kova_driver.testing import Column, KovaTestServer, ResultSet

    step = PART_ROWS * RECORD.itemsize
    result = ResultSet(columns=[Column(name, type_name) for name, type_name, _ in COLUMNS],
                       parts=[image[i:i + step] for i in range(0, len(image), step)], name="items")
    with KovaTestServer(handler=lambda query: [result]) as server:
        session = kd.SessionConfig().host(server.host).user(server.org, server.user, server.password).build()
        (rows,) = session.run_query("select id, price, qty from items")
    return rows


def timed(fn: Callable[[], Any], repeat: int) -> list[float]:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return times


def run(convert: Callable[[], Any], nbytes: int, repeat: int) -> None:
    arr = convert()  # loads the script; checked once, outside the timing
    assert arr.dtype == RECORD and arr.dtype.itemsize * len(arr) == nbytes, arr.dtype
    assert not arr.flags.writeable
    del arr
    source = np.frombuffer(make_image(nbytes // RECORD.itemsize), dtype=np.uint8)

    direct = timed(convert, repeat)
    copy = timed(source.copy, repeat)
    # The image is a bytes object, whose fresh pages cost more than those of
    # a large NumPy array (which asks for huge pages); this shows how much.
    bytes_copy = timed(lambda: bytes(memoryview(source)), repeat)
    mb = nbytes / 1e6
    for label, times in (("to_numpy direct path", direct), ("numpy copy, same bytes", copy),
                         ("bytes copy, same bytes", bytes_copy)):
        best = min(times)
        print(f"  {label:<24} best {best * 1e3:7.1f} ms  median {statistics.median(times) * 1e3:7.1f} ms"
              f"  ({mb / best:5.0f} MB/s)")
    print(f"  ratio direct / numpy copy: {min(direct) / min(copy):.2f} (best), "
          f"{statistics.median(direct) / statistics.median(copy):.2f} (median)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--fake", action="store_true", help="measure the script with a stand-in rows object")
    args = parser.parse_args()
    n = args.rows
    nbytes = n * RECORD.itemsize

    if not args.fake and real_driver_available():
        print(f"measured: the built driver, Rows.to_numpy() on {n:,} rows of (i64, f64, i32) "
              f"({nbytes / 1e6:.0f} MB) received from the test server")
        rows = served_rows(make_image(n))
        assert len(rows) == n
        run(rows.to_numpy, nbytes, args.repeat)
        return 0

    spec = importlib.util.spec_from_file_location(
        "_bench_to_numpy", ROOT / "src" / "kova" / "py" / "scripts" / "to_numpy.py")
    assert spec and spec.loader
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    reason = "--fake given" if args.fake else "the built driver has no Rows.to_numpy"
    print(f"measured: to_np_arr from the source tree with a stand-in rows object ({reason}), "
          f"{n:,} rows of (i64, f64, i32) ({nbytes / 1e6:.0f} MB)")
    rows = FakeRows(make_image(n))
    run(lambda: script.to_np_arr(rows), nbytes, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
