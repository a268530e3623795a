"""Query execution of the development server on DuckDB.

One DuckDB database per server; every query runs on a cursor of its own (a
separate DuckDB connection), so queries run side by side and a cancel can
interrupt exactly the statement of the query it names. The answer of a query
is encoded here, on the worker thread that ran it, into a complete result
frame, so that the server's event loop only has to write bytes.

A client connection's transaction outlives the query that began it: each
connection has a :class:`Session`, which keeps the cursor of its open
transaction, and the connection's later queries run on that cursor, one at a
time and in the order they arrived, until one of them commits or rolls back.
Queries of a connection with no transaction open still run side by side; a
query holding a transaction statement (BEGIN, COMMIT, ...) runs after every
query of its connection that arrived before it has been started, and those
that arrive after it wait until it has ended. The cursor of a transaction is
closed, and the transaction rolled back, when its connection closes.
"""

from __future__ import annotations

import collections
import logging
import re
import shutil
import struct
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Any, Iterator, Sequence

import duckdb
import numpy as np

from ._duckdb_types import (
    ColumnMapping,
    Conversion,
    fit_dates,
    length_alias,
    map_duckdb_type,
    overflow_alias,
    projection_sql,
    quote_identifier,
)
from .._wire.frames import U32_MAX, Opcode, encode_string, pack_header
from .._wire.messages import STREAM_MARKER
from .._wire.results import QueryErrorCode, QueryErrorItem, item_pieces, result_item_pieces
from .._wire.row_layout import PackedRows, ResultRangeError, pack_columns, row_shape
from .._wire.column_types import TYPES, Column

__all__ = ["Engine", "QueryRun", "Session", "error_item_for", "DEFAULT_MAX_RESULT_ROWS", "LOCKDOWN_SETTINGS"]

_log = logging.getLogger("kova_driver.server")

DEFAULT_MAX_RESULT_ROWS = 20_000_000
_FRAME_LIMIT = U32_MAX
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")
# A streamed result goes out in batches of about this many row bytes (and at
# most _STREAM_ROWS rows): what the server holds of it besides DuckDB's spool.
_STREAM_BYTES = 16 << 20
_STREAM_ROWS = 1 << 20
_STREAM_VARLEN_ROWS = 1 << 16
# Where a streamed result is spooled (a temporary table of the query's own cursor).
_SPOOL = "temp.main.kova_stream"
# How often a cancelled query's statement is interrupted again until it stops:
# an interrupt that lands before DuckDB starts a statement is forgotten by it.
_INTERRUPT_EVERY = 0.05

# What shuts clients off from files, the network and extensions. The lock comes
# last: once set, no statement can change any setting of the database again.
LOCKDOWN_SETTINGS = (
    ("enable_external_access", "false"),
    ("autoinstall_known_extensions", "false"),
    ("autoload_known_extensions", "false"),
    ("allow_community_extensions", "false"),
    ("lock_configuration", "true"),
)

_PLANNER = (duckdb.ParserException, duckdb.SyntaxException, duckdb.BinderException,
            duckdb.CatalogException)
_INVALID = (duckdb.InvalidInputException, duckdb.ConversionException)
# A row that breaks a constraint is invalid data for its table: code 3000, with
# DuckDB's own text, which always begins with this (the driver's DB-API layer
# tells integrity errors by it).
CONSTRAINT_PREFIX = "Constraint Error: "


def error_item_for(exc: BaseException) -> QueryErrorItem:
    """The error item that answers a statement failing with ``exc``."""
    message = str(exc)
    if isinstance(exc, duckdb.InterruptException):
        return QueryErrorItem(QueryErrorCode.Canceled, message)
    if isinstance(exc, _PLANNER):
        return QueryErrorItem(QueryErrorCode.PlannerError, message)
    if isinstance(exc, (duckdb.OutOfMemoryException, MemoryError)):
        return QueryErrorItem(QueryErrorCode.MemQuotaExceeded, message)
    if isinstance(exc, _INVALID):
        return QueryErrorItem(QueryErrorCode.InvalidArgs, message)
    if isinstance(exc, duckdb.ConstraintException):
        if not message.startswith(CONSTRAINT_PREFIX):
            message = CONSTRAINT_PREFIX + message
        return QueryErrorItem(QueryErrorCode.InvalidArgs, message)
    if isinstance(exc, (duckdb.OutOfRangeException, ResultRangeError)):
        return QueryErrorItem(QueryErrorCode.ResultOutOfRange, message)
    if isinstance(exc, duckdb.Error):
        return QueryErrorItem(QueryErrorCode.InternalError, message)
    return QueryErrorItem(QueryErrorCode.InternalError, f"{type(exc).__name__}: {message}")


