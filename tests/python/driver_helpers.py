"""Shared helpers for the end-to-end tests of the driver against the test server."""

from __future__ import annotations

import _thread
import contextlib
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
from typing import Any, Callable, Iterator

import pytest

import _kova_driver_py as kd
from kova_driver.testing import KovaTestServer


def garbage(server: KovaTestServer) -> None:
    server.send_raw(b"\x01\x00\x07\x00\x00\x00" + bytes(20))  # opcode 7: not a server message


def truncated_frame(server: KovaTestServer) -> None:
    # A result frame that announces 100 body bytes, then the connection ends.
    server.send_raw(b"\x01\x00\x0d\x00\x00\x00" + bytes(16) + b"\x64\x00\x00\x00" + b"\x00" * 10)
    server.drop_connections()


# Ways the server loses a connection under a waiting query, each with the
# cause the query's exception then carries.
connection_faults = pytest.mark.parametrize(
    "fault, cause",
    [
        (garbage, r"^Recv failed - invalid opcode: 7$"),
        (KovaTestServer.drop_connections, r"^Recv failed - \S"),
        (truncated_frame, r"^Recv failed - \S"),
    ],
    ids=["garbage", "dropped", "truncated"],
)


@contextlib.contextmanager
def interrupted_once(server: KovaTestServer, predicate: Callable[[Any], object]) -> Iterator[None]:
    """The block is interrupted as by Ctrl-C once predicate(server) holds, and must raise KeyboardInterrupt."""

    def interrupt() -> None:
        server.wait_for(predicate)
        _thread.interrupt_main()

    t = threading.Thread(target=interrupt)
    t.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            yield
    finally:
        t.join()


def config_for(*servers: KovaTestServer | str, **settings: object) -> kd.SessionConfig:
    """A SessionConfig for the given servers (or host texts) with their credentials."""
    cfg = kd.SessionConfig()
    creds = None
    for s in servers:
        if isinstance(s, str):
            cfg.host(s)
        else:
            cfg.host(s.host)
            creds = creds or (s.org, s.user, s.password)
    cfg.user(*(creds or ("org", "user", "pw")))
    for name, value in settings.items():
        getattr(cfg, name)(value)
    return cfg


def connect(server: KovaTestServer, **settings: object) -> kd.SessionHandle:
    """Builds a session and waits until it is connected."""
    handle = config_for(server, **settings).build()
    assert handle.status() is kd.SessionStatus.Connected
    return handle


def closed_port() -> str:
    """A loopback host:port on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"127.0.0.1:{port}"


# AddressSanitizer keeps freed memory in quarantine, so resident size says
# nothing about leaks under it; object counts still do.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def sanitizer_env() -> dict[str, str]:
    """The variables a sanitizer run needs in every child interpreter (none otherwise)."""
    names = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
    return {name: os.environ[name] for name in names if name in os.environ}


def run_python(code: str, env: dict[str, str] | None = None, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter (for the once-per-process log setup)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


def lend_connection(handle: kd.SessionHandle, timeout: float = 30.0) -> kd.SessionHandle:
    """Runs queries until the session is seen lending its connection to blocking callers.

    A lease nobody uses goes back to the session after a while, so under load
    one look may miss it: each round asks again with a query."""
    deadline = time.monotonic() + timeout
    while True:
        handle.run_query("select 1")
        settled = time.monotonic() + 0.5
        while time.monotonic() < settled:
            if handle._connection_lent():  # type: ignore[attr-defined]
                return handle
            time.sleep(0.0005)
        assert time.monotonic() < deadline, "the connection was never lent"


def wait_status(handle: object, want: kd.SessionStatus, timeout: float = 10.0) -> None:
    """The status is a snapshot with no change event: look again until it is `want`."""
    deadline = time.monotonic() + timeout
    while (status := handle.status()) is not want:  # type: ignore[attr-defined]
        assert time.monotonic() < deadline, f"still {status}, expected {want}"
        time.sleep(0.01)
