"""DB-API 2.0 (PEP 249) over :func:`kova_driver.connection.connect`.

::

    from kova_driver import dbapi

    conn = dbapi.connect("kova://ana@db1/acme")          # or host=..., org=..., user=..., password=...
    cur = conn.cursor()
    cur.execute("select id, name from items where price < ? and name <> ?", (10, "bolt"))
    cur.fetchall()
    pandas.read_sql("select * from items", conn)

Parameters (``paramstyle`` "qmark"): the protocol carries only SQL text, so
bind values are written into the text as SQL literals, client-side. A
sequence fills ``?`` placeholders in order; a mapping fills ``:name``
placeholders (the "named" style). Placeholders inside string literals, quoted
names and comments are left alone, and so is ``::`` (a cast). Values: None,
bool, int, finite float, str (no lone surrogates), bytes / bytearray /
memoryview, datetime.date, datetime.datetime, datetime.time and finite
decimal.Decimal; anything else raises ProgrammingError. Every value becomes
one literal that no content can end: strings double their quotes and carry
NUL characters as ``chr(0)``, bytes are hex escapes, numbers are
parenthesised so a minus sign never meets another one.

Transactions: every execute() is one query text, committed by the server on
its own; commit() does nothing and rollback() raises NotSupportedError.

Results: each statement of an execute() text gives one result set;
fetch*() read the first and nextset() moves on. Statements that return no
rows (DDL, INSERT, UPDATE, DELETE) leave ``description`` None; ``rowcount``
is the count of rows they changed where the server tells it, the number of
rows of a result set, else -1. Values are those of :meth:`Rows.to_list`
(timestamps as float seconds, dates as int seconds). ``description`` type
codes are the wire type names ("i64", "text", "ts", ...), equal to the type
objects NUMBER, STRING, BINARY and DATETIME.
"""

from __future__ import annotations

import datetime as _dt
import decimal
import math
import re
import time
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from . import errors as _errors
from ._sql import CODE, first_keyword, segments
from .connection import Connection as _KovaConnection
from .connection import connect as _kova_connect

__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks", "Binary",
    "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID", "render_literal", "bind",
]

apilevel = "2.0"
threadsafety = 2  # threads may share the module and connections, not cursors
paramstyle = "qmark"


# ---- exceptions -----------------------------------------------------------------

class Warning(Exception):  # noqa: A001 -- the name PEP 249 gives it
    """Important warnings (not raised by this driver)."""


class Error(_errors.Error):
    """Base of every DB-API error; also a :class:`kova_driver.errors.Error` (a RuntimeError).

    Errors mapped from a typed driver exception carry it as ``__cause__`` and
    copy its ``code``, ``kind`` and ``status`` (None where not applicable).
    """

    code: int | None = None
    kind: str | None = None
    status: Any = None


class InterfaceError(Error):
    """Misuse of the interface: closed connection or cursor, bad connect options."""


class DatabaseError(Error):
    """Errors of the database."""


class DataError(DatabaseError):
    """Invalid data: invalid arguments, values out of range (codes 3000, 3001)."""


class OperationalError(DatabaseError):
    """The session or the server's operation failed: lost or refused connections, cancels, quotas."""


class IntegrityError(DatabaseError):
    """Relational integrity (the server reports none apart; constraint failures are InternalError)."""


class InternalError(DatabaseError):
    """The server failed internally (code 2)."""


class ProgrammingError(DatabaseError):
    """SQL that cannot be planned, wrong parameters, fetching without a result set."""


class NotSupportedError(DatabaseError):
    """A method or value the server does not support (rollback)."""


def _dbapi_class(exc: BaseException) -> type[Error]:
    if isinstance(exc, (_errors.SessionError, _errors.QueryCanceled, _errors.ResourceLimitExceeded)):
        return OperationalError
    if isinstance(exc, (_errors.ConfigurationError, _errors.InvalidGuid)):
        return InterfaceError
    if isinstance(exc, _errors.QueryTooLong):
        return ProgrammingError
    if isinstance(exc, _errors.CompilationError):
        return OperationalError if exc.kind == "UnknownUser" else ProgrammingError
    if isinstance(exc, _errors.InvalidDataError):
        return DataError
    if isinstance(exc, _errors.ExternalSourceError):
        return ProgrammingError if exc.kind == "OrkaUnknownTable" else OperationalError
    if isinstance(exc, _errors.InternalServerError):
        return InternalError
    return DatabaseError


