"""async_run_query round trips: 1 in flight, and 10,000 / 100,000 at once.

The server (bench/harness.py) runs in its own process and answers every query
from a frame encoded once, so the figures measure the client. Two references,
measured in the same run, interleaved round by round:

- 1 in flight: a plain asyncio client written in Python that speaks the same
  frames (streams, a tag table, one reader task), awaits per second;
- N in flight: the no-I/O floor, `asyncio.gather` of N trivial coroutines
  (no I/O at all), against `asyncio.gather` of N `async_run_query` calls.
  Two more gathers with no I/O show what asyncio itself needs when every
  await has to wait once, as a query's must (it is sent at the first drive,
  so its answer cannot be there yet): one loop future per await, and the
  cheapest wait there is, a bare yield with no future at all.

For the gathers it prints queries per second, the ratio to the floor, and the
client's CPU per query: the loop thread alone and the whole process (the
session's worker threads included).

    .venv/bin/python bench/bench_async.py [--seconds 2] [--rounds 5] [--uvloop] [--sizes 10000,100000] [--no-gc]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import statistics
import struct
import time
import types
from collections.abc import Callable, Coroutine
from typing import Any

from harness import HEADER_SIZE, ORG, PASSWORD, USER, BenchServer

from kova_driver import _wire as w

LENGTH = struct.Struct("<I")


class PlainClient:
    """A minimal asyncio client of the same frames: tags, a pending table, one reader task."""

    def __init__(self) -> None:
        self.pending: dict[int, asyncio.Future[bytes]] = {}
        self.tag = 0

    async def read_frame(self) -> tuple[int, bytes]:
        head = await self.reader.readexactly(HEADER_SIZE)
        tag = int.from_bytes(head[6:22], "little")
        body = await self.reader.readexactly(LENGTH.unpack_from(head, 22)[0])
        return tag, body

    async def connect(self, port: int) -> None:
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        tag, _ = await self.read_frame()
        self.writer.write(w.encode_auth(tag, ORG, USER, PASSWORD))
        await self.read_frame()
        self.task = asyncio.ensure_future(self.read_loop())

    async def read_loop(self) -> None:
        while True:
            tag, body = await self.read_frame()
            fut = self.pending.pop(tag, None)
            if fut is not None and not fut.done():
                fut.set_result(body)

    async def run_query(self, sql: str) -> bytes:
        self.tag += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.tag] = fut
        self.writer.write(w.encode_query(self.tag, sql, self.tag))
        return await fut

    def close(self) -> None:
        self.task.cancel()
        self.writer.close()


async def one_in_flight(run: Callable[[str], Coroutine[Any, Any, Any]], seconds: float) -> tuple[float, float]:
    """Awaits per second of sequential round trips, and the loop thread's CPU per await (us)."""
    done = 0
    c0 = time.thread_time()
    t0 = time.perf_counter()
    deadline = t0 + seconds
    while time.perf_counter() < deadline:
        for _ in range(100):
            await run("select 1")
        done += 100
    elapsed = time.perf_counter() - t0
    return done / elapsed, (time.thread_time() - c0) / done * 1e6


async def trivial() -> None:
    return None


@types.coroutine
def _step_aside() -> Any:
    yield  # a bare yield: the task is stepped again at the loop's next turn


async def suspend_once() -> None:
    """The cheapest wait an await can make: no future, one more task step."""
    await _step_aside()


class FutureFloor:
    """What asyncio itself needs for one wake-up per await: each coroutine
    waits on a future of loop.create_future(), and one callback per batch
    resolves every future waiting (the shape of the driver's wake-up)."""

    def __init__(self) -> None:
        self.waiting: list[asyncio.Future[None]] = []

    def resolve(self) -> None:
        batch, self.waiting = self.waiting, []
        for fut in batch:
            if not fut.done():
                fut.set_result(None)

    async def wait(self) -> None:
        fut = asyncio.get_running_loop().create_future()
        if not self.waiting:
            fut.get_loop().call_soon(self.resolve)
        self.waiting.append(fut)
        await fut


class Gather:
    """One gather of n awaitables: wall time and CPU (loop thread, whole process)."""

    def __init__(self, n: int, make: Callable[[], Coroutine[Any, Any, Any]]) -> None:
        self.n, self.make = n, make

    async def run(self) -> tuple[float, float, float]:
        make = self.make
        c0, p0, t0 = time.thread_time(), time.process_time(), time.perf_counter()
        await asyncio.gather(*[make() for _ in range(self.n)])
        t1, c1, p1 = time.perf_counter(), time.thread_time(), time.process_time()
        return t1 - t0, c1 - c0, p1 - p0


def fmt_range(xs: list[float], spec: str) -> str:
    """Best and median of per-round figures (higher is better)."""
    return f"best {format(max(xs), spec)}, median {format(statistics.median(xs), spec)}"