class QueryRun:
    """One query as the engine runs it; :meth:`cancel` may come from any thread."""

    def __init__(self, guid_text: str, sql: str, session: Session | None = None) -> None:
        """``session``: the session of the client connection the query came on;
        the query takes its place in the session's order here, so a run must be
        made in the order its connection's queries arrived, and then either be
        answered (:meth:`Engine.answer`) or withdrawn (:meth:`withdraw`)."""
        self.guid_text = guid_text
        self.sql = sql
        self.started = time.monotonic()
        self._lock = threading.Lock()
        self._cursor: Any = None
        self._cancelled = False
        self._finished = threading.Event()
        self.session = session
        if session is not None:
            session._arrive(self)

    @property
    def cancelled(self) -> bool:
        return self._cancelled

    @property
    def finished(self) -> bool:
        return self._finished.is_set()

    def cancel(self) -> None:
        """Stop the query: its running statement is interrupted, no further one starts.

        Returns at once; a helper thread keeps interrupting until the worker
        has left DuckDB.
        """
        with self._lock:
            if self._cancelled or self._finished.is_set():
                self._cancelled = True
                return
            self._cancelled = True
        threading.Thread(target=self._interrupt_until_finished, name="kova-dev-interrupt",
                         daemon=True).start()

    def _interrupt_until_finished(self) -> None:
        while True:
            with self._lock:
                # interrupt() and close() of one cursor never overlap
                if self._cursor is not None:
                    try:
                        self._cursor.interrupt()
                    except duckdb.Error:
                        pass
            if self._finished.wait(_INTERRUPT_EVERY):
                return

    def withdraw(self) -> None:
        """Give up a run that will never be answered: later queries of its
        connection no longer wait for it."""
        if self.session is not None:
            self.session._withdraw(self)
        self._finished.set()

    def _attach(self, cursor: Any) -> None:
        with self._lock:
            self._cursor = cursor

    def _detach(self) -> None:
        """No interrupt reaches the cursor after this (it may be a session's)."""
        with self._lock:
            self._cursor = None

    def _finish(self) -> None:
        with self._lock:
            cursor, self._cursor = self._cursor, None
            if cursor is not None:
                _close_cursor(cursor)  # also rolls back a transaction the text left open
            self._finished.set()


def _close_cursor(cursor: Any) -> None:
    try:
        cursor.close()
    except duckdb.Error:
        _log.debug("closing a cursor failed", exc_info=True)


_COMMIT = re.compile(r"(?:\s+|--[^\n]*\n|/\*.*?\*/)*(commit|end)\b", re.IGNORECASE | re.DOTALL)
_ABORTED_COMMIT = ("COMMIT refused: a statement of the transaction failed, so none of it can be "
                   "committed; the transaction has been rolled back")


def _is_commit(statement: Any) -> bool:
    return statement.type == duckdb.StatementType.TRANSACTION and bool(_COMMIT.match(statement.query))


def _aborted(cursor: Any) -> bool:
    """Whether the transaction open on ``cursor`` has failed (it takes nothing but its end)."""
    try:
        cursor.execute("SELECT 1").fetchall()
    except duckdb.TransactionException:
        return True
    return False


def _in_transaction(cursor: Any) -> bool:
    """Whether ``cursor`` is inside a transaction (one a statement failed in included)."""
    try:
        # outside a transaction every statement gets a transaction of its own
        (first,), = cursor.execute("SELECT txid_current()").fetchall()
        (second,), = cursor.execute("SELECT txid_current()").fetchall()
    except duckdb.TransactionException:
        return True  # an aborted transaction refuses everything but its end
    except duckdb.Error:
        return False  # the database is closed
    return bool(first == second)


