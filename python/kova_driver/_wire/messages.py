"""The control messages of the KOVA wire format, encoded and decoded.

Client messages (Auth, Query, Cancel, Ping) as a server decodes them and as
a test playing the client encodes them, and the server's messages that are
not query results (Error, AuthChallenge, AuthSuccess, Pong, CancelResult).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Union

from .frames import AUTH_METHOD, Cursor, Opcode, WireError, encode_frame, encode_string, guid_text

__all__ = [
    "AuthMessage",
    "QueryMessage",
    "CancelMessage",
    "PingMessage",
    "ClientMessage",
    "decode_client_message",
    "encode_error",
    "encode_auth_challenge",
    "encode_auth_success",
    "encode_pong",
    "encode_cancel_result",
    "encode_auth",
    "encode_query",
    "encode_cancel",
    "encode_ping",
    "STREAM_MARKER",
]

#: The comment a streamed read puts in front of its query text
#: (``Connection.stream``). Harmless to any server; the development server
#: tells by it that the client reads the result as it arrives, and sends it so.
STREAM_MARKER = "/* kova_driver:stream */\n"

# ---------------------------------------------------------------------------
# Client messages, decoded by the server


@dataclass(frozen=True, slots=True)
class AuthMessage:
    """``Auth``: method name, organization, user and password."""

    method: str
    org: str
    user: str
    password: str = field(repr=False)

    def __repr__(self) -> str:
        return f"AuthMessage(method={self.method!r}, org={self.org!r}, user={self.user!r}, password=***)"


@dataclass(frozen=True, slots=True)
class QueryMessage:
    """``Query``: the SQL text and the query's 64-bit GUID."""

    sql: str
    guid: int

    @property
    def guid_text(self) -> str:
        return guid_text(self.guid)


@dataclass(frozen=True, slots=True)
class CancelMessage:
    """``Cancel``: the GUID of the query to cancel."""

    guid: int

    @property
    def guid_text(self) -> str:
        return guid_text(self.guid)


@dataclass(frozen=True, slots=True)
class PingMessage:
    """``Ping``: a keep-alive probe with no content."""


ClientMessage = Union[AuthMessage, QueryMessage, CancelMessage, PingMessage]


def decode_client_message(opcode: int, body: bytes) -> ClientMessage:
    """Decode the body of a client frame.

    Strict: an unknown opcode, a field cut short, text that is not UTF-8, a
    GUID that is not in its 16-digit form, a wrong probe byte or bytes left
    after the last field all raise :class:`WireError`. A conforming client
    sends exactly the announced length, so leniency here would only hide a
    client fault.
    """
    cur = Cursor(bytes(body))
    msg: ClientMessage
    if opcode == Opcode.Auth:
        msg = AuthMessage(cur.string("auth method"), cur.string("organization"),
                          cur.string("user"), cur.string("password"))
    elif opcode == Opcode.Query:
        msg = QueryMessage(cur.string("sql"), cur.guid("query GUID"))
    elif opcode == Opcode.Cancel:
        msg = CancelMessage(cur.guid("cancel GUID"))
    elif opcode == Opcode.Ping:
        probe = cur.u8("ping probe")
        if probe != 1:
            raise WireError(f"ping probe must be 1, got {probe}")
        msg = PingMessage()
    else:
        raise WireError(f"not a client opcode: {opcode}")
    cur.end()
    return msg


# ---------------------------------------------------------------------------
# Server messages


def encode_error(tag: int) -> bytes:
    """``Error`` (refused credentials): body byte 0."""
    return encode_frame(Opcode.Error, tag, b"\x00")


def encode_auth_challenge(tag: int) -> bytes:
    """``AuthChallenge``: body byte 1."""
    return encode_frame(Opcode.AuthChallenge, tag, b"\x01")


def encode_auth_success(tag: int) -> bytes:
    """``AuthSuccess``: body byte 1."""
    return encode_frame(Opcode.AuthSuccess, tag, b"\x01")


def encode_pong(tag: int) -> bytes:
    """``Pong``: body byte 1."""
    return encode_frame(Opcode.Pong, tag, b"\x01")


def encode_cancel_result(tag: int, ok: bool) -> bytes:
    """``CancelResult``: opcode 13 with a one-byte body."""
    return encode_frame(Opcode.Result, tag, b"\x01" if ok else b"\x00")


# ---------------------------------------------------------------------------
# Client messages, encoded (for tests that play the client)


def encode_auth(tag: int, org: str, user: str, password: str, method: str = AUTH_METHOD) -> bytes:
    """``Auth`` under the tag of the challenge it answers."""
    body = b"".join(encode_string(s) for s in (method, org, user, password))
    return encode_frame(Opcode.Auth, tag, body)


def encode_query(tag: int, sql: str | bytes, guid: int) -> bytes:
    """``Query`` with its SQL text and GUID."""
    return encode_frame(Opcode.Query, tag, encode_string(sql) + encode_string(guid_text(guid)))


def encode_cancel(tag: int, guid: int) -> bytes:
    """``Cancel`` naming a query by GUID."""
    return encode_frame(Opcode.Cancel, tag, encode_string(guid_text(guid)))


def encode_ping(tag: int) -> bytes:
    """``Ping``: body byte 1."""
    return encode_frame(Opcode.Ping, tag, b"\x01")
