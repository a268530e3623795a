"""Column types of the development server and the packing of result rows.

DuckDB's column types are mapped onto the wire's types (``TYPE_MAPPING`` is
the table, docs/dev-server.md shows it to users). Conversions that need the
engine (timestamps to seconds, nested values to JSON, anything exotic to text)
are done in SQL by a projection over the statement's result, so that the rows
arrive from ``fetchnumpy()`` already in their wire form; this module then lays
them out in the row format with NumPy, column by column.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

__all__ = [
    "Conversion",
    "ColumnMapping",
    "ResultRangeError",
    "PackedRows",
    "TYPE_MAPPING",
    "map_duckdb_type",
    "projection_sql",
    "quote_identifier",
    "overflow_alias",
    "length_alias",
    "pack_columns",
    "MAX_COLUMNS",
    "MAX_ROW_SIZE",
]

MAX_COLUMNS = 1024
MAX_ROW_SIZE = 65535
_U32_MAX = (1 << 32) - 1
# Fixed-size rows go out in parts of about this size: large enough that the
# per-part overhead vanishes, small enough that no part nears the 32-bit limit.
_PART_BYTES = 1 << 26
# Bound on the temporary index arrays of the variable-length packer.
_SCATTER_BYTES = 1 << 22
_U32 = struct.Struct("<I")


class ResultRangeError(ValueError):
    """A result that cannot be carried by the wire: answered as "result out of range"."""


class Conversion(enum.Enum):
    """How a column's values are brought into their wire form by the engine."""

    NONE = "none"  # fetched as they are
    SECONDS = "seconds"  # timestamps: seconds since the epoch as DOUBLE, infinities kept
    DOUBLE = "double"  # CAST AS DOUBLE
    INT64 = "int64"  # CAST AS BIGINT, refusing values that do not fit
    UINT64 = "uint64"  # CAST AS UBIGINT, the same
    TEXT = "text"  # CAST AS VARCHAR
    JSON = "json"  # to_json(...)


@dataclass(frozen=True)
class ColumnMapping:
    wire_type: str
    conversion: Conversion


_SIZES = {"bool": 1, "i8": 1, "u8": 1, "i16": 2, "u16": 2, "i32": 4, "u32": 4, "epoch": 4,
          "i64": 8, "u64": 8, "f32": 4, "f64": 8, "ts": 8, "text": 8, "blob": 8}
_NUMPY = {"bool": "?", "i8": "<i1", "u8": "u1", "i16": "<i2", "u16": "<u2", "i32": "<i4",
          "u32": "<u4", "epoch": "<u4", "i64": "<i8", "u64": "<u8", "f32": "<f4", "f64": "<f8",
          "ts": "<f8"}
_VARLEN = frozenset({"text", "blob"})

_DIRECT = {
    "boolean": "bool",
    "tinyint": "i8", "smallint": "i16", "integer": "i32", "bigint": "i64",
    "utinyint": "u8", "usmallint": "u16", "uinteger": "u32", "ubigint": "u64",
    "float": "f32", "double": "f64",
    "varchar": "text", "blob": "blob",
}
_TIMESTAMPS = frozenset({"timestamp", "timestamp_s", "timestamp_ms", "timestamp_ns",
                         "timestamp with time zone"})
_NESTED = frozenset({"list", "array", "struct", "map", "union"})

#: (DuckDB type, wire type, how) for the documentation and the tests.
TYPE_MAPPING: list[tuple[str, str, str]] = [
    ("BOOLEAN", "bool", ""),
    ("TINYINT, SMALLINT, INTEGER, BIGINT", "i8, i16, i32, i64", ""),
    ("UTINYINT, USMALLINT, UINTEGER, UBIGINT", "u8, u16, u32, u64", ""),
    ("FLOAT, DOUBLE", "f32, f64", ""),
    ("VARCHAR (and JSON)", "text", ""),
    ("BLOB", "blob", ""),
    ("TIMESTAMP, TIMESTAMP_S/_MS/_NS, TIMESTAMP WITH TIME ZONE", "ts",
     "seconds since 1970-01-01 00:00:00 UTC as a float (microsecond precision); "
     "infinity and -infinity as inf and -inf"),
    ("DATE", "epoch",
     "seconds since 1970-01-01 (midnight UTC of that day), unsigned 32-bit; a date before "
     "1970-01-01 or after 2106-02-07 fails the statement with a result-out-of-range error"),
    ("DECIMAL", "f64",
     "the nearest double: exact up to 15 significant digits (cast to VARCHAR to keep more)"),
    ("HUGEINT, UHUGEINT", "i64, u64",
     "exact; a value outside the 64-bit range fails the statement with a result-out-of-range "
     "error (cast to DOUBLE or VARCHAR)"),
    ("LIST, ARRAY, STRUCT, MAP, UNION", "text", "JSON, as DuckDB's to_json writes it"),
    ("UUID, TIME, TIME WITH TIME ZONE, INTERVAL, ENUM, BIT, BIGNUM, and every other type", "text",
     "DuckDB's own text form (CAST AS VARCHAR)"),
]


