"""A bounded fault soak: many queries from several threads while connections drop.

Blocking and asyncio callers share two sessions; queries are cancelled, given
short deadlines, or left to be answered, while the test server drops every
connection at random moments. Each query names its own id and the server
echoes it, so every query must end with exactly one outcome and no query may
receive another's rows. Memory and threads must stay flat from round to round.

KOVA_SOAK_SCALE multiplies the number of queries (default 1: a few seconds on a
loaded two-core machine; moderate enough for a sanitizer build).
"""

from __future__ import annotations

import asyncio
import gc
import os
import random
import re
import threading
import time
from collections import defaultdict
from typing import Any

import pytest

from driver_helpers import UNDER_ASAN, config_for
from kova_driver.testing import Column, Delay, KovaTestServer, NoAnswer, Query, ResultSet

SCALE = float(os.environ.get("KOVA_SOAK_SCALE", "1"))
ROUNDS = 4
BLOCKING_THREADS = 3
ASYNC_THREADS = 2
QUERIES_PER_THREAD = max(1, int(100 * SCALE))  # per round
# Each row carries this many bytes naming its query: a leaked or misdelivered
# result shows in memory and in the comparison.
PAD = 32768
IN_FLIGHT = 8  # per asyncio thread
# Ceiling for the wait on any one thread: a query without an outcome shows as a thread that never ends.
THREAD_BOUND = 120.0

# How a query can end, besides its own rows.
ERRORS = {
    "Runtime error: Canceled": "canceled",
    "Client error: Request aborted": "aborted",
}
SQL = re.compile(r"^soak (\d+) (fast|slow|hang)$")


async def echo(query: Query) -> Any:
    """Answers "soak ID MODE" with 1-3 rows naming ID; slow ones late, hanging ones never."""
    match = SQL.match(query.sql)
    if match is None:
        return []
    qid, mode = int(match[1]), match[2]
    result = ResultSet(columns=[Column("id", "i64"), Column("sql", "text"), Column("pad", "blob")],
                       rows=expected_rows(qid, query.sql), name="soak")
    if mode == "hang":
        return NoAnswer()
    if mode == "slow":
        return Delay(random.uniform(0.001, 0.05), [result])
    return [result]


