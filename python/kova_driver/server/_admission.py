"""What a server facing clients it does not trust holds back before they log in.

:class:`Limits` says how much; :class:`Admission` keeps the count of
connections that have not authenticated (per peer group and in all) and each
peer group's record of refused logins, which spaces out its next attempts.
"""

from __future__ import annotations

import asyncio
import collections
import ipaddress
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, cast

from .._wire.frames import MAX_CLIENT_BODY

if TYPE_CHECKING:
    from ._protocol import ServedConnection

__all__ = ["Limits", "Admission", "peer_group"]


def peer_group(host: str) -> str:
    """The address group a peer's connections and failed logins are counted under.

    Every loopback address (127.0.0.0/8, ::1) is one group: they all are this
    machine, and a local client picks among them freely. An IPv6 peer counts
    by its /64 network (what one host usually holds); an IPv4 peer by its
    address; IPv4-mapped IPv6 as the IPv4 address.
    """
    try:
        ip: ipaddress.IPv4Address | ipaddress.IPv6Address = ipaddress.ip_address(host.split("%", 1)[0])
    except ValueError:
        return host
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    if ip.is_loopback:
        return "loopback"
    if isinstance(ip, ipaddress.IPv6Address):
        return str(ipaddress.IPv6Network((ip, 64), strict=False))
    return str(ip)


@dataclass(frozen=True)
class Limits:
    """What a server facing clients it does not trust holds back.

    The defaults limit nothing beyond the frame size, as a test server wants.

    - ``preauth_max_body``: the largest frame body read before a connection
      has authenticated; a longer one is refused on its header, before any
      of its body is read.
    - ``unauthenticated_per_peer`` / ``unauthenticated_total``: connections
      not authenticated yet (awaiting the login or being refused), per peer
      group (:func:`peer_group`) and in all. A connection over either limit
      makes room by closing the longest-waiting one (of its own group, or of
      the group holding the most): an honest client authenticates within one
      round trip, so idle sockets cannot crowd it out.
    - ``refused_login_delay`` / ``refused_login_delay_max``: a peer group's
      logins are checked one at a time; after a refused one the group's next
      check waits this delay, doubled with each refusal in a row up to the
      maximum, and the refusal itself goes out after the delay. 0: no delay.
    - ``closed_connections_kept``: how many closed connections
      :attr:`ServerCore.connections` keeps (the most recent ones); None: all.
    """

    preauth_max_body: int = MAX_CLIENT_BODY
    unauthenticated_per_peer: int | None = None
    unauthenticated_total: int | None = None
    refused_login_delay: float = 0.0
    refused_login_delay_max: float = 0.0
    closed_connections_kept: int | None = None

    def __post_init__(self) -> None:
        if not 0 <= self.preauth_max_body <= MAX_CLIENT_BODY:
            raise ValueError(f"preauth_max_body out of range: {self.preauth_max_body!r}")
        for name in ("unauthenticated_per_peer", "unauthenticated_total"):
            value = getattr(self, name)
            if value is not None and value < 1:
                raise ValueError(f"{name} must be at least 1, got {value!r}")
        if not 0 <= self.refused_login_delay <= self.refused_login_delay_max or \
                self.refused_login_delay_max == float("inf"):
            raise ValueError("refused_login_delay and refused_login_delay_max need 0 <= delay <= "
                             f"maximum < inf, got {self.refused_login_delay!r} and "
                             f"{self.refused_login_delay_max!r}")
        if self.closed_connections_kept is not None and self.closed_connections_kept < 0:
            raise ValueError(f"closed_connections_kept must not be negative: {self.closed_connections_kept!r}")


# A peer group's refused logins in a row are forgotten after this long without one.
_FAILURES_FORGOTTEN_AFTER = 60.0
# Peer groups whose login record is kept at most; idle ones are dropped first.
_PEER_RECORDS_KEPT = 4096


class _PeerLogins:
    """The login record of one peer group: one check at a time, and when the next may run."""

    __slots__ = ("lock", "failures", "last_failure", "not_before")

    def __init__(self) -> None:
        self.lock = asyncio.Lock()
        self.failures = 0
        self.last_failure = 0.0
        self.not_before = 0.0


