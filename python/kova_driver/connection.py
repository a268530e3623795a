"""``connect()``: a session as a connection object, with typed errors, timeouts and reconnects.

::

    import kova_driver

    with kova_driver.connect("kova://ana@db1,db2:4000/acme?connect_timeout=3") as conn:
        rows = conn.query("select id, price from items", timeout=10)
        n = conn.scalar("select count(*) from items")

    async with await kova_driver.async_connect(host="db1", org="acme", user="ana") as conn:
        rows = await conn.async_query("select 1")

    results = conn.run_queries(["select 1", "select 2"])   # one pipelined batch

A :class:`Connection` wraps one :class:`SessionHandle` (``conn.handle``). Its
methods raise the typed exceptions of :mod:`kova_driver.errors`, which keep the
extension's ``RuntimeError`` texts. After the session gave up on every host
(status ``NoReachableHosts``, for instance because the server was restarted)
the next call restarts it instead of failing, unless ``reconnect=False``: the
session itself does that (``SessionConfig.restart_on_query``), and the call
waits for the new connect phase. A session whose credentials were refused, or
that was stopped, is never restarted by itself.
"""

from __future__ import annotations

import asyncio
from typing import (TYPE_CHECKING, Any, Awaitable, Callable, Coroutine, Generator, Iterable, Mapping, Protocol,
                    Sequence, TypeVar, Union, cast)

from _kova_driver_py import Rows, SessionHandle, SessionStatus

from . import _insert, _trace, errors
from ._dsn import ConnectOptions, resolve_options
from ._sql import count_statements
from .errors import BatchError, QueryTimeout, ResultShapeError, SessionEnded, SessionError

if TYPE_CHECKING:
    from ._stream import AsyncRowStream, RowStream

_DEFAULT_WINDOW = 4 << 20  # kova_driver._stream.DEFAULT_WINDOW

__all__ = ["Connection", "AsyncConnecting", "connect", "async_connect"]


def connect(dsn: str | None = None, *, wait: bool = True, environ: Mapping[str, str] | None = None,
            **options: Any) -> Connection:
    """Starts a session and returns its :class:`Connection`.

    Args:
        dsn: ``kova://user:password@host1:31339,host2/org?option=value``;
            defaults to the ``KOVA_DSN`` environment variable.
        wait: wait until the first connect phase ends (default True) and raise
            :class:`~kova_driver.errors.AuthenticationFailed` or
            :class:`~kova_driver.errors.ConnectionFailed` if it failed. With
            False, return at once; failures then show at the first call.
        environ: the environment to read ``KOVA_*`` variables from (default ``os.environ``).
        **options: ``host`` / ``hosts`` (a str or a list), ``port``, ``org``,
            ``user``, ``password``, ``reconnect`` (default True), and every
            SessionConfig setting by its setter's name: ``connect_timeout``,
            ``connect_max_retry_count``, ``connect_backoff_base_duration``,
            ``connect_backoff_factor``, ``connect_backoff_max_duration``,
            ``keepalive_timeout``, ``ping_interval``, ``randomize_host_order``;
            and TLS: ``tls`` ("off", "require", "verify-ca", "verify-full", or
            True for verify-full), ``tls_ca`` (a CA file; default the system's
            trust store), ``tls_cert`` and ``tls_key`` (a client certificate).
            Naming a TLS file turns TLS on in verify-full mode unless ``tls``
            says otherwise. Keywords win over the DSN, the DSN over ``KOVA_HOST``, ``KOVA_ORG``,
            ``KOVA_USER`` and ``KOVA_PASSWORD``. Organization and user
            default to "dev"; hosts without a port get 31339.

    Returns:
        A :class:`Connection` over a new session; close it (or use ``with``)
        to stop the session.

    Raises:
        ConfigurationError: a malformed DSN, an unknown or invalid option, no
            host or no password. The message never holds the password.
        TypeError: an option of the wrong type.
        ConnectionError: a TLS file cannot be loaded (the message names it).
        ConnectionFailed: with ``wait``, every host failed (status
            ``NoReachableHosts``); a note names the hosts.
        AuthenticationFailed: with ``wait``, the server refused the credentials.

    Blocks while waiting for the connect phase: at most about
    ``connect_timeout`` per host and pass plus the backoffs between passes
    (Ctrl-C interrupts it and stops the session). A failure stops the
    session before raising. Thread-safe.
    """
    opts = resolve_options(dsn, environ=environ, **options)
    with _trace.connecting(opts):
        conn = Connection(_start(opts), opts)
        if wait:
            try:
                conn._raise_if_failed(conn.handle.status())
            except BaseException:
                conn.handle.stop()
                raise
    return conn


