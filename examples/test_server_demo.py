"""Start a KOVA test server on this machine and keep it running until Ctrl-C.

    KOVA_DEMO_PASSWORD=... python examples/test_server_demo.py [--port PORT]

The server accepts the organization "demo-org", the user "demo" and the
password from KOVA_DEMO_PASSWORD (asked for on the terminal when the variable
is not set). Every query is answered with a small two-column result; the
queries and connections are printed as they arrive.
"""

from __future__ import annotations

import argparse
import getpass
import os
import sys

from kova_driver.testing import Column, KovaTestServer, Query, ResultSet


def answer(query: Query) -> list[ResultSet]:
    print(f"  query {query.guid_text} on connection {query.connection_id}: {query.sql}", flush=True)
    return [ResultSet(columns=[Column("id", "i64"), Column("name", "text", nullable=True)],
                      rows=[(1, "alpha"), (2, None)], name="demo")]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free one)")
    args = parser.parse_args()

    password = os.environ.get("KOVA_DEMO_PASSWORD") or getpass.getpass("Password the server should accept: ")
    if not password:
        print("a password is needed: set KOVA_DEMO_PASSWORD or type one", file=sys.stderr)
        return 2

    with KovaTestServer(answer, org="demo-org", user="demo", password=password, port=args.port) as server:
        print(f"KOVA test server listening on {server.host}")
        print(f"  organization: {server.org}")
        print(f"  user:         {server.user}")
        print("  password:     the one you gave")
        print("Press Ctrl-C to stop.", flush=True)
        seen = 0
        try:
            while True:
                try:
                    server.wait_for(lambda s: len(s.connections) > seen, timeout=3600)
                except TimeoutError:
                    continue
                conns = server.connections
                for info in conns[seen:]:
                    print(f"  connection {info.id} from {info.peer}", flush=True)
                seen = len(conns)
        except KeyboardInterrupt:
            print("\nstopping")
    return 0


if __name__ == "__main__":
    sys.exit(main())
