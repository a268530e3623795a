"""Rows to multi-row INSERT statements for :meth:`Connection.insert`.

Every value goes through :func:`kova_driver.dbapi.render_literal`, the one
literal renderer of the package; table and column names become quoted
identifiers that no character of the name can end. Statements are cut so
that each stays within the 1 MiB a query text may hold.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Iterable, Iterator, Sequence, Sized
from typing import Any

from . import errors
from ._sql import NAME, scan

# A query text holds at most 1 MiB (UTF-8 bytes).
MAX_STATEMENT = 1 << 20
# Statements sent in one pipelined batch. The server parses and runs the
# INSERTs into one table one after the other anyway; a small batch keeps it
# answering the session's pings between them and the progress reports close.
STATEMENTS_PER_BATCH = 2

_PLAIN = frozenset({int, float, str, bool, type(None), bytes})


def _dbapi() -> Any:
    from . import dbapi  # dbapi builds on the connection module, which uses this one

    return dbapi


def quote_name(name: Any, what: str = "column") -> str:
    """``name`` as one double-quoted identifier; refuses names a quoted identifier cannot carry."""
    dbapi = _dbapi()
    if type(name) is not str:
        raise dbapi.ProgrammingError(f"a {what} name must be a str, not {type(name).__name__}")
    if not name:
        raise dbapi.ProgrammingError(f"a {what} name cannot be empty")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise dbapi.ProgrammingError(f"the {what} name {name!r} holds a lone surrogate") from None
    quoted = '"' + name.replace('"', '""') + '"'
    pieces = scan(quoted)
    if len(pieces) != 1 or pieces[0].kind != NAME or pieces[0].broken or pieces[0].doubt or "\x00" in name:
        doubt = pieces[0].doubt if pieces and pieces[0].doubt else "a character SQL dialects read differently"
        raise dbapi.ProgrammingError(f"cannot write the {what} name {name!r} as a quoted identifier: {doubt}")
    return quoted


def table_name(table: Any) -> str:
    """A table as a quoted identifier; a tuple or list of names as a qualified one ("schema"."table")."""
    if isinstance(table, (tuple, list)):
        if not 1 <= len(table) <= 3:
            raise _dbapi().ProgrammingError("a qualified table name has one to three parts")
        return ".".join(quote_name(part, "table") for part in table)
    return quote_name(table, "table")


class Source:
    """The rows to insert: their column names (or None) and count (or None), and the rows."""

    def __init__(self, names: list[str] | None, total: int | None, rows: Iterator[Sequence[Any]]) -> None:
        self.names = names
        self.total = total
        self.rows = rows


def _is_pandas_frame(data: Any) -> bool:
    return type(data).__module__.partition(".")[0] == "pandas" and type(data).__name__ == "DataFrame"


def _is_arrow(data: Any, *names: str) -> bool:
    return type(data).__module__.partition(".")[0] == "pyarrow" and type(data).__name__ in names


def source_of(data: Any) -> Source:
    """The :class:`Source` of a DataFrame, an Arrow table or batch (or batches), or rows."""
    dbapi = _dbapi()
    if _is_pandas_frame(data):
        return Source([str(c) for c in data.columns], len(data), _frame_rows(data))
    if _is_arrow(data, "Table", "RecordBatch"):
        return Source(list(data.schema.names), data.num_rows, _arrow_rows(data))
    if _is_arrow(data, "RecordBatchReader"):
        return Source(list(data.schema.names), None, (row for batch in data for row in _arrow_rows(batch)))
    if isinstance(data, (str, bytes, bytearray)) or not isinstance(data, Iterable):
        raise dbapi.ProgrammingError("insert() takes a pandas DataFrame, a pyarrow Table, RecordBatch or "
                                     f"RecordBatchReader, or an iterable of rows, not {type(data).__name__}")
    items = iter(data)
    total = len(data) if isinstance(data, Sized) else None
    try:
        first = next(items)
    except StopIteration:
        return Source(None, 0, iter(()))
    if _is_arrow(first, "RecordBatch"):  # an iterable of record batches
        def batches() -> Iterator[Sequence[Any]]:
            yield from _arrow_rows(first)
            for batch in items:
                if not _is_arrow(batch, "RecordBatch"):
                    raise dbapi.ProgrammingError(f"expected a RecordBatch after the first, got {type(batch).__name__}")
                yield from _arrow_rows(batch)
        total = sum(b.num_rows for b in data) if isinstance(data, (list, tuple)) else None
        return Source(list(first.schema.names), total, batches())

    def rows() -> Iterator[Sequence[Any]]:
        yield first
        yield from items
    return Source(None, total, rows())


def _frame_rows(frame: Any) -> Iterator[Sequence[Any]]:
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]

    columns: list[list[Any]] = []
    for k in range(frame.shape[1]):
        col = frame.iloc[:, k]
        if col.dtype.kind == "M":
            stamps = col.dt
            if bool((stamps.nanosecond.fillna(0) != 0).any()):
                raise _dbapi().DataError(f"column {str(frame.columns[k])!r} holds timestamps with nanoseconds, "
                                         "which a TIMESTAMP cannot hold (round them to microseconds)")
            values = [None if v is pd.NaT else v.to_pydatetime() for v in col]
        else:
            values = col.tolist()
            # A missing value is None, pd.NA, NaT, or NaN outside a plain float
            # column (a string column's missing marker); in a float column a
            # NaN is a value, refused as the literal renderer refuses it.
            if col.dtype.kind != "f" or not isinstance(col.dtype, np.dtype):
                missing = col.isna().to_numpy()
                if missing.any():
                    values = [None if m else v for v, m in zip(values, missing.tolist())]
        columns.append(values)
    return iter(zip(*columns)) if columns else iter([()] * len(frame))


def _arrow_rows(batch: Any) -> Iterator[Sequence[Any]]:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    columns: list[list[Any]] = []
    for name, column in zip(batch.schema.names, batch.columns):
        if pa.types.is_timestamp(column.type) and column.type.unit == "ns":
            try:  # a safe cast refuses to drop nanoseconds
                column = column.cast(pa.timestamp("us", column.type.tz))
            except pa.ArrowInvalid:
                raise _dbapi().DataError(f"column {name!r} holds timestamps with nanoseconds, which a "
                                         "TIMESTAMP cannot hold (cast it to microseconds)") from None
        columns.append(column.to_pylist())
    return iter(zip(*columns)) if columns else iter([()] * batch.num_rows)


def _literal(value: Any) -> str:
    kind = type(value)
    if kind not in _PLAIN:
        if kind.__module__ == "numpy" and getattr(value, "dtype", None) is not None and value.dtype.kind in "iub":
            value = value.item()  # a NumPy integer or bool as the Python one it equals
        elif isinstance(value, _dt.datetime) and getattr(value, "nanosecond", None):
            raise _dbapi().DataError(f"the timestamp {value} has nanoseconds, which a TIMESTAMP cannot hold")
    return _dbapi().render_literal(value)


def statements(header: str, rows: Iterator[Sequence[Any]], width: int | None) -> Iterator[tuple[str, int]]:
    """``(statement, row count)`` pairs: ``header`` followed by as many rendered rows as fit the limit."""
    dbapi = _dbapi()
    lead = len(header.encode("utf-8"))
    parts: list[str] = []
    size = lead
    index = 0
    for row in rows:
        if isinstance(row, (str, bytes, bytearray)) or not isinstance(row, Sequence):
            raise dbapi.ProgrammingError(f"row {index} is a {type(row).__name__}, not a sequence of values")
        if width is None:
            width = len(row)
        if len(row) != width:
            raise dbapi.ProgrammingError(f"row {index} has {len(row)} values for {width} columns")
        try:
            text = "(" + ", ".join([_literal(v) for v in row]) + ")"
        except errors.Error as e:
            column = next((c for c, v in enumerate(row) if not _renders(v)), None)
            errors._add_note(e, f"row {index}" + ("" if column is None else f", column {column}"))
            raise
        n = len(text) if text.isascii() else len(text.encode("utf-8"))
        if lead + n > MAX_STATEMENT:
            raise dbapi.ProgrammingError(f"row {index} renders to {n} bytes, more than a query text of "
                                         f"{MAX_STATEMENT} bytes can hold with its INSERT")
        if parts and size + 2 + n > MAX_STATEMENT:
            yield header + ", ".join(parts), len(parts)
            parts, size = [], lead
        size += n + (2 if parts else 0)
        parts.append(text)
        index += 1
    if parts:
        yield header + ", ".join(parts), len(parts)


def _renders(value: Any) -> bool:
    try:
        _literal(value)
    except Exception:
        return False
    return True


def header_of(table: Any, names: Sequence[str] | None) -> str:
    target = table_name(table)
    if names is None:
        return f"INSERT INTO {target} VALUES "
    if isinstance(names, (str, bytes)):
        raise _dbapi().ProgrammingError("columns must be a sequence of names, not a single str")
    return f"INSERT INTO {target} ({', '.join(quote_name(n) for n in names)}) VALUES "


def batches(table: Any, data: Any, columns: Sequence[str] | None) -> tuple[int | None, Iterator[list[tuple[str, int]]]]:
    """The row total (or None) and the statements in pipelined batches."""
    source = source_of(data)
    names = list(columns) if columns is not None else source.names
    if names is not None and source.names is not None and len(names) != len(source.names):
        raise _dbapi().ProgrammingError(f"{len(names)} column names given for data of {len(source.names)} columns")
    header = header_of(table, names)
    stream = statements(header, source.rows, len(names) if names is not None else None)

    def grouped() -> Iterator[list[tuple[str, int]]]:
        batch: list[tuple[str, int]] = []
        for statement in stream:
            batch.append(statement)
            if len(batch) == STATEMENTS_PER_BATCH:
                yield batch
                batch = []
        if batch:
            yield batch
    return source.total, grouped()


def batch_failure(exc: errors.BatchError, batch: list[tuple[str, int]], done: int) -> BaseException:
    """The first failed statement's error, with notes on what happened to the rest of the load."""
    results = exc.results
    failed = [i for i, r in enumerate(results) if isinstance(r, BaseException)]
    first = results[failed[0]]
    assert isinstance(first, BaseException)
    written = sum(n for (_, n), r in zip(batch, results) if not isinstance(r, BaseException))
    errors._add_note(first, f"insert: {done} rows were written before this batch; of its {len(batch)} "
                            f"statements {len(batch) - len(failed)} succeeded ({written} rows) and "
                            f"{len(failed)} failed; nothing after this batch was sent")
    return first
