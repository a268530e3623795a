"""Receiving large results: time, cost per row, to_list and peak memory.

For 10^5, 10^6 and 10^7 rows of (i64, f64, 16-char text) -- 44 bytes a row on
the wire -- the server of bench/harness.py (its own process) answers from
frames encoded once.

* receive: `run_query` until the result is in hand, against the harness's raw
  client reading the same frame with recv_into into its buffer (sized once,
  reused: the pure cost of moving the bytes), and against the same reader
  into fresh anonymous memory of the announced size (mapped untimed and not
  touched, so its pages are faulted in during the read, as the driver's are:
  the floor for a result that lands in new memory). Rounds interleaved.
  Also the client process's CPU time for both (all its threads, system time
  included), which a loaded machine disturbs less than wall time.
* to_list: `Rows.to_list()` against the cheapest C path to the same tuples
  (bench/receive_ref.c, compiled here: one walk over the raw reader's frame
  bytes, PyTuple_New + PyLong_FromLongLong + PyFloat_FromDouble +
  PyUnicode_DecodeUTF8 per row), both with the collector on. Also both with
  their receive.
* peak RSS: a fresh process per size connects, runs a one-row query, resets
  its peak (/proc/self/clear_refs) and takes the result; VmHWM minus the RSS
  before the query, against the frame's size. The raw reader (into a fresh
  buffer) is measured the same way.
* to_numpy: a fixed-size (i64, f64) result of 10^7 rows, `to_numpy()` against
  a NumPy copy of the same bytes.

    .venv/bin/python bench/bench_receive.py [--rounds 5] [--sizes 100000,1000000,10000000]
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import json
import mmap
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np

from harness import HEADER, HEADER_SIZE, BenchServer, RawClient, reset_peak, status_kb, wire_size
from kova_driver import _wire as w

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [100_000, 1_000_000, 10_000_000]
FIXED_ROWS = 10_000_000


class Raw(RawClient):
    """The harness's raw client, also reading into a fresh buffer each time."""

    def timed_receive(self, rows: int) -> tuple[float, float]:
        """The harness's reference: the frame read into the client's buffer, sized once and reused.
        Wall time and the process's CPU time."""
        c0, t0 = time.process_time(), time.perf_counter()
        self.receive(rows)
        return time.perf_counter() - t0, time.process_time() - c0

    def timed_fresh(self, rows: int) -> tuple[float, mmap.mmap]:
        """Into an anonymous private mapping of the announced size, made between the header and the
        body (not timed) and never touched before the read, so its pages are faulted in during the
        read, as the driver's are. (A bytearray would be zeroed, its pages faulted, when made.)"""
        self.tag += 1
        t0 = time.perf_counter()
        self.sock.sendall(w.encode_query(self.tag, f"rows:{rows}", self.tag))
        self._read_exact(memoryview(self.header))
        length = HEADER.unpack(self.header)[4]
        t1 = time.perf_counter()
        buf = mmap.mmap(-1, length, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        t2 = time.perf_counter()
        self._read_exact(memoryview(buf))
        return time.perf_counter() - t0 - (t2 - t1), buf


def build_ref():
    src = os.path.join(HERE, "receive_ref.c")
    out_dir = tempfile.mkdtemp(prefix="kova-bench-")
    so = os.path.join(out_dir, "receive_ref" + sysconfig.get_config_var("EXT_SUFFIX"))
    cc = os.environ.get("CC", "cc")
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], src, "-o", so],
                   check=True)
    spec = importlib.util.spec_from_file_location("receive_ref", so)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def rows_offset(body: bytes | bytearray) -> int:
    """Where the first part starts in a result body of the harness's (id, x, name) rows."""
    pos = 4 + 4  # item count, code
    pos += 4 + int.from_bytes(body[pos:pos + 4], "little")  # message
    ncols = int.from_bytes(body[pos:pos + 4], "little")
    pos += 4
    for _ in range(ncols):
        pos += 4 + int.from_bytes(body[pos:pos + 4], "little") + 4 + 1
    return pos + 4  # part count


# ---------------------------------------------------------------- peak memory

def rss_child(port: int, rows: int, who: str) -> None:
    if who == "driver":
        import _kova_driver_py as kd

        session = kd.SessionConfig().host(f"127.0.0.1:{port}").user("bench", "bench", "bench-password").build()
        session.run_query("select 1")
        gc.collect()
        base = status_kb("VmRSS")
        reset_peak()
        held = session.run_query(f"rows:{rows}")
    else:
        raw = Raw(port)
        raw.round_trip()
        gc.collect()
        base = status_kb("VmRSS")
        reset_peak()
        held = raw.timed_fresh(rows)[1]
    peak = status_kb("VmHWM")
    now = status_kb("VmRSS")
    print(json.dumps({"base_kb": base, "peak_kb": peak, "now_kb": now, "held": len(held)}))


