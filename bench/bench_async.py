"""Awaits per second of async_run_query round trips, 1 and 1000 in flight.

The server runs in its own process and answers every query from a frame
encoded once at start (only the tag is patched in), so the figures measure the
client. The same round trips are then made by a plain asyncio client written
in Python that speaks the same frames, for comparison.

    .venv/bin/python bench/bench_async.py [--seconds 3] [--uvloop]
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing as mp
import socket
import struct
import time

from kova_driver import _wire as w

ORG, USER, PASSWORD = "bench", "bench", "bench-password"
HEADER = struct.Struct("<HI16sI")


def patch_tag(frame: bytes, tag: int) -> bytes:
    return frame[:6] + tag.to_bytes(16, "little") + frame[22:]


def serve(port_queue: mp.Queue) -> None:
    result = w.encode_query_result(0, [w.ResultSet(columns=[w.Column("n", "i64")], rows=[(1,)])], guid="0" * 16)
    result_head, result_tail = result[:6], result[22:]

    async def client(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        writer.write(w.encode_auth_challenge(1))
        try:
            while True:
                head = await reader.readexactly(26)
                _, opcode, tag_bytes, length = HEADER.unpack(head)
                await reader.readexactly(length)
                if opcode == w.Opcode.Auth:
                    writer.write(w.encode_auth_success(1))
                elif opcode == w.Opcode.Query:
                    writer.write(result_head + tag_bytes + result_tail)
                elif opcode == w.Opcode.Ping:
                    writer.write(patch_tag(w.encode_pong(0), int.from_bytes(tag_bytes, "little")))
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def main() -> None:
        server = await asyncio.start_server(client, "127.0.0.1", 0)
        port_queue.put(server.sockets[0].getsockname()[1])
        async with server:
            await server.serve_forever()

    asyncio.run(main())


async def driver_round_trips(host: str, in_flight: int, seconds: float) -> float:
    import kova_driver as kova

    session = kova.SessionConfig().host(host).user(ORG, USER, PASSWORD).build()
    assert await session.async_status() is kova.SessionStatus.Connected
    done = 0
    deadline = time.perf_counter() + seconds

    async def worker() -> None:
        nonlocal done
        while time.perf_counter() < deadline:
            await session.async_run_query("select 1")
            done += 1

    t0 = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(in_flight)))
    elapsed = time.perf_counter() - t0
    session.stop()
    return done / elapsed


class PlainClient:
    """A minimal asyncio client of the same frames: tags, a pending table, one reader task."""

    def __init__(self) -> None:
        self.pending: dict[int, asyncio.Future[bytes]] = {}
        self.tag = 0

    async def connect(self, port: int) -> None:
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        head = await self.reader.readexactly(26)
        _, _, tag_bytes, length = HEADER.unpack(head)
        await self.reader.readexactly(length)
        self.writer.write(w.encode_auth(int.from_bytes(tag_bytes, "little"), ORG, USER, PASSWORD))
        head = await self.reader.readexactly(26)
        await self.reader.readexactly(HEADER.unpack(head)[3])
        self.task = asyncio.ensure_future(self.read_loop())

    async def read_loop(self) -> None:
        while True:
            head = await self.reader.readexactly(26)
            _, opcode, tag_bytes, length = HEADER.unpack(head)
            body = await self.reader.readexactly(length)
            fut = self.pending.pop(int.from_bytes(tag_bytes, "little"), None)
            if fut is not None and not fut.done():
                fut.set_result(body)

    async def run_query(self, sql: str) -> bytes:
        self.tag += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.tag] = fut
        self.writer.write(w.encode_query(self.tag, sql, self.tag))
        return await fut


async def plain_round_trips(port: int, in_flight: int, seconds: float) -> float:
    client = PlainClient()
    await client.connect(port)
    done = 0
    deadline = time.perf_counter() + seconds

    async def worker() -> None:
        nonlocal done
        while time.perf_counter() < deadline:
            await client.run_query("select 1")
            done += 1

    t0 = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(in_flight)))
    elapsed = time.perf_counter() - t0
    client.task.cancel()
    client.writer.close()
    return done / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--uvloop", action="store_true", help="run the clients under uvloop")
    args = parser.parse_args()

    ctx = mp.get_context("spawn")
    ports: mp.Queue = ctx.Queue()
    proc = ctx.Process(target=serve, args=(ports,), daemon=True)
    proc.start()
    port = ports.get(timeout=30)
    host = f"127.0.0.1:{port}"
    runner = asyncio.run
    if args.uvloop:
        import uvloop

        runner = uvloop.run
    loop_name = "uvloop" if args.uvloop else "asyncio"
    try:
        print(f"event loop: {loop_name}; {args.seconds:.0f} s per figure; server in its own process")
        for in_flight in (1, 1000):
            drv = runner(driver_round_trips(host, in_flight, args.seconds))
            plain = runner(plain_round_trips(port, in_flight, args.seconds))
            print(f"in flight {in_flight:>5}: driver {drv:>10,.0f} awaits/s   plain asyncio client "
                  f"{plain:>10,.0f} awaits/s   ratio {drv / plain:.2f}")
    finally:
        proc.terminate()


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    main()
