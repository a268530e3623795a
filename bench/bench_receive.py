"""Receiving large results: time, cost per row, to_list and peak memory.

For 10^5, 10^6 and 10^7 rows of (i64, f64, 16-char text) -- 44 bytes a row on
the wire -- a server in its own process answers every query from a frame
encoded once at start (only the tag is patched in), written with one sendall.

* receive: `run_query` until the result is in hand, against a raw reader of
  the same frame (a blocking socket reading the header, then recv_into a
  bytearray of the announced size, allocated before the clock starts and so
  faulted in during the read, as the driver's buffer is). Rounds interleaved.
* to_list: `Rows.to_list()` against the cheapest C path to the same tuples
  (bench/receive_ref.c, compiled here: one walk over the raw reader's frame
  bytes, PyTuple_New + PyLong_FromLongLong + PyFloat_FromDouble +
  PyUnicode_DecodeUTF8 per row), both with the collector on. Also both with
  their receive.
* peak RSS: a fresh process per size connects, runs a one-row query, resets
  its peak (/proc/self/clear_refs) and takes the result; VmHWM minus the RSS
  before the query, against the frame's size. The raw reader is measured the
  same way.
* to_numpy: a fixed-size (i64, f64) result of 10^7 rows, `to_numpy()` against
  a NumPy copy of the same bytes.

    .venv/bin/python bench/bench_receive.py [--rounds 5] [--sizes 100000,1000000,10000000]
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import json
import multiprocessing as mp
import os
import socket
import statistics
import struct
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

import numpy as np

from kova_driver import _wire as w
from kova_driver._results import item_pieces

ORG, USER, PASSWORD = "bench", "bench", "bench-password"
HEADER = struct.Struct("<HI16sI")
ROW_DTYPE = np.dtype([("len", "<u4"), ("i", "<i8"), ("f", "<f8"), ("off", "<u4"), ("tlen", "<u4"),
                      ("t", "S16")])
FIXED_DTYPE = np.dtype([("i", "<i8"), ("f", "<f8")])
COLUMNS = [w.Column("i", "i64"), w.Column("f", "f64"), w.Column("t", "text")]
HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------- the frames

def text_parts(n: int) -> np.ndarray:
    """n parts of 44 bytes: length 40, i, f, the text slot and 16 ASCII letters."""
    rec = np.empty(n, ROW_DTYPE)
    rec["len"] = 40
    rec["i"] = np.arange(n, dtype=np.int64)
    rec["f"] = np.arange(n, dtype=np.float64) * 0.5
    rec["off"] = 24
    rec["tlen"] = 16
    letters = np.empty((n, 16), np.uint8)
    idx = np.arange(n, dtype=np.uint64)
    for k in range(16):
        letters[:, k] = ord("a") + ((idx >> np.uint64(k % 8 * 3)) + np.uint64(k)) % np.uint64(26)
    rec["t"] = letters.view("S16").ravel()
    return rec


def body_of(columns: list, parts: list, part_count: int) -> bytes:
    pieces = item_pieces(0, "", columns, parts, part_count, "0" * 16, "record", 0)
    return b"".join([struct.pack("<I", 1), *pieces])


def frames() -> dict[str, bytes]:
    out = {}
    for n in sorted(set(SIZES) | {100_000}):
        out[f"text {n}"] = body_of(COLUMNS, [text_parts(n).data], n)
    fixed = np.zeros(FIXED_ROWS, FIXED_DTYPE)
    fixed["i"] = np.arange(FIXED_ROWS)
    fixed["f"] = fixed["i"] * 0.25
    step = 1 << 20  # rows a part
    parts: list = []
    for s in range(0, FIXED_ROWS, step):
        chunk = fixed[s:s + step].view(np.uint8).data
        parts += [struct.pack("<I", len(chunk)), chunk]
    out["fixed"] = body_of([w.Column("i", "i64"), w.Column("f", "f64")], parts, len(parts) // 2)
    return out


SIZES = [100_000, 1_000_000, 10_000_000]
FIXED_ROWS = 10_000_000


# ---------------------------------------------------------------- the server

def recv_exact(sock: socket.socket, n: int) -> bytes:
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = sock.recv_into(view[got:])
        if k == 0:
            raise ConnectionError("closed")
        got += k
    return bytes(buf)


def serve(port_queue: mp.Queue, sizes: list[int]) -> None:
    global SIZES
    SIZES = sizes
    bodies = frames()

    def client(conn: socket.socket) -> None:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(w.encode_auth_challenge(1))
        try:
            while True:
                _, opcode, tag, length = HEADER.unpack(recv_exact(conn, 26))
                body = recv_exact(conn, length)
                if opcode == w.Opcode.Auth:
                    conn.sendall(w.encode_auth_success(1))
                elif opcode == w.Opcode.Ping:
                    conn.sendall(w.encode_pong(int.from_bytes(tag, "little")))
                elif opcode == w.Opcode.Query:
                    key = body[4:4 + struct.unpack_from("<I", body)[0]].decode()
                    frame = bodies[key]
                    conn.sendall(HEADER.pack(w.PROTOCOL_VERSION, w.Opcode.Result, tag, len(frame)))
                    conn.sendall(memoryview(frame))
        except (ConnectionError, OSError):
            conn.close()

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    port_queue.put(srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=client, args=(conn,), daemon=True).start()


# ---------------------------------------------------------------- the clients

class RawClient:
    """The plainest blocking reader of the same frames."""

    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        _, _, tag, length = HEADER.unpack(recv_exact(self.sock, 26))
        recv_exact(self.sock, length)
        self.sock.sendall(w.encode_auth(int.from_bytes(tag, "little"), ORG, USER, PASSWORD))
        _, _, _, length = HEADER.unpack(recv_exact(self.sock, 26))
        recv_exact(self.sock, length)
        self.tag = 0

    def query(self, key: str) -> bytearray:
        self.tag += 1
        self.sock.sendall(w.encode_query(self.tag, key, self.tag))
        _, _, _, length = HEADER.unpack(recv_exact(self.sock, 26))
        buf = bytearray(length)
        self.read_into(buf)
        return buf

    def read_into(self, buf: bytearray) -> None:
        view = memoryview(buf)
        got, n = 0, len(buf)
        recv_into = self.sock.recv_into
        while got < n:
            k = recv_into(view[got:])
            if k == 0:
                raise ConnectionError("closed")
            got += k

    def timed_query(self, key: str) -> tuple[float, bytearray]:
        """Seconds from the request to the whole frame in hand; the buffer is allocated before the clock."""
        self.tag += 1
        head = bytearray(26)
        t0 = time.perf_counter()
        self.sock.sendall(w.encode_query(self.tag, key, self.tag))
        self.read_into(head)
        _, _, _, length = HEADER.unpack(head)
        t_alloc = time.perf_counter()
        buf = bytearray(length)
        t_alloc = time.perf_counter() - t_alloc
        self.read_into(buf)
        return time.perf_counter() - t0 - t_alloc, buf


def connect_driver(port: int):
    import kova_driver as kova

    session = kova.SessionConfig().host(f"127.0.0.1:{port}").user(ORG, USER, PASSWORD).build()
    session.run_query("text 100000")
    return session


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


def rows_offset(frame: bytes | bytearray) -> int:
    """Where the first part starts in a (i64, f64, text) result body."""
    # count, code, message "", 3 columns (name, type, nullable), part count
    names = sum(4 + len(c.name) + 4 + 1 for c in COLUMNS)
    return 4 + 4 + 4 + 4 + names + 4


# ---------------------------------------------------------------- peak memory

def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def rss_child(port: int, key: str, who: str) -> None:
    if who == "driver":
        session = connect_driver(port)
        session.run_query("text 100000")
        gc.collect()
        base = status_kb("VmRSS")
        reset_peak()
        held = session.run_query(key)
    else:
        raw = RawClient(port)
        raw.query("text 100000")
        gc.collect()
        base = status_kb("VmRSS")
        reset_peak()
        held = raw.query(key)
    peak = status_kb("VmHWM")
    now = status_kb("VmRSS")
    print(json.dumps({"base_kb": base, "peak_kb": peak, "now_kb": now, "held": len(held)}))


def peak_rss(port: int, key: str, who: str) -> float:
    out = subprocess.run([sys.executable, __file__, "--rss-child", str(port), key, who],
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

    ctx = mp.get_context("spawn")
    ports: mp.Queue = ctx.Queue()
    proc = ctx.Process(target=serve, args=(ports, sizes), daemon=True)
    proc.start()
    port = ports.get(timeout=300)
    print(f"load: {os.getloadavg()}; rounds {args.rounds}, best / median; server in its own process")
    ref = build_ref()
    session = connect_driver(port)
    raw = RawClient(port)
    try:
        for n in sizes:
            key = f"text {n}"
            wire = None
            drv_t, raw_t, tl_t, ref_t = [], [], [], []
            for _ in range(args.rounds):
                gc.collect()
                t, buf = raw.timed_query(key)
                raw_t.append(t)
                wire = len(buf) + 26
                if "to_list" not in skip:
                    t0 = time.perf_counter()
                    ref_rows = ref.tuples(buf, rows_offset(buf), n)
                    ref_t.append(time.perf_counter() - t0)
                    del ref_rows
                del buf
                gc.collect()
                t0 = time.perf_counter()
                res = session.run_query(key)
                drv_t.append(time.perf_counter() - t0)
                if "to_list" not in skip:
                    t0 = time.perf_counter()
                    rows = res[0].to_list()
                    tl_t.append(time.perf_counter() - t0)
                    del rows
                del res
            b, m = min(drv_t), statistics.median(drv_t)
            rb, rm = min(raw_t), statistics.median(raw_t)
            print(f"{n:>10,} rows, {wire / 1e6:6.1f} MB  receive: run_query {fmt(b, m)} "
                  f"({b / n * 1e9:5.1f} ns/row)  raw recv_into {fmt(rb, rm)} ({rb / n * 1e9:5.1f} ns/row)  "
                  f"ratio {b / rb:.2f} / {m / rm:.2f}")
            if tl_t:
                tb, tm = min(tl_t), statistics.median(tl_t)
                cb, cm = min(ref_t), statistics.median(ref_t)
                print(f"{'':>25}to_list: {fmt(tb, tm)} ({tb / n * 1e9:5.1f} ns/row)  C path {fmt(cb, cm)} "
                      f"({cb / n * 1e9:5.1f} ns/row)  ratio {tb / cb:.2f} / {tm / cm:.2f}   "
                      f"with receive {(b + tb) / n * 1e9:5.1f} vs {(rb + cb) / n * 1e9:5.1f} ns/row "
                      f"ratio {(b + tb) / (rb + cb):.2f}")
            if "rss" not in skip and n >= 1_000_000:
                d = peak_rss(port, key, "driver")
                r = peak_rss(port, key, "raw")
                print(f"{'':>25}peak RSS holding the result: driver {d / 1e6:7.1f} MB ({d / wire:.3f}x wire)  "
                      f"raw {r / 1e6:7.1f} MB ({r / wire:.3f}x wire)")
        if "numpy" not in skip:
            res = session.run_query("fixed")
            rows = res[0]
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
        proc.terminate()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--rss-child":
        rss_child(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        main()