def map_duckdb_type(type_id: str) -> ColumnMapping:
    """The wire type of a DuckDB column type, given its id (``DuckDBPyType.id``)."""
    if type_id in _DIRECT:
        return ColumnMapping(_DIRECT[type_id], Conversion.NONE)
    if type_id in _TIMESTAMPS:
        return ColumnMapping("ts", Conversion.SECONDS)
    if type_id == "date":
        return ColumnMapping("epoch", Conversion.SECONDS)
    if type_id == "decimal":
        return ColumnMapping("f64", Conversion.DOUBLE)
    if type_id == "hugeint":
        return ColumnMapping("i64", Conversion.INT64)
    if type_id == "uhugeint":
        return ColumnMapping("u64", Conversion.UINT64)
    if type_id in _NESTED:
        return ColumnMapping("text", Conversion.JSON)
    return ColumnMapping("text", Conversion.TEXT)


def quote_identifier(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def overflow_alias(alias: str) -> str:
    return alias + "_overflow"


def length_alias(alias: str) -> str:
    return alias + "_bytes"


def projection_sql(source: str, mapping: ColumnMapping, alias: str) -> str:
    """The select-list entries bringing the column ``source`` into its wire form.

    The value is named ``alias``. Text and blob values come with their byte
    lengths (:func:`length_alias`), so that the packer needs no per-row work;
    the 64-bit casts add a flag (:func:`overflow_alias`) that is true where a
    value did not fit.
    """
    col = quote_identifier(source)
    conversion = mapping.conversion
    if conversion is Conversion.INT64 or conversion is Conversion.UINT64:
        target = "BIGINT" if conversion is Conversion.INT64 else "UBIGINT"
        cast = f"TRY_CAST({col} AS {target})"
        return (f"{cast} AS {quote_identifier(alias)}, "
                f"({col} IS NOT NULL AND {cast} IS NULL) AS {quote_identifier(overflow_alias(alias))}")
    if conversion is Conversion.NONE:
        expr = col
    elif conversion is Conversion.SECONDS:
        # epoch() gives NULL for the infinities, which would turn them into nulls
        expr = (f"CASE WHEN isinf({col}) THEN CASE WHEN {col} > 'epoch' THEN 'inf'::DOUBLE "
                f"ELSE '-inf'::DOUBLE END ELSE epoch({col}) END")
    elif conversion is Conversion.DOUBLE:
        expr = f"CAST({col} AS DOUBLE)"
    elif conversion is Conversion.JSON:
        expr = f"CAST(to_json({col}) AS VARCHAR)"
    else:
        expr = f"CAST({col} AS VARCHAR)"
    entry = f"{expr} AS {quote_identifier(alias)}"
    if mapping.wire_type == "text":
        entry += f", strlen({expr}) AS {quote_identifier(length_alias(alias))}"
    elif mapping.wire_type == "blob":
        entry += f", octet_length({expr}) AS {quote_identifier(length_alias(alias))}"
    return entry


# ---------------------------------------------------------------------------
# Packing


@dataclass(frozen=True)
class PackedRows:
    """Rows in their wire form: each column's nullability and the encoded parts.

    ``parts`` holds the parts as they follow the part count on the wire, each
    with its 32-bit length in front.
    """

    nullable: tuple[bool, ...]
    parts: tuple[Any, ...]  # bytes-like pieces, joined when the frame is sent
    part_count: int
    nbytes: int


@dataclass
class _Col:
    name: str
    wire: str
    data: Any  # ndarray of the wire dtype; for text and blob all bytes back to back
    mask: Any  # bool ndarray, or None when the column holds no null
    size: int
    lengths: Any = None  # text and blob: each row's byte count
    offset: int = 0


def _date_text(seconds: float) -> str:
    if not np.isfinite(seconds):
        return "infinity" if seconds > 0 else "-infinity"
    return str(np.datetime64(int(seconds // 86400), "D"))


def _joined(wire: str, values: np.ndarray, lengths: Any) -> tuple[Any, np.ndarray]:
    """All non-null values of a text or blob column back to back, and each one's byte count."""
    n = len(values)
    if lengths is not None:
        counts = np.asarray(np.ma.filled(lengths, 0) if isinstance(lengths, np.ma.MaskedArray)
                            else lengths, dtype=np.int64)
        # nulls and empty values add nothing, so one join makes the whole column
        if wire == "text":
            blob: Any = "".join(filter(None, values)).encode("utf-8")
        else:
            blob = b"".join(filter(None, values))
        if len(counts) == n and int(counts.sum()) == len(blob):
            return blob, counts
    encoded = [b"" if v is None else (v.encode("utf-8") if isinstance(v, str) else v)
               for v in values.tolist()]
    return b"".join(encoded), np.fromiter(map(len, encoded), np.int64, count=n)


def _prepare(name: str, wire: str, values: Any, lengths: Any = None) -> _Col:
    mask = None
    if isinstance(values, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(values)
        values = np.ma.getdata(values)
        if not mask.any():
            mask = None
    values = np.asarray(values)
    if wire in _VARLEN:
        blob, counts = _joined(wire, values, lengths)
        if mask is not None:
            counts[mask] = 0
        return _Col(name, wire, blob, mask, _SIZES[wire], counts)
    if wire == "epoch":
        seconds = values.astype(np.float64, copy=False)
        bad = ~np.isfinite(seconds) | (seconds < 0) | (seconds > _U32_MAX)
        if mask is not None:
            bad &= ~mask
        if bad.any():
            first = seconds[int(np.argmax(bad))]
            raise ResultRangeError(
                f"column {name!r}: the date {_date_text(float(first))} is outside the range of the "
                "epoch type (1970-01-01 to 2106-02-07); cast it to TIMESTAMP or VARCHAR")
        if mask is not None:
            seconds = np.where(mask, 0.0, seconds)
        return _Col(name, wire, seconds.astype("<u4"), mask, 4)
    return _Col(name, wire, values.astype(_NUMPY[wire], copy=False), mask, _SIZES[wire])


def _record_dtype(cols: list[_Col], base: int, row_size: int, nbitmap: int,
                  with_length: bool) -> np.dtype:
    names: list[str] = []
    formats: list[Any] = []
    offsets: list[int] = []
    if with_length:
        names.append("length")
        formats.append("<u4")
        offsets.append(0)
    for c, col in enumerate(cols):
        if col.wire in _VARLEN:
            names += [f"o{c}", f"l{c}"]
            formats += ["<u4", "<u4"]
            offsets += [base + col.offset, base + col.offset + 4]
        else:
            names.append(f"c{c}")
            formats.append(_NUMPY[col.wire])
            offsets.append(base + col.offset)
    for k in range(nbitmap):
        names.append(f"n{k}")
        formats.append("u1")
        offsets.append(base + row_size - 1 - k)
    return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                     "itemsize": base + row_size})


def _fill(rec: np.ndarray, cols: list[_Col], nbitmap: int) -> None:
    for c, col in enumerate(cols):
        if col.wire not in _VARLEN:
            rec[f"c{c}"] = col.data
    for k in range(nbitmap):
        byte = np.zeros(len(rec), np.uint8)
        for c in range(8 * k, min(8 * k + 8, len(cols))):
            mask = cols[c].mask
            if mask is not None:
                byte |= mask.astype(np.uint8) << np.uint8(c % 8)
        rec[f"n{k}"] = byte


def pack_columns(names: Sequence[str], wire_types: Sequence[str], arrays: Sequence[Any],
                 lengths: Sequence[Any] | None = None) -> PackedRows:
    """Lay out the columns' values (one array per column, all of one length) in the row format.

    ``lengths`` may give, for text and blob columns, each value's byte count
    (None elsewhere); they are computed here when missing.

    Fixed-size row types go into parts of whole rows; a row type with a text or
    blob column goes one row per part. Raises :class:`ResultRangeError` for
    what the wire cannot carry.
    """
    if len(names) > MAX_COLUMNS:
        raise ResultRangeError(f"the result has {len(names)} columns; at most {MAX_COLUMNS} are supported")
    if lengths is None:
        lengths = [None] * len(names)
    cols = [_prepare(name, wire, values, count)
            for name, wire, values, count in zip(names, wire_types, arrays, lengths)]
    n = len(arrays[0]) if cols else 0
    total = 0
    for col in cols:
        col.offset = total
        total += col.size
    any_nullable = any(col.mask is not None for col in cols)
    nbitmap = (len(cols) + 7) // 8 if any_nullable else 0
    row_size = (total + nbitmap + 3) & ~3
    if row_size > MAX_ROW_SIZE:
        raise ResultRangeError(f"a row of the result takes {row_size} bytes; at most {MAX_ROW_SIZE} are supported")
    nullable = tuple(col.mask is not None for col in cols)
    if n == 0 or not cols:
        return PackedRows(nullable, (), 0, 0)
    if any(col.wire in _VARLEN for col in cols):
        return _pack_varlen(cols, n, row_size, nbitmap, nullable)
    return _pack_fixed(cols, n, row_size, nbitmap, nullable)


def _pack_fixed(cols: list[_Col], n: int, row_size: int, nbitmap: int,
                nullable: tuple[bool, ...]) -> PackedRows:
    rec = np.zeros(n, _record_dtype(cols, 0, row_size, nbitmap, with_length=False))
    _fill(rec, cols, nbitmap)
    data = rec.view(np.uint8).data
    rows_per_part = max(1, _PART_BYTES // row_size)
    parts: list[Any] = []
    for start in range(0, n, rows_per_part):
        chunk = data[start * row_size:min(n, start + rows_per_part) * row_size]
        parts += [_U32.pack(len(chunk)), chunk]
    return PackedRows(nullable, tuple(parts), len(parts) // 2, 4 * (len(parts) // 2) + len(data))


def _pack_varlen(cols: list[_Col], n: int, row_size: int, nbitmap: int,
                 nullable: tuple[bool, ...]) -> PackedRows:
    # Every part is one row: its length, the fixed part, then the row's text
    # and blob bytes in column order. The fixed parts are built as one record
    # array with the length in front. The value bytes are put in place first,
    # their positions marked; the fixed parts then fill every unmarked byte.
    width = 4 + row_size
    rec = np.zeros(n, _record_dtype(cols, 4, row_size, nbitmap, with_length=True))
    _fill(rec, cols, nbitmap)
    running = np.full(n, row_size, np.int64)
    tails: list[tuple[_Col, np.ndarray]] = []
    for c, col in enumerate(cols):
        if col.wire not in _VARLEN:
            continue
        tails.append((col, running.copy()))
        rec[f"o{c}"] = np.minimum(running, _U32_MAX)
        rec[f"l{c}"] = np.minimum(col.lengths, _U32_MAX)
        running += col.lengths
    if int(running.max()) > _U32_MAX:
        row = int(np.argmax(running > _U32_MAX))
        raise ResultRangeError(f"row {row} of the result takes {int(running[row])} bytes; "
                               "a row must fit in 4 GiB")
    rec["length"] = running
    starts = np.zeros(n, np.int64)
    np.cumsum(4 + running[:-1], out=starts[1:])
    total = int(starts[-1] + 4 + running[-1])
    out = np.empty(total, np.uint8)
    fixed_bytes = np.ones(total, bool)

    for col, offsets in tails:
        blob = np.frombuffer(col.data, np.uint8)
        lengths = col.lengths
        cum = np.zeros(n + 1, np.int64)
        np.cumsum(lengths, out=cum[1:])
        dest = starts + 4 + offsets  # where each row's bytes of this column go
        a = 0
        while a < n:
            # rows in pieces of a bounded number of bytes, so the index arrays stay small
            b = min(n, int(np.searchsorted(cum, cum[a] + _SCATTER_BYTES, side="right")) - 1)
            lo = int(cum[a])
            if b <= a:  # one large value: a plain copy
                hi = int(cum[a + 1])
                out[dest[a]:dest[a] + (hi - lo)] = blob[lo:hi]
                fixed_bytes[dest[a]:dest[a] + (hi - lo)] = False
                a += 1
                continue
            hi = int(cum[b])
            if hi > lo:
                where = np.repeat(dest[a:b] - cum[a:b], lengths[a:b])
                where += np.arange(lo, hi, dtype=np.int64)
                out[where] = blob[lo:hi]
                fixed_bytes[where] = False
            a = b
    out[fixed_bytes] = rec.view(np.uint8).reshape(n * width)
    return PackedRows(nullable, (out.data,), n, total)
