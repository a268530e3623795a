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
bool, int (64-bit), finite float, str (no lone surrogates), bytes / bytearray
/ memoryview, datetime.date, datetime.datetime, datetime.time and finite
decimal.Decimal (up to 38 digits); anything else raises ProgrammingError, a
number out of range DataError. Every value becomes one self-contained
expression, built from its exact built-in type and set apart by spaces, that
no content can end: strings double their quotes and carry NUL and backslash
as ``chr(0)`` and ``chr(92)``, bytes are hex escapes. A text that SQL
dialects could read differently before a placeholder is refused (see
:func:`bind`).

Transactions: the connection is in autocommit mode, as the server is: an
execute() text is committed by the server at its end, unless a statement
opened a transaction (``cur.execute("begin")``). That transaction holds on
the connection's session across later execute() calls until a COMMIT or
ROLLBACK ends it, or the connection closes (rolled back). commit() and
rollback() end a transaction begun through this connection's cursors (they
send COMMIT or ROLLBACK); with none open, commit() does nothing and
rollback() raises NotSupportedError, as there is nothing it could undo.

Results: each statement of an execute() text gives one result set;
fetch*() read the first and nextset() moves on. Statements that return no
rows (DDL, INSERT, UPDATE, DELETE) leave ``description`` None; ``rowcount``
is the count of rows they changed where the server tells it, the number of
rows of a result set, else -1. A result stays as the bytes received until
fetched: each fetch converts only the rows it returns. Values are those of
:meth:`Rows.to_list`, except timestamps: a "ts" value is an aware
``datetime`` in UTC (the infinities as ``datetime.max`` / ``datetime.min``),
an "epoch" value a ``date`` when it falls on midnight UTC (how a server sends
a date) and an aware ``datetime`` otherwise. ``description`` type codes are
the wire type names ("i64", "text", "ts", ...), equal to the type objects
NUMBER, STRING, BINARY and DATETIME. Rows are tuples unless a row factory
says otherwise (``connect(row_factory=dict_row)``, ``cursor(row_factory=...)``).

