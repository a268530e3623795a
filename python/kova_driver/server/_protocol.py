"""The KOVA protocol on one client connection of a Python server, on asyncio.

A :class:`ServedConnection` greets its client, runs the authentication
exchange (within what :class:`~._admission.Admission` allows), decodes the
client's frames and has the server record them, answers pings and cancels, and
hands each query to the server's ``answer`` coroutine; a cancel or a closed
connection withdraws the query's answer. The listener (:mod:`._listener`)
accepts the connections and holds what they share.
"""

from __future__ import annotations

import asyncio
import enum
import secrets
from typing import TYPE_CHECKING, Any, Awaitable, cast

from .._wire.frames import (
    HEADER_SIZE,
    MAX_CLIENT_BODY,
    PROTOCOL_VERSION,
    FrameHeader,
    Opcode,
    WireError,
    unpack_header,
)
from .._wire.messages import (
    AuthMessage,
    CancelMessage,
    PingMessage,
    QueryMessage,
    decode_client_message,
    encode_auth_challenge,
    encode_auth_success,
    encode_cancel_result,
    encode_error,
    encode_pong,
)
from .._wire.results import QueryErrorCode, QueryErrorItem, encode_query_result
from ._admission import peer_group
from ._records import ConnectionInfo, ConnectionState, Query, internal_error

if TYPE_CHECKING:
    from ._listener import ServerCore

__all__ = ["AuthMode", "ServedConnection", "shown_name", "TAG_MASK"]

_CLIENT_OPCODES = frozenset({Opcode.Auth, Opcode.Query, Opcode.Cancel, Opcode.Ping})
TAG_MASK = (1 << 128) - 1


#: How many characters of a client's organization or user name a log line shows.
NAME_SHOWN = 64


def shown_name(text: str, limit: int = NAME_SHOWN) -> str:
    """A client's name as a log line shows it: quoted, control and other unprintable
    characters escaped (so it cannot end the line or drive a terminal), cut after
    ``limit`` characters with the full length noted."""
    if len(text) <= limit:
        return repr(text)
    return f"{text[:limit]!r}... ({len(text)} characters)"


class AuthMode(enum.Enum):
    """How the server conducts the authentication exchange."""

    #: Challenge, then AuthSuccess for the right credentials, Error otherwise.
    Normal = "normal"
    #: Accept the TCP connection and send nothing at all.
    NoChallenge = "no_challenge"
    #: Send the challenge, then never answer the Auth.
    NoReply = "no_reply"
    #: Answer every Auth with Error, whatever the credentials.
    Refuse = "refuse"
    #: Answer right credentials with AuthSuccess under a tag other than the Auth's.
    WrongTag = "wrong_tag"
    #: Answer right credentials with a Pong under the Auth's tag.
    Unexpected = "unexpected"


class PendingAnswer:
    __slots__ = ("query", "cancel_answer")

    def __init__(self, query: Query) -> None:
        self.query = query
        self.cancel_answer = asyncio.Event()


_CANCELED = object()  # the answer of a query cancelled while it waited


