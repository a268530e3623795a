"""1,000 queries in flight at once from asyncio: one-minute price bars per symbol."""

from __future__ import annotations

import asyncio

SYMBOLS = ["AAPL", "AMZN", "AVGO", "GOOG", "META", "MSFT", "NVDA", "TSLA"]
BAR = """
SELECT '{symbol}' AS symbol, {minute} AS minute, count(*) AS trades,
       min(price) AS low, max(price) AS high
FROM trades
WHERE symbol = '{symbol}'
  AND time >= TIMESTAMP '2024-03-01 09:30:00' + INTERVAL {minute} MINUTE
  AND time <  TIMESTAMP '2024-03-01 09:31:00' + INTERVAL {minute} MINUTE
"""


async def run(session, count: int = 1000) -> None:
    queries = [session.async_run_query(BAR.format(symbol=SYMBOLS[i % 8], minute=i // 8))
               for i in range(count)]
    results = await asyncio.gather(*queries)
    bars = [bar for rows, in results for bar in rows.to_list() if bar[2]]  # minutes with trades
    symbol, minute, trades, low, high = max(bars, key=lambda bar: bar[4] / bar[3])
    print(f"{len(results)} queries answered; the widest of {len(bars)} bars: {symbol} at 09:30 + {minute} min, "
          f"{low:.2f} to {high:.2f} over {trades} trades")


if __name__ == "__main__":
    from connect import session_from_env

    asyncio.run(run(session_from_env()))