def _translate(exc: BaseException) -> BaseException:
    """The DB-API error for a driver exception (already mapped to its typed class)."""
    if isinstance(exc, Error) or not isinstance(exc, _errors.Error):
        return exc
    out = _dbapi_class(exc)(str(exc))
    out.code = getattr(exc, "code", None)
    out.kind = getattr(exc, "kind", None)
    out.status = getattr(exc, "status", None)
    out.__cause__ = exc
    for note in getattr(exc, "__notes__", ()):
        _errors._add_note(out, note)
    return out


# ---- types and constructors -------------------------------------------------------

class _TypeObject:
    """Compares equal to each of its type codes (the wire type names)."""

    def __init__(self, name: str, *codes: str) -> None:
        self.name = name
        self.codes = frozenset(codes)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, _TypeObject):
            return self is other
        return other in self.codes

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return f"<kova_driver.dbapi.{self.name}>"


STRING = _TypeObject("STRING", "text")
BINARY = _TypeObject("BINARY", "blob")
NUMBER = _TypeObject("NUMBER", *(f"{k}{w}" for k in "iu" for w in (8, 16, 32, 64)), "f32", "f64")
DATETIME = _TypeObject("DATETIME", "ts", "epoch", "tp")
ROWID = _TypeObject("ROWID")

Date = _dt.date
Time = _dt.time
Timestamp = _dt.datetime


def DateFromTicks(ticks: float) -> _dt.date:  # noqa: N802 -- PEP 249 names
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> _dt.time:  # noqa: N802
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> _dt.datetime:  # noqa: N802
    return Timestamp(*time.localtime(ticks)[:6])


def Binary(data: bytes | bytearray | memoryview) -> bytes:  # noqa: N802
    return bytes(data)


# ---- parameters -------------------------------------------------------------------

def _quote_text(text: str) -> str:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ProgrammingError("a str parameter holds a lone surrogate, which UTF-8 cannot carry") from None
    parts = ["'" + part.replace("'", "''") + "'" for part in text.split("\x00")]
    if len(parts) == 1:
        return parts[0]
    return "(" + " || chr(0) || ".join(parts) + ")"


def render_literal(value: Any) -> str:
    """The SQL literal for one parameter value; ProgrammingError for values it cannot write."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return f"({int.__repr__(value)})" if value < 0 else int.__repr__(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ProgrammingError(f"cannot write the float {value!r} as a SQL literal")
        return f"CAST({float.__repr__(value)} AS DOUBLE)"
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            raise ProgrammingError(f"cannot write the Decimal {value} as a SQL literal")
        text = format(value, "f")
        return f"({text})" if text.startswith("-") else text
    if isinstance(value, str):
        return _quote_text(str.__str__(value))
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "'" + "".join(f"\\x{b:02X}" for b in bytes(value)) + "'::BLOB"
    if isinstance(value, _dt.datetime):
        keyword = "TIMESTAMP" if value.utcoffset() is None else "TIMESTAMPTZ"
        return f"{keyword} '{_dt.datetime.isoformat(value, sep=' ')}'"
    if isinstance(value, _dt.date):
        return f"DATE '{_dt.date.isoformat(value)}'"
    if isinstance(value, _dt.time):
        if value.utcoffset() is not None:
            raise ProgrammingError("time values with a time zone are not supported as parameters")
        return f"TIME '{_dt.time.isoformat(value)}'"
    raise ProgrammingError(f"cannot pass a {type(value).__name__} as a parameter; use None, bool, int, "
                           "float, str, bytes, date, datetime, time or Decimal")


_NAMED = re.compile(r"(?<![:\w]):([A-Za-z_]\w*)")


def bind(operation: str, parameters: Sequence[Any] | Mapping[str, Any] | None) -> str:
    """The operation with its placeholders replaced by literals (see the module docstring)."""
    if parameters is None:
        return operation
    if isinstance(parameters, Mapping):
        return _bind_named(operation, parameters)
    if isinstance(parameters, (str, bytes)) or not isinstance(parameters, Sequence):
        raise ProgrammingError("parameters must be a sequence (for ?) or a mapping (for :name), "
                               f"not {type(parameters).__name__}")
    values = [render_literal(v) for v in parameters]
    out: list[str] = []
    used = 0
    for kind, text in segments(operation):
        if kind != CODE or "?" not in text:
            out.append(text)
            continue
        pieces = text.split("?")
        out.append(pieces[0])
        for piece in pieces[1:]:
            if used >= len(values):
                raise ProgrammingError(f"the SQL has more ? placeholders than the {len(values)} "
                                       "parameters given")
            out.append(values[used])
            out.append(piece)
            used += 1
    if used != len(values):
        raise ProgrammingError(f"{len(values)} parameters given for {used} ? placeholders")
    return "".join(out)


def _bind_named(operation: str, parameters: Mapping[str, Any]) -> str:
    rendered: dict[str, str] = {}

    def replace(m: re.Match[str]) -> str:
        name = m.group(1)
        if name not in parameters:
            raise ProgrammingError(f"no parameter named {name!r} given")
        if name not in rendered:
            rendered[name] = render_literal(parameters[name])
        return rendered[name]

    return "".join(_NAMED.sub(replace, text) if kind == CODE else text for kind, text in segments(operation))


# ---- connection and cursor -----------------------------------------------------------

def connect(dsn: str | None = None, **options: Any) -> Connection:
    """Opens a connection; arguments as :func:`kova_driver.connection.connect`.

    Waits until the session is connected; raises OperationalError when the
    server cannot be reached or refuses the credentials, InterfaceError for
    bad options.
    """
    try:
        return Connection(_kova_connect(dsn, **options))
    except _errors.Error as e:
        raise _translate(e) from e


_ROW_KEYWORDS = frozenset({"SELECT", "WITH", "VALUES", "TABLE", "FROM", "SHOW", "DESCRIBE", "DESC",
                           "EXPLAIN", "PRAGMA", "SUMMARIZE", "CALL", "PIVOT", "UNPIVOT"})
_COUNT_KEYWORDS = frozenset({"INSERT", "UPDATE", "DELETE", "MERGE"})


def _status_only(rows: Any, keyword: str) -> tuple[bool, int]:
    """Whether a result is a statement's status rather than rows, and the rowcount it gives."""
    columns = rows.row_type.columns
    if not columns:
        return True, -1
    if keyword in _ROW_KEYWORDS or not keyword:
        return False, len(rows)
    if len(columns) == 1 and columns[0][0] in ("Count", "Success"):
        if keyword in _COUNT_KEYWORDS and columns[0][0] == "Count" and len(rows) == 1:
            return True, int(next(iter(rows))[0])
        return True, -1
    return False, len(rows)


