"""Results into NumPy and pandas: a million trades as a structured array and a data frame."""

from __future__ import annotations

import pandas as pd


def to_numpy(session) -> None:
    rows, = session.run_query("SELECT time, price, size FROM trades")
    trades = rows.to_numpy()  # fixed-size columns: one structured array over the received bytes
    vwap = (trades["price"] * trades["size"]).sum() / trades["size"].sum()
    print(f"NumPy: {len(trades):,} rows of {trades.dtype}; VWAP {vwap:.4f}")


def to_pandas(session) -> None:
    rows, = session.run_query("SELECT time, symbol, price, size FROM trades")
    frame = rows.to_pandas()
    frame["time"] = pd.to_datetime(frame["time"], unit="s")  # "ts" columns hold seconds
    last_hour = frame[frame["time"] >= "2024-03-01 15:00"]
    summary = last_hour.groupby("symbol").agg(trades=("size", "size"), volume=("size", "sum"),
                                              close=("price", "last"))
    print(f"pandas: {len(frame):,} rows; the last hour per symbol:")
    print(summary.to_string())


if __name__ == "__main__":
    from connect import session_from_env

    session = session_from_env()
    to_numpy(session)
    to_pandas(session)