def _start(opts: ConnectOptions) -> SessionHandle:
    """A new session for the options; a TLS file that cannot be loaded is a TlsSetupError."""
    cfg = opts.session_config()
    cfg.restart_on_query(opts.reconnect)
    try:
        return cfg.build()
    except ConnectionError as e:
        if isinstance(e, errors.Error):
            raise
        failure = e
    raise errors.TlsSetupError(str(failure)) from failure


def async_connect(dsn: str | None = None, *, wait: bool = True,
                  environ: Mapping[str, str] | None = None, **options: Any) -> AsyncConnecting:
    """The awaitable twin of :func:`connect`; waits without blocking the event loop.

    Arguments, result and exceptions are those of :func:`connect`. Cancelling
    the awaiting task stops the new session. Both forms work:
    ``conn = await async_connect(...)``, ``async with await async_connect(...) as conn:``
    and ``async with async_connect(...) as conn:`` (the session stops at the
    end of the block).
    """
    return AsyncConnecting(_async_connect(dsn, wait=wait, environ=environ, **options))


async def _async_connect(dsn: str | None, *, wait: bool, environ: Mapping[str, str] | None,
                         **options: Any) -> Connection:
    opts = resolve_options(dsn, environ=environ, **options)
    with _trace.connecting(opts):
        conn = Connection(_start(opts), opts)
        if wait:
            try:
                conn._raise_if_failed(await conn.handle.async_status())
            except BaseException:
                conn.handle.stop()
                raise
    return conn


class AsyncConnecting(Awaitable["Connection"]):
    """What :func:`async_connect` returns: await it for the :class:`Connection`, or
    use it in ``async with`` directly, which connects on entry and stops the
    session on exit. Either once."""

    __slots__ = ("_connecting", "_conn")

    def __init__(self, connecting: Coroutine[Any, Any, Connection]) -> None:
        self._connecting = connecting
        self._conn: Connection | None = None

    def __await__(self) -> Generator[Any, None, Connection]:
        return self._connecting.__await__()

    async def __aenter__(self) -> Connection:
        self._conn = await self._connecting
        return self._conn

    async def __aexit__(self, *exc_info: object) -> None:
        if self._conn is not None:
            await self._conn.__aexit__(*exc_info)


