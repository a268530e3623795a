"""A query cancelled by a timeout: asyncio.wait_for cancels it on the server as well."""

from __future__ import annotations

import asyncio
import time

SLOW = "SELECT count(*) FROM trades a, trades b WHERE a.price * b.size > a.size * b.price"


async def run(session, timeout: float = 0.5) -> None:
    start = time.perf_counter()
    try:
        await asyncio.wait_for(session.async_run_query(SLOW), timeout)
        print("the slow query finished before the timeout")
    except asyncio.TimeoutError:
        print(f"cancelled after {time.perf_counter() - start:.2f} s (timeout {timeout} s)")
    rows, = await session.async_run_query("SELECT count(*) AS trades FROM trades")
    print(f"the session carries on: {rows.to_list()[0][0]:,} trades")


if __name__ == "__main__":
    from connect import session_from_env

    asyncio.run(run(session_from_env()))