def _statement_keywords(sql: str) -> list[str]:
    words: list[str] = []
    current: list[str] = []
    for kind, text in segments(sql):
        if kind != CODE:
            current.append(text if kind != "comment" else " ")
            continue
        parts = text.split(";")
        current.append(parts[0])
        for part in parts[1:]:
            words.append(first_keyword("".join(current)))
            current = [part]
    words.append(first_keyword("".join(current)))
    return [w for w, chunk in zip(words, _chunks(sql)) if chunk]


def _chunks(sql: str) -> list[bool]:
    """For each ';'-separated piece of the text, whether it holds a statement."""
    flags: list[bool] = []
    has = False
    for kind, text in segments(sql):
        if kind == "comment":
            continue
        if kind != CODE:
            has = True
            continue
        parts = text.split(";")
        for i, part in enumerate(parts):
            if i > 0:
                flags.append(has)
                has = False
            has = has or bool(part.strip())
    flags.append(has)
    return flags


class Connection:
    """A DB-API connection over one KOVA session. Threads may share it; cursors are per thread."""

    Warning = Warning
    Error = Error
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    def __init__(self, connection: _KovaConnection) -> None:
        self.kova = connection

    def __repr__(self) -> str:
        return f"<kova_driver.dbapi.Connection {self.kova!r}>"

    @property
    def closed(self) -> bool:
        return self.kova.closed

    def _check_open(self) -> None:
        if self.kova.closed:
            raise InterfaceError("the connection is closed")

    def close(self) -> None:
        """Stops the session. A second close() raises InterfaceError, as PEP 249 asks."""
        self._check_open()
        self.kova.close()

    def commit(self) -> None:
        """Does nothing: the server commits each query text on its own."""
        self._check_open()

    def rollback(self) -> None:
        """Raises NotSupportedError: there are no client transactions to roll back."""
        self._check_open()
        raise NotSupportedError("rollback is not supported: each query text is committed on its own")

    def cursor(self) -> Cursor:
        self._check_open()
        return Cursor(self)

    def __enter__(self) -> Connection:
        return self

    def __exit__(self, *exc_info: object) -> None:
        if not self.kova.closed:
            self.kova.close()

    def _run(self, sql: str) -> list[Any]:
        self._check_open()
        try:
            return self.kova.query_all(sql)
        except _errors.Error as e:
            raise _translate(e) from e


