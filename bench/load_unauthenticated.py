"""Memory of `kova serve` while many clients connect and never log in.

Starts `kova serve` in a subprocess and reads its resident memory (VmRSS in
/proc/PID/status) at rest, then opens SOCKETS connections that each send an
Auth frame header announcing the largest body the server reads before a login
and all of that body but its last byte, so that the server holds every byte it
has read. Half as many again announce a body one byte over that limit and
send it whole. Meanwhile, and once more at the end, an honest client logs in and
runs a query. Prints the server's memory after each step, its growth, and the
bound docs/dev-server.md states for it; exits 1 when the growth is over it or
the honest login fails.

    .venv/bin/python bench/load_unauthenticated.py [--sockets 1000]

Linux only (/proc). The client's limit of open files is raised as far as the
hard limit allows.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import resource
import socket
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from kova_driver._wire.frames import HEADER_SIZE, Opcode, pack_header  # noqa: E402
from kova_driver.server import LIMITS  # noqa: E402

# What docs/dev-server.md promises: the server's growth, whatever the number of sockets.
BOUND_MIB = 32
PASSWORD = "load-test-password"


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc status")


def start_server() -> tuple[subprocess.Popen[str], int]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOVA_")}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    env["KOVA_PASSWORD"] = PASSWORD
    proc = subprocess.Popen([sys.executable, "-m", "kova_driver", "serve", "--port", "0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=env)
    assert proc.stdout is not None
    found = re.search(r" on \S+:(\d+) for organization", proc.stdout.readline())
    if not found:
        proc.kill()
        raise SystemExit("kova serve did not start")
    return proc, int(found.group(1))


def honest_login(port: int) -> bool:
    import kova_driver

    session = kova_driver.SessionConfig().host(f"127.0.0.1:{port}").user("dev", "dev", PASSWORD) \
        .connect_max_retry_count(3).build()
    try:
        rows, = session.run_query("select 42 as answer")
        return rows.to_list() == [(42,)]
    except RuntimeError:
        return False
    finally:
        session.stop()


def open_hostile(port: int, length: int, whole: bool) -> socket.socket | None:
    """A connection that announces an Auth body of ``length`` bytes and sends it
    (``whole``) or all of it but the last byte; None when the server refused it."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(pack_header(Opcode.Auth, 1, length) + b"\0" * (length if whole else length - 1))
        return sock
    except OSError:
        return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sockets", type=int, default=1000)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.sockets * 2 + 64
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    limit = LIMITS.preauth_max_body
    proc, port = start_server()
    socks: list[socket.socket] = []
    try:
        assert honest_login(port), "the honest client could not log in at rest"
        rest = rss_kib(proc.pid)
        print(f"server at rest:                    {rest / 1024:8.1f} MiB")
        peak = rest
        t0 = time.perf_counter()
        honest_meanwhile = True
        for i in range(args.sockets):
            sock = open_hostile(port, limit, whole=False)
            if sock is not None:
                socks.append(sock)
            if i % 2:
                sock = open_hostile(port, limit + 1, whole=True)
                if sock is not None:
                    socks.append(sock)
            if i % 100 == 99:
                peak = max(peak, rss_kib(proc.pid))
            if i == args.sockets // 2:
                honest_meanwhile = honest_login(port)
        elapsed = time.perf_counter() - t0
        peak = max(peak, rss_kib(proc.pid))
        print(f"{args.sockets} sockets of {limit} bytes and {args.sockets // 2} of {limit + 1} "
              f"sent in {elapsed:.1f} s")
        print(f"server with the sockets open:      {rss_kib(proc.pid) / 1024:8.1f} MiB")
        honest_after = honest_login(port)
        peak = max(peak, rss_kib(proc.pid))
        growth = (peak - rest) / 1024
        print(f"server at its peak:                {peak / 1024:8.1f} MiB (+{growth:.1f} MiB)")
        print(f"stated bound of the growth:        {BOUND_MIB:8d} MiB")
        print(f"honest login meanwhile / after:    {honest_meanwhile} / {honest_after}")
        ok = growth <= BOUND_MIB and honest_meanwhile and honest_after
        print("OK" if ok else "FAILED")
        return 0 if ok else 1
    finally:
        for sock in socks:
            sock.close()
        proc.terminate()
        proc.wait(timeout=60)


if __name__ == "__main__":
    sys.exit(main())