class Session:
    """What one client connection keeps across its queries: the cursor of the
    transaction one of them began, and the order its queries arrived in.

    Thread-safe: runs arrive on the server loop and run on worker threads.
    Each waiting run waits on a condition of its own (one lock for all), so a
    connection with many queries in flight wakes only the one whose turn came.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._arrived: collections.deque[QueryRun] = collections.deque()
        self._turns: dict[int, threading.Condition] = {}
        self._cursor: Any = None       # the cursor of the open transaction
        self._alone = False            # a query runs that later ones must wait for
        self._closed = False

    @property
    def in_transaction(self) -> bool:
        """Whether a transaction is open on the connection (between its queries)."""
        with self._lock:
            return self._cursor is not None

    def _arrive(self, run: QueryRun) -> None:
        with self._lock:
            self._arrived.append(run)
            self._turns[id(run)] = threading.Condition(self._lock)

    def _wake_front(self) -> None:
        # under the lock
        if self._arrived:
            self._turns[id(self._arrived[0])].notify()

    def _withdraw(self, run: QueryRun) -> None:
        with self._lock:
            if self._turns.pop(id(run), None) is not None:
                self._arrived.remove(run)
                self._wake_front()

    def _admit(self, run: QueryRun, alone: bool) -> tuple[bool, Any]:
        """Wait for the turn of ``run``; return whether it runs alone (it holds
        a transaction statement, or a transaction is open) and the
        transaction's cursor to run on (None: a cursor of its own)."""
        with self._lock:
            turn = self._turns.get(id(run))
            if turn is None:
                return False, None
            while self._arrived[0] is not run or self._alone:
                turn.wait()
            self._arrived.popleft()
            del self._turns[id(run)]
            if self._closed:
                self._wake_front()
                return False, None
            if self._cursor is not None or alone:
                self._alone = True  # the next one waits for _leave
                return True, self._cursor
            self._wake_front()
            return False, None

    def _leave(self, cursor: Any) -> bool:
        """End the turn of a query that ran alone on ``cursor``; returns whether
        the session keeps the cursor (a transaction is open on it)."""
        still_open = _in_transaction(cursor)
        with self._lock:
            self._alone = False
            keep = still_open and not self._closed
            self._cursor = cursor if keep else None
            self._wake_front()
        return keep

    def close(self) -> None:
        """The connection has ended: roll its transaction back and close its cursor
        (at once, or when the query running on it ends)."""
        with self._lock:
            self._closed = True
            cursor = None if self._alone else self._cursor
            self._cursor = None if cursor is not None else self._cursor
            self._wake_front()
        if cursor is not None:
            _close_cursor(cursor)


@dataclass
class _Statement:
    columns: list[Column]
    packed: PackedRows
    name: str
    exec_time_us: int


class _Canceled(Exception):
    pass