class Connection:
    """A running session with the calls of a database connection.

    Created by :func:`connect` / :func:`async_connect`. Use it as a context
    manager (``with`` or ``async with``) to stop the session on exit. Blocking
    and awaitable methods may be mixed; the object may be shared between
    threads and tasks (the session handle is thread-safe). The password is
    kept only to open the connections of :meth:`stream` and never shows in
    its repr.

    Attributes:
        handle: the underlying :class:`SessionHandle`.
        hosts: the ``host:port`` texts it connects to, in order.
        org: the organization it logs in to.
        user: the user it logs in as.
        reconnect: whether a session that gave up on every host is restarted
            by the next call (default True; settable: it applies to the calls
            made after it is set).

    Thread-safety: every method may be called from any thread or task, also
    concurrently; the queries of all callers share the one connection.
    """

    def __init__(self, handle: SessionHandle, options: ConnectOptions) -> None:
        self.handle = handle
        self.hosts = list(options.hosts)
        self.org = options.org
        self.user = options.user
        self._reconnect = options.reconnect
        self._plain = options.tls_mode() == "off"
        self._closed = False
        self._options = options  # streams open connections of their own with it
        _trace.LIVE.add(self)  # for the metrics that look at every connection

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<kova_driver.Connection {state} hosts={self.hosts!r} org={self.org!r} user={self.user!r}>"

    @property
    def reconnect(self) -> bool:
        return self._reconnect

    @reconnect.setter
    def reconnect(self, on: bool) -> None:
        self._reconnect = bool(on)
        if not self._closed:
            _session_calls(self.handle)._restart_on_query(self._reconnect)

    # ---- lifecycle ----------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True after :meth:`close` or :meth:`async_close` (False again after :meth:`restart`). Never blocks."""
        return self._closed

    def close(self) -> None:
        """Stops the session; queries still waiting end with :class:`~kova_driver.errors.SessionEnded`.

        Idempotent. Returns at once, without waiting for the session to act on
        it; later queries raise ``SessionEnded`` (not reconnecting) until
        :meth:`restart`. Never raises; thread-safe.
        """
        if not self._closed:
            self._closed = True
            # A session that gave up ignores a stop; it must not restart for a later call either.
            _session_calls(self.handle)._restart_on_query(False)
            self.handle.stop()

    async def async_close(self) -> None:
        """Awaitable :meth:`close`; never blocks the event loop."""
        if not self._closed:
            self._closed = True
            _session_calls(self.handle)._restart_on_query(False)
            await self.handle.async_stop()

    def __enter__(self) -> Connection:
        """Returns the connection itself."""
        return self

    def __exit__(self, *exc_info: object) -> None:
        """Stops the session (:meth:`close`); exceptions of the block propagate."""
        self.close()

    async def __aenter__(self) -> Connection:
        """Returns the connection itself."""
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        """Stops the session (:meth:`async_close`); exceptions of the block propagate."""
        await self.async_close()

    def status(self) -> SessionStatus:
        """The session's :class:`SessionStatus`.

        Blocks while a connect phase runs, then answers at once; never
        reconnects and never raises for a failed session. Thread-safe.
        """
        return self.handle.status()

    async def async_status(self) -> SessionStatus:
        """Awaitable :meth:`status`; waits for a connect phase without blocking the event loop."""
        return await self.handle.async_status()

    def restart(self) -> None:
        """Starts a fresh connect phase if the session stopped or gave up (also after a refused login).

        Does nothing to a running session. Reopens a closed connection.
        Returns once the request is queued, without waiting for the connect
        phase (the next call waits for it). Thread-safe.
        """
        self._closed = False
        _session_calls(self.handle)._restart_on_query(self._reconnect)
        self.handle.restart()

    async def async_restart(self) -> None:
        """Awaitable :meth:`restart`; never blocks the event loop."""
        self._closed = False
        _session_calls(self.handle)._restart_on_query(self._reconnect)
        await self.handle.async_restart()

    # ---- queries --------------------------------------------------------------

    @_trace.query_call()
    def query_all(self, sql: str, params: Params = None, *, timeout: float | None = None) -> list[Rows]:
        """Runs a query text and returns one :class:`Rows` per statement.

        Args:
            sql: one or more statements.
            params: a sequence for ``?`` placeholders, a mapping for
                ``:name`` placeholders, or None; written into the text as
                literals by :func:`kova_driver.dbapi.bind`.
            timeout: seconds; when the call runs over, the query is cancelled
                on the server and :class:`~kova_driver.errors.QueryTimeout`
                is raised at once. None waits for the outcome.

        Raises:
            QueryError: the server failed the query (a subclass by kind).
            ConnectionFailed: the session gave up on every host.
            AuthenticationFailed: the server refused the credentials.
            SessionEnded: the session is stopped (the connection is closed).
            RequestAborted: the connection was lost while the query waited.
            QueryTooLong: the text is over 1 MiB; nothing is sent.
            QueryTimeout: ``timeout`` ran out (also a ``TimeoutError``).
            TypeError, ValueError: ``timeout`` is no positive number.
            kova_driver.dbapi.ProgrammingError, kova_driver.dbapi.DataError:
                parameters that cannot be bound (nothing is sent).

        Returns:
            One :class:`Rows` per statement, in order. If any statement failed,
            its error is raised and no result is returned.

        Restarts a session that gave up on every host first, when
        ``reconnect`` is on. Blocks until the outcome, releasing the
        interpreter lock; Ctrl-C cancels the query on the server. Thread-safe.
        """
        sql = _bound(sql, params)
        if timeout is None:
            try:
                return self.handle.run_query(sql)
            except (RuntimeError, ValueError) as e:
                failure = e
            raise self._with_reason(failure)
        return self._run_within(_batch_handle(self.handle)._run_query_within, sql, _check_timeout(timeout), _QUERY_TIMED_OUT)

    def query(self, sql: str, params: Params = None, *, timeout: float | None = None) -> Rows:
        """Runs one statement and returns its :class:`Rows`.

        Args:
            sql: exactly one statement (a trailing ``;`` and comments are fine).
            params: parameters, as for :meth:`query_all`.
            timeout: seconds, or None; as for :meth:`query_all`.

        Returns:
            The statement's :class:`Rows`.

        Raises:
            ResultShapeError: the text holds several statements (raised before
                sending; use :meth:`query_all`), or the server sent a number of
                results other than one.
            QueryError, SessionError: as for :meth:`query_all`.

        Blocks; thread-safe.
        """
        _check_single(sql)
        return _single(self.query_all(sql, params, timeout=timeout))

    def scalar(self, sql: str, params: Params = None, *, timeout: float | None = None) -> Any:
        """The single value of a one-column result of one statement.

        Args:
            sql: one statement giving one column and at most one row.
            params: parameters, as for :meth:`query_all`.
            timeout: seconds, or None; as for :meth:`query_all`.

        Returns:
            The value, converted as :meth:`Rows.to_list` does, or None when
            the result has no row.

        Raises:
            ResultShapeError: more than one column or row, or several statements.
            QueryError, SessionError: as for :meth:`query_all`.

        Blocks; thread-safe.
        """
        return _scalar(self.query(sql, params, timeout=timeout))

    @_trace.async_query_call()
    async def async_query_all(self, sql: str, params: Params = None, *,
                              timeout: float | None = None) -> list[Rows]:
        """Awaitable :meth:`query_all`: same arguments, result and exceptions.

        Never blocks the event loop. Cancelling the awaiting task (for example
        with ``asyncio.timeout``) cancels the query on the server and raises
        ``CancelledError``; ``timeout`` running out does the same and raises
        :class:`~kova_driver.errors.QueryTimeout`. Any number may run at once.
        """
        sql = _bound(sql, params)
        if timeout is None:
            try:
                return await self.handle.async_run_query(sql)
            except (RuntimeError, ValueError) as e:
                failure = e
            raise self._with_reason(failure)
        return await _within(lambda: self._async_run(sql), timeout, _QUERY_TIMED_OUT)

    async def _async_run(self, sql: str) -> list[Rows]:
        try:
            return await self.handle.async_run_query(sql)
        except (RuntimeError, ValueError) as e:
            failure = e
        raise self._with_reason(failure)

    @_trace.async_query_call()
    async def async_query(self, sql: str, params: Params = None, *, timeout: float | None = None) -> Rows:
        """Awaitable :meth:`query`: same arguments, result and exceptions; cancelling cancels on the server."""
        _check_single(sql)
        sql = _bound(sql, params)
        if timeout is None:  # one coroutine between the caller and the round trip
            try:
                return _single(await self.handle.async_run_query(sql))
            except (RuntimeError, ValueError) as e:
                failure = e
            raise self._with_reason(failure)
        return _single(await self.async_query_all(sql, timeout=timeout))

    async def async_scalar(self, sql: str, params: Params = None, *, timeout: float | None = None) -> Any:
        """Awaitable :meth:`scalar`: same arguments, result and exceptions; cancelling cancels on the server."""
        return _scalar(await self.async_query(sql, params, timeout=timeout))

    # ---- streaming ------------------------------------------------------------------

    def stream(self, sql: str, params: Params = None, *, window: int = _DEFAULT_WINDOW,
               timeout: float | None = None) -> RowStream:
        """Runs one statement and reads its result chunk by chunk while it arrives.

        Iterate the returned :class:`~kova_driver._stream.RowStream` for :class:`Rows`
        chunks of whole rows, the first one before the result's end; use it
        in ``with`` so that leaving early cancels the query on the server::

            with conn.stream("select * from events") as chunks:
                for rows in chunks:
                    handle(rows.to_numpy())

        The stream runs on a connection of its own, opened with this
        Connection's hosts, credentials and TLS settings and closed at the
        stream's end, so it never holds up the Connection's other queries.
        The driver holds at most ``window`` row bytes the consumer has not
        taken (a single larger row is held whole) and stops reading while
        it does: a slow consumer holds the server back through TCP.

        Args:
            sql: exactly one statement.
            params: parameters, as for :meth:`query_all`.
            window: row bytes per chunk at most (default 4 MiB).
            timeout: seconds for the whole stream, the loop body's time
                included, or None; when it runs out the query is cancelled
                on the server and :class:`~kova_driver.errors.QueryTimeout`
                is raised by the next chunk's read.

        Raises:
            ResultShapeError: the text holds several statements.
            SessionEnded: the Connection is closed.
            ConnectionFailed, AuthenticationFailed: the stream's connection
                could not be opened or logged in.
            TlsSetupError: a TLS file cannot be loaded.

        Reading a chunk raises the query's error
        (:class:`~kova_driver.errors.QueryError`),
        :class:`~kova_driver.errors.RequestAborted` when the connection is
        lost in the middle, :class:`~kova_driver.errors.QueryTimeout`.
        Connects and sends the query before returning. Thread-safe (the
        returned stream is for one consumer). See :doc:`/streaming`.
        """
        from ._stream import RowStream

        _check_single(sql)
        sql = _bound(sql, params)
        self._check_streamable()
        return RowStream(self._options, sql, window=window, timeout=timeout)

    def async_stream(self, sql: str, params: Params = None, *, window: int = _DEFAULT_WINDOW,
                     timeout: float | None = None) -> AsyncRowStream:
        """The awaitable twin of :meth:`stream`: ``async for rows in conn.async_stream(sql)``.

        Same arguments, chunks and exceptions; connects at the first chunk
        (or at ``await`` / ``async with``) without blocking the event loop.
        Cancelling the reading task cancels the query on the server and
        closes the stream's connection.
        """
        from ._stream import AsyncRowStream

        _check_single(sql)
        sql = _bound(sql, params)
        self._check_streamable()
        return AsyncRowStream(self._options, sql, window=window, timeout=timeout)

    def _check_streamable(self) -> None:
        if self._closed:
            raise SessionEnded("the connection is closed; a stream needs an open one (call restart())",
                               status=SessionStatus.Stopped)

    # ---- pipelined batches --------------------------------------------------------

    @_trace.query_call(batch=True)
    def run_queries(self, queries: Sequence[str], params: Sequence[Params] | None = None, *,
                    timeout: float | None = None) -> list[list[Rows]]:
        """Runs many query texts as one pipelined batch; one list of :class:`Rows` per query, in order.

        The whole batch is sent at once (one command to the session, one write
        of all its frames) and the results come back together, so a batch of
        small queries costs far less than the same queries one by one. The
        queries may run on the server in any order or at the same time; use
        one text with several statements when one must see another's effect.

        Args:
            queries: a sequence (list, tuple) of query texts; may be empty.
            params: None, or one parameter set per query (a sequence, a
                mapping or None each, as for :meth:`query_all`), bound into
                its query before anything is sent.
            timeout: seconds for the whole batch, or None; when it runs out,
                every query of the batch still without an outcome is cancelled
                on the server and :class:`~kova_driver.errors.QueryTimeout` is
                raised.

        Returns:
            For each query, in order, what :meth:`query_all` returns for it.

        Raises:
            BatchError: one or more queries failed; every other query still
                ran. ``e.results`` holds every outcome in order (a list of
                Rows, or the exception a single query would have raised, with
                a note naming its position); the group's ``exceptions`` are the
                failures. A lost connection fails (RequestAborted) or resends
                each waiting query exactly as for single queries, and a session
                that is not running fails every query (SessionEnded).
            TypeError: ``queries`` is a single str or bytes, no sequence, or
                holds an item that is no str (naming its position); nothing is sent.
            QueryTooLong: a text is over 1 MiB (a note names it); nothing is sent.
            QueryTimeout: ``timeout`` ran out (also a ``TimeoutError``).
            kova_driver.dbapi.ProgrammingError, kova_driver.dbapi.DataError:
                parameters that cannot be bound, or ``params`` not of the
                queries' length (a note names the query); nothing is sent.

        Restarts a session that gave up on every host first, when ``reconnect``
        is on. Blocks until every outcome is there, releasing the interpreter
        lock; Ctrl-C cancels every unfinished query of the batch on the
        server. Thread-safe.
        """
        queries = _bound_batch(queries, params)
        if timeout is None:
            batch = _batch_handle(self.handle)
            try:
                outcomes = batch._run_queries(queries)
            except ValueError as e:
                mapped = self._with_reason(e)
            else:
                failed = _failed(outcomes)
                if not failed:
                    return cast("list[list[Rows]]", outcomes)
                mapped = self._batch_error(outcomes, failed)
            raise mapped
        limit = _check_timeout(timeout)
        outcomes = self._run_within(_batch_handle(self.handle)._run_queries_within, queries, limit, _BATCH_TIMED_OUT)
        failed = _failed(outcomes)
        if not failed:
            return cast("list[list[Rows]]", outcomes)
        raise self._batch_error(outcomes, failed)

    @_trace.async_query_call(batch=True)
    async def async_run_queries(self, queries: Sequence[str], params: Sequence[Params] | None = None, *,
                                timeout: float | None = None) -> list[list[Rows]]:
        """Awaitable :meth:`run_queries`: same arguments, result and exceptions.

        Never blocks the event loop; one wake-up of the loop for the whole
        batch. Cancelling the awaiting task (for example with
        ``asyncio.timeout``) cancels every unfinished query of the batch on
        the server and raises ``CancelledError``; ``timeout`` running out does
        the same and raises :class:`~kova_driver.errors.QueryTimeout`.
        """
        queries = _bound_batch(queries, params)
        return await _within(lambda: self._async_run_batch(queries), timeout, _BATCH_TIMED_OUT)

    async def _async_run_batch(self, queries: Sequence[str]) -> list[list[Rows]]:
        batch = _batch_handle(self.handle)
        try:
            outcomes = await batch._async_run_queries(queries)
        except ValueError as e:
            mapped = self._with_reason(e)
        else:
            failed = _failed(outcomes)
            if not failed:
                return cast("list[list[Rows]]", outcomes)
            mapped = self._batch_error(outcomes, failed)
        raise mapped

    # ---- loading rows -------------------------------------------------------------

    def insert(self, table: str | Sequence[str], data: Any, *, columns: Sequence[str] | None = None,
               progress: Callable[[int, int | None], Any] | None = None) -> int:
        """Loads rows into a table with multi-row ``INSERT ... VALUES`` statements.

        Args:
            table: the table's name, written as one quoted identifier (so its
                case and every character count), or a tuple of names for a
                qualified one, e.g. ``("main", "items")``.
            data: a pandas DataFrame, a pyarrow Table, RecordBatch or
                RecordBatchReader, an iterable of RecordBatches, or an
                iterable of rows (sequences of values).
            columns: the target column names; default the DataFrame's or
                Arrow data's own names, and none for rows (every column of the
                table, in order).
            progress: called as ``progress(rows_done, rows_total)`` after each
                batch; ``rows_total`` is None when the data has no length.

        Returns:
            The number of rows sent.

        Values are written with :func:`kova_driver.dbapi.render_literal`, so
        each reads back exactly as given or is refused before it is sent:
        NaN and infinities, timestamps with nanoseconds, values of other types
        raise :class:`kova_driver.dbapi.ProgrammingError` or ``DataError``
        (a note names the row and column). Missing values of a DataFrame
        (None, ``pd.NA``, ``NaT``) become NULL; a NaN in a float column is
        refused (use a nullable ``Float64`` column for missing numbers).

        Rows are rendered into statements of at most 1 MiB, sent as pipelined
        batches of 2 statements, each statement committed on its own.
        When a statement fails, the first failure of its batch is raised (the
        exception a single query would give) with a note saying how many rows
        were written before; the batch's other statements have run, nothing
        after that batch is sent, and nothing is rolled back. Blocks;
        thread-safe.
        """
        total, batches = _insert.batches(table, data, columns)
        done = 0
        for batch in batches:
            try:
                self.run_queries([sql for sql, _ in batch])
            except BatchError as e:
                raise _insert.batch_failure(e, batch, done) from None
            done += sum(n for _, n in batch)
            if progress is not None:
                progress(done, total)
        return done

    async def async_insert(self, table: str | Sequence[str], data: Any, *, columns: Sequence[str] | None = None,
                           progress: Callable[[int, int | None], Any] | None = None) -> int:
        """Awaitable :meth:`insert`: same arguments, result and exceptions.

        Rendering runs on the event loop's thread between batches; the sends
        never block it. Cancelling the task cancels the batch in flight on
        the server and sends nothing more.
        """
        total, batches = _insert.batches(table, data, columns)
        done = 0
        for batch in batches:
            try:
                await self.async_run_queries([sql for sql, _ in batch])
            except BatchError as e:
                raise _insert.batch_failure(e, batch, done) from None
            done += sum(n for _, n in batch)
            if progress is not None:
                progress(done, total)
        return done

    def _batch_error(self, outcomes: list[list[Rows] | RuntimeError], failed: list[int]) -> BatchError:
        """The BatchError of a batch whose queries at ``failed`` failed, each as a single query's
        exception, with the note a single query's has and one naming its position.

        The session's failures of the batch all tell the status of a session
        end among them, as one status read after the batch did."""
        results: list[list[Rows] | Exception] = list(outcomes)
        failures: list[Exception] = []
        status = _ended_status(outcomes, failed)
        for i in failed:
            failure = cast(RuntimeError, outcomes[i])
            if status is not None and isinstance(failure, SessionError) and failure.status is None:
                failure.status = status
            self._with_reason(failure)
            errors._add_note(failure, f"query {i} of the batch")
            failures.append(failure)
            results[i] = failure
        return BatchError(f"{len(failures)} of {len(outcomes)} queries of the batch failed", failures, results)

    # ---- internals --------------------------------------------------------------

    # A query costs one round trip and nothing more: a query that comes back
    # with "session ended" tells the status the session ended in (the class
    # of its exception and its `status`). Restarting a session that gave up
    # on every host is the session's own business (restart_on_query): the
    # query that finds it so waits for the new connect phase.

    def _run_within(self, call: Callable[[Any, float], _T], what: Any, limit: float, text: str) -> _T:
        """A blocking call with a deadline `limit` seconds away, kept by the calling thread itself:
        past it, the call's unfinished queries are cancelled on the server and QueryTimeout raised."""
        failure: BaseException | None = None
        try:
            return call(what, limit)
        except TimeoutError:
            pass
        except (RuntimeError, ValueError) as e:
            failure = e
        if failure is not None:
            raise self._with_reason(failure)
        raise _timeout_error(text, limit)

    def _with_reason(self, exc: BaseException) -> BaseException:
        if isinstance(exc, SessionEnded) and exc.status is not None:
            errors._add_note(exc, self._status_note(exc.status))
        return exc

    def _status_note(self, status: SessionStatus) -> str:
        if status == SessionStatus.AuthenticationFailed:
            return (f"the server refused the credentials of user {self.user!r} in organization "
                    f"{self.org!r} (status AuthenticationFailed); call restart() after fixing them")
        if status == SessionStatus.NoReachableHosts:
            again = "the next call connects afresh" if self.reconnect else "call restart() to try again"
            return f"no host of {self.hosts!r} could be reached (status NoReachableHosts); {again}"
        if status == SessionStatus.Stopped:
            return "the session was stopped" + (" (the connection is closed)" if self._closed else "")
        return f"session status {_status_name(status)}"

    def _raise_if_failed(self, status: SessionStatus) -> None:
        if status in (SessionStatus.AuthenticationFailed, SessionStatus.NoReachableHosts):
            cls = (errors.AuthenticationFailed if status == SessionStatus.AuthenticationFailed
                   else errors.ConnectionFailed)
            exc = cls(f"could not connect: {self._status_note(status)}", status=status)
            if status == SessionStatus.NoReachableHosts:
                cause = self._give_up_cause()
                if cause:
                    errors._add_note(exc, f"the last attempt: {cause}")
                    if self._plain and any(sign in cause for sign in _NO_GREETING):
                        errors._add_note(exc, _TLS_HINT)
            raise exc

    def _give_up_cause(self) -> str | None:
        """Why the session gave up ("... - certificate verify failed: ..."), as the
        session reports it while it sits idle; None while it runs."""
        return _session_calls(self.handle)._give_up_cause()


