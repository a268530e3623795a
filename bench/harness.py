"""Shared pieces of the round-trip and receive benchmarks.

`BenchServer` runs in its own process and answers from frames encoded once
(only the tag is patched in), so the figures measure the client:

- ``select 1`` (any SQL not below): a one-row, one-column i64 result;
- ``rows:N``: N rows of (i64, f64, 16-character text), 44 bytes per row on
  the wire, built once per N with NumPy and kept for later requests;
- ``fixed:N``: N rows of (i64, f64), fixed-size, in parts of 2^20 rows.

Each connection is served by one thread that reads whatever has arrived,
answers every complete frame in it and sends the answers in one write, so a
pipelining client is not held back by the server.

`RawClient` is the plainest blocking Python client of the same frames: the
reference the driver is measured against (round trips, pipelined batches,
and receiving a large result into a preallocated buffer at loopback speed).

    from harness import BenchServer, RawClient
    with BenchServer() as srv:
        raw = RawClient(srv.port)
        raw.round_trip()
"""

from __future__ import annotations

import subprocess
import socket
import struct
import sys
import threading
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from kova_driver import _wire as w  # noqa: E402

ORG, USER, PASSWORD = "bench", "bench", "bench-password"
HEADER = struct.Struct("<HIQQI")
HEADER_SIZE = HEADER.size  # 26
TEXT_WIDTH = 16
_U32 = struct.Struct("<I")
# what Connection.stream puts in front of its query texts
_STREAM_MARKER = w.STREAM_MARKER.encode()


def patch_tag(frame: bytes, tag: int) -> bytes:
    return frame[:6] + tag.to_bytes(16, "little") + frame[22:]


def one_row_result() -> bytes:
    """The one-row result frame under tag 0."""
    return w.encode_query_result(0, [w.ResultSet(columns=[w.Column("n", "i64")], rows=[(1,)])], guid="0" * 16)


_WIDE_COLUMNS = [w.Column("id", "i64"), w.Column("x", "f64"), w.Column("name", "text")]


def _wide_rows_pieces() -> tuple[bytes, bytes, bytes]:
    """The payload before the part count, one part (its length prefix included), and the trailer."""
    sample = w.ResultSet(columns=_WIDE_COLUMNS, rows=[(0, 0.0, "n" * TEXT_WIDTH)], guid="0" * 16)
    full = w.encode_result_payload([sample])
    part = _U32.pack(len(sample.encoded_parts[0])) + sample.encoded_parts[0]
    start = full.index(_U32.pack(1) + part)
    return full[:start], part, full[start + 4 + len(part):]


def wide_rows_payload(n: int) -> bytes:
    """The body of a result of `n` rows (id i64, x f64, name text of 16 chars).

    Variable-length rows travel one per part; every part has the same layout,
    so one row is packed by the servers' own packer and then tiled with NumPy,
    with the i64 and f64 slots rewritten per row.
    """
    import numpy as np

    from kova_driver._wire.row_layout import RowLayout

    head, part, tail = _wide_rows_pieces()
    parts = np.empty((n, len(part)), dtype=np.uint8)
    parts[:] = np.frombuffer(part, dtype=np.uint8)
    offsets = RowLayout(_WIDE_COLUMNS).offsets
    ids = np.arange(n, dtype="<i8")
    parts[:, 4 + offsets[0]:4 + offsets[0] + 8] = ids.view(np.uint8).reshape(n, 8)
    parts[:, 4 + offsets[1]:4 + offsets[1] + 8] = (ids * 0.5).astype("<f8").view(np.uint8).reshape(n, 8)
    return b"".join([head, _U32.pack(n), parts.tobytes(), tail])


def fixed_rows_payload(n: int) -> bytes:
    """The body of a result of `n` fixed-size rows (id i64, x f64), 2^20 rows a part."""
    import numpy as np

    columns = [w.Column("id", "i64"), w.Column("x", "f64")]
    rec = np.zeros(n, np.dtype([("id", "<i8"), ("x", "<f8")]))
    rec["id"] = np.arange(n)
    rec["x"] = rec["id"] * 0.25
    data = rec.view(np.uint8)
    step = 16 << 20
    parts = [data[i:i + step].tobytes() for i in range(0, len(data), step)]
    return w.encode_result_payload([w.ResultSet(columns=columns, parts=parts, guid="0" * 16)])


def wire_size(n: int) -> int:
    """Bytes on the wire of the `rows:n` result frame, header included."""
    head, part, tail = _wide_rows_pieces()
    return HEADER_SIZE + len(head) + 4 + n * len(part) + len(tail)


