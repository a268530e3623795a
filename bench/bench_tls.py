"""What TLS costs a session: a million-row fetch and sequential tiny queries,
over TLS next to plain TCP, interleaved in the same run.

A server in its own process listens twice, plain and TLS (a throwaway
self-signed certificate, verified in verify-full mode), and answers from
frames encoded once at start (only the tag is patched in): a million rows of
(i64, f64, 16-char text), and a one-row result for the tiny queries. New
sessions are also connected, to time the handshake. So the
figures are the driver's and the transport's, plus the server's encryption.
The server is Python (asyncio's TLS), so the same fetches by a plain
blocking Python client over both listeners are timed too: what TLS costs
that reference is the server's and the link's share.

    .venv/bin/python bench/bench_tls.py [--rows 1000000] [--rounds 7] [--tiny 2000] [--connects 20]
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing as mp
import pathlib
import socket
import ssl
import statistics
import struct
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

ORG, USER, PASSWORD = "bench", "bench", "bench-password"
HEADER = struct.Struct("<HI16sI")


def big_frame(rows: int) -> bytes:
    import numpy as np

    from kova_driver import _wire as w
    from kova_driver._wire.results import item_pieces
    from kova_driver._wire.row_layout import pack_columns

    ids = np.arange(rows, dtype=np.int64)
    texts = np.char.zfill(ids.astype("U16"), 16)
    packed = pack_columns(["id", "x", "s"], ["i64", "f64", "text"], [ids, ids / 2.0, texts])
    columns = [w.Column("id", "i64"), w.Column("x", "f64"), w.Column("s", "text")]
    pieces = [struct.pack("<I", 1)] + item_pieces(0, "", columns, packed.parts, packed.part_count,
                                                  "0" * 16, "record", 0)
    body = b"".join(bytes(p) if not isinstance(p, bytes) else p for p in pieces)
    return w.pack_header(w.Opcode.Result, 0, len(body)) + body


def serve(ports: mp.Queue, cert: str, key: str, rows: int) -> None:
    from kova_driver import _wire as w

    big = big_frame(rows)
    tiny = w.encode_query_result(0, [w.ResultSet(columns=[w.Column("n", "i64")], rows=[(1,)])], guid="0" * 16)

    async def client(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        writer.write(w.encode_auth_challenge(1))
        try:
            while True:
                head = await reader.readexactly(26)
                _, opcode, tag, length = HEADER.unpack(head)
                body = await reader.readexactly(length)
                if opcode == w.Opcode.Auth:
                    writer.write(w.encode_auth_success(1))
                elif opcode == w.Opcode.Query:
                    if b"big" in body:  # not copied: three writes
                        writer.write(big[:6])
                        writer.write(tag)
                        writer.write(big[22:])
                        await writer.drain()
                    else:  # one write, one TLS record
                        writer.write(tiny[:6] + tag + tiny[22:])
                elif opcode == w.Opcode.Ping:
                    pong = w.encode_pong(0)
                    writer.write(pong[:6] + tag + pong[22:])
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def main() -> None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        plain = await asyncio.start_server(client, "127.0.0.1", 0)
        secure = await asyncio.start_server(client, "127.0.0.1", 0, ssl=ctx)
        ports.put((plain.sockets[0].getsockname()[1], secure.sockets[0].getsockname()[1]))
        await asyncio.gather(plain.serve_forever(), secure.serve_forever())

    asyncio.run(main())


class RawClient:
    """The plainest blocking client of the same frames, plain or over Python's ssl."""

    def __init__(self, port: int, tls: ssl.SSLContext | None = None) -> None:
        from kova_driver import _wire as w

        self.w = w
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = tls.wrap_socket(sock, server_hostname="localhost") if tls is not None else sock
        self.body = bytearray(1 << 16)
        _, tag, _ = self._read_frame()
        self.sock.sendall(w.encode_auth(tag, ORG, USER, PASSWORD))
        self._read_frame()
        self.tag = 1

    def _read_exact(self, view: memoryview) -> None:
        while view:
            n = self.sock.recv_into(view)
            if n == 0:
                raise ConnectionError("server closed the connection")
            view = view[n:]

    def _read_frame(self) -> tuple[int, int, int]:
        header = bytearray(26)
        self._read_exact(memoryview(header))
        _, opcode, tag, length = HEADER.unpack(header)
        if length > len(self.body):
            self.body = bytearray(length)
        self._read_exact(memoryview(self.body)[:length])
        return opcode, int.from_bytes(tag, "little"), length

    def fetch(self, sql: str) -> int:
        self.tag += 1
        self.sock.sendall(self.w.encode_query(self.tag, sql, self.tag))
        return self._read_frame()[2]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--tiny", type=int, default=2000, help="sequential tiny queries per round")
    parser.add_argument("--connects", type=int, default=20, help="sessions connected per round")
    args = parser.parse_args()

    import kova_driver as kova
    from kova_driver.server._tls import make_self_signed

    scratch = tempfile.TemporaryDirectory()
    cert, key = make_self_signed(scratch.name, ["localhost", "127.0.0.1"])
    ctx = mp.get_context("spawn")
    ports: mp.Queue = ctx.Queue()
    proc = ctx.Process(target=serve, args=(ports, str(cert), str(key), args.rows), daemon=True)
    proc.start()
    plain_port, tls_port = ports.get(timeout=300)

    configs = {
        "plain": lambda: kova.SessionConfig().host(f"127.0.0.1:{plain_port}").user(ORG, USER, PASSWORD),
        "tls": lambda: kova.SessionConfig().host(f"localhost:{tls_port}").user(ORG, USER, PASSWORD)
        .tls("verify-full", str(cert), None, None),
    }
    sessions = {name: make().build() for name, make in configs.items()}
    for s in sessions.values():
        assert s.status() is kova.SessionStatus.Connected
        assert len(s.run_query("big")[0]) == args.rows  # warm up, and check the answer

    trust = ssl.create_default_context(cafile=str(cert))
    raws = {"plain": RawClient(plain_port), "tls": RawClient(tls_port, trust)}
    fetch: dict[str, list[float]] = {k: [] for k in sessions}
    tiny: dict[str, list[float]] = {k: [] for k in sessions}
    raw_fetch: dict[str, list[float]] = {k: [] for k in sessions}
    raw_tiny: dict[str, list[float]] = {k: [] for k in sessions}
    connects: dict[str, list[float]] = {k: [] for k in sessions}
    for r in range(args.rounds):
        order = list(sessions) if r % 2 == 0 else list(reversed(sessions))
        for name in order:
            s = sessions[name]
            t0 = time.perf_counter()
            rows = s.run_query("big")
            fetch[name].append(time.perf_counter() - t0)
            del rows
            t0 = time.perf_counter()
            raws[name].fetch("big")
            raw_fetch[name].append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            for _ in range(args.tiny):
                s.run_query("tiny")
            tiny[name].append((time.perf_counter() - t0) / args.tiny)
            t0 = time.perf_counter()
            for _ in range(args.tiny):
                raws[name].fetch("tiny")
            raw_tiny[name].append((time.perf_counter() - t0) / args.tiny)
            t0 = time.perf_counter()
            for _ in range(args.connects):
                fresh = configs[name]().build()
                assert fresh.status() is kova.SessionStatus.Connected
                fresh.stop()
            connects[name].append((time.perf_counter() - t0) / args.connects)
    for s in sessions.values():
        s.stop()
    proc.terminate()
    scratch.cleanup()

    print(f"{args.rows:,} rows (i64, f64, 16-char text), {args.tiny} sequential tiny queries and "
          f"{args.connects} connects (to Connected) per round, {args.rounds} rounds interleaved")
    for label, data, unit, scale in (("big fetch", fetch, "ms", 1e3),
                                     ("  raw client", raw_fetch, "ms", 1e3),
                                     ("tiny query", tiny, "us", 1e6),
                                     ("  raw client", raw_tiny, "us", 1e6),
                                     ("connect", connects, "us", 1e6)):
        p, t = data["plain"], data["tls"]
        print(f"{label:12} plain best {min(p) * scale:8.1f} {unit}, median {statistics.median(p) * scale:8.1f} {unit}"
              f" | tls best {min(t) * scale:8.1f} {unit}, median {statistics.median(t) * scale:8.1f} {unit}"
              f" | cost ratio best {min(t) / min(p):.2f}, median {statistics.median(t) / statistics.median(p):.2f}")


if __name__ == "__main__":
    main()