# The session's own causes for a server that closed the connection, or said nothing,
# before its greeting: what a server that speaks TLS does to a plain client.
_NO_GREETING = ("early eof", "Connection attempt timed out")
_TLS_HINT = ("the server closed the connection or stayed silent before greeting this plain "
             "(unencrypted) client: it may expect TLS; connect with tls=require (or verify-full "
             "with tls_ca) if it does")


class _BatchHandle(Protocol):
    """The session handle's private calls, used only by Connection: batches, and
    blocking calls with a deadline of their own."""

    def _run_queries(self, queries: Sequence[str]) -> list[list[Rows] | RuntimeError]: ...

    def _run_queries_within(self, queries: Sequence[str], seconds: float) -> list[list[Rows] | RuntimeError]: ...

    def _run_query_within(self, query: str, seconds: float) -> list[Rows]: ...

    def _async_run_queries(self, queries: Sequence[str]) -> Awaitable[list[list[Rows] | RuntimeError]]: ...


def _batch_handle(handle: SessionHandle) -> _BatchHandle:
    return cast(_BatchHandle, handle)


class _SessionCalls(Protocol):
    """The session handle's private calls on the session's own policy."""

    def _restart_on_query(self, on: bool, /) -> None: ...

    def _give_up_cause(self) -> str | None: ...