def _serve_connection(conn: socket.socket, one_row: bytes, big: dict[str, tuple[bytes, bytes]],
                      lock: threading.Lock) -> None:
    one_head, one_tail = one_row[:6], one_row[22:]
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(w.encode_auth_challenge(1))
    buf = bytearray()
    unpack = HEADER.unpack_from
    try:
        while True:
            data = conn.recv(1 << 20)
            if not data:
                return
            buf += data
            out: list[bytes] = []
            pos = 0
            end = len(buf)
            while end - pos >= HEADER_SIZE:
                _, opcode, _lo, _hi, length = unpack(buf, pos)
                if end - pos - HEADER_SIZE < length:
                    break
                tag = bytes(buf[pos + 6:pos + 22])
                body_at = pos + HEADER_SIZE
                pos = body_at + length
                if opcode == w.Opcode.Query:
                    sql_len = _U32.unpack_from(buf, body_at)[0]
                    sql = bytes(buf[body_at + 4:body_at + 4 + sql_len]).removeprefix(_STREAM_MARKER)
                    if sql.startswith((b"rows:", b"fixed:")):
                        if out:
                            conn.sendall(b"".join(out))
                            out = []
                        head, body = _big_result(sql.decode(), big, lock)
                        conn.sendall(head[:6] + tag + head[22:])
                        conn.sendall(body)
                    else:
                        out.append(one_head + tag + one_tail)
                elif opcode == w.Opcode.Auth:
                    out.append(w.encode_auth_success(1))
                elif opcode == w.Opcode.Ping:
                    out.append(patch_tag(w.encode_pong(0), int.from_bytes(tag, "little")))
                elif opcode == w.Opcode.Cancel:
                    out.append(patch_tag(w.encode_cancel_result(0, False), int.from_bytes(tag, "little")))
            del buf[:pos]
            if out:
                conn.sendall(b"".join(out))
    except OSError:
        pass
    finally:
        conn.close()


def _big_result(key: str, big: dict[str, tuple[bytes, bytes]], lock: threading.Lock) -> tuple[bytes, bytes]:
    with lock:
        if key not in big:
            kind, n = key.split(":")
            body = (wide_rows_payload if kind == "rows" else fixed_rows_payload)(int(n))
            big[key] = (w.pack_header(w.Opcode.Result, 0, len(body)), body)
        return big[key]


def _serve(preload: tuple[str, ...]) -> None:
    one_row = one_row_result()
    big: dict[str, tuple[bytes, bytes]] = {}
    lock = threading.Lock()
    for key in preload:
        _big_result(key if ":" in key else f"rows:{key}", big, lock)
    listener = socket.create_server(("127.0.0.1", 0), backlog=128)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=_serve_connection, args=(conn, one_row, big, lock), daemon=True).start()


class BenchServer:
    """The answering server in its own process; `preload` builds large results before it listens
    (row counts for ``rows:N``, or keys such as ``"fixed:N"``)."""

    def __init__(self, preload: tuple[int | str, ...] = ()) -> None:
        args = [sys.executable, __file__, *map(str, preload)]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        self.port: int = int(self.process.stdout.readline())
        self.host = f"127.0.0.1:{self.port}"

    def session(self, **settings: Any) -> Any:
        """A driver session (extension handle) connected to this server."""
        import _kova_driver_py as kd

        cfg = kd.SessionConfig().host(self.host).user(ORG, USER, PASSWORD)
        for name, value in settings.items():
            getattr(cfg, name)(value)
        handle = cfg.build()
        assert handle.status() is kd.SessionStatus.Connected
        return handle

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait()

    def __enter__(self) -> BenchServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class RawClient:
    """A plain blocking socket client of the same frames, with no driver underneath."""

    def __init__(self, port: int, rcvbuf: int | None = None) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.header = bytearray(HEADER_SIZE)
        self.body = bytearray(1 << 16)
        _, tag, length = self._read_frame()
        self.sock.sendall(w.encode_auth(tag, ORG, USER, PASSWORD))
        self._read_frame()
        self.tag = 1
        self.query_frame = w.encode_query(0, "select 1", 1)

    def _read_exact(self, view: memoryview) -> None:
        recv_into = self.sock.recv_into
        while view:
            n = recv_into(view)
            if n == 0:
                raise ConnectionError("server closed the connection")
            view = view[n:]

    def _read_frame(self) -> tuple[int, int, int]:
        self._read_exact(memoryview(self.header))
        _, opcode, lo, hi, length = HEADER.unpack(self.header)
        if length > len(self.body):
            self.body = bytearray(length)
        self._read_exact(memoryview(self.body)[:length])
        return opcode, lo | hi << 64, length

    def round_trip(self) -> None:
        """One `select 1` round trip: write the query, read its whole result."""
        self.tag += 1
        q = self.query_frame
        self.sock.sendall(q[:6] + self.tag.to_bytes(16, "little") + q[22:])
        self._read_frame()

    def pipelined(self, count: int) -> None:
        """`count` queries in one write, then every result read (in large reads, frames walked in place)."""
        q = self.query_frame
        head, tail = q[:6], q[22:]
        first = self.tag + 1
        self.tag += count
        self.sock.sendall(b"".join([head + t.to_bytes(16, "little") + tail for t in range(first, first + count)]))
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        have = pos = 0
        unpack = HEADER.unpack_from
        recv_into = self.sock.recv_into
        while count:
            if have - pos < HEADER_SIZE or have - pos < HEADER_SIZE + unpack(buf, pos)[4]:
                if pos:
                    buf[:have - pos] = buf[pos:have]
                    have -= pos
                    pos = 0
                n = recv_into(view[have:])
                if n == 0:
                    raise ConnectionError("server closed the connection")
                have += n
                continue
            pos += HEADER_SIZE + unpack(buf, pos)[4]
            count -= 1

    def receive(self, rows: int) -> int:
        """Ask for `rows:N` and read the frame into a buffer sized once; returns its body size."""
        self.tag += 1
        self.sock.sendall(w.encode_query(self.tag, f"rows:{rows}", self.tag))
        return self._read_frame()[2]

    def close(self) -> None:
        self.sock.close()


if __name__ == "__main__":
    _serve(tuple(sys.argv[1:]))


# ---------------------------------------------------------------- peak memory

def status_kb(field: str) -> int:
    """A field of /proc/self/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> None:
    """Sets VmHWM back to the present resident size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

