"""The demo behind `make demo`: the driver against a development server with a million trades.

Starts `kova serve` with the sample data of trades.sql, then runs the examples
beside this file through the driver and prints what each took:

  blocking_query.py      a blocking query, printed as a table
  many_async_queries.py  1,000 concurrent asyncio queries
  numpy_and_pandas.py    a million rows into NumPy, and into pandas
  cancel_on_timeout.py   a query cancelled on the server by an asyncio timeout
"""

from __future__ import annotations

import asyncio
import os
import re
import secrets
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import blocking_query  # noqa: E402
import cancel_on_timeout  # noqa: E402
import kova_driver as kova  # noqa: E402
import many_async_queries  # noqa: E402
import numpy_and_pandas  # noqa: E402


class DemoServer:
    """`kova serve` in a child process; its log lines are kept for the cancel step."""

    def __init__(self, password: str) -> None:
        env = dict(os.environ, KOVA_ORG="demo", KOVA_USER="demo", KOVA_PASSWORD=password)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "kova_driver", "serve", "--port", "0", "--verbose",
             "--init", str(HERE / "trades.sql")],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.log: list[str] = []
        self.logged = threading.Condition()
        threading.Thread(target=self._read_log, daemon=True).start()
        ready = self.proc.stdout.readline() if self.proc.stdout else ""
        found = re.search(r" on (\S+) for organization", ready)
        if not found:
            self.proc.wait()
            raise SystemExit("the development server did not start:\n" + "\n".join(self.log))
        self.host = found.group(1)

    def _read_log(self) -> None:
        assert self.proc.stderr is not None
        for line in self.proc.stderr:
            with self.logged:
                self.log.append(line.rstrip())
                self.logged.notify_all()

    def wait_for_line(self, pattern: str, timeout: float) -> str | None:
        with self.logged:
            self.logged.wait_for(lambda: any(re.search(pattern, line) for line in self.log), timeout)
            return next((line for line in self.log if re.search(pattern, line)), None)

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait()


def main() -> int:
    timings: list[tuple[str, float]] = []
    failed = False

    def step(title: str, work: Callable[[], object]) -> None:
        nonlocal failed
        print(f"\n== {title}")
        start = time.perf_counter()
        try:
            work()
        except Exception as exc:  # keep going: show every step
            failed = True
            print(f"FAILED: {type(exc).__name__}: {exc}")
        took = time.perf_counter() - start
        timings.append((title, took))
        print(f"-- {took:.3f} s")

    password = secrets.token_urlsafe(18)
    start = time.perf_counter()
    server = DemoServer(password)
    print(f"kova_driver {kova.__version__}: development server on {server.host} with a million "
          f"trades, ready in {time.perf_counter() - start:.2f} s")
    session = kova.SessionConfig().host(server.host).user("demo", "demo", password).build()
    try:
        step("blocking query, printed as a table", lambda: blocking_query.run(session))
        step("1,000 concurrent asyncio queries",
             lambda: asyncio.run(many_async_queries.run(session, 1000)))
        step("a million rows into NumPy", lambda: numpy_and_pandas.to_numpy(session))
        step("a million rows into pandas", lambda: numpy_and_pandas.to_pandas(session))

        def cancel() -> None:
            asyncio.run(cancel_on_timeout.run(session))
            line = server.wait_for_line(r"cancelled in", timeout=5)
            print(f"server log: {line.removeprefix('kova: ')}" if line else "the server logged no cancel")

        step("a query cancelled by a timeout", cancel)
    finally:
        session.stop()
        server.stop()

    print("\nWhat each step took:")
    for title, took in timings:
        print(f"  {took:8.3f} s  {title}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