Blocking and threads: ``connect()`` and ``execute()`` block until the server
answers (Ctrl-C cancels the query on the server); the ``fetch*`` methods read
rows already received and never block. Threads may share the module and a
connection (``threadsafety`` 2); each thread uses cursors of its own.
"""

from __future__ import annotations

import collections
import datetime as _dt
import decimal
import functools
import math
import re
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any

from . import errors as _errors
from ._sql import CODE, DOUBTS_ANYWHERE, NAMED, QMARK, UNICODE_SPACES, Piece, first_keyword, split_statements
from ._sql import scan as _scan
from .connection import Connection as _KovaConnection
from .connection import connect as _kova_connect

__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks", "Binary",
    "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID", "render_literal", "bind",
    "tuple_row", "dict_row", "namedtuple_row",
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
    """A row broke a constraint (a key, NOT NULL or CHECK): code 3000 (invalid arguments) whose
    message starts with "Constraint Error: ", as the development server reports them."""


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
        # The development server sends a broken constraint as invalid arguments
        # whose message starts with the engine's own "Constraint Error: ".
        if exc.kind == "InvalidArgs" and (exc.detail or "").startswith("Constraint Error: "):
            return IntegrityError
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
    """The local date of ``ticks`` seconds since the epoch."""
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> _dt.time:  # noqa: N802
    """The local time of day of ``ticks`` seconds since the epoch (whole seconds)."""
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> _dt.datetime:  # noqa: N802
    """The local date and time of ``ticks`` seconds since the epoch (whole seconds, naive)."""
    return Timestamp(*time.localtime(ticks)[:6])


def Binary(data: bytes | bytearray | memoryview) -> bytes:  # noqa: N802
    """``data`` as ``bytes``, for a BLOB parameter."""
    return bytes(data)


# ---- parameters -------------------------------------------------------------------
#
# The protocol carries only SQL text, so a parameter is written into the text
# as a literal. Each literal is built from the value's exact built-in type
# (a subclass goes through its base type's own methods, never through
# anything it overrides), its size is checked before anything is expanded,
# and it comes out as one self-contained expression: parenthesised where it
# has more than one token, holding no backslash, NUL or Unicode space that a
# dialect (or the server's own first pass) could read differently, and set
# apart from the text around it by spaces, so it never merges with a
# neighbouring word, sign or prefix.

# A query text is at most 1 MiB; no literal may be longer.
_MAX_LITERAL = 1 << 20
_I64_MIN = -(1 << 63)
_I64_MAX = (1 << 63) - 1
_U64_MAX = (1 << 64) - 1
# DuckDB's DECIMAL holds at most 38 digits.
_DECIMAL_DIGITS = 38


_CHR_CHARACTERS = frozenset("\x00\\") | UNICODE_SPACES


def _too_long(what: str, size: int) -> ProgrammingError:
    return ProgrammingError(f"a {what} parameter of {size} bytes makes a literal over the "
                            f"{_MAX_LITERAL} bytes a query text can hold")


def _quote_text(text: str) -> str:
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise ProgrammingError("a str parameter holds a lone surrogate, which UTF-8 cannot carry") from None
    # Quotes double; NUL, backslash and the Unicode spaces the server may turn
    # into plain ones become chr() calls (15 characters at most each).
    specials = sum(text.count(c) for c in _CHR_CHARACTERS)
    if size + text.count("'") + 15 * specials + 4 > _MAX_LITERAL:
        raise _too_long("str", size)
    if not specials:
        return "('" + text.replace("'", "''") + "')"
    parts: list[str] = []
    run_start = 0
    for i, c in enumerate(text):
        if c in _CHR_CHARACTERS:
            if i > run_start:
                parts.append("'" + text[run_start:i].replace("'", "''") + "'")
            parts.append(f"chr({ord(c)})")
            run_start = i + 1
    if run_start < len(text):
        parts.append("'" + text[run_start:].replace("'", "''") + "'")
    return "(" + " || ".join(parts) + ")"


def _render_int(value: int) -> str:
    exact = int.__int__(value)  # an int subclass's own methods are never called
    if exact < _I64_MIN or exact > _U64_MAX:
        raise DataError("an int parameter must lie between -2**63 and 2**64 - 1 (the server's 64-bit "
                        f"integers); this one has {exact.bit_length()} bits")
    if exact > _I64_MAX:
        return f"CAST({int.__repr__(exact)} AS UBIGINT)"
    return f"({int.__repr__(exact)})" if exact < 0 else int.__repr__(exact)


def _render_decimal(value: decimal.Decimal) -> str:
    sign, digits, exponent_or_kind = decimal.Decimal.as_tuple(value)
    if not isinstance(exponent_or_kind, int):
        raise ProgrammingError("cannot write a NaN or infinite Decimal parameter as a SQL literal")
    exponent = exponent_or_kind
    if not any(digits):  # a zero keeps its scale, up to what a DECIMAL holds
        digits, exponent = (0,), min(max(exponent, -_DECIMAL_DIGITS), 0)
    scale = max(-exponent, 0)
    width = max(len(digits) + max(exponent, 0), scale, 1)
    if width > _DECIMAL_DIGITS:
        raise DataError(f"a Decimal parameter needs {width} digits and a DECIMAL holds at most "
                        f"{_DECIMAL_DIGITS}; pass a float or a str instead")
    text = "".join("0123456789"[d] for d in digits)
    if exponent > 0:
        text += "0" * exponent
    elif scale:
        text = text.rjust(scale + 1, "0")
        text = text[:-scale] + "." + text[-scale:]
    return f"CAST('{'-' if sign else ''}{text}' AS DECIMAL({width},{scale}))"


def _render_datetime(value: Any) -> str:
    try:
        if issubclass(type(value), _dt.datetime):
            keyword = "TIMESTAMP" if _dt.datetime.utcoffset(value) is None else "TIMESTAMPTZ"
            return f"({keyword} '{_dt.datetime.isoformat(value, sep=' ')}')"
        if issubclass(type(value), _dt.date):
            return f"(DATE '{_dt.date.isoformat(value)}')"
        if _dt.time.utcoffset(value) is not None:
            raise ProgrammingError("time values with a time zone are not supported as parameters")
        return f"(TIME '{_dt.time.isoformat(value)}')"
    except (ValueError, TypeError, OverflowError) as e:
        raise ProgrammingError(f"cannot write the {type(value).__name__} parameter: {e}") from None


def render_literal(value: Any) -> str:
    """The SQL literal for one parameter value.

    Args:
        value: None, bool, int, finite float, finite Decimal, str, bytes /
            bytearray / memoryview, date, datetime or time (without a time zone).
            Subclasses are written as their base type's value.

    Returns:
        One self-contained SQL expression that no content of the value can
        end or extend, and that reads the same wherever it is put (bind adds
        spaces around it).

    Raises:
        ProgrammingError: any other value, a NaN or infinity, a str with a
            lone surrogate, a time with a time zone, a literal over 1 MiB.
        DataError: an int outside -2**63 .. 2**64 - 1, a Decimal of more
            than 38 digits.

    Pure; never blocks.
    """
    if value is None:
        return "NULL"
    kind = type(value)  # not isinstance(): __class__ can be faked, the type cannot
    if kind is bool:
        return "TRUE" if value else "FALSE"
    if issubclass(kind, int):
        return _render_int(value)
    if issubclass(kind, float):
        exact = float.__float__(value)
        if not math.isfinite(exact):
            raise ProgrammingError(f"cannot write the float parameter {float.__repr__(exact)} as a SQL literal")
        # From text, so that -0.0 keeps its sign.
        return f"CAST('{float.__repr__(exact)}' AS DOUBLE)"
    if issubclass(kind, decimal.Decimal):
        return _render_decimal(value)
    if issubclass(kind, str):
        return _quote_text(str.__str__(value))
    if issubclass(kind, (bytes, bytearray, memoryview)):
        with memoryview(value) as view:
            if view.nbytes * 4 + 12 > _MAX_LITERAL:
                raise _too_long(type(value).__name__, view.nbytes)
            data = view.tobytes()
        return "('" + "".join(f"\\x{b:02X}" for b in data) + "'::BLOB)"
    if issubclass(kind, (_dt.date, _dt.time)):
        return _render_datetime(value)
    raise ProgrammingError(f"cannot pass a {type(value).__name__} as a parameter; use None, bool, int, "
                           "float, str, bytes, date, datetime, time or Decimal")


def bind(operation: str, parameters: Sequence[Any] | Mapping[str, Any] | None) -> str:
    """The operation with its placeholders replaced by literals.

    Args:
        operation: the SQL text.
        parameters: a sequence for ``?`` placeholders, a mapping for
            ``:name`` placeholders, or None to leave the text as it is.

    Returns:
        The SQL text to send; each literal is set apart by a space on each side.

    Raises:
        ProgrammingError: a parameter that cannot be written
            (:func:`render_literal`), a count of parameters other than the
            count of ``?`` placeholders, a ``:name`` without a value,
            parameters that are neither a sequence nor a mapping (a str is
            refused), or a text that SQL dialects could read differently
            before a placeholder (see below).
        DataError: a number out of the server's range (:func:`render_literal`).

    Placeholders inside string literals, quoted names, dollar-quoted strings
    and comments are left alone, and so is ``::`` (a cast). With parameters,
    the text up to its last placeholder must read the same in every dialect
    of the server's family: a backslash in a quoted literal, an ``E'...'`` or
    ``U&'...'`` literal, a ``$$`` string, a ``$`` in code, a nested comment, a
    ``--`` comment ended by a lone CR, a backquoted name, a control character
    in a name or a NUL character there is refused, as are a ``?1`` numbered
    parameter, a Unicode space in code and an unterminated literal or comment
    anywhere. Pure; never blocks.
    """
    if parameters is None:
        return operation
    if not isinstance(operation, str):
        raise ProgrammingError(f"the operation must be a str, not {type(operation).__name__}")
    named = isinstance(parameters, Mapping)
    if not named and (isinstance(parameters, (str, bytes, bytearray)) or not isinstance(parameters, Sequence)):
        raise ProgrammingError("parameters must be a sequence (for ?) or a mapping (for :name), "
                               f"not {type(parameters).__name__}")
    try:
        operation.encode("utf-8")
    except UnicodeEncodeError:
        raise ProgrammingError("the SQL text holds a lone surrogate, which UTF-8 cannot carry") from None
    pieces = _scan(operation)
    slot = NAMED if named else QMARK
    for piece in pieces:
        if piece.broken or piece.doubt in DOUBTS_ANYWHERE:
            raise _refusal(operation, piece, "")
    values = [] if isinstance(parameters, Mapping) else [render_literal(v) for v in parameters]
    rendered: dict[str, str] = {}
    doubt: Piece | None = None
    out: list[str] = []
    used = 0
    for piece in pieces:
        text = operation[piece.start:piece.end]
        if piece.doubt and doubt is None:
            doubt = piece
        if piece.kind != slot:
            out.append(text)
            continue
        if doubt is not None:
            raise _refusal(operation, doubt, " before a placeholder")
        if isinstance(parameters, Mapping):
            name = text[1:]
            if name not in parameters:
                raise ProgrammingError(f"no parameter named {name!r} given")
            if name not in rendered:
                rendered[name] = render_literal(parameters[name])
            literal = rendered[name]
        else:
            if used >= len(values):
                raise ProgrammingError(f"the SQL has more ? placeholders than the {len(values)} "
                                       "parameters given")
            literal = values[used]
            used += 1
        out.append(" " + literal + " ")
    if not named and used != len(values):
        raise ProgrammingError(f"{len(values)} parameters given for {used} ? placeholders")
    return "".join(out)


def _refusal(operation: str, piece: Piece, where: str) -> ProgrammingError:
    excerpt = operation[piece.start:piece.start + 20]
    return ProgrammingError(f"cannot bind parameters into this SQL text: {piece.doubt} at offset "
                            f"{piece.start} ({excerpt!r}){where} can be read in more than one way "
                            "by SQL dialects, so no value is written into it")


# ---- connection and cursor -----------------------------------------------------------

def connect(dsn: str | None = None, *, row_factory: RowFactory | None = None, **options: Any) -> Connection:
    """Opens a connection; arguments as :func:`kova_driver.connection.connect`.

    Args:
        dsn: ``kova://user:password@host1,host2/org?option=value``; default ``KOVA_DSN``.
        row_factory: how the connection's cursors make rows (default
            :func:`tuple_row`; see :func:`dict_row`, :func:`namedtuple_row`).
        **options: the keywords of :func:`kova_driver.connection.connect`.

    Returns:
        A :class:`Connection`.

    Raises:
        OperationalError: the server cannot be reached or refuses the credentials.
        InterfaceError: a malformed DSN or bad options (never showing the password).

    Blocks until the session is connected or has given up. Thread-safe.
    """
    try:
        return Connection(_kova_connect(dsn, **options), row_factory=row_factory)
    except _errors.Error as e:
        raise _translate(e) from e


_ROW_KEYWORDS = frozenset({"SELECT", "WITH", "VALUES", "TABLE", "FROM", "SHOW", "DESCRIBE", "DESC",
                           "EXPLAIN", "PRAGMA", "SUMMARIZE", "CALL", "PIVOT", "UNPIVOT"})
_COUNT_KEYWORDS = frozenset({"INSERT", "UPDATE", "DELETE", "MERGE"})


def _status_only(rows: Any, keyword: str) -> tuple[bool, int]:
    """Whether a result is a statement's status rather than rows, and the rowcount it gives."""
    rtype = rows.row_type
    if not len(rtype):
        return True, -1
    if keyword in _ROW_KEYWORDS or not keyword:
        return False, len(rows)
    columns = rtype.columns
    if len(columns) == 1 and columns[0][0] in ("Count", "Success"):
        if keyword in _COUNT_KEYWORDS and columns[0][0] == "Count" and len(rows) == 1:
            return True, int(next(iter(rows))[0])
        return True, -1
    return False, len(rows)