def _session_calls(handle: SessionHandle) -> _SessionCalls:
    return cast(_SessionCalls, handle)


def _failed(outcomes: list[list[Rows] | RuntimeError]) -> list[int]:
    """The positions of the failed queries."""
    return [i for i, o in enumerate(outcomes) if type(o) is not list]


def _ended_status(outcomes: list[list[Rows] | RuntimeError], failed: list[int]) -> SessionStatus | None:
    """The status of the first session end among the failures, or None when no query reports one."""
    for i in failed:
        failure = outcomes[i]
        if isinstance(failure, SessionEnded):
            return cast("SessionStatus | None", failure.status)
    return None


def _check_timeout(timeout: float) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not timeout > 0:
        raise ValueError("timeout must be a positive number of seconds")
    return float(timeout)


_T = TypeVar("_T")
_QUERY_TIMED_OUT = "Query timed out after {:g} s and was cancelled"
_BATCH_TIMED_OUT = "Batch timed out after {:g} s; its unfinished queries were cancelled"


def _timeout_error(text: str, timeout: float) -> QueryTimeout:
    exc = QueryTimeout(text.format(timeout), code=1, kind="Canceled", category="Runtime")
    exc.timeout = timeout
    return exc


async def _within(start: Callable[[], Awaitable[_T]], timeout: float | None, text: str) -> _T:
    """Awaits `start()`, cancelled past `timeout` seconds (checked before it starts) with a QueryTimeout."""
    if timeout is None:
        return await start()
    limit = _check_timeout(timeout)
    try:
        return await asyncio.wait_for(start(), limit)
    except asyncio.TimeoutError as e:
        if isinstance(e, errors.Error):
            raise
        raise _timeout_error(text, limit) from None