def expected_rows(qid: int, sql: str) -> list[tuple[Any, ...]]:
    return [(qid, sql, qid.to_bytes(8, "little") * (PAD // 8))] * (qid % 3 + 1)


class Ledger:
    """Every query's outcomes, by id; ids come from one counter."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.next_id = 0
        self.outcomes: dict[int, list[str]] = defaultdict(list)
        self.faults: list[str] = []

    def new(self, mode: str) -> tuple[int, str]:
        with self.lock:
            self.next_id += 1
            qid = self.next_id
            self.outcomes[qid]  # every query issued is in the ledger, answered or not
        return qid, f"soak {qid} {mode}"

    def rows(self, qid: int, sql: str, result: list[Any]) -> None:
        got = [r.to_list() for r in result]
        if got == [expected_rows(qid, sql)]:
            self._add(qid, "rows")
        else:
            self._add(qid, f"wrong rows: ids {[[row[0] for row in rows] for rows in got]}")

    def error(self, qid: int, exc: BaseException) -> None:
        if isinstance(exc, (TimeoutError, asyncio.TimeoutError)):
            self._add(qid, "deadline")
        elif isinstance(exc, RuntimeError) and str(exc) in ERRORS:
            self._add(qid, ERRORS[str(exc)])
        else:
            self._add(qid, f"unexpected {type(exc).__name__}: {exc}")

    def _add(self, qid: int, outcome: str) -> None:
        with self.lock:
            self.outcomes[qid].append(outcome)
            if outcome.startswith(("wrong", "unexpected")):
                self.faults.append(f"query {qid}: {outcome}")


def cancel_until(done: threading.Event, cancel: Any, after: float) -> None:
    """A deadline for a blocking wait: cancel, and again while no outcome has arrived
    (a cancel can cross a dropped connection)."""
    if done.wait(after):
        return
    while True:
        cancel.cancel()
        if done.wait(0.05):
            return


def blocking_worker(sessions: list[Any], ledger: Ledger, seed: int) -> None:
    rng = random.Random(seed)
    for _ in range(QUERIES_PER_THREAD):
        session = rng.choice(sessions)
        kind = rng.randrange(4)
        if kind == 0:  # run_query: answered, early or late
            qid, sql = ledger.new(rng.choice(["fast", "slow"]))
            try:
                ledger.rows(qid, sql, session.run_query(sql))
            except BaseException as exc:
                ledger.error(qid, exc)
            continue
        mode = "hang" if kind == 3 else rng.choice(["fast", "slow"])
        qid, sql = ledger.new(mode)
        result, cancel = session.submit_query(sql)
        done = threading.Event()
        watchdog = None
        if kind == 1:
            cancel.cancel()  # at once: it may still be answered
            cancel_after = None
        else:  # a short deadline
            cancel_after = rng.uniform(0.0, 0.03)
        if cancel_after is not None:
            watchdog = threading.Thread(target=cancel_until, args=(done, cancel, cancel_after))
            watchdog.start()
        try:
            ledger.rows(qid, sql, result.get())
        except BaseException as exc:
            ledger.error(qid, exc)
        finally:
            done.set()
            if watchdog is not None:
                watchdog.join()


async def async_query(session: Any, ledger: Ledger, rng: random.Random) -> None:
    kind = rng.randrange(3)
    if kind == 0:  # awaited to the end
        qid, sql = ledger.new(rng.choice(["fast", "slow"]))
        try:
            ledger.rows(qid, sql, await session.async_run_query(sql))
        except BaseException as exc:
            ledger.error(qid, exc)
    elif kind == 1:  # a short deadline
        qid, sql = ledger.new(rng.choice(["fast", "slow", "hang"]))
        try:
            ledger.rows(qid, sql, await asyncio.wait_for(session.async_run_query(sql),
                                                         rng.uniform(0.0, 0.03)))
        except BaseException as exc:
            ledger.error(qid, exc)
    else:  # submitted, then cancelled while its result is awaited
        qid, sql = ledger.new(rng.choice(["slow", "hang"]))
        try:
            result, cancel = await session.async_submit_query(sql)
            waiting = asyncio.ensure_future(result.async_get())
            await asyncio.sleep(rng.uniform(0.0, 0.02))
            while True:  # again while no outcome: a cancel can cross a dropped connection
                await cancel.async_cancel()
                finished, _ = await asyncio.wait([waiting], timeout=0.05)
                if finished:
                    break
            ledger.rows(qid, sql, waiting.result())
        except BaseException as exc:
            ledger.error(qid, exc)


def async_worker(sessions: list[Any], ledger: Ledger, seed: int) -> None:
    rng = random.Random(seed)

    async def lane() -> None:
        for _ in range(QUERIES_PER_THREAD // IN_FLIGHT + 1):
            await async_query(rng.choice(sessions), ledger, rng)

    async def main() -> None:
        await asyncio.gather(*(lane() for _ in range(IN_FLIGHT)))

    asyncio.run(main())


def dropper(server: KovaTestServer, stop: threading.Event, seed: int, drops: list[int]) -> None:
    rng = random.Random(seed)
    while not stop.wait(rng.uniform(0.02, 0.2)):
        server.drop_connections()
        drops.append(1)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def os_threads() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count in /proc/self/status")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc")
def test_every_query_gets_exactly_its_own_outcome_while_connections_drop():
    ledger = Ledger()
    with KovaTestServer(handler=echo) as server:
        sessions = [config_for(server, connect_max_retry_count=-1, connect_backoff_base_duration=0.01,
                               connect_backoff_max_duration=0.1).build() for _ in range(2)]
        samples = []
        drops: list[int] = []
        for round_no in range(ROUNDS):
            stop = threading.Event()
            chaos = threading.Thread(target=dropper, args=(server, stop, round_no, drops))
            workers = [threading.Thread(target=blocking_worker, args=(sessions, ledger, 100 * round_no + i))
                       for i in range(BLOCKING_THREADS)]
            workers += [threading.Thread(target=async_worker, args=(sessions, ledger, 100 * round_no + 50 + i))
                        for i in range(ASYNC_THREADS)]
            chaos.start()
            for w in workers:
                w.start()
            deadline = time.monotonic() + THREAD_BOUND
            for w in workers:
                w.join(max(0.0, deadline - time.monotonic()))
            stop.set()
            chaos.join()
            stuck = [w.name for w in workers if w.is_alive()]
            assert not stuck, f"queries without an outcome after {THREAD_BOUND} s in {stuck}"
            # the sessions carry on after the storm
            for session in sessions:
                qid, sql = ledger.new("fast")
                ledger.rows(qid, sql, session.run_query(sql))
                assert ledger.outcomes[qid] == ["rows"]
            server.clear_received()
            gc.collect()
            samples.append((rss_bytes(), os_threads()))

        for session in sessions:
            session.stop()

    assert not ledger.faults, ledger.faults[:10]
    counts = {qid: len(outs) for qid, outs in ledger.outcomes.items()}
    assert [qid for qid, n in counts.items() if n != 1] == []
    kinds = defaultdict(int)
    for outs in ledger.outcomes.values():
        kinds[outs[0]] += 1
    # the mix did happen: answers, cancels and deadlines, across dropped connections
    assert kinds["rows"] > 0 and kinds["canceled"] + kinds["deadline"] > 0 and drops, dict(kinds)
    # flat from the second round on (the first one warms caches, pools and allocators)
    base_rss, base_threads = samples[1]
    last_rss, last_threads = samples[-1]
    if not UNDER_ASAN:
        assert last_rss - base_rss < 8 * 1024 * 1024, samples
    assert last_threads <= base_threads + 2, samples