# A text without ';' that opens (after blanks and parentheses) with a plain
# word ended by a blank or a parenthesis: one statement, whose keyword is that
# word, whatever follows. Nothing before the word can be a literal or a
# comment, so the full reading would give the same answer.
_LEADING_WORD = re.compile(r"[ \t\n\r\f\v(]*([A-Za-z_]+)(?=[ \t\n\r\f\v(]|\Z)")


# The first keywords of the statements that begin (True) and end (False) a transaction.
_TRANSACTION_KEYWORDS = {"BEGIN": True, "START": True, "COMMIT": False, "END": False,
                         "ROLLBACK": False, "ABORT": False}


def _statement_keywords(sql: str) -> list[str]:
    """The first keyword of each statement of the text, as the server splits them."""
    if ";" not in sql:
        m = _LEADING_WORD.match(sql)
        if m:
            return [m.group(1).upper()]
    return [first_keyword(statement) for statement in split_statements(sql)]


class Connection:
    """A DB-API connection over one KOVA session. Threads may share it; cursors are per thread.

    Made by :func:`connect`. ``kova`` is the
    :class:`kova_driver.connection.Connection` underneath (for
    ``conn.kova.query(sql).to_pandas()`` and the awaitable calls). The
    exception classes are also attributes of the connection, as PEP 249's
    optional extension has it. ``with conn:`` closes it at the end.
    """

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

    def __init__(self, connection: _KovaConnection, *, row_factory: RowFactory | None = None) -> None:
        self.kova = connection
        # whether a text sent through this connection left a transaction open
        self._in_transaction = False
        #: How new cursors make rows; :func:`tuple_row` unless set.
        self.row_factory: RowFactory = row_factory if row_factory is not None else tuple_row

    def __repr__(self) -> str:
        return f"<kova_driver.dbapi.Connection {self.kova!r}>"

    @property
    def closed(self) -> bool:
        """True once closed."""
        return self.kova.closed

    def _check_open(self) -> None:
        if self.kova.closed:
            raise InterfaceError("the connection is closed")

    def close(self) -> None:
        """Stops the session; returns at once.

        Raises:
            InterfaceError: the connection was closed already (PEP 249 asks so).
        """
        self._check_open()
        self.kova.close()

    def commit(self) -> None:
        """Commits the transaction a cursor of this connection began; does nothing
        without one (every execute() was committed by the server at its end).

        Raises:
            InterfaceError: the connection is closed.
            DatabaseError: the server refused the COMMIT (the transaction stays
                open when the server says so, e.g. after a statement in it failed).
        """
        self._check_open()
        if self._in_transaction:
            self._run("commit")

    def rollback(self) -> None:
        """Rolls back the transaction a cursor of this connection began.

        Raises:
            NotSupportedError: no transaction is open: each execute() was
                committed by the server at its end, there is nothing to undo.
            InterfaceError: the connection is closed.
            DatabaseError: the server refused the ROLLBACK.
        """
        self._check_open()
        if not self._in_transaction:
            raise NotSupportedError("rollback: no transaction is open on this connection, each execute() "
                                    "was committed on its own (execute('begin') opens one)")
        self._run("rollback")

    def cursor(self, *, row_factory: RowFactory | None = None) -> Cursor:
        """A new :class:`Cursor` on this connection; never blocks.

        Args:
            row_factory: how the cursor makes rows; default the connection's
                :attr:`row_factory`.

        Raises:
            InterfaceError: the connection is closed.
        """
        self._check_open()
        return Cursor(self, row_factory=row_factory)

    def __enter__(self) -> Connection:
        """Returns the connection itself."""
        return self

    def __exit__(self, *exc_info: object) -> None:
        """Closes the connection unless it is closed already."""
        if not self.kova.closed:
            self.kova.close()

    def _run(self, sql: str, parameters: Sequence[Any] | Mapping[str, Any] | None = None
             ) -> tuple[list[Any], list[str]]:
        """The results of the text, and the first keyword of each of its statements."""
        # the parameters are bound by query_all, so that its log records and
        # spans see the text as written, without their values
        if self.kova.closed:
            raise InterfaceError("the connection is closed")
        try:
            results = self.kova.query_all(sql, parameters)
        except Error:
            raise
        except _errors.Error as e:
            raise _translate(e) from e
        keywords = _statement_keywords(sql)
        for keyword in keywords:
            if keyword in _TRANSACTION_KEYWORDS:
                self._in_transaction = _TRANSACTION_KEYWORDS[keyword]
        return results, keywords

    def _run_batch(self, queries: list[str]) -> list[list[Any]]:
        self._check_open()
        try:
            return self.kova.run_queries(queries)
        except _errors.BatchError as e:
            first = next(r for r in e.results if isinstance(r, BaseException))
            out = _translate(first)
            failed = len(e.exceptions)
            _errors._add_note(out, f"executemany: {failed} of the {len(queries)} statements of the batch failed "
                                   "(this is the first); the others ran and stay committed")
            raise out from first
        except _errors.Error as e:
            raise _translate(e) from e