def _check_single(sql: str) -> None:
    # Without a ';' anywhere a text holds one statement at most: no need to read it.
    if isinstance(sql, str) and ";" in sql and count_statements(sql) > 1:
        raise ResultShapeError("query() runs exactly one statement and the text holds several; "
                               "use query_all() for a list of results")


def _single(results: list[Rows]) -> Rows:
    if len(results) != 1:
        raise ResultShapeError(f"query() expects exactly one result and the server sent {len(results)}; "
                               "use query_all() for a list of results")
    return results[0]


def _scalar(rows: Rows) -> Any:
    width = len(rows.row_type)
    if width != 1:
        raise ResultShapeError(f"scalar() expects one column, the result has {width}")
    count = len(rows)
    if count == 0:
        return None
    if count > 1:
        raise ResultShapeError(f"scalar() expects at most one row, the result has {count}")
    return next(iter(rows))[0]


def _status_name(status: Any) -> str:
    return str(status).rpartition(".")[2]



Params = Union[Sequence[Any], Mapping[str, Any], None]


def _bound(sql: str, params: Params) -> str:
    """The text with its parameters written in (dbapi's renderer: one set of rules everywhere)."""
    if params is None:
        return sql
    from .dbapi import bind  # dbapi builds on this module

    return bind(sql, params)


def _bound_batch(queries: Sequence[str], params: Sequence[Params] | None) -> Sequence[str]:
    if params is None:
        return queries
    from .dbapi import ProgrammingError, bind

    if isinstance(params, (str, bytes, bytearray)) or not isinstance(params, Sequence):
        raise ProgrammingError(f"params must be a sequence of parameter sets, one per query, "
                               f"not {type(params).__name__}")
    if isinstance(queries, (str, bytes)) or not isinstance(queries, Sequence):
        return queries  # the batch call names what is wrong with it
    if len(params) != len(queries):
        raise ProgrammingError(f"{len(params)} parameter sets given for {len(queries)} queries")
    out: list[str] = []
    for i, (sql, p) in enumerate(zip(queries, params)):
        try:
            out.append(bind(sql, p) if p is not None else sql)
        except Exception as e:
            errors._add_note(e, f"query {i} of the batch")
            raise
    return out
