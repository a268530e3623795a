"""The development server: DevServer and what configures it, on the protocol
engine of this package and the DuckDB engine of ``_engine``.

Its users read about it in ``kova_driver.server`` (this package's text), which
exports these names.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import os
import secrets
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Sequence, TypeVar

from .._wire.results import QueryErrorCode, QueryErrorItem, encode_query_result
from ._admission import Limits
from ._listener import ServerCore, is_loopback_address, wait_until
from ._records import Query
from ._tls import DEFAULT_HANDSHAKE_TIMEOUT, TlsSetting
from ._engine import DEFAULT_MAX_RESULT_ROWS, Engine, QueryRun

__all__ = [
    "DevServer",
    "RunningQuery",
    "Credentials",
    "credentials_from_env",
    "generate_password",
    "DEFAULT_ORG",
    "DEFAULT_USER",
    "DEFAULT_PORT",
    "DEFAULT_AUTH_TIMEOUT",
    "LIMITS",
    "Limits",
]

_log = logging.getLogger("kova_driver.server")
_T = TypeVar("_T")

DEFAULT_ORG = "dev"
DEFAULT_USER = "dev"
DEFAULT_PORT = 31339

_STOPPING = QueryErrorItem(QueryErrorCode.SessionEnded, "the server is stopping")
# A connection that has not authenticated by then is closed: a server that
# may run for days must not keep idle half-open sockets.
DEFAULT_AUTH_TIMEOUT = 30.0

#: What the server holds back from clients that have not logged in. An Auth
#: body holds four short texts: 4 KiB leaves room for long names and
#: passwords. 64 connections per peer group (every loopback address is one)
#: and 256 in all; a new one beyond them closes the longest-waiting one.
#: Refused logins of a peer group: 0.1 s before the refusal and before its next
#: check, doubled with each refusal in a row up to 2 s. The last 64 closed
#: connections are remembered.
LIMITS = Limits(preauth_max_body=4096, unauthenticated_per_peer=64, unauthenticated_total=256,
                refused_login_delay=0.1, refused_login_delay_max=2.0, closed_connections_kept=64)


class StreamedAnswer:
    """A result frame made batch by batch on the worker threads while the server
    loop sends it: the next batch is made once the last one is written, so a
    client that reads slowly holds the query back (TCP pushes back on the write).

    The protocol layer calls :meth:`write_to` once, or :meth:`close` when the
    answer will not be sent; either way the run ends (its cursor closed, a
    query still running interrupted) and is forgotten.
    """

    def __init__(self, pieces: Any, run: QueryRun, pool: concurrent.futures.Executor | None,
                 forget: Callable[[QueryRun], None]) -> None:
        self._pieces = pieces
        self._run = run
        self._pool = pool
        self._forget = forget
        self._closed = False

    async def write_to(self, send: Callable[[bytes], Any]) -> None:
        """Sends every piece with ``send`` (awaited: it waits for the client to take it).

        Raises what ``send`` or the making of a piece raised; the frame is then
        cut short and the caller must close the connection."""
        loop = asyncio.get_running_loop()
        pending: asyncio.Future[Any] | None = None
        try:
            while True:
                pending = loop.run_in_executor(self._pool, next, self._pieces, None)
                piece = await asyncio.shield(pending)
                pending = None
                if piece is None:
                    return
                await send(piece)
        finally:
            if pending is not None:  # the worker still makes a piece: close after it
                self._run.cancel()
                pending.add_done_callback(lambda _: self._close_on_worker())
            else:
                self._close_on_worker()

    def _close_on_worker(self) -> None:
        try:
            if self._pool is not None:
                self._pool.submit(self.close)
                return
        except RuntimeError:  # the pool is shut down
            pass
        self.close()

    def close(self) -> None:
        """Ends the run without sending more (idempotent)."""
        if self._closed:
            return
        self._closed = True
        if not self._run.finished:
            self._run.cancel()
        try:
            self._pieces.close()
        finally:
            self._forget(self._run)


def _close_unsent(work: asyncio.Future[Any]) -> None:
    """A streamed answer made for a query whose answer is no longer wanted ends unsent."""
    if not work.cancelled() and work.exception() is None:
        answer = work.result()
        if isinstance(answer, StreamedAnswer):
            answer.close()


def generate_password() -> str:
    """A fresh random password (24 URL-safe characters from the system's secure random source)."""
    return secrets.token_urlsafe(18)


@dataclass(frozen=True)
class Credentials:
    """Organization, user and password; the password never shows in the text form.

    Attributes:
        org: the organization.
        user: the user.
        password: the password.
        generated: whether the password was generated rather than given.
    """

    org: str
    user: str
    password: str
    generated: bool = False

    def __repr__(self) -> str:
        return f"Credentials(org={self.org!r}, user={self.user!r}, password=***)"


def credentials_from_env(org: str | None = None, user: str | None = None,
                         environ: Mapping[str, str] | None = None) -> Credentials:
    """Credentials from the arguments, else ``KOVA_ORG`` / ``KOVA_USER`` / ``KOVA_PASSWORD``.

    Organization and user default to "dev"; without ``KOVA_PASSWORD`` a random
    password is generated (``generated`` is then true).

    Args:
        org: the organization, or None for ``KOVA_ORG``.
        user: the user, or None for ``KOVA_USER``.
        environ: the environment to read (default ``os.environ``).

    Returns:
        The :class:`Credentials`. Never raises; never blocks.
    """
    env = os.environ if environ is None else environ
    password = env.get("KOVA_PASSWORD") or ""
    return Credentials(org if org is not None else env.get("KOVA_ORG") or DEFAULT_ORG,
                       user if user is not None else env.get("KOVA_USER") or DEFAULT_USER,
                       password or generate_password(), generated=not password)


@dataclass(frozen=True)
class RunningQuery:
    """A query the server is working on, as :meth:`DevServer.queries` shows it.

    Attributes:
        guid: the query's GUID as 16 hex digits.
        sql: the query text.
        seconds: how long it has run.
        cancelled: whether a cancel (or the client leaving) has interrupted it.
    """

    guid: str
    sql: str
    seconds: float
    cancelled: bool


class DevServer:
    """A KOVA server answering SQL from an embedded DuckDB database.

    ``database`` is a DuckDB database file, or ":memory:" (the default) for a
    database that lives as long as the server. ``read_only`` opens the file
    read-only. ``init_sql`` texts run once at start, before clients are served
    (to create tables or load sample data).

    Credentials: ``org`` and ``user`` (default "dev") and ``password``; a random
    password is generated when none is given (read it from :attr:`password`).
    There is no built-in password.

    The server listens on ``listen`` (default 127.0.0.1, loopback only) and
    ``port`` (default 0: a free port chosen by the system; :attr:`host` tells
    the address for a client).

    Queries run on ``workers`` threads, each on a DuckDB cursor of its own; a
    result may hold at most ``max_result_rows`` rows (a statement returning more
    fails with a result-out-of-range error). ``duckdb_config`` is passed to
    ``duckdb.connect`` (for example ``{"threads": 2, "memory_limit": "2GB"}``).

    Clients get no file access: after the database is opened and the
    ``init_sql`` texts have run (they may read files), DuckDB's external
    access and extension loading are switched off and its settings locked,
    for :meth:`execute` too. ``allow_file_access=True`` leaves them as
    DuckDB has them (clients can then read and write every file the process
    can) and logs a warning when ``listen`` is not a loopback address.

    A connection that has not authenticated within ``auth_timeout`` seconds
    (default 30) is closed; every refused login is logged as a warning with
    the client's address, organization and user (cut and escaped; never the
    password). ``limits`` bounds what clients that have not logged in can make
    the server hold and slows down a peer's refused logins (:data:`LIMITS`).

    ``tls`` (an ``ssl.SSLContext`` or a (certificate file, key file) pair)
    serves TLS only; a connection without a finished TLS handshake after
    ``tls_handshake_timeout`` seconds (a plain client) is closed.

    Args:
        database: a DuckDB file path, or ":memory:" (the default).
        org: the organization to accept (default "dev").
        user: the user to accept (default "dev").
        password: the password to accept (default: a generated one; never empty).
        listen: the address to listen on (default "127.0.0.1").
        port: the port (default 0: any free one).
        read_only: open the database file read-only (default False).
        init_sql: SQL texts (or one text) to run at start.
        workers: queries run at once (default 8).
        max_result_rows: largest result of one statement (default 20,000,000).
        duckdb_config: settings for ``duckdb.connect`` (default none).
        allow_file_access: let clients reach files, the network and
            extensions through SQL (default False).
        auth_timeout: seconds a connection may take to authenticate (default 30).
        tls: serve TLS with this context or (certificate file, key file) (default None: plain TCP).
        tls_handshake_timeout: seconds a TLS handshake may take (default 2).
        limits: what clients that have not logged in may hold and how fast a
            peer may try passwords (default :data:`LIMITS`).

    Raises:
        TypeError: org, user or password not a str.
        ValueError: an empty password, workers or max_result_rows below 1, or
            auth_timeout not positive.

    A server runs once: start it (``with`` or :meth:`start`), stop it, and
    make a new one to serve again. Thread-safety: every method and property
    may be used from any thread while it runs; the server answers on a
    background thread and runs queries on its ``workers`` threads.
    """

    def __init__(
        self,
        database: str | os.PathLike[str] = ":memory:",
        *,
        org: str = DEFAULT_ORG,
        user: str = DEFAULT_USER,
        password: str | None = None,
        listen: str = "127.0.0.1",
        port: int = 0,
        read_only: bool = False,
        init_sql: Sequence[str] = (),
        workers: int = 8,
        max_result_rows: int = DEFAULT_MAX_RESULT_ROWS,
        duckdb_config: Mapping[str, Any] | None = None,
        allow_file_access: bool = False,
        auth_timeout: float = DEFAULT_AUTH_TIMEOUT,
        tls: TlsSetting | None = None,
        tls_handshake_timeout: float = DEFAULT_HANDSHAKE_TIMEOUT,
        limits: Limits = LIMITS,
    ) -> None:
        for name, value in (("org", org), ("user", user)):
            if not isinstance(value, str):
                raise TypeError(f"{name} must be str, not {type(value).__name__}")
        if password is not None and not isinstance(password, str):
            raise TypeError(f"password must be str, not {type(password).__name__}")
        if password == "":
            raise ValueError("password must not be empty")
        if workers < 1:
            raise ValueError("workers must be at least 1")
        if max_result_rows < 1:
            raise ValueError("max_result_rows must be at least 1")
        if isinstance(init_sql, str):
            init_sql = [init_sql]
        self._database = os.fspath(database)
        self._read_only = read_only
        self._init_sql = list(init_sql)
        self._workers = workers
        self._max_result_rows = max_result_rows
        self._duckdb_config = dict(duckdb_config or {})
        self._allow_file_access = bool(allow_file_access)
        self._listen = listen
        # no frame records: a development server may run for days, only counters are kept
        self._server = ServerCore(self._answer, listen=listen, port=port, org=org, user=user,
                                  password=password if password is not None else generate_password(),
                                  record_frames=False, auth_timeout=auth_timeout, logger=_log,
                                  log_refused_logins=True, tls=tls, tls_handshake_timeout=tls_handshake_timeout,
                                  limits=limits)
        self._server.on_connection_closed = self._connection_closed
        self._engine: Engine | None = None
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None
        self._cond = threading.Condition()
        self._runs: dict[int, QueryRun] = {}
        self._used = False

    # -- lifecycle ---------------------------------------------------------------

    def start(self) -> DevServer:
        """Open the database, run the init texts and start serving; returns self.

        Blocks until the server listens (after the init texts ran).

        Raises:
            RuntimeError: the server was started before.
            duckdb.Error: the database cannot be opened or an init text fails.
            ValueError: ``duckdb_config`` locks the configuration with file
                access on, and ``allow_file_access`` is False.
            OSError: the address cannot be listened on.
        """
        if self._used:
            raise RuntimeError("a DevServer runs once; make a new one")
        self._used = True
        engine = Engine(self._database, read_only=self._read_only, config=self._duckdb_config,
                        max_result_rows=self._max_result_rows)
        try:
            for sql in self._init_sql:
                engine.execute_script(sql)
            if not self._allow_file_access:
                engine.lock_down()
            self._pool = concurrent.futures.ThreadPoolExecutor(self._workers,
                                                               thread_name_prefix="kova-dev-sql")
            self._engine = engine
            self._server.start()
        except BaseException:
            self._engine = None
            if self._pool is not None:
                self._pool.shutdown(wait=False)
                self._pool = None
            engine.close()
            raise
        if self._allow_file_access and not is_loopback_address(self._listen):
            _log.warning("clients of the server on %s may read and write every file this process "
                         "can (file access is allowed), and other machines can connect", self.host)
        _log.info("serving %s on %s", self._database, self.host)
        return self

    def stop(self) -> None:
        """Stop listening, close every connection, interrupt running queries and
        close the database. Safe to call more than once.

        Blocks until the running queries have stopped and the database is closed.
        """
        self._server.stop()
        with self._cond:
            runs = list(self._runs.values())
        for run in runs:
            run.cancel()
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None
        if self._engine is not None:
            self._engine.close()
            self._engine = None

    def __enter__(self) -> DevServer:
        """Starts the server (:meth:`start`) and returns it."""
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        """Stops the server (:meth:`stop`)."""
        self.stop()

    @property
    def running(self) -> bool:
        """Whether the server is serving."""
        return self._server.running

    # -- what a client needs --------------------------------------------------------

    @property
    def host(self) -> str:
        """The address for a client, "HOST:PORT"."""
        return self._server.host

    @property
    def port(self) -> int:
        """The port listened on (the chosen one after a start with port 0)."""
        return self._server.port

    @property
    def org(self) -> str:
        """The organization the server accepts."""
        return self._server.org

    @property
    def user(self) -> str:
        """The user the server accepts."""
        return self._server.user

    @property
    def password(self) -> str:
        """The password the server accepts."""
        return self._server.password

    @property
    def allow_file_access(self) -> bool:
        """Whether clients may reach files, the network and extensions through SQL."""
        return self._allow_file_access

    @property
    def database(self) -> str:
        """The database file, or ":memory:"."""
        return self._database

    def session_config(self) -> Any:
        """A ``SessionConfig`` for this server, with its address and credentials.

        Needs the compiled driver. Never blocks; add settings and ``build()`` it.
        A TLS server is reached in ``require`` mode: encrypted, its certificate
        unchecked, as this is the process's own server.
        """
        import kova_driver

        config = kova_driver.SessionConfig().host(self.host).user(self.org, self.user, self.password)
        if self._server.tls is not None:
            config.tls("require", None, None, None)
        return config

    def connect(self) -> Any:
        """A connected ``SessionHandle`` for this server; stop it when done.

        Blocks until the session is connected.

        Raises:
            ConnectionError: the session could not connect (it is stopped first).
        """
        session = self.session_config().build()
        status = session.status()
        import kova_driver

        if status != kova_driver.SessionStatus.Connected:
            session.stop()
            raise ConnectionError(f"could not connect to the development server at {self.host}: {status}")
        return session

    @property
    def test_server(self) -> ServerCore:
        """The protocol server underneath: its connections, switches and ``wait_for``."""
        return self._server

    def __repr__(self) -> str:
        tls = ", tls=True" if self._server.tls is not None else ""
        return (f"DevServer(database={self._database!r}, host={self.host!r}, org={self.org!r}, "
                f"user={self.user!r}, running={self.running}{tls})")

    # -- queries ---------------------------------------------------------------------

    def execute(self, sql: str) -> None:
        """Run SQL of your own on the database (to load data, say); failures raise.

        Without ``allow_file_access`` this SQL cannot read files either (the
        lock holds for everyone); read them in ``init_sql``.

        Args:
            sql: one or more statements.

        Raises:
            RuntimeError: the server is not running.
            duckdb.Error: a statement failed.

        Blocks until the statements have run; thread-safe.
        """
        if self._engine is None:
            raise RuntimeError("server is not running")
        self._engine.execute_script(sql)

    def queries(self) -> list[RunningQuery]:
        """The queries being worked on now, as :class:`RunningQuery` snapshots. Never blocks."""
        now = time.monotonic()
        with self._cond:
            runs = list(self._runs.values())
        return [RunningQuery(r.guid_text, r.sql, now - r.started, r.cancelled) for r in runs]

    def wait_for(self, predicate: Callable[[DevServer], _T | None], timeout: float = 5.0) -> _T:
        """Block until ``predicate(server)`` is truthy and return its value.

        Checked now and whenever a query starts or ends; TimeoutError after
        ``timeout`` seconds (default 5).

        Args:
            predicate: called with the server; its truthy value ends the wait.
            timeout: seconds to wait at most.

        Returns:
            The predicate's truthy value.

        Raises:
            TimeoutError: the predicate stayed falsy for ``timeout`` seconds.
        """
        return wait_until(self._cond, lambda: predicate(self), timeout)

    async def _answer(self, query: Query) -> bytes | StreamedAnswer:
        pool, engine = self._pool, self._engine
        if pool is None or engine is None:
            return encode_query_result(query.tag, [_STOPPING], query.guid_text)
        # made here, on the server loop, in the order the connection's queries arrived
        run = QueryRun(query.guid_text, query.sql, engine.session(query.connection_id))
        with self._cond:
            self._runs[id(run)] = run
            self._cond.notify_all()
        loop = asyncio.get_running_loop()
        try:
            work = loop.run_in_executor(pool, self._work, engine, run, query.tag)
        except RuntimeError:  # the pool is shutting down
            run.withdraw()
            self._forget(run)
            return encode_query_result(query.tag, [_STOPPING], query.guid_text)
        try:
            # shielded: the worker must run to its end (it finds the run
            # cancelled and stops at once) so that the run is always forgotten
            return await asyncio.shield(work)
        except asyncio.CancelledError:
            # a Cancel for this GUID, or the client went away
            run.cancel()
            work.add_done_callback(_close_unsent)
            raise

    def _connection_closed(self, connection_id: int) -> None:
        engine = self._engine
        if engine is not None:
            engine.end_session(connection_id)  # rolls back what it left open

    def _work(self, engine: Engine, run: QueryRun, tag: int) -> bytes | StreamedAnswer:
        streamed = None
        try:
            frame = engine.answer(run, tag)
            if not isinstance(frame, bytes):
                streamed = StreamedAnswer(frame, run, self._pool, self._forget)
                _log.info("query %s: streaming after %.1f ms", run.guid_text,
                          (time.monotonic() - run.started) * 1000)
                return streamed
            _log.info("query %s: %s in %.1f ms", run.guid_text,
                      "cancelled" if run.cancelled else "answered",
                      (time.monotonic() - run.started) * 1000)
            return frame
        finally:
            if streamed is None:
                self._forget(run)

    def _forget(self, run: QueryRun) -> None:
        with self._cond:
            self._runs.pop(id(run), None)
            self._cond.notify_all()