class Cursor:
    """A DB-API cursor; results are held in memory, as received, once a query has answered.

    Made by :meth:`Connection.cursor`. Not thread-safe: one thread at a time.
    Iterating yields the rows of the current result set. ``with cur:`` closes
    it at the end.

    Attributes:
        rowcount: the rows changed by the last statement where the server
            tells it, the number of rows of a result set, else -1.
        arraysize: the default count of :meth:`fetchmany` (1).
        connection: the :class:`Connection` of the cursor.
        row_factory: how rows are made (settable; takes effect at the next
            result set).

    A result is kept as the bytes the server sent (a :class:`Rows`); each
    fetch converts only the rows it returns.
    """

    def __init__(self, connection: Connection, *, row_factory: RowFactory | None = None) -> None:
        self.connection = connection
        self.row_factory: RowFactory = row_factory if row_factory is not None else connection.row_factory
        self.arraysize = 1
        self._closed = False
        self._results: list[tuple[Any, bool, int]] = []
        self._reset()

    def _reset(self) -> None:
        self.rowcount = -1
        self._rows: Any = None  # the current result's Rows
        self._count = 0
        self._description: list[tuple[Any, ...]] | None = None  # made when first asked for
        self._make: Callable[[tuple[Any, ...]], Any] | None | bool = False  # False: not made yet
        self._position = 0

    @property
    def description(self) -> list[tuple[Any, ...]] | None:
        """Per column ``(name, type_code, None, None, None, None, nullable)``.

        None when the current result has no rows to fetch. ``type_code`` is
        the wire type name.
        """
        rows = self._rows
        if rows is None:
            return None
        if self._description is None:
            self._description = [(name, type_name, None, None, None, None, nullable)
                                 for name, type_name, nullable in rows.row_type.columns]
        return self._description

    def __repr__(self) -> str:
        return f"<kova_driver.dbapi.Cursor {'closed' if self._closed else 'open'}>"

    @property
    def lastrowid(self) -> None:
        """Always None: the server gives no row ids."""
        return None

    @property
    def rownumber(self) -> int | None:
        """The index of the next row in the current result set, or None without one."""
        return self._position if self._rows is not None else None

    def close(self) -> None:
        """Drops the results; later use raises InterfaceError. Idempotent; never blocks."""
        self._closed = True
        self._results = []
        self._reset()

    def _check_open(self) -> None:
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self.connection._check_open()

    def __enter__(self) -> Cursor:
        """Returns the cursor itself."""
        return self

    def __exit__(self, *exc_info: object) -> None:
        """Closes the cursor."""
        self.close()

    def execute(self, operation: str, parameters: Sequence[Any] | Mapping[str, Any] | None = None) -> Cursor:
        """Runs the operation with its parameters bound; returns the cursor.

        Args:
            operation: one or more SQL statements.
            parameters: a sequence for ``?`` placeholders, a mapping for
                ``:name`` placeholders, or None (see :func:`bind`).

        Returns:
            The cursor, positioned on the first statement's result.

        Raises:
            ProgrammingError: bad parameters, SQL the server cannot plan, a
                text over 1 MiB.
            DataError, OperationalError, InternalError, DatabaseError: the
                query failed (see the module's error mapping); the typed
                exception is the ``__cause__``.
            InterfaceError: the cursor or connection is closed.

        Blocks until the server answers; Ctrl-C cancels the query on the server.
        """
        if self._closed:
            raise InterfaceError("the cursor is closed")
        if not isinstance(operation, str):
            raise ProgrammingError(f"the operation must be a str, not {type(operation).__name__}")
        self._take(*self.connection._run(operation, parameters))
        return self

    def executemany(self, operation: str, seq_of_parameters: Any) -> Cursor:
        """Runs the operation once per parameter set, sent as pipelined batches.

        Args:
            operation: the SQL text.
            seq_of_parameters: an iterable of parameter sequences or mappings.

        Returns:
            The cursor, without a result set; ``rowcount`` is the total of
            changed rows where every run told it, else -1.

        Every set is bound first (a bad one raises before anything is sent).
        An ``INSERT ... VALUES (...)`` whose placeholders all sit in that one
        row, with nothing after it, goes out as multi-row statements of up to
        1 MiB (the server's cost is per statement): a failing row fails its
        whole statement, so none of that statement's rows are written. Any
        other operation goes out as one query per set. The texts are sent in
        pipelined batches of up to ``EXECUTEMANY_BATCH`` (5000) queries, each
        query committed on its own; the queries of a batch may run in any
        order. When some fail, the first failure (in the order of the sets)
        is raised as its DB-API class with a note giving the count of
        failures; every other query of that batch has run and stays
        committed, earlier batches too, and no later batch is sent. Blocks;
        Ctrl-C cancels the unfinished queries of the batch on the server.
        """
        self._check_open()
        if not isinstance(operation, str):
            raise ProgrammingError(f"the operation must be a str, not {type(operation).__name__}")
        sets = list(seq_of_parameters)
        split = _values_row(operation) if len(sets) > 1 else None
        if split is None:
            texts = [bind(operation, parameters) for parameters in sets]
        else:
            head, row = split
            texts = _multi_row(head, [bind(row, parameters) for parameters in sets])
        keywords = _statement_keywords(operation)
        total = 0
        self._results = []
        self._reset()
        for start in range(0, len(texts), EXECUTEMANY_BATCH):
            for results in self.connection._run_batch(texts[start:start + EXECUTEMANY_BATCH]):
                words = keywords if len(keywords) == len(results) else [""] * len(results)
                counts = [_status_only(rows, word)[1] for rows, word in zip(results, words)]
                first = counts[0] if counts else -1
                total = -1 if total < 0 or first < 0 else total + first
        self.rowcount = total if sets else 0
        return self

    def callproc(self, procname: str, parameters: Sequence[Any] = ()) -> Sequence[Any]:
        """Calls a function by name as ``SELECT procname(params...)``; returns the parameters.

        The function's result is the cursor's result set. Raises
        ProgrammingError for a name that is not a plain (dotted) identifier,
        and the errors of :meth:`execute`. Blocks.
        """
        if not re.fullmatch(r"[A-Za-z_][\w.]*", procname):
            raise ProgrammingError(f"bad procedure name {procname!r}")
        placeholders = ", ".join("?" for _ in parameters)
        self.execute(f"SELECT {procname}({placeholders})", list(parameters))
        return parameters

    def _take(self, results: list[Any], keywords: list[str]) -> None:
        if len(results) == 1:  # the common case, without the list of results to come
            rows = results[0]
            self._results = []
            self._show(rows, *_status_only(rows, keywords[0] if len(keywords) == 1 else ""))
            return
        if len(keywords) != len(results):
            keywords = [""] * len(results)
        self._results = [(rows, *_status_only(rows, keyword)) for rows, keyword in zip(results, keywords)]
        self._show_next()

    def _show_next(self) -> bool:
        if not self._results:
            self._reset()
            return False
        self._show(*self._results.pop(0))
        return True

    def _show(self, rows: Any, status_only: bool, count: int) -> None:
        """Makes ``rows`` the current result set (or only its count, for a status)."""
        self.rowcount = count
        self._description = None
        self._make = False
        self._position = 0
        if status_only:
            self._rows = None
            self._count = 0
        else:
            self._rows = rows
            self._count = len(rows)
            self._factory = self.row_factory

    def _maker(self) -> Callable[[tuple[Any, ...]], Any] | None:
        make = self._make
        if make is False:
            types = tuple([type_name for _, type_name, _ in self._rows.row_type.columns])
            factory = self._factory
            if factory is tuple_row:  # depends on the types alone
                make = _TUPLE_MAKERS.get(types, False)
                if make is False:
                    if len(_TUPLE_MAKERS) > 256:
                        _TUPLE_MAKERS.clear()
                    make = _TUPLE_MAKERS[types] = _row_maker(self, factory, list(types))
            else:
                make = _row_maker(self, factory, list(types))
            self._make = make
        return make  # type: ignore[return-value]

    def nextset(self) -> bool | None:
        """Moves to the next statement's result: True, or None when there is none.

        Never blocks. Raises InterfaceError on a closed cursor.
        """
        self._check_open()
        return True if self._show_next() else None

    def _result_rows(self) -> Any:
        self._check_open()
        if self._rows is None:
            raise ProgrammingError("no result set: execute a statement that returns rows first")
        return self._rows

    def _made(self, values: list[tuple[Any, ...]]) -> list[Any]:
        make = self._maker()
        return values if make is None else [make(v) for v in values]

    def fetchone(self) -> Any:
        """The next row, or None at the end.

        Raises:
            ProgrammingError: the current result has no rows to fetch.
            InterfaceError: the cursor or connection is closed.

        Never blocks.
        """
        rows = self._result_rows()
        if self._position >= self._count:
            return None
        self._position += 1
        values = rows[self._position - 1]
        make = self._maker()
        return values if make is None else make(values)

    def fetchmany(self, size: int | None = None) -> list[Any]:
        """The next ``size`` rows (default :attr:`arraysize`), fewer at the end.

        Raises as :meth:`fetchone`; never blocks.
        """
        rows = self._result_rows()
        count = self.arraysize if size is None else size
        out = rows[self._position:self._position + max(count, 0)]
        self._position += len(out)
        return self._made(out)

    def fetchall(self) -> list[Any]:
        """Every remaining row of the current result set.

        Raises as :meth:`fetchone`; never blocks.
        """
        rows = self._rows
        if rows is None or self._closed or self.connection.kova.closed:
            rows = self._result_rows()
        out = rows[self._position:]
        self._position = self._count
        return self._made(out)

    def __iter__(self) -> Iterator[Any]:
        """The cursor itself: iterating calls :meth:`fetchone` until the end."""
        return self

    def __next__(self) -> Any:
        """The next row; StopIteration at the end."""
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def setinputsizes(self, sizes: Any) -> None:
        """Does nothing (parameters are written as literals)."""

    def setoutputsize(self, size: int, column: int | None = None) -> None:
        """Does nothing (results arrive whole)."""