def fmt_ratio(xs: list[float]) -> str:
    """Per-round ratios: median and range (a best ratio would pair one lucky round with one unlucky)."""
    return f"median {statistics.median(xs):.2f} (rounds {min(xs):.2f}-{max(xs):.2f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="seconds per 1-in-flight figure")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="10000,100000", help="gather sizes, comma-separated")
    parser.add_argument("--uvloop", action="store_true", help="run the clients under uvloop")
    parser.add_argument("--no-gc", action="store_true",
                        help="run the gathers with the cyclic collector disabled (what it costs at each size)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]

    if args.uvloop:
        import uvloop

        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop_name = "uvloop" if args.uvloop else "asyncio"

    with BenchServer() as srv:
        import kova_driver as kova

        session = kova.SessionConfig().host(srv.host).user(ORG, USER, PASSWORD).build()
        assert loop.run_until_complete(session.async_status()) is kova.SessionStatus.Connected
        plain = PlainClient()
        loop.run_until_complete(plain.connect(srv.port))
        # Warm both paths (and the loop's waker) before measuring.
        loop.run_until_complete(one_in_flight(session.async_run_query, 0.2))
        loop.run_until_complete(one_in_flight(plain.run_query, 0.2))

        print(f"event loop: {loop_name}; {args.rounds} rounds, interleaved; server in its own process")
        drv: list[float] = []
        ref: list[float] = []
        drv_cpu: list[float] = []
        ref_cpu: list[float] = []
        for _ in range(args.rounds):
            rate, cpu = loop.run_until_complete(one_in_flight(session.async_run_query, args.seconds))
            drv.append(rate)
            drv_cpu.append(cpu)
            rate, cpu = loop.run_until_complete(one_in_flight(plain.run_query, args.seconds))
            ref.append(rate)
            ref_cpu.append(cpu)
        ratios = [d / r for d, r in zip(drv, ref)]
        print(f"1 in flight: driver {fmt_range(drv, ',.0f')} awaits/s; plain asyncio client "
              f"{fmt_range(ref, ',.0f')} awaits/s; ratio {fmt_ratio(ratios)}")
        print(f"    loop thread CPU per await: driver {min(drv_cpu):.2f} us (median {statistics.median(drv_cpu):.2f}), "
              f"plain client {min(ref_cpu):.2f} us (median {statistics.median(ref_cpu):.2f}); "
              f"wall per await: driver {1e6 / max(drv):.1f} us, plain client {1e6 / max(ref):.1f} us")

        if args.no_gc:
            gc.collect()
            gc.disable()
            print("gathers run with the cyclic collector disabled")
        for n in sizes:
            driver = Gather(n, lambda: session.async_run_query("select 1"))
            floor = Gather(n, trivial)
            one_future = Gather(n, FutureFloor().wait)
            one_step = Gather(n, suspend_once)
            d_rates, f_rates, ratios, d_loop, d_proc, f_loop = [], [], [], [], [], []
            o_ratios, o_loop, s_ratios, s_loop = [], [], [], []
            for _ in range(args.rounds):
                f_wall, f_cpu, _ = loop.run_until_complete(floor.run())
                o_wall, o_cpu, _ = loop.run_until_complete(one_future.run())
                o_ratios.append(f_wall / o_wall)
                o_loop.append(o_cpu / n * 1e6)
                s_wall, s_cpu, _ = loop.run_until_complete(one_step.run())
                s_ratios.append(f_wall / s_wall)
                s_loop.append(s_cpu / n * 1e6)
                d_wall, d_cpu, d_all = loop.run_until_complete(driver.run())
                f_rates.append(n / f_wall)
                d_rates.append(n / d_wall)
                ratios.append(f_wall / d_wall)
                d_loop.append(d_cpu / n * 1e6)
                d_proc.append(d_all / n * 1e6)
                f_loop.append(f_cpu / n * 1e6)
            print(f"{n:,} in flight: driver {fmt_range(d_rates, ',.0f')} q/s; no-I/O gather floor "
                  f"{fmt_range(f_rates, ',.0f')} /s; ratio {fmt_ratio(ratios)}")
            print(f"    CPU per query: loop thread {min(d_loop):.2f} us (median {statistics.median(d_loop):.2f}), "
                  f"whole process {min(d_proc):.2f} us (median {statistics.median(d_proc):.2f}); "
                  f"floor {min(f_loop):.2f} us (median {statistics.median(f_loop):.2f})")
            print(f"    asyncio alone with one loop future per await: ratio to the floor {fmt_ratio(o_ratios)}, "
                  f"loop thread {min(o_loop):.2f} us (median {statistics.median(o_loop):.2f})")
            print(f"    asyncio alone with one bare yield per await (no future): ratio to the floor "
                  f"{fmt_ratio(s_ratios)}, loop thread {min(s_loop):.2f} us (median {statistics.median(s_loop):.2f})")
        plain.close()
        loop.run_until_complete(asyncio.sleep(0))
        session.stop()
    loop.close()


if __name__ == "__main__":
    main()