def peak_rss(port: int, rows: int, who: str) -> float:
    out = subprocess.run([sys.executable, __file__, "--rss-child", str(port), str(rows), who],
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    return (r["peak_kb"] - r["base_kb"]) * 1024.0


# ---------------------------------------------------------------- the run

def fmt(best: float, med: float, unit: str = "ms", scale: float = 1e3) -> str:
    return f"{best * scale:8.1f} / {med * scale:8.1f} {unit}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--skip", default="", help="comma list of: receive,to_list,rss,numpy")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    skip = set(filter(None, args.skip.split(",")))

    print(f"load: {os.getloadavg()}; rounds {args.rounds}, best / median; server in its own process (bench/harness.py)")
    ref = build_ref()
    with BenchServer(preload=(*sizes, f"fixed:{FIXED_ROWS}")) as srv:
        session = srv.session()
        raw = Raw(srv.port)
        try:
            for n in sizes:
                wire = wire_size(n)
                drv_t, raw_t, fresh_t, tl_t, ref_t = [], [], [], [], []
                drv_cpu, raw_cpu = [], []
                for _ in range(args.rounds):
                    gc.collect()
                    t, cpu = raw.timed_receive(n)
                    raw_t.append(t)
                    raw_cpu.append(cpu)
                    t, buf = raw.timed_fresh(n)
                    fresh_t.append(t)
                    if "to_list" not in skip:
                        t0 = time.perf_counter()
                        ref_rows = ref.tuples(buf, rows_offset(buf), n)
                        ref_t.append(time.perf_counter() - t0)
                        del ref_rows
                    del buf
                    gc.collect()
                    c0, t0 = time.process_time(), time.perf_counter()
                    res = session.run_query(f"rows:{n}")
                    drv_t.append(time.perf_counter() - t0)
                    drv_cpu.append(time.process_time() - c0)
                    if "to_list" not in skip:
                        t0 = time.perf_counter()
                        rows = res[0].to_list()
                        tl_t.append(time.perf_counter() - t0)
                        del rows
                    del res
                b, m = min(drv_t), statistics.median(drv_t)
                rb, rm = min(raw_t), statistics.median(raw_t)
                fb, fm = min(fresh_t), statistics.median(fresh_t)
                print(f"{n:>10,} rows, {wire / 1e6:6.1f} MB  receive: run_query {fmt(b, m)} ({b / n * 1e9:5.1f} ns/row)"
                      f"  raw recv_into {fmt(rb, rm)} ({rb / n * 1e9:5.1f} ns/row) ratio {b / rb:.2f} / {m / rm:.2f}"
                      f"  [raw into fresh memory {fmt(fb, fm)} ({fb / n * 1e9:5.1f} ns/row) ratio {b / fb:.2f} / "
                      f"{m / fm:.2f}]")
                # CPU time of the client process (every thread, system time included) holds up better
                # than wall time on a loaded machine: no waiting for a core is counted.
                db, dm = min(drv_cpu), statistics.median(drv_cpu)
                rcb, rcm = min(raw_cpu), statistics.median(raw_cpu)
                print(f"{'':>27}client CPU: run_query {fmt(db, dm)} ({db / n * 1e9:5.1f} ns/row)  raw recv_into "
                      f"{fmt(rcb, rcm)} ({rcb / n * 1e9:5.1f} ns/row)  ratio {db / rcb:.2f} / {dm / rcm:.2f}")
                if tl_t:
                    tb, tm = min(tl_t), statistics.median(tl_t)
                    cb, cm = min(ref_t), statistics.median(ref_t)
                    print(f"{'':>27}to_list: {fmt(tb, tm)} ({tb / n * 1e9:5.1f} ns/row)  C path {fmt(cb, cm)} "
                          f"({cb / n * 1e9:5.1f} ns/row)  ratio {tb / cb:.2f} / {tm / cm:.2f};  with receive "
                          f"{(b + tb) / n * 1e9:5.1f} vs {(rb + cb) / n * 1e9:5.1f} ns/row, ratio {(b + tb) / (rb + cb):.2f}")
                if "rss" not in skip and n >= 1_000_000:
                    d = peak_rss(srv.port, n, "driver")
                    r = peak_rss(srv.port, n, "raw")
                    print(f"{'':>27}peak RSS holding the result: driver {d / 1e6:7.1f} MB ({d / wire:.3f}x wire)  "
                          f"raw {r / 1e6:7.1f} MB ({r / wire:.3f}x wire)")
            if "numpy" not in skip:
                rows = session.run_query(f"fixed:{FIXED_ROWS}")[0]
                image = np.frombuffer(rows.to_bytes(), np.uint8)
                np_t, cp_t = [], []
                for _ in range(args.rounds):
                    t0 = time.perf_counter()
                    arr = rows.to_numpy()
                    np_t.append(time.perf_counter() - t0)
                    del arr
                    t0 = time.perf_counter()
                    cp = image.copy()
                    cp_t.append(time.perf_counter() - t0)
                    del cp
                b, m = min(np_t), statistics.median(np_t)
                cb, cm = min(cp_t), statistics.median(cp_t)
                print(f"to_numpy of {FIXED_ROWS:,} (i64, f64) rows: {fmt(b, m)}  NumPy copy of the "
                      f"{image.nbytes / 1e6:.0f} MB {fmt(cb, cm)}  ratio {b / cb:.2f} / {m / cm:.2f}")
        finally:
            session.stop()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--rss-child":
        rss_child(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        main()