# ---- rows: dates and times, row factories ------------------------------------------
#
# The wire has no date type of its own: "ts" carries float seconds since
# 1970-01-01 UTC, "epoch" whole seconds (a server sends a date as the midnight
# UTC that starts it), "tp" float seconds without a fixed origin. So "ts"
# values become aware datetimes in UTC, "epoch" values dates when they fall on
# midnight and aware datetimes otherwise, and "tp" values stay floats.

EXECUTEMANY_BATCH = 5000

_UTC = _dt.timezone.utc
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_UTC)
_EPOCH_DATE = _dt.date(1970, 1, 1)
_MAX_UTC = _dt.datetime.max.replace(tzinfo=_UTC)
_MIN_UTC = _dt.datetime.min.replace(tzinfo=_UTC)


def _from_ts(value: Any) -> Any:
    """Float seconds since the epoch as an aware UTC datetime (microseconds, rounded).

    The infinities (a server's 'infinity' timestamps) become datetime.max and
    datetime.min in UTC; a value beyond the years 1..9999 raises DataError.
    """
    if value is None:
        return None
    if value == math.inf:
        return _MAX_UTC
    if value == -math.inf:
        return _MIN_UTC
    try:
        return _EPOCH + _dt.timedelta(microseconds=round(value * 1_000_000))
    except (OverflowError, ValueError):
        raise DataError(f"the timestamp {value!r} (seconds since 1970) lies outside the years 1 to 9999") from None