class ServedConnection:
    """One client connection of a server and the protocol run on it.

    Everything here runs on the server loop; ``state`` changes under the
    server's condition, which wakes whoever waits for it.
    """

    def __init__(self, server: ServerCore, cid: int, reader: asyncio.StreamReader,
                 writer: asyncio.StreamWriter) -> None:
        self.server = server
        self.id = cid
        self.reader = reader
        self.writer = writer
        peer = writer.get_extra_info("peername")
        self.peer = f"{peer[0]}:{peer[1]}" if isinstance(peer, tuple) else str(peer)
        self.peer_group = peer_group(str(peer[0])) if isinstance(peer, tuple) else self.peer
        self.state = ConnectionState.AwaitingAuth
        self.org: str | None = None
        self.user: str | None = None
        self.challenge_tag: int | None = None
        self.frames = 0
        self.close_reason: str | None = None
        self.write_lock = asyncio.Lock()
        self.task: asyncio.Task[None] | None = None
        self.query_tasks: set[asyncio.Task[None]] = set()

    def info(self) -> ConnectionInfo:
        return ConnectionInfo(self.id, self.peer, self.state, self.org, self.user, self.frames,
                              self.close_reason)

    def close_for(self, reason: str) -> None:
        if self.close_reason is None:
            self.close_reason = reason

    # -- the connection's life ------------------------------------------------

    async def run(self) -> None:
        """Greet the client and serve its frames until the connection ends; the
        reason it ended is in :attr:`close_reason`."""
        server = self.server
        timer = None
        if server._auth_timeout is not None:
            timer = asyncio.get_running_loop().call_later(server._auth_timeout, self._auth_expired)
        try:
            await self._greet()
            while await self._read_frame():
                pass
        except asyncio.IncompleteReadError:
            self.close_for("closed by client")
        except (ConnectionError, OSError) as exc:
            self.close_for(f"connection error: {exc}")
        except asyncio.CancelledError:
            self.close_for("server stopped")
        except Exception as exc:  # a fault of ours must not take the server down
            server._log.exception("connection %d failed", self.id)
            self.close_for(f"server error: {type(exc).__name__}: {exc}")
        finally:
            if timer is not None:
                timer.cancel()
            for task in list(self.query_tasks):
                task.cancel()
            self.writer.close()
            # what the connection's session holds (an open transaction) ends with it
            if self.server.on_connection_closed is not None:
                try:
                    self.server.on_connection_closed(self.id)
                except Exception:
                    self.server._log.exception("connection %d: ending its session failed", self.id)

    def kick(self, why: str) -> None:
        """Close a connection that has not authenticated, whatever it waits for."""
        self.server._log.debug("connection %d from %s closed: %s", self.id, self.peer, why)
        self.close_for(why)
        self.writer.transport.abort()
        # a connection may wait for its turn to log in rather than read
        if self.task is not None and self.task is not asyncio.current_task():
            self.task.cancel()

    def _auth_expired(self) -> None:
        if self.state is ConnectionState.AwaitingAuth:
            timeout = self.server._auth_timeout
            self.server._log.debug("connection %d: no authentication within %s s", self.id, timeout)
            self.kick(f"not authenticated within {timeout} s")

    async def write(self, data: bytes, force: bool = False) -> None:
        """Send ``data``; nothing while the server is silent, unless ``force``."""
        if (self.server.silent and not force) or self.writer.is_closing():
            return
        async with self.write_lock:
            try:
                self.writer.write(data)
                await self.writer.drain()
            except (ConnectionError, OSError):
                pass  # the read side notices and closes the connection

    # -- frames -----------------------------------------------------------------

    async def _read_frame(self) -> bool:
        """Read and handle one frame; False closes the connection."""
        server = self.server
        header = unpack_header(await self.reader.readexactly(HEADER_SIZE))
        if header.opcode not in _CLIENT_OPCODES:
            return self._refuse_frame(header, b"", f"unknown opcode {header.opcode}")
        if self.state is ConnectionState.Authenticated:
            if header.length > MAX_CLIENT_BODY:
                return self._refuse_frame(header, b"", f"body of {header.length} bytes is too large")
        else:
            # before the login a client gets no more of the server's memory than an Auth needs
            if header.opcode == Opcode.Auth and header.version != PROTOCOL_VERSION:
                why = f"protocol version {header.version} is not supported (this server speaks {PROTOCOL_VERSION})"
                return await self._refuse_login(header.tag, why, header)
            limit = server._limits.preauth_max_body
            if header.length > limit:
                why = f"body of {header.length} bytes before authentication (at most {limit})"
                if header.opcode == Opcode.Auth:
                    return await self._refuse_login(header.tag, why, header)
                return self._refuse_frame(header, b"", why)
        body = await self.reader.readexactly(header.length)
        try:
            message = decode_client_message(header.opcode, body)
        except WireError as exc:
            return self._refuse_frame(header, body, str(exc))
        server._record(self, header, body, message, None)

        if isinstance(message, AuthMessage):
            return await self._on_auth(header.tag, message)
        if self.state is not ConnectionState.Authenticated:
            self.close_for(f"{Opcode(header.opcode).name} before authentication")
            return False
        if isinstance(message, QueryMessage):
            if not server.silent:  # a silent server drops the query for good
                self._start_query(Query(message.sql, message.guid, header.tag, self.id))
        elif isinstance(message, CancelMessage):
            await self._on_cancel(header.tag, message.guid)
        elif isinstance(message, PingMessage):
            if server.answer_pings:
                await self.write(encode_pong(header.tag))
        return True

    def _refuse_frame(self, header: FrameHeader, body: bytes, why: str) -> bool:
        self.server._log.debug("connection %d: bad frame: %s", self.id, why)
        self.server._record(self, header, body, None, why)
        self.close_for(f"bad frame: {why}")
        return False

    # -- authentication ---------------------------------------------------------

    async def _greet(self) -> None:
        server = self.server
        if server.silent or server.auth_mode is AuthMode.NoChallenge:
            return
        tag = server.challenge_tag if server.challenge_tag is not None else secrets.randbits(128)
        self.challenge_tag = tag
        await self.write(encode_auth_challenge(tag))

    async def _refuse_login(self, tag: int, why: str, header: FrameHeader | None = None,
                            delay: float = 0.0) -> bool:
        """Answer an Auth with the Error every refused login gets, after ``delay``,
        and close the connection. ``header``: an Auth refused on its header alone."""
        server = self.server
        if header is not None:
            server._record(self, header, b"", None, why, log=not server._log_refused_logins)
        if server._log_refused_logins:
            # the names come from the client: cut and escaped, they cannot forge log lines
            names = "" if self.org is None or self.user is None else \
                f" for organization {shown_name(self.org)}, user {shown_name(self.user)}"
            server._log.warning("connection %d from %s: login refused%s: %s", self.id, self.peer, names, why)
        if delay > 0:
            self._set_state(ConnectionState.Refused)
            cast(asyncio.Transport, self.writer.transport).pause_reading()  # nothing more is read from it
            await asyncio.sleep(delay)
        await self.write(encode_error(tag))
        self._set_state(ConnectionState.Refused)
        self.close_for(why)
        return False

    def _set_state(self, state: ConnectionState) -> None:
        with self.server._cond:
            self.state = state
            self.server._cond.notify_all()

    async def _on_auth(self, tag: int, msg: AuthMessage) -> bool:
        server = self.server
        if self.state is not ConnectionState.AwaitingAuth or self.challenge_tag is None:
            self.close_for("Auth without a pending challenge")
            return False
        self.org, self.user = msg.org, msg.user
        mode = server.auth_mode
        if server.silent or mode is AuthMode.NoReply:
            return True
        accept = mode is not AuthMode.Refuse
        accepted, delay = await server._admission.check_in_turn(
            self, lambda: accept and server._credentials_ok(msg))
        if not accepted or tag != self.challenge_tag:
            why = "credentials refused" if not accepted else "Auth under a tag other than the challenge's"
            return await self._refuse_login(tag, why, delay=delay)
        server._admission.authenticated_or_gone(self)  # no longer one to close for a newcomer
        if mode is AuthMode.WrongTag:
            await self.write(encode_auth_success((tag + 1) & TAG_MASK))
        elif mode is AuthMode.Unexpected:
            await self.write(encode_pong(tag))
        else:
            await self.write(encode_auth_success(tag))
        self._set_state(ConnectionState.Authenticated)
        return True

    # -- queries ----------------------------------------------------------------

    def _start_query(self, query: Query) -> None:
        pending = PendingAnswer(query)
        self.server._pending.setdefault(query.guid, []).append(pending)
        task = asyncio.get_running_loop().create_task(self._answer(pending))
        self.query_tasks.add(task)
        task.add_done_callback(self.query_tasks.discard)

    async def _answer(self, pending: PendingAnswer) -> None:
        server = self.server
        query = pending.query
        try:
            answer = await self._unless_cancelled(pending, server._answer_query(query))
        except asyncio.CancelledError:
            query._cancelled.set()  # connection gone: release a handler waiting on it
            raise
        except Exception as exc:  # a fault of the layer above: the query still gets an answer
            server._log.warning("query handler failed for %r", query, exc_info=True)
            answer = encode_query_result(query.tag, [internal_error(exc)], query.guid_text)
        finally:
            waiting = server._pending.get(query.guid, [])
            if pending in waiting:
                waiting.remove(pending)
            if not waiting:
                server._pending.pop(query.guid, None)
        if answer is _CANCELED:
            answer = encode_query_result(query.tag, [QueryErrorItem(QueryErrorCode.Canceled, "Canceled")],
                                         query.guid_text)
        if hasattr(answer, "write_to"):
            await self._write_streamed(answer)
        else:
            await self.write(answer)

    async def _write_streamed(self, answer: Any) -> None:
        """Send a frame that is made while it is sent (the development server's streamed
        results). A frame cut short cannot be finished: the connection is closed then."""
        if (self.server.silent) or self.writer.is_closing():
            answer.close()
            return
        async with self.write_lock:
            try:
                await answer.write_to(self._send_piece)
            except (ConnectionError, OSError):
                self.writer.transport.abort()  # the read side notices and closes the connection
            except Exception as exc:
                self.server._log.warning("connection %d: a streamed answer failed half-way: %s", self.id, exc)
                self.close_for(f"streamed answer failed: {type(exc).__name__}: {exc}")
                self.writer.transport.abort()

    async def _send_piece(self, data: bytes) -> None:
        if self.writer.is_closing():
            raise ConnectionResetError("the connection is closing")
        self.writer.write(data)
        await self.writer.drain()

    @staticmethod
    async def _unless_cancelled(pending: PendingAnswer, work: Awaitable[Any]) -> Any:
        job = asyncio.ensure_future(work)
        cancel = asyncio.ensure_future(pending.cancel_answer.wait())
        try:
            await asyncio.wait((job, cancel), return_when=asyncio.FIRST_COMPLETED)
        finally:
            cancel.cancel()
            if not job.done():
                job.cancel()
        # a cancel that arrived before the answer went out wins, even over a
        # handler that has just returned
        if pending.cancel_answer.is_set() or job.cancelled():
            if job.done() and not job.cancelled() and job.exception() is None:
                close = getattr(job.result(), "close", None)
                if close is not None:  # a streamed answer that will not be sent
                    close()
            return _CANCELED
        return job.result()

    async def _on_cancel(self, tag: int, guid: int) -> None:
        # a cancel reaches the queries of that GUID on every connection
        waiting = self.server._pending.get(guid, [])
        for pending in waiting:
            if self.server.answer_cancelled:
                pending.cancel_answer.set()
            pending.query._cancelled.set()
        await self.write(encode_cancel_result(tag, bool(waiting)))