class Engine:
    """A DuckDB database answering query texts with encoded result frames."""

    def __init__(self, database: str = ":memory:", *, read_only: bool = False,
                 config: dict[str, Any] | None = None,
                 max_result_rows: int = DEFAULT_MAX_RESULT_ROWS) -> None:
        if max_result_rows < 1:
            raise ValueError("max_result_rows must be at least 1")
        self.database = database
        self.max_result_rows = max_result_rows
        config = dict(config or {})
        # DuckDB spills into "<cwd>/.tmp" (or next to the database file) by
        # default, where anything may lie: the server spills into a fresh
        # directory of its own instead (mode 0700), removed at close
        self.temp_dir: str | None = None
        if "temp_directory" not in config:
            self.temp_dir = tempfile.mkdtemp(prefix="kova-dev-")
            # put last: DuckDB refuses it when it comes before enable_external_access = false
            config["temp_directory"] = self.temp_dir
        try:
            self._con = duckdb.connect(database, read_only=read_only, config=config)
        except BaseException:
            self._remove_temp_dir()
            raise
        self._cursor_lock = threading.Lock()
        self._sessions: dict[Any, Session] = {}

    def session(self, key: Any) -> Session:
        """The session of the client connection ``key`` (made on first use)."""
        with self._cursor_lock:
            found = self._sessions.get(key)
            if found is None:
                found = self._sessions[key] = Session()
            return found

    def end_session(self, key: Any) -> None:
        """The connection ``key`` has ended: its open transaction is rolled back."""
        with self._cursor_lock:
            found = self._sessions.pop(key, None)
        if found is not None:
            found.close()

    def close(self) -> None:
        with self._cursor_lock:
            self._con.close()
        self._remove_temp_dir()

    def _remove_temp_dir(self) -> None:
        if self.temp_dir is not None:
            shutil.rmtree(self.temp_dir, ignore_errors=True)

    def cursor(self) -> Any:
        with self._cursor_lock:  # the parent connection keeps a list of its cursors
            return self._con.cursor()

    def execute_script(self, sql: str) -> None:
        """Run SQL of the server's own (an init script): failures raise."""
        cur = self.cursor()
        try:
            for statement in cur.extract_statements(sql):
                cur.execute(statement)
        finally:
            cur.close()

    def _setting(self, name: str) -> Any:
        # fetchall: a result left open would hold its transaction open
        (value,), = self._con.execute("SELECT current_setting(?)", [name]).fetchall()
        return value

    def lock_down(self) -> None:
        """Shut the database off from files, the network and extensions for good.

        Settings become read-only for every later statement, the server's own
        included; the database file stays in use.
        """
        with self._cursor_lock:
            self._close_temp_dir()
            for name, value in LOCKDOWN_SETTINGS:
                current = self._setting(name)
                if str(current).lower() == value:
                    continue  # already so (from the config): a locked one cannot be set again
                if self._setting("lock_configuration"):
                    raise ValueError(f"the DuckDB configuration is locked with {name} = {current}; "
                                     f"set {name} to {value} in the config too, or allow file access")
                self._con.execute(f"SET GLOBAL {name} = {value}")
            self._warn_of_reachable_directories()

    def _close_temp_dir(self) -> None:
        # Switching external access off opens DuckDB's temp directory to SQL
        # (COPY TO, read_text, glob, ATTACH), and it cannot be moved afterwards:
        # the server's own one is switched off first, so a locked server does
        # not spill to disk and has no directory a client can reach.
        if self.temp_dir is None or not self._setting("temp_directory"):
            return
        try:
            self._con.execute("SET GLOBAL temp_directory = ''")
        except duckdb.Error as exc:  # the init SQL spilled into it, or the config is locked
            _log.debug("the temp directory stays: %s", exc)

    def _warn_of_reachable_directories(self) -> None:
        # what DuckDB still lets SQL reach under the lock (a temp_directory of the config)
        reachable = self._setting("allowed_directories")
        if reachable:
            _log.warning("clients can read and write files in %s through SQL (DuckDB opens its temp "
                         "directory to SQL; leave temp_directory out of duckdb_config)",
                         ", ".join(map(str, reachable)))

    # -- queries ---------------------------------------------------------------

    def answer(self, run: QueryRun, tag: int) -> bytes | Iterator[bytes]:
        """Run the query text of ``run`` and return the whole result frame.

        Each statement gives one result item, in order; the first failing
        statement gives an error item and ends the query. With a session, the
        query waits for its turn there and runs in the session's transaction
        when one is open.

        A streamed read (the text begins with ``STREAM_MARKER``) of one
        SELECT outside a transaction is answered with an iterator of the
        frame's pieces instead, made batch by batch as they are asked for
        (see :meth:`_stream`); it has no row cap.
        """
        items: list[Any] = []
        session = run.session
        admitted = alone = handed_over = False
        cur = used = None
        try:
            cur = used = self.cursor()
            run._attach(cur)
            try:
                statements = cur.extract_statements(run.sql)
            except Exception as exc:
                items.append(error_item_for(exc))
                statements = []
            if session is not None:
                holds = any(st.type == duckdb.StatementType.TRANSACTION for st in statements)
                alone, shared = session._admit(run, holds)
                admitted = True
                if shared is not None:
                    used = shared
                    run._attach(shared)
            streamed = (run.sql.startswith(STREAM_MARKER) and len(statements) == 1 and not alone
                        and statements[0].type == duckdb.StatementType.SELECT)
            for statement in statements:
                try:
                    if run.cancelled:
                        raise _Canceled()
                    if streamed:
                        pieces = self._stream(used, statement, run, tag)
                        if pieces is not None:
                            handed_over = True
                            return pieces
                    if alone and _is_commit(statement) and _aborted(used):
                        used.execute("ROLLBACK")
                        items.append(QueryErrorItem(QueryErrorCode.InvalidArgs, _ABORTED_COMMIT))
                        break
                    # a statement that fails inside a transaction aborts it: no
                    # trial of the wrapped form there
                    items.append(self._statement(used, statement, wrap=not alone))
                except _Canceled:
                    items.append(QueryErrorItem(QueryErrorCode.Canceled, "Canceled"))
                    break
                except Exception as exc:
                    item = error_item_for(exc)
                    if run.cancelled and item.code != QueryErrorCode.Canceled:
                        item = QueryErrorItem(QueryErrorCode.Canceled, "Canceled")
                    items.append(item)
                    break
        except Exception as exc:  # the cursor could not be made (database closed ...)
            items.append(error_item_for(exc))
        finally:
            if session is not None and not admitted:
                session._withdraw(run)
            if alone and session is not None:
                run._detach()
                keep = session._leave(used)
                if cur is not used:
                    _close_cursor(cur)
                if not keep:
                    _close_cursor(used)
            if not handed_over:  # a streamed answer finishes the run when it ends
                run._finish()
        return encode_frame(tag, items, run.guid_text)

    def _statement(self, cur: Any, statement: Any, wrap: bool = True) -> _Statement:
        t0 = time.perf_counter_ns()
        # binds a query without running it; runs every other kind of statement
        rel = cur.sql(statement.query)
        name = str(getattr(statement.type, "name", "result")).lower()
        if rel is None:  # nothing to show
            return _Statement([], PackedRows((), (), 0, 0), name, _elapsed_us(t0))
        names = list(rel.columns)
        mappings = [_mapping(t) for t in rel.types]
        aliases = [f"c{i}" for i in range(len(names))]
        if names:
            arrays = None
            if wrap and statement.type == duckdb.StatementType.SELECT:
                arrays = self._run_wrapped(cur, statement.query, mappings, aliases)
            if arrays is None:
                arrays = self._fetch_relation(rel, mappings, aliases)
            _check_overflow(names, mappings, aliases, arrays)
            values = [arrays[a] for a in aliases]
            lengths = [arrays.get(length_alias(a)) for a in aliases]
            mappings = [fit_dates(m, v) for m, v in zip(mappings, values)]
            if len(values[0]) > self.max_result_rows:
                raise ResultRangeError(
                    f"the result has more than {self.max_result_rows} rows; add a LIMIT "
                    "(the server's max_result_rows), or read it with Connection.stream(), "
                    "which has no such cap")
        else:
            values, lengths = [], []
        packed = pack_columns(names, [m.wire_type for m in mappings], values, lengths)
        columns = [Column(n, m.wire_type, nullable)
                   for n, m, nullable in zip(names, mappings, packed.nullable)]
        return _Statement(columns, packed, name, _elapsed_us(t0))

    def _stream(self, cur: Any, statement: Any, run: QueryRun, tag: int) -> Iterator[bytes] | None:
        """The result frame of one SELECT as pieces made while they are sent, or None
        when the query cannot stand as a subquery (it is then answered in full).

        The result is spooled once into a temporary table of the query's cursor
        and counted there (the part count goes before the parts, and running
        the query twice could count other rows), together with what the column
        types and the frame length depend on: nulls, 64-bit overflows, dates
        beyond the epoch type, text bytes. Failures up to here become the
        query's error item as usual. The parts are then read from the spool in
        batches, each packed as it is asked for; the iterator finishes the run
        when it ends or is closed.
        """
        t0 = time.perf_counter_ns()
        rel = cur.sql(statement.query)
        if rel is None or not rel.columns:
            return None
        names = list(rel.columns)
        mappings = [_mapping(t) for t in rel.types]
        aliases = [f"c{i}" for i in range(len(names))]
        text = statement.query.rstrip()
        if text.endswith(";"):
            text = text[:-1]
        sources = [f"s{i}" for i in range(len(aliases))]
        select = ", ".join(projection_sql(src, m, alias) for src, m, alias in zip(sources, mappings, aliases))
        renamed = ", ".join(quote_identifier(src) for src in sources)
        try:
            cur.execute(f"CREATE TEMP TABLE kova_stream AS SELECT {select} FROM (\n{text}\n) "
                        f"AS kova_result({renamed})")
        except (duckdb.ParserException, duckdb.BinderException):
            return None
        # what the header depends on, in one pass over the spool
        checks = ["count(*)"] + [f"bool_or({quote_identifier(a)} IS NULL)" for a in aliases]
        extra: list[tuple[str, int]] = []
        for i, (m, a) in enumerate(zip(mappings, aliases)):
            if m.conversion in (Conversion.INT64, Conversion.UINT64):
                checks.append(f"coalesce(bool_or({quote_identifier(overflow_alias(a))}), false)")
                extra.append(("overflow", i))
            elif m.wire_type == "epoch":
                col = quote_identifier(a)
                checks.append(f"coalesce(bool_and(isfinite({col}) AND {col} >= 0 AND {col} <= {U32_MAX}), true)")
                extra.append(("epoch", i))
            elif m.wire_type in ("text", "blob"):
                checks.append(f"coalesce(sum({quote_identifier(length_alias(a))}), 0)")
                extra.append(("bytes", i))
        found = cur.execute(f"SELECT {', '.join(checks)} FROM {_SPOOL}").fetchone()
        count = int(found[0])
        nullable = [bool(v) for v in found[1:1 + len(aliases)]]
        text_bytes = 0
        for (what, i), value in zip(extra, found[1 + len(aliases):]):
            if what == "overflow" and value:
                raise ResultRangeError(f"column {names[i]!r}: a value does not fit in {mappings[i].wire_type}; "
                                       "cast it to DOUBLE or VARCHAR")
            if what == "epoch" and not value:
                mappings[i] = ColumnMapping("ts", mappings[i].conversion)
            if what == "bytes":
                text_bytes += int(value)
        wire_types = [m.wire_type for m in mappings]
        columns = [Column(n, w, null) for n, w, null in zip(names, wire_types, nullable)]
        _, _, row_size = row_shape([TYPES[w].size for w in wire_types], any(nullable))
        varlen = any(TYPES[w].varlen_row for w in wire_types)
        if varlen:
            batch = _STREAM_VARLEN_ROWS
            parts = count
            body_parts = count * (4 + row_size) + text_bytes
        else:
            batch = max(1, min(_STREAM_ROWS, _STREAM_BYTES // row_size))
            parts = -(-count // batch)
            body_parts = 4 * parts + count * row_size
        if parts > U32_MAX:
            raise ResultRangeError(f"the result has {count} rows; one frame carries at most {U32_MAX} "
                                   "rows of this row type")
        name = str(getattr(statement.type, "name", "result")).lower()
        head = item_pieces(0, "", columns, [], parts, run.guid_text, name, 0)[:-3]
        trailer_size = len(encode_string(run.guid_text)) + len(encode_string(name)) + 8
        size = 4 + sum(len(p) for p in head) + body_parts + trailer_size
        # a body past 4 GiB cannot announce its length: 4 (what it holds at least) never makes
        # the client drain, and it reads the body field by field
        length = size if size <= _FRAME_LIMIT else 4
        first = b"".join([pack_header(Opcode.Result, tag, length), _U32.pack(1), *head])
        lengths = [length_alias(a) if w in ("text", "blob") else None for a, w in zip(aliases, wire_types)]
        return _Pieces(self._stream_pieces(cur, run, first, count, batch, names, wire_types, aliases, lengths,
                                           nullable, name, t0), run)

    def _stream_pieces(self, cur: Any, run: QueryRun, first: bytes, count: int, batch: int,
                       names: list[str], wire_types: list[str], aliases: list[str], lengths: list[str | None],
                       nullable: list[bool], name: str, t0: int) -> Iterator[bytes]:
        try:
            yield first
            for start in range(0, count, batch):
                if run.cancelled:
                    raise _Canceled()
                arrays = cur.execute(f"SELECT * FROM {_SPOOL} WHERE rowid >= ? AND rowid < ?",
                                     [start, start + batch]).fetchnumpy()
                values = [arrays[a] for a in aliases]
                packed = pack_columns(names, wire_types, values,
                                      [arrays[n] if n is not None else None for n in lengths], nullable)
                yield b"".join(packed.parts)
            yield encode_string(run.guid_text) + encode_string(name) + _U64.pack(_elapsed_us(t0))
        finally:
            run._finish()  # closes the cursor, and its spool with it

    def _run_wrapped(self, cur: Any, query: str, mappings: Sequence[ColumnMapping],
                     aliases: Sequence[str]) -> dict[str, Any] | None:
        """Run a query inside the projection that brings its columns into wire form.

        The query's columns are renamed by position, so repeated names do not
        matter. None when the query cannot stand as a subquery.
        """
        text = query.rstrip()
        if text.endswith(";"):
            text = text[:-1]
        sources = [f"s{i}" for i in range(len(aliases))]
        select = ", ".join(projection_sql(src, m, alias) for src, m, alias in zip(sources, mappings, aliases))
        renamed = ", ".join(quote_identifier(src) for src in sources)
        # the newlines end any line comment at the end of the query text
        sql = (f"SELECT {select} FROM (\n{text}\n) AS kova_result({renamed}) "
               f"LIMIT {self.max_result_rows + 1}")
        try:
            cur.execute(sql)
        except (duckdb.ParserException, duckdb.BinderException):
            return None  # the statement bound on its own, so the wrapping is at fault
        return dict(cur.fetchnumpy())

    def _fetch_relation(self, rel: Any, mappings: Sequence[ColumnMapping],
                        aliases: Sequence[str]) -> dict[str, Any]:
        # fetchnumpy() keys its columns by name: give every column one of its own
        names = list(rel.columns)
        flat = rel if len(set(names)) == len(names) else rel.project("*")
        select = ", ".join(projection_sql(src, m, alias)
                           for src, m, alias in zip(flat.columns, mappings, aliases))
        return dict(flat.project(select).limit(self.max_result_rows + 1).fetchnumpy())


class _Pieces:
    """The pieces of a streamed result frame; closing it (also unstarted) finishes its run."""

    def __init__(self, pieces: Iterator[bytes], run: QueryRun) -> None:
        self._pieces = pieces
        self.run = run

    def __iter__(self) -> _Pieces:
        return self

    def __next__(self) -> bytes:
        return next(self._pieces)

    def close(self) -> None:
        try:
            self._pieces.close()  # type: ignore[attr-defined]
        finally:
            self.run._finish()


def _mapping(duck_type: Any) -> ColumnMapping:
    return map_duckdb_type(str(duck_type.id))


def _check_overflow(names: Sequence[str], mappings: Sequence[ColumnMapping], aliases: Sequence[str],
                    arrays: dict[str, Any]) -> None:
    for name, mapping, alias in zip(names, mappings, aliases):
        if mapping.conversion in (Conversion.INT64, Conversion.UINT64):
            flags = np.ma.getdata(arrays[overflow_alias(alias)])
            if np.asarray(flags, dtype=bool).any():
                raise ResultRangeError(
                    f"column {name!r}: a value does not fit in {mapping.wire_type}; "
                    "cast it to DOUBLE or VARCHAR")


def _elapsed_us(t0: int) -> int:
    return max(0, (time.perf_counter_ns() - t0) // 1000)


def encode_frame(tag: int, items: Sequence[Any], guid_text: str) -> bytes:
    """The QueryResult frame answering ``tag`` with ``items`` (statements and error items)."""
    pieces: list[Any] = [_U32.pack(len(items))]
    for item in items:
        if isinstance(item, QueryErrorItem):
            pieces.extend(result_item_pieces(item, guid_text))
        else:
            pieces.extend(item_pieces(0, "", item.columns, item.packed.parts, item.packed.part_count,
                                      guid_text, item.name, item.exec_time_us))
    size = sum(len(p) if isinstance(p, bytes) else memoryview(p).nbytes for p in pieces)
    if size > _FRAME_LIMIT:
        err = QueryErrorItem(QueryErrorCode.ResultOutOfRange,
                             f"the answer takes {size} bytes, more than one frame can carry "
                             f"({_FRAME_LIMIT}); add a LIMIT")
        return encode_frame(tag, [err], guid_text)
    return b"".join([pack_header(Opcode.Result, tag, size)] + pieces)