def _from_epoch(value: Any) -> Any:
    if value is None:
        return None
    days, seconds = divmod(value, 86400)
    if seconds == 0:
        return _EPOCH_DATE + _dt.timedelta(days=days)
    return _EPOCH + _dt.timedelta(seconds=value)


_CONVERTERS: dict[str, Callable[[Any], Any]] = {"ts": _from_ts, "epoch": _from_epoch}


RowMaker = Callable[[Sequence[Any]], Any]
RowFactory = Callable[["Cursor"], RowMaker]


def tuple_row(cursor: Cursor) -> RowMaker:
    """The default row factory: rows as tuples."""
    return tuple


def dict_row(cursor: Cursor) -> RowMaker:
    """A row factory giving each row as a dict keyed by column name (a later repeated name wins)."""
    names = [d[0] for d in cursor.description or ()]

    def make(values: Sequence[Any]) -> dict[str, Any]:
        return dict(zip(names, values))
    return make


def namedtuple_row(cursor: Cursor) -> RowMaker:
    """A row factory giving named tuples; a name that is no identifier, or repeated, becomes ``_<i>``."""
    names = [d[0] for d in cursor.description or ()]
    return _namedtuple_class(tuple(names))._make


@functools.lru_cache(maxsize=64)
def _namedtuple_class(names: tuple[str, ...]) -> Any:
    return collections.namedtuple("Row", names, rename=True)  # type: ignore[misc]


