"""Connect to the server named by KOVA_HOST (default 127.0.0.1:31339).

The credentials come from KOVA_ORG and KOVA_USER (default "dev") and
KOVA_PASSWORD (asked for on the terminal when unset): the same ones
`kova serve` takes.
"""

from __future__ import annotations

import getpass
import os

import kova_driver as kova


def session_from_env() -> kova.SessionHandle:
    host = os.environ.get("KOVA_HOST", "127.0.0.1:31339")
    org = os.environ.get("KOVA_ORG", "dev")
    user = os.environ.get("KOVA_USER", "dev")
    password = os.environ.get("KOVA_PASSWORD") or getpass.getpass(f"Password for {user} in {org}: ")
    session = kova.SessionConfig().host(host).user(org, user, password).connect_max_retry_count(0).build()
    status = session.status()
    if status != kova.SessionStatus.Connected:
        session.stop()
        raise SystemExit(f"cannot connect to {host}: {status}")
    return session