class Admission:
    """The connections that have not authenticated yet, and the login records of
    peer groups: which waiting connections to close for a newcomer, and when a
    group's next login is checked. Used on the server loop only."""

    def __init__(self, limits: Limits) -> None:
        self._limits = limits
        # per peer group, oldest first
        self._unauthenticated: dict[str, dict[int, ServedConnection]] = {}
        self._unauthenticated_count = 0
        self._peer_logins: collections.OrderedDict[str, _PeerLogins] = collections.OrderedDict()

    @property
    def unauthenticated_count(self) -> int:
        return self._unauthenticated_count

    def new_run(self) -> None:
        """Forget the login records: their locks belong to the loop of an earlier run."""
        self._peer_logins.clear()

    def admit(self, conn: ServedConnection) -> list[tuple[ServedConnection, str]]:
        """Count a new connection as unauthenticated; the connections to close to
        keep within the limits (the longest-waiting ones)."""
        limits = self._limits
        group = self._unauthenticated.setdefault(conn.peer_group, {})
        group[conn.id] = conn
        self._unauthenticated_count += 1
        victims: list[tuple[ServedConnection, str]] = []
        per_peer = limits.unauthenticated_per_peer
        if per_peer is not None and len(group) > per_peer:
            oldest = next(iter(group.values()))
            victims.append((oldest, f"more than {per_peer} connections from {conn.peer_group} "
                                    "not authenticated"))
            self.authenticated_or_gone(oldest)
        total = limits.unauthenticated_total
        if total is not None and self._unauthenticated_count > total:
            fullest = max(self._unauthenticated.values(), key=len)
            oldest = next(iter(fullest.values()))
            victims.append((oldest, f"more than {total} connections not authenticated"))
            self.authenticated_or_gone(oldest)
        return victims

    def authenticated_or_gone(self, conn: ServedConnection) -> None:
        """The connection is no longer one to close for a newcomer."""
        group = self._unauthenticated.get(conn.peer_group)
        if group is not None and group.pop(conn.id, None) is not None:
            self._unauthenticated_count -= 1
            if not group:
                del self._unauthenticated[conn.peer_group]

    def _login_record(self, group: str) -> _PeerLogins:
        record = self._peer_logins.get(group)
        if record is not None:
            self._peer_logins.move_to_end(group)
            return record
        if len(self._peer_logins) >= _PEER_RECORDS_KEPT:
            now = asyncio.get_running_loop().time()
            # first the records with nothing left to enforce, then the least recent idle ones
            for only_expired in (True, False):
                for key, old in list(self._peer_logins.items()):
                    if len(self._peer_logins) < _PEER_RECORDS_KEPT:
                        break
                    if old.lock.locked() or (only_expired and old.not_before > now):
                        continue
                    del self._peer_logins[key]
        record = self._peer_logins[group] = _PeerLogins()
        return record

    async def check_in_turn(self, conn: ServedConnection, accepted: Callable[[], bool]) -> tuple[bool, float]:
        """Check a login with ``accepted()`` when the peer group's turn comes; whether
        it passed, and how long a refusal waits."""
        limits = self._limits
        if limits.refused_login_delay <= 0:
            return accepted(), 0.0
        loop = asyncio.get_running_loop()
        record = self._login_record(conn.peer_group)
        cast(asyncio.Transport, conn.writer.transport).pause_reading()  # nothing piles up while it waits its turn
        async with record.lock:
            wait = record.not_before - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            now = loop.time()
            if accepted():
                record.failures = 0
                cast(asyncio.Transport, conn.writer.transport).resume_reading()
                return True, 0.0
            if now - record.last_failure > _FAILURES_FORGOTTEN_AFTER:
                record.failures = 0
            record.failures += 1
            record.last_failure = now
            delay = min(limits.refused_login_delay * 2.0 ** min(record.failures - 1, 60),
                        limits.refused_login_delay_max)
            # set before anything can be cancelled: closing the connection skips no wait
            record.not_before = now + delay
            return False, delay