# The row makers of plain tuples, by the result's column types.
_TUPLE_MAKERS: dict[tuple[str, ...], Callable[[tuple[Any, ...]], Any] | None] = {}


def _row_maker(cursor: Cursor, factory: RowFactory,
               type_names: list[str]) -> Callable[[tuple[Any, ...]], Any] | None:
    """The function making a row from a tuple of wire values, or None for plain tuples as they are."""
    converters = [(i, _CONVERTERS[t]) for i, t in enumerate(type_names) if t in _CONVERTERS]
    make = None if factory is tuple_row else factory(cursor)
    if not converters:
        return make
    if len(converters) == 1 and make is None:
        (i, convert), = converters

        def one(values: tuple[Any, ...]) -> Any:
            return values[:i] + (convert(values[i]),) + values[i + 1:]
        return one

    def converted(values: tuple[Any, ...]) -> Any:
        out = list(values)
        for i, convert in converters:
            out[i] = convert(out[i])
        return tuple(out) if make is None else make(out)
    return converted


# ---- executemany of one-row INSERTs -------------------------------------------------

_VALUES_OPEN = re.compile(r"\bVALUES\s*\(", re.IGNORECASE)


def _values_row(operation: str) -> tuple[str, str] | None:
    """``(text before the row, the row)`` of ``INSERT ... VALUES (<row>)`` with every
    placeholder inside that last row and nothing but blanks or a ';' after it; else None."""
    if _statement_keywords(operation) != ["INSERT"]:
        return None
    pieces = _scan(operation)
    if any(p.broken or p.doubt for p in pieces):
        return None
    # Literals, quoted names and comments blanked out: only code is searched.
    masked = "".join(operation[p.start:p.end] if p.kind in (CODE, QMARK, NAMED) else " " * (p.end - p.start)
                     for p in pieces)
    opens = list(_VALUES_OPEN.finditer(masked))
    if not opens:
        return None
    start = opens[-1].end() - 1
    depth = 0
    for end in range(start, len(masked)):
        depth += {"(": 1, ")": -1}.get(masked[end], 0)
        if depth == 0:
            break
    else:
        return None
    if masked[end + 1:].strip(" \t\n\r\f\v;"):
        return None
    if any(p.kind in (QMARK, NAMED) and p.start < start for p in pieces):
        return None
    return operation[:start], operation[start:end + 1]


def _multi_row(head: str, rows: list[str]) -> list[str]:
    """``head`` with the rows joined into statements of at most 1 MiB each."""
    lead = len(head.encode("utf-8"))
    out: list[str] = []
    part: list[str] = []
    size = lead
    for row in rows:
        n = len(row) if row.isascii() else len(row.encode("utf-8"))
        if part and size + 2 + n > _MAX_LITERAL:
            out.append(head + ", ".join(part))
            part, size = [], lead
        size += n + (2 if part else 0)
        part.append(row)
    if part:
        out.append(head + ", ".join(part))
    return out
