"""What the Python servers hand to the layer above and keep about their clients.

A :class:`Query` goes to the ``answer`` coroutine of the scripted test server
or the development server; :class:`ReceivedFrame` and :class:`ConnectionInfo`
are what the servers record of every frame and connection.
"""

from __future__ import annotations

import enum
import threading
from dataclasses import dataclass
from typing import Any, Awaitable, Callable

from .._wire.frames import Opcode, guid_text
from .._wire.messages import ClientMessage
from .._wire.results import QueryErrorCode, QueryErrorItem

__all__ = ["ConnectionState", "Query", "ReceivedFrame", "ConnectionInfo", "internal_error", "Answerer"]


class ConnectionState(enum.Enum):
    """Where one client connection stands."""

    AwaitingAuth = "awaiting_auth"
    Authenticated = "authenticated"
    Refused = "refused"
    Closed = "closed"


class Query:
    """One query as the handler sees it.

    ``sql`` and ``guid`` come from the client's frame, ``tag`` is the frame's
    tag (the answer goes out under it), ``connection_id`` names the connection.
    ``cancelled`` turns true when the answer is no longer wanted: the client
    cancelled the query's GUID, or its connection closed, or the server
    stopped. A slow handler can watch it or block in :meth:`wait_cancelled`.
    """

    __slots__ = ("sql", "guid", "tag", "connection_id", "_cancelled")

    def __init__(self, sql: str, guid: int, tag: int, connection_id: int) -> None:
        self.sql = sql
        self.guid = guid
        self.tag = tag
        self.connection_id = connection_id
        self._cancelled = threading.Event()

    @property
    def guid_text(self) -> str:
        """The GUID as it travels: 16 lowercase hex digits."""
        return guid_text(self.guid)

    @property
    def cancelled(self) -> bool:
        """True once the answer is no longer wanted."""
        return self._cancelled.is_set()

    def wait_cancelled(self, timeout: float | None = None) -> bool:
        """Block until :attr:`cancelled` turns true or ``timeout`` passes; returns it."""
        return self._cancelled.wait(timeout)

    def __repr__(self) -> str:
        return (f"Query(sql={self.sql!r}, guid={self.guid_text}, tag={self.tag}, "
                f"connection_id={self.connection_id})")


@dataclass(frozen=True)
class ReceivedFrame:
    """One frame the server received.

    ``message`` is the decoded body (``AuthMessage``, ``QueryMessage``,
    ``CancelMessage`` or ``PingMessage``), None when the frame was refused;
    ``error`` then says why, and the server closed that connection. ``body``
    is empty for a frame refused on its header alone.
    """

    connection_id: int
    version: int
    opcode: int
    tag: int
    length: int
    body: bytes
    message: ClientMessage | None
    error: str | None = None

    def __repr__(self) -> str:
        # never the body: an Auth body holds the password
        try:
            kind = Opcode(self.opcode).name
        except ValueError:
            kind = str(self.opcode)
        extra = f", error={self.error!r}" if self.error else f", message={self.message!r}"
        return (f"ReceivedFrame(connection_id={self.connection_id}, opcode={kind}, tag={self.tag}, "
                f"length={self.length}{extra})")


@dataclass(frozen=True)
class ConnectionInfo:
    """A snapshot of one connection's state."""

    id: int
    peer: str
    state: ConnectionState
    org: str | None
    user: str | None
    frames_received: int
    close_reason: str | None

    @property
    def open(self) -> bool:
        return self.state is not ConnectionState.Closed


def internal_error(exc: BaseException) -> QueryErrorItem:
    return QueryErrorItem(QueryErrorCode.InternalError, f"{type(exc).__name__}: {exc}")


#: How a server answers a query: the bytes to send, on the server loop, or an
#: object whose ``write_to(send)`` sends a frame made while it is sent (and whose
#: ``close()`` drops it unsent).
Answerer = Callable[["Query"], Awaitable[Any]]
