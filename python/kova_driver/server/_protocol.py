"""The protocol engine of the Python KOVA servers, on asyncio.

Listens on a bind address from an event loop on a background thread, runs
the authentication exchange (closing clients that never authenticate when a
timeout is set, and within :class:`Limits` bounding what clients that have
not logged in can hold and slowing down refused logins), decodes client frames, records them (unless switched off),
answers pings and cancels, and hands each query to an ``answer`` coroutine
given by the layer above: the scripted test server or the development
server. A cancel or a closed connection withdraws the query's answer.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import enum
import hmac
import ipaddress
import logging
import secrets
import ssl
import threading
import time
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Coroutine, TypeVar

from .._wire.frames import (
    AUTH_METHOD,
    HEADER_SIZE,
    MAX_CLIENT_BODY,
    PROTOCOL_VERSION,
    FrameHeader,
    Opcode,
    WireError,
    guid_text,
    unpack_header,
)
from .._wire.messages import (
    AuthMessage,
    CancelMessage,
    ClientMessage,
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
from ._tls import DEFAULT_HANDSHAKE_TIMEOUT, TlsSetting, server_context

__all__ = [
    "ServerCore",
    "Limits",
    "Query",
    "AuthMode",
    "ConnectionState",
    "ConnectionInfo",
    "ReceivedFrame",
    "Answerer",
    "internal_error",
    "is_loopback_address",
    "peer_group",
    "shown_name",
]

_CLIENT_OPCODES = frozenset({Opcode.Auth, Opcode.Query, Opcode.Cancel, Opcode.Ping})
_TAG_MASK = (1 << 128) - 1
_T = TypeVar("_T")
_S = TypeVar("_S", bound="ServerCore")


def is_loopback_address(address: str) -> bool:
    """Whether a bind address reaches this machine only ("localhost", 127.x, ::1)."""
    if address == "localhost":
        return True
    try:
        return ipaddress.ip_address(address.strip("[]")).is_loopback
    except ValueError:
        return False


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


#: How many characters of a client's organization or user name a log line shows.
NAME_SHOWN = 64


def shown_name(text: str, limit: int = NAME_SHOWN) -> str:
    """A client's name as a log line shows it: quoted, control and other unprintable
    characters escaped (so it cannot end the line or drive a terminal), cut after
    ``limit`` characters with the full length noted."""
    if len(text) <= limit:
        return repr(text)
    return f"{text[:limit]!r}... ({len(text)} characters)"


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


class ConnectionState(enum.Enum):
    """Where one client connection stands."""

    AwaitingAuth = "awaiting_auth"
    Authenticated = "authenticated"
    Refused = "refused"
    Closed = "closed"



# ---------------------------------------------------------------------------
# Records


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


class _Conn:
    def __init__(self, cid: int, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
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


class _Pending:
    __slots__ = ("query", "cancel_answer")

    def __init__(self, query: Query) -> None:
        self.query = query
        self.cancel_answer = asyncio.Event()


def internal_error(exc: BaseException) -> QueryErrorItem:
    return QueryErrorItem(QueryErrorCode.InternalError, f"{type(exc).__name__}: {exc}")


#: How a server answers a query: the bytes to send, on the server loop.
Answerer = Callable[["Query"], Awaitable[bytes]]

_CANCELED = object()  # the answer of a query cancelled while it waited


# ---------------------------------------------------------------------------
# The server



def wait_until(cond: threading.Condition, check: Callable[[], _T | None], timeout: float) -> _T:
    """Waits on ``cond`` until ``check()`` is truthy and returns its value.

    ``check`` runs with the condition held, now and after every notification;
    TimeoutError after ``timeout`` seconds.
    """
    deadline = time.monotonic() + timeout
    with cond:
        while True:
            value = check()
            if value:
                return value
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"condition not met within {timeout} s")
            cond.wait(remaining)

class ServerCore:
    """A KOVA protocol server on a background thread; see the module text.

    ``answer`` turns a :class:`Query` into the bytes that answer it; it runs
    on the server loop and is cancelled when the query's answer is withdrawn.
    The switches (``auth_mode``, ``challenge_tag``, ``answer_pings``,
    ``answer_cancelled``, ``silent``, ``refuse_connections``) are described
    with :class:`kova_driver.testing.KovaTestServer`.

    ``listen`` is the bind address. ``record_frames`` keeps every received
    frame in :attr:`received`; a long-running server turns it off and keeps
    only counters. ``limits`` (a :class:`Limits`) bounds what clients that
    have not logged in can make the server hold, how fast a peer can try
    passwords and how many closed connections are remembered. ``auth_timeout`` closes a connection that has not
    authenticated within that many seconds (None: never). Log records go
    to ``logger``; ``log_refused_logins`` adds a warning for every refused
    login, with the peer's address, organization and user (never the password).
    ``tls`` (an ``ssl.SSLContext`` or a (certificate file, key file) pair)
    serves TLS only; a connection whose handshake has not finished within
    ``tls_handshake_timeout`` seconds (a plain client waiting for the server
    to speak first) is closed. Connections whose handshake fails never reach
    the protocol: nothing of theirs is recorded.
    """

    def __init__(
        self,
        answer: Answerer,
        *,
        org: str = "test-org",
        user: str = "test-user",
        password: str | None = None,
        listen: str = "127.0.0.1",
        port: int = 0,
        auth_mode: AuthMode | str = AuthMode.Normal,
        challenge_tag: int | None = None,
        answer_pings: bool = True,
        answer_cancelled: bool = True,
        silent: bool = False,
        refuse_connections: bool = False,
        record_frames: bool = True,
        auth_timeout: float | None = None,
        logger: logging.Logger | None = None,
        log_refused_logins: bool = False,
        tls: TlsSetting | None = None,
        tls_handshake_timeout: float = DEFAULT_HANDSHAKE_TIMEOUT,
        limits: Limits | None = None,
    ) -> None:
        for name, value in (("org", org), ("user", user)):
            if not isinstance(value, str):
                raise TypeError(f"{name} must be str, not {type(value).__name__}")
        if password is not None and not isinstance(password, str):
            raise TypeError(f"password must be str, not {type(password).__name__}")
        if challenge_tag is not None and not 0 <= challenge_tag <= _TAG_MASK:
            raise ValueError("challenge_tag must be an unsigned 128-bit int")
        if not 0 <= port <= 65535:
            raise ValueError(f"port out of range: {port}")
        if auth_timeout is not None and not auth_timeout > 0:
            raise ValueError(f"auth_timeout must be positive, got {auth_timeout!r}")
        if not tls_handshake_timeout > 0:
            raise ValueError(f"tls_handshake_timeout must be positive, got {tls_handshake_timeout!r}")
        if limits is not None and not isinstance(limits, Limits):
            raise TypeError(f"limits must be Limits, not {type(limits).__name__}")
        self._limits = limits or Limits()
        self._tls = server_context(tls)
        self._tls_handshake_timeout = tls_handshake_timeout
        self._answer_query = answer
        self._listen_address = listen
        self._record_frames = record_frames
        self._auth_timeout = auth_timeout
        self._log = logger or logging.getLogger("kova_driver.testing")
        self._log_refused_logins = log_refused_logins
        self._org = org
        self._user = user
        self._password = password if password is not None else secrets.token_urlsafe(18)
        self._auth_mode = AuthMode(auth_mode)
        self.challenge_tag = challenge_tag
        """The tag of every AuthChallenge; a random one per connection when None."""
        self.answer_pings = answer_pings
        self.answer_cancelled = answer_cancelled
        self.silent = silent
        self._refusing = bool(refuse_connections)
        self._port = port

        self._cond = threading.Condition(threading.RLock())
        self._received: list[ReceivedFrame] = []
        self._conns: dict[int, _Conn] = {}
        self._closed_conns: collections.deque[ConnectionInfo] = collections.deque(
            maxlen=self._limits.closed_connections_kept)
        self._next_conn_id = 1
        # connections not authenticated yet, per peer group, oldest first (loop thread only)
        self._unauthenticated: dict[str, dict[int, _Conn]] = {}
        self._unauthenticated_count = 0
        self._peer_logins: collections.OrderedDict[str, _PeerLogins] = collections.OrderedDict()

        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop_event: asyncio.Event | None = None
        self._listener: asyncio.base_events.Server | None = None
        self._pending: dict[int, list[_Pending]] = {}
        self._calls: set[concurrent.futures.Future[Any]] = set()

    # -- lifecycle ----------------------------------------------------------

    def start(self: _S) -> _S:
        """Start listening and serving; returns self. A stopped server can start again,
        on the same port."""
        if self._thread is not None:
            raise RuntimeError("server already running")
        ready = threading.Event()
        failure: list[BaseException] = []
        thread = threading.Thread(target=self._run, args=(ready, failure),
                                  name="kova-test-server", daemon=True)
        self._thread = thread
        thread.start()
        ready.wait()
        if failure:
            thread.join()
            self._thread = None
            raise failure[0]
        return self

    def stop(self) -> None:
        """Close the listener and every connection and join the server thread.

        Answers still being worked on are withdrawn (their queries turn
        :attr:`Query.cancelled`). Safe to call more than once.
        """
        thread, loop = self._thread, self._loop
        if thread is None or loop is None:
            return
        if threading.current_thread() is thread:
            raise RuntimeError("stop() cannot be called from the server's own loop")
        stop_event = self._stop_event
        assert stop_event is not None
        loop.call_soon_threadsafe(stop_event.set)
        thread.join()
        self._thread = None

    def __enter__(self: _S) -> _S:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return self._thread is not None

    def _run(self, ready: threading.Event, failure: list[BaseException]) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        try:
            self._stop_event = asyncio.Event()
            loop.run_until_complete(self._open())
        except BaseException as exc:  # reported to start()
            failure.append(exc)
            loop.close()
            self._loop = None
            ready.set()
            return
        ready.set()
        try:
            loop.run_until_complete(self._stop_event.wait())
        finally:
            loop.run_until_complete(self._shutdown())
            loop.run_until_complete(loop.shutdown_asyncgens())
            with self._cond:
                self._loop = None
                calls, self._calls = self._calls, set()
            loop.close()
            for call in calls:  # submitted too late to run: release their callers
                call.cancel()

    async def _open(self) -> None:
        self._peer_logins.clear()  # their locks belong to the loop of an earlier run
        await self._listen()
        if self._refusing:
            self._unlisten()

    async def _listen(self) -> None:
        if self._listener is not None:
            return
        tls: dict[str, Any] = {}
        if self._tls is not None:
            tls = {"ssl": self._tls, "ssl_handshake_timeout": self._tls_handshake_timeout}
        self._listener = await asyncio.start_server(self._serve, self._listen_address, self._port,
                                                    reuse_address=True, **tls)
        self._port = self._listener.sockets[0].getsockname()[1]

    def _unlisten(self) -> None:
        # close() shuts the listening socket at once; connections stay open
        if self._listener is not None:
            self._listener.close()
            self._listener = None

    async def _shutdown(self) -> None:
        self._unlisten()
        with self._cond:
            conns = list(self._conns.values())
        for conn in conns:
            conn.close_for("server stopped")
            conn.writer.transport.abort()
        tasks = [c.task for c in conns if c.task is not None]
        # a connection accepted just before the listener closed may not be
        # registered yet: every task of the loop ends before the loop closes
        current = asyncio.current_task()
        tasks += [t for t in asyncio.all_tasks() if t is not current and t not in tasks]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)

    # -- configuration --------------------------------------------------------

    @property
    def port(self) -> int:
        """The listening port (0 before the first start when none was given)."""
        return self._port

    @property
    def host(self) -> str:
        """The address for a client: "HOST:PORT" ("127.0.0.1:PORT" by default)."""
        address = self._listen_address
        if ":" in address and not address.startswith("["):
            address = f"[{address}]"  # an IPv6 address
        return f"{address}:{self._port}"

    @property
    def tls(self) -> ssl.SSLContext | None:
        """The TLS context the server listens with (None: plain TCP)."""
        return self._tls

    @property
    def org(self) -> str:
        return self._org

    @property
    def user(self) -> str:
        return self._user

    @property
    def password(self) -> str:
        """The password the server accepts."""
        return self._password

    def set_credentials(self, org: str, user: str, password: str) -> None:
        """Replace the accepted credentials; connections already open keep theirs."""
        for value in (org, user, password):
            if not isinstance(value, str):
                raise TypeError("credentials must be str")
        self._org, self._user, self._password = org, user, password

    @property
    def auth_mode(self) -> AuthMode:
        return self._auth_mode

    @auth_mode.setter
    def auth_mode(self, mode: AuthMode | str) -> None:
        self._auth_mode = AuthMode(mode)

    @property
    def refuse_connections(self) -> bool:
        return self._refusing

    @refuse_connections.setter
    def refuse_connections(self, refuse: bool) -> None:
        self._refusing = bool(refuse)
        if self.running:
            self._on_loop(self._apply_refusal())

    async def _apply_refusal(self) -> None:
        if self._refusing:
            self._unlisten()
        else:
            await self._listen()

    def __repr__(self) -> str:
        tls = ", tls=True" if self._tls is not None else ""
        return (f"{type(self).__name__}(host={self.host!r}, org={self._org!r}, user={self._user!r}, "
                f"running={self.running}{tls})")

    # -- actions ------------------------------------------------------------

    def _on_loop(self, coro: Coroutine[Any, Any, _T]) -> _T | None:
        """Run ``coro`` on the server loop and wait for it; from the loop itself
        (an async handler) it is only scheduled."""
        with self._cond:
            loop = self._loop
            if loop is None or self._thread is None:
                coro.close()
                raise RuntimeError("server is not running")
            if threading.current_thread() is self._thread:
                loop.create_task(coro)
                return None
            call = asyncio.run_coroutine_threadsafe(coro, loop)
            self._calls.add(call)
        try:
            return call.result()
        except concurrent.futures.CancelledError:
            raise RuntimeError("server stopped before carrying out the request") from None
        finally:
            with self._cond:
                self._calls.discard(call)

    def drop_connections(self) -> None:
        """Close every open connection now, without a goodbye.

        Returns once they are closed (when called from an async handler, once
        it is arranged).
        """
        self._on_loop(self._drop_all())

    async def _drop_all(self) -> None:
        with self._cond:
            conns = list(self._conns.values())
        for conn in conns:
            conn.close_for("dropped")
            conn.writer.transport.abort()
        tasks = [c.task for c in conns if c.task is not None and c.task is not asyncio.current_task()]
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)

    def send_raw(self, data: bytes | bytearray | memoryview, connection_id: int | None = None) -> None:
        """Send bytes verbatim on one connection, or on every open one when None.

        Sends even while the server is silent. Raises ValueError for a
        connection that is not open.
        """
        data = bytes(data)
        with self._cond:
            if connection_id is None:
                conns = list(self._conns.values())
            elif connection_id in self._conns:
                conns = [self._conns[connection_id]]
            else:
                raise ValueError(f"no open connection {connection_id}")
        self._on_loop(self._send_raw(conns, data))

    async def _send_raw(self, conns: list[_Conn], data: bytes) -> None:
        for conn in conns:
            await self._write(conn, data, force=True)

    def clear_received(self) -> None:
        """Forget the frames received so far."""
        with self._cond:
            self._received.clear()
            self._cond.notify_all()

    # -- records --------------------------------------------------------------

    @property
    def record_frames(self) -> bool:
        """Whether received frames are kept in :attr:`received`."""
        return self._record_frames

    @property
    def received(self) -> list[ReceivedFrame]:
        """Every frame received, in arrival order (a copy)."""
        with self._cond:
            return list(self._received)

    def frames(self, opcode: int) -> list[ReceivedFrame]:
        """The well-formed frames received with this opcode (refused ones are only
        in :attr:`received`)."""
        return [f for f in self.received if f.opcode == opcode and f.message is not None]

    @property
    def queries(self) -> list[ReceivedFrame]:
        """Received Query frames; ``.message`` has ``sql`` and ``guid``."""
        return self.frames(Opcode.Query)

    @property
    def cancels(self) -> list[ReceivedFrame]:
        """Received Cancel frames; ``.message.guid`` names the query."""
        return self.frames(Opcode.Cancel)

    @property
    def pings(self) -> list[ReceivedFrame]:
        return self.frames(Opcode.Ping)

    @property
    def auths(self) -> list[ReceivedFrame]:
        """Received Auth frames; ``.message`` has ``org`` and ``user``."""
        return self.frames(Opcode.Auth)

    @property
    def limits(self) -> Limits:
        """What the server holds back from clients (see :class:`Limits`)."""
        return self._limits

    @property
    def connections(self) -> list[ConnectionInfo]:
        """The connections accepted since the server was made, oldest first: every
        open one, and the closed ones :attr:`Limits.closed_connections_kept` keeps."""
        with self._cond:
            infos = list(self._closed_conns) + [c.info() for c in self._conns.values()]
        return sorted(infos, key=lambda c: c.id)

    @property
    def connection_count(self) -> int:
        """The number of connections open now."""
        with self._cond:
            return len(self._conns)

    def wait_for(self, predicate: Callable[[Any], _T | None], timeout: float = 5.0) -> _T:
        """Block until ``predicate(server)`` is truthy and return its value.

        The predicate is checked now and again after every frame received and
        every connection opened or closed. Raises TimeoutError after
        ``timeout`` seconds.
        """
        if self._thread is not None and threading.current_thread() is self._thread:
            raise RuntimeError("wait_for() would block the server loop; await async_wait_for()")
        return wait_until(self._cond, lambda: predicate(self), timeout)

    async def async_wait_for(self, predicate: Callable[[Any], _T | None],
                             timeout: float = 5.0) -> _T:
        """:meth:`wait_for` for asyncio code, waiting on a worker thread."""
        return await asyncio.to_thread(self.wait_for, predicate, timeout)

    def _changed(self) -> None:
        with self._cond:
            self._cond.notify_all()

    def _record(self, conn: _Conn, header: FrameHeader, body: bytes,
                message: ClientMessage | None, error: str | None, log: bool = True) -> None:
        if not self._record_frames:
            if error is not None and log:
                # the text may quote the client's bytes: a line's worth is enough
                self._log.info("connection %d sent a bad frame and is closed: %s", conn.id,
                               error if len(error) <= 200 else error[:200] + "...")
            with self._cond:
                conn.frames += 1
                self._cond.notify_all()
            return
        frame = ReceivedFrame(conn.id, header.version, header.opcode, header.tag, header.length,
                              body, message, error)
        with self._cond:
            conn.frames += 1
            self._received.append(frame)
            self._cond.notify_all()

    # -- connections ------------------------------------------------------------

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        with self._cond:
            conn = _Conn(self._next_conn_id, reader, writer)
            self._next_conn_id += 1
            self._conns[conn.id] = conn
            conn.task = asyncio.current_task()
            self._cond.notify_all()
        for victim, why in self._admit(conn):
            self._kick(victim, why)
        timer = None
        if self._auth_timeout is not None:
            timer = asyncio.get_running_loop().call_later(self._auth_timeout, self._auth_expired, conn)
        try:
            await self._greet(conn)
            while await self._read_frame(conn):
                pass
        except asyncio.IncompleteReadError:
            conn.close_for("closed by client")
        except (ConnectionError, OSError) as exc:
            conn.close_for(f"connection error: {exc}")
        except asyncio.CancelledError:
            conn.close_for("server stopped")
        except Exception as exc:  # a fault of ours must not take the server down
            self._log.exception("connection %d failed", conn.id)
            conn.close_for(f"server error: {type(exc).__name__}: {exc}")
        finally:
            if timer is not None:
                timer.cancel()
            for task in list(conn.query_tasks):
                task.cancel()
            writer.close()
            self._authenticated_or_gone(conn)
            with self._cond:
                conn.state = ConnectionState.Closed
                del self._conns[conn.id]
                self._closed_conns.append(conn.info())
                self._cond.notify_all()

    # -- connections not authenticated yet ------------------------------------------

    def _admit(self, conn: _Conn) -> list[tuple[_Conn, str]]:
        """Count a new connection as unauthenticated; the connections to close to
        keep within the limits (the longest-waiting ones)."""
        limits = self._limits
        group = self._unauthenticated.setdefault(conn.peer_group, {})
        group[conn.id] = conn
        self._unauthenticated_count += 1
        victims: list[tuple[_Conn, str]] = []
        per_peer = limits.unauthenticated_per_peer
        if per_peer is not None and len(group) > per_peer:
            oldest = next(iter(group.values()))
            victims.append((oldest, f"more than {per_peer} connections from {conn.peer_group} "
                                    "not authenticated"))
            self._authenticated_or_gone(oldest)
        total = limits.unauthenticated_total
        if total is not None and self._unauthenticated_count > total:
            fullest = max(self._unauthenticated.values(), key=len)
            oldest = next(iter(fullest.values()))
            victims.append((oldest, f"more than {total} connections not authenticated"))
            self._authenticated_or_gone(oldest)
        return victims

    def _authenticated_or_gone(self, conn: _Conn) -> None:
        group = self._unauthenticated.get(conn.peer_group)
        if group is not None and group.pop(conn.id, None) is not None:
            self._unauthenticated_count -= 1
            if not group:
                del self._unauthenticated[conn.peer_group]

    def _kick(self, conn: _Conn, why: str) -> None:
        """Close a connection that has not authenticated, whatever it waits for."""
        self._log.debug("connection %d from %s closed: %s", conn.id, conn.peer, why)
        conn.close_for(why)
        conn.writer.transport.abort()
        # a connection may wait for its turn to log in rather than read
        if conn.task is not None and conn.task is not asyncio.current_task():
            conn.task.cancel()

    @property
    def unauthenticated_count(self) -> int:
        """The number of open connections that have not authenticated."""
        return self._unauthenticated_count

    def _auth_expired(self, conn: _Conn) -> None:
        if conn.state is ConnectionState.AwaitingAuth:
            self._log.debug("connection %d: no authentication within %s s", conn.id, self._auth_timeout)
            self._kick(conn, f"not authenticated within {self._auth_timeout} s")

    async def _greet(self, conn: _Conn) -> None:
        if self.silent or self._auth_mode is AuthMode.NoChallenge:
            return
        tag = self.challenge_tag if self.challenge_tag is not None else secrets.randbits(128)
        conn.challenge_tag = tag
        await self._write(conn, encode_auth_challenge(tag))

    async def _read_frame(self, conn: _Conn) -> bool:
        """Read and handle one frame; False closes the connection."""
        header = unpack_header(await conn.reader.readexactly(HEADER_SIZE))
        if header.opcode not in _CLIENT_OPCODES:
            return self._refuse_frame(conn, header, b"", f"unknown opcode {header.opcode}")
        if conn.state is ConnectionState.Authenticated:
            if header.length > MAX_CLIENT_BODY:
                return self._refuse_frame(conn, header, b"", f"body of {header.length} bytes is too large")
        else:
            # before the login a client gets no more of the server's memory than an Auth needs
            if header.opcode == Opcode.Auth and header.version != PROTOCOL_VERSION:
                why = f"protocol version {header.version} is not supported (this server speaks {PROTOCOL_VERSION})"
                return await self._refuse_login(conn, header.tag, why, header)
            limit = self._limits.preauth_max_body
            if header.length > limit:
                why = f"body of {header.length} bytes before authentication (at most {limit})"
                if header.opcode == Opcode.Auth:
                    return await self._refuse_login(conn, header.tag, why, header)
                return self._refuse_frame(conn, header, b"", why)
        body = await conn.reader.readexactly(header.length)
        try:
            message = decode_client_message(header.opcode, body)
        except WireError as exc:
            return self._refuse_frame(conn, header, body, str(exc))
        self._record(conn, header, body, message, None)

        if isinstance(message, AuthMessage):
            return await self._on_auth(conn, header.tag, message)
        if conn.state is not ConnectionState.Authenticated:
            conn.close_for(f"{Opcode(header.opcode).name} before authentication")
            return False
        if isinstance(message, QueryMessage):
            if not self.silent:  # a silent server drops the query for good
                self._start_query(conn, Query(message.sql, message.guid, header.tag, conn.id))
        elif isinstance(message, CancelMessage):
            await self._on_cancel(conn, header.tag, message.guid)
        elif isinstance(message, PingMessage):
            if self.answer_pings:
                await self._write(conn, encode_pong(header.tag))
        return True

    def _refuse_frame(self, conn: _Conn, header: FrameHeader, body: bytes, why: str) -> bool:
        self._log.debug("connection %d: bad frame: %s", conn.id, why)
        self._record(conn, header, body, None, why)
        conn.close_for(f"bad frame: {why}")
        return False

    async def _refuse_login(self, conn: _Conn, tag: int, why: str, header: FrameHeader | None = None,
                            delay: float = 0.0) -> bool:
        """Answer an Auth with the Error every refused login gets, after ``delay``,
        and close the connection. ``header``: an Auth refused on its header alone."""
        if header is not None:
            self._record(conn, header, b"", None, why, log=not self._log_refused_logins)
        if self._log_refused_logins:
            # the names come from the client: cut and escaped, they cannot forge log lines
            names = "" if conn.org is None or conn.user is None else \
                f" for organization {shown_name(conn.org)}, user {shown_name(conn.user)}"
            self._log.warning("connection %d from %s: login refused%s: %s", conn.id, conn.peer, names, why)
        if delay > 0:
            self._mark_refused(conn)
            conn.writer.transport.pause_reading()  # nothing more is read from it
            await asyncio.sleep(delay)
        await self._write(conn, encode_error(tag))
        self._mark_refused(conn)
        conn.close_for(why)
        return False

    def _mark_refused(self, conn: _Conn) -> None:
        with self._cond:
            conn.state = ConnectionState.Refused
            self._cond.notify_all()

    def _credentials_ok(self, msg: AuthMessage) -> bool:
        # every comparison runs, whatever the earlier ones found
        ok = hmac.compare_digest(msg.org.encode(), self._org.encode())
        ok &= hmac.compare_digest(msg.user.encode(), self._user.encode())
        ok &= hmac.compare_digest(msg.password.encode(), self._password.encode())
        return ok and msg.method == AUTH_METHOD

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

    async def _check_in_turn(self, conn: _Conn, msg: AuthMessage) -> tuple[bool, float]:
        """Check the credentials when the peer group's turn comes; whether they are
        right, and how long a refusal waits."""
        limits = self._limits
        accept = self._auth_mode is not AuthMode.Refuse
        if limits.refused_login_delay <= 0:
            return accept and self._credentials_ok(msg), 0.0
        loop = asyncio.get_running_loop()
        record = self._login_record(conn.peer_group)
        conn.writer.transport.pause_reading()  # nothing piles up while it waits its turn
        async with record.lock:
            wait = record.not_before - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            now = loop.time()
            if accept and self._credentials_ok(msg):
                record.failures = 0
                conn.writer.transport.resume_reading()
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

    async def _on_auth(self, conn: _Conn, tag: int, msg: AuthMessage) -> bool:
        if conn.state is not ConnectionState.AwaitingAuth or conn.challenge_tag is None:
            conn.close_for("Auth without a pending challenge")
            return False
        conn.org, conn.user = msg.org, msg.user
        mode = self._auth_mode
        if self.silent or mode is AuthMode.NoReply:
            return True
        accepted, delay = await self._check_in_turn(conn, msg)
        if not accepted or tag != conn.challenge_tag:
            why = "credentials refused" if not accepted else "Auth under a tag other than the challenge's"
            return await self._refuse_login(conn, tag, why, delay=delay)
        self._authenticated_or_gone(conn)  # no longer one to close for a newcomer
        if mode is AuthMode.WrongTag:
            await self._write(conn, encode_auth_success((tag + 1) & _TAG_MASK))
        elif mode is AuthMode.Unexpected:
            await self._write(conn, encode_pong(tag))
        else:
            await self._write(conn, encode_auth_success(tag))
        with self._cond:
            conn.state = ConnectionState.Authenticated
            self._cond.notify_all()
        return True

    async def _write(self, conn: _Conn, data: bytes, force: bool = False) -> None:
        if (self.silent and not force) or conn.writer.is_closing():
            return
        async with conn.write_lock:
            try:
                conn.writer.write(data)
                await conn.writer.drain()
            except (ConnectionError, OSError):
                pass  # the read side notices and closes the connection

    # -- queries --------------------------------------------------------------

    def _start_query(self, conn: _Conn, query: Query) -> None:
        pending = _Pending(query)
        self._pending.setdefault(query.guid, []).append(pending)
        task = asyncio.get_running_loop().create_task(self._answer(conn, pending))
        conn.query_tasks.add(task)
        task.add_done_callback(conn.query_tasks.discard)

    async def _answer(self, conn: _Conn, pending: _Pending) -> None:
        query = pending.query
        try:
            answer = await self._unless_cancelled(pending, self._answer_query(query))
        except asyncio.CancelledError:
            query._cancelled.set()  # connection gone: release a handler waiting on it
            raise
        except Exception as exc:  # a fault of the layer above: the query still gets an answer
            self._log.warning("query handler failed for %r", query, exc_info=True)
            answer = encode_query_result(query.tag, [internal_error(exc)], query.guid_text)
        finally:
            waiting = self._pending.get(query.guid, [])
            if pending in waiting:
                waiting.remove(pending)
            if not waiting:
                self._pending.pop(query.guid, None)
        if answer is _CANCELED:
            answer = encode_query_result(query.tag, [QueryErrorItem(QueryErrorCode.Canceled, "Canceled")],
                                         query.guid_text)
        await self._write(conn, answer)

    async def _unless_cancelled(self, pending: _Pending, work: Awaitable[bytes]) -> Any:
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
            return _CANCELED
        return job.result()

    async def _on_cancel(self, conn: _Conn, tag: int, guid: int) -> None:
        waiting = self._pending.get(guid, [])
        for pending in waiting:
            if self.answer_cancelled:
                pending.cancel_answer.set()
            pending.query._cancelled.set()
        await self._write(conn, encode_cancel_result(tag, bool(waiting)))
