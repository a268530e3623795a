"""DuckDB's column types as the development server maps them onto the wire's types.

``TYPE_MAPPING`` is the table (docs/dev-server.md shows it to users).
Conversions that need the engine (timestamps to seconds, nested values to
JSON, anything exotic to text) are done in SQL by a projection over the
statement's result, so that the rows arrive from ``fetchnumpy()`` already in
their wire form, ready for :func:`kova_driver._wire.row_layout.pack_columns`.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Any

__all__ = [
    "Conversion",
    "ColumnMapping",
    "TYPE_MAPPING",
    "map_duckdb_type",
    "fit_dates",
    "projection_sql",
    "quote_identifier",
    "overflow_alias",
    "length_alias",
]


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
    ("DATE", "epoch, or ts",
     "seconds since 1970-01-01 (midnight UTC of that day): unsigned 32-bit (epoch) while every "
     "date of the column lies between 1970-01-01 and 2106-02-07, else a float (ts), which holds "
     "every date (and infinity and -infinity as inf and -inf)"),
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


_EPOCH_MAX = 2**32 - 1


def fit_dates(mapping: ColumnMapping, seconds: Any) -> ColumnMapping:
    """A DATE column's mapping once its values are known: "epoch" while every
    value (seconds since 1970, nulls aside) fits its unsigned 32 bits, "ts"
    otherwise, so that no date fails the statement."""
    if mapping.wire_type != "epoch":
        return mapping
    import numpy as np

    data = np.asarray(np.ma.getdata(seconds), dtype=np.float64)
    fits = np.isfinite(data) & (data >= 0) & (data <= _EPOCH_MAX)
    mask = np.ma.getmask(seconds)
    if mask is not np.ma.nomask:
        fits |= np.asarray(mask, dtype=bool)
    return mapping if bool(fits.all()) else ColumnMapping("ts", mapping.conversion)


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
