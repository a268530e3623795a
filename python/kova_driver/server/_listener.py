"""The listener of the Python KOVA servers, on asyncio.

:class:`ServerCore` listens on a bind address from an event loop on a
background thread and holds what its connections share: the settings and
switches, the records of frames and connections, the queries waiting for an
answer (by GUID) and the admission of clients that have not logged in
(:mod:`._admission`). Each accepted connection runs the protocol of
:mod:`._protocol`, which hands every query to the ``answer`` coroutine given
by the layer above: the scripted test server or the development server.
The server's state is kept under one condition (``_cond``), which wakes
whoever waits for a frame, a connection or a login; the connections use the
underscored attributes set up in ``__init__``.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import hmac
import ipaddress
import logging
import secrets
import ssl
import threading
import time
from typing import Any, Callable, Coroutine, TypeVar

from .._wire.frames import AUTH_METHOD, FrameHeader, Opcode
from .._wire.messages import AuthMessage, ClientMessage
from ._admission import Admission, Limits
from ._protocol import TAG_MASK, AuthMode, ServedConnection, PendingAnswer
from ._records import Answerer, ConnectionInfo, ConnectionState, ReceivedFrame
from ._tls import DEFAULT_HANDSHAKE_TIMEOUT, TlsSetting, server_context

__all__ = ["ServerCore", "is_loopback_address", "wait_until"]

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
        if challenge_tag is not None and not 0 <= challenge_tag <= TAG_MASK:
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
        #: Called on the server loop with a connection's id once it has closed.
        self.on_connection_closed: Callable[[int], None] | None = None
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
        self._conns: dict[int, ServedConnection] = {}
        self._closed_conns: collections.deque[ConnectionInfo] = collections.deque(
            maxlen=self._limits.closed_connections_kept)
        self._next_conn_id = 1
        self._admission = Admission(self._limits)

        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop_event: asyncio.Event | None = None
        self._listener: asyncio.base_events.Server | None = None
        self._pending: dict[int, list[PendingAnswer]] = {}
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
        self._admission.new_run()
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

    async def _send_raw(self, conns: list[ServedConnection], data: bytes) -> None:
        for conn in conns:
            await conn.write(data, force=True)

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

    def _record(self, conn: ServedConnection, header: FrameHeader, body: bytes,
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
            conn = ServedConnection(self, self._next_conn_id, reader, writer)
            self._next_conn_id += 1
            self._conns[conn.id] = conn
            conn.task = asyncio.current_task()
            self._cond.notify_all()
        for victim, why in self._admission.admit(conn):
            victim.kick(why)
        try:
            await conn.run()
        finally:
            self._admission.authenticated_or_gone(conn)
            with self._cond:
                conn.state = ConnectionState.Closed
                del self._conns[conn.id]
                self._closed_conns.append(conn.info())
                self._cond.notify_all()

    @property
    def unauthenticated_count(self) -> int:
        """The number of open connections that have not authenticated."""
        return self._admission.unauthenticated_count

    def _credentials_ok(self, msg: AuthMessage) -> bool:
        # every comparison runs, whatever the earlier ones found
        ok = hmac.compare_digest(msg.org.encode(), self._org.encode())
        ok &= hmac.compare_digest(msg.user.encode(), self._user.encode())
        ok &= hmac.compare_digest(msg.password.encode(), self._password.encode())
        return ok and msg.method == AUTH_METHOD