class Cursor:
    """A DB-API cursor; results are held in memory once a query has answered."""

    def __init__(self, connection: Connection) -> None:
        self.connection = connection
        self.arraysize = 1
        self._closed = False
        self._results: list[tuple[Any, bool, int]] = []
        self._reset()

    def _reset(self) -> None:
        self.description: list[tuple[Any, ...]] | None = None
        self.rowcount = -1
        self._rows: list[tuple[Any, ...]] | None = None
        self._position = 0

    def __repr__(self) -> str:
        return f"<kova_driver.dbapi.Cursor {'closed' if self._closed else 'open'}>"

    @property
    def lastrowid(self) -> None:
        return None

    @property
    def rownumber(self) -> int | None:
        return self._position if self._rows is not None else None

    def close(self) -> None:
        self._closed = True
        self._results = []
        self._reset()

    def _check_open(self) -> None:
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self.connection._check_open()

    def __enter__(self) -> Cursor:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def execute(self, operation: str, parameters: Sequence[Any] | Mapping[str, Any] | None = None) -> Cursor:
        """Runs the operation with its parameters bound; returns the cursor."""
        self._check_open()
        if not isinstance(operation, str):
            raise ProgrammingError(f"the operation must be a str, not {type(operation).__name__}")
        sql = bind(operation, parameters)
        self._take(sql, self.connection._run(sql))
        return self

    def executemany(self, operation: str, seq_of_parameters: Any) -> Cursor:
        """Runs the operation once per parameter set; rowcount is the total where known."""
        self._check_open()
        total = 0
        for parameters in seq_of_parameters:
            self.execute(operation, parameters)
            total = -1 if total < 0 or self.rowcount < 0 else total + self.rowcount
        self._results = []
        self._reset()
        self.rowcount = total
        return self

    def callproc(self, procname: str, parameters: Sequence[Any] = ()) -> Sequence[Any]:
        """Calls a function by name as ``SELECT procname(params...)``; returns the parameters."""
        if not re.fullmatch(r"[A-Za-z_][\w.]*", procname):
            raise ProgrammingError(f"bad procedure name {procname!r}")
        placeholders = ", ".join("?" for _ in parameters)
        self.execute(f"SELECT {procname}({placeholders})", list(parameters))
        return parameters

    def _take(self, sql: str, results: list[Any]) -> None:
        keywords = _statement_keywords(sql)
        if len(keywords) != len(results):
            keywords = [""] * len(results)
        self._results = []
        for rows, keyword in zip(results, keywords):
            status_only, count = _status_only(rows, keyword)
            self._results.append((rows, status_only, count))
        self._reset()
        self._show_next()

    def _show_next(self) -> bool:
        if not self._results:
            return False
        rows, status_only, count = self._results.pop(0)
        self._reset()
        self.rowcount = count
        if not status_only:
            self.description = [(name, type_name, None, None, None, None, nullable)
                                for name, type_name, nullable in rows.row_type.columns]
            self._rows = rows.to_list()
        return True

    def nextset(self) -> bool | None:
        """Moves to the next statement's result: True, or None when there is none."""
        self._check_open()
        return True if self._show_next() else None

    def _result_rows(self) -> list[tuple[Any, ...]]:
        self._check_open()
        if self._rows is None:
            raise ProgrammingError("no result set: execute a statement that returns rows first")
        return self._rows

    def fetchone(self) -> tuple[Any, ...] | None:
        rows = self._result_rows()
        if self._position >= len(rows):
            return None
        self._position += 1
        return rows[self._position - 1]

    def fetchmany(self, size: int | None = None) -> list[tuple[Any, ...]]:
        rows = self._result_rows()
        count = self.arraysize if size is None else size
        out = rows[self._position:self._position + max(count, 0)]
        self._position += len(out)
        return out

    def fetchall(self) -> list[tuple[Any, ...]]:
        rows = self._result_rows()
        out = rows[self._position:]
        self._position = len(rows)
        return out

    def __iter__(self) -> Iterator[tuple[Any, ...]]:
        return self

    def __next__(self) -> tuple[Any, ...]:
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def setinputsizes(self, sizes: Any) -> None:
        """Does nothing (parameters are written as literals)."""

    def setoutputsize(self, size: int, column: int | None = None) -> None:
        """Does nothing (results arrive whole)."""

