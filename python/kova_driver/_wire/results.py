"""Query results on the wire: result items and the QueryResult frame that carries them."""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence, Union

from .frames import U32_MAX, Opcode, encode_frame, encode_string
from .row_layout import RowLayout
from .column_types import Column

__all__ = [
    "QueryErrorCode",
    "ResultSet",
    "QueryErrorItem",
    "ResultItem",
    "item_pieces",
    "result_item_pieces",
    "encode_result_payload",
    "encode_query_result",
]

_I32 = struct.Struct("<i")
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")


class QueryErrorCode(enum.IntEnum):
    """Error codes of failed result items, as the client maps them.

    The codes of the client's own table of query errors, by kind name (a
    test holds the two equal; this module imports without the client).
    """

    Canceled = 1
    InternalError = 2
    SessionEnded = 100
    RequestAborted = 101
    QueryTooLong = 102
    PlannerError = 1000
    UnknownUser = 1001
    InvalidGuid = 2000
    MemQuotaExceeded = 2001
    MemTempExceeded = 2002
    OrkaConnectionFailed = 2100
    OrkaQueryLinkingFailed = 2101
    OrkaNoDatabase = 2102
    OrkaUnknownTable = 2103
    MyExecuteFailed = 2200
    MyFetchFailed = 2201
    PgExecuteFailed = 2210
    PgFetchFailed = 2211
    SqliteExecuteFailed = 2220
    SqliteFetchFailed = 2221
    OdbcExecuteFailed = 2230
    OdbcFetchFailed = 2231
    MapExecError = 2300
    InvalidArgs = 3000
    ResultOutOfRange = 3001


@dataclass(frozen=True, slots=True, repr=False, eq=False)
class ResultSet:
    """A successful result item: typed columns and their rows.

    ``rows`` holds one sequence of Python values per row, in column order:
    ``bool``, ``int``, ``float``, ``str`` (text), ``bytes`` (blob, line,
    polygon ...), 2-tuples for ranges, changes and points, and ``None`` for
    null in nullable columns. Text columns also take ``bytes``, sent
    unchecked, to exercise the client's UTF-8 handling.

    Fixed-size row types go into one part, or into parts of at most
    ``rows_per_part`` rows; variable-length ones (any text, blob, geometric
    or geographic column) always go one row per part. ``parts`` replaces the
    rows by raw part bytes sent as they are.

    The trailer carries ``name`` (the record name), ``exec_time`` and the GUID
    text; ``guid=None`` uses the GUID of the query being answered.

    Rows are checked and encoded when the object is made, so a bad value is
    reported where the result is built; the object can then be sent any
    number of times.
    """

    columns: Sequence[Column]
    rows: Sequence[Sequence[Any]] = ()
    name: str | bytes = "record"
    exec_time: int = 0
    guid: str | bytes | None = None
    rows_per_part: int | None = None
    parts: Sequence[bytes] | None = None
    _encoded_parts: tuple[bytes, ...] = field(init=False, default=(), compare=False)

    def __post_init__(self) -> None:
        columns = tuple(self.columns)
        for col in columns:
            if not isinstance(col, Column):
                raise TypeError(f"columns must be Column objects, not {type(col).__name__}")
        object.__setattr__(self, "columns", columns)
        if not isinstance(self.exec_time, int) or not 0 <= self.exec_time < 1 << 64:
            raise ValueError(f"exec_time must be an unsigned 64-bit int: {self.exec_time!r}")
        if self.rows_per_part is not None and (not isinstance(self.rows_per_part, int)
                                               or self.rows_per_part < 1):
            raise ValueError(f"rows_per_part must be a positive int: {self.rows_per_part!r}")
        if self.parts is not None:
            if self.rows:
                raise ValueError("give rows or raw parts, not both")
            parts = tuple(bytes(p) for p in self.parts)
            for p in parts:
                if len(p) > U32_MAX:
                    raise ValueError(f"part too large for the wire: {len(p)} bytes")
            object.__setattr__(self, "_encoded_parts", parts)
            return
        rows = tuple(self.rows)
        object.__setattr__(self, "rows", rows)
        if not rows:
            return
        layout = RowLayout(columns)
        if layout.is_varlen:
            encoded = tuple(layout.pack_varlen_row(row, r) for r, row in enumerate(rows))
        else:
            packed = layout.pack_fixed(rows)
            step = (self.rows_per_part or len(rows)) * layout.row_size
            if step == 0:  # no columns: every row is empty
                encoded = (b"",) * (len(rows) if self.rows_per_part == 1 else 1)
            else:
                encoded = tuple(packed[i:i + step] for i in range(0, len(packed), step))
            for p in encoded:
                if len(p) > U32_MAX:
                    raise ValueError("part larger than 4 GiB; set rows_per_part")
        object.__setattr__(self, "_encoded_parts", encoded)

    @property
    def encoded_parts(self) -> tuple[bytes, ...]:
        """The row bytes as they go on the wire, one entry per part."""
        return self._encoded_parts

    def __repr__(self) -> str:
        cols = ", ".join(f"{c.name!r}:{c.type}{'?' if c.nullable else ''}" for c in self.columns)
        return (f"ResultSet(name={self.name!r}, columns=[{cols}], rows={len(self.rows)}, "
                f"parts={len(self._encoded_parts)})")


@dataclass(frozen=True, slots=True)
class QueryErrorItem:
    """A failed result item: an error code (see :class:`QueryErrorCode`) and its message.

    Columns and trailer travel with failed items too; they default to none
    and empty values.
    """

    code: int
    message: str | bytes = ""
    columns: Sequence[Column] = ()
    name: str | bytes = ""
    exec_time: int = 0
    guid: str | bytes | None = None

    def __post_init__(self) -> None:
        if isinstance(self.code, bool) or not isinstance(self.code, int):
            raise TypeError(f"error code must be an int, not {type(self.code).__name__}")
        if not -(1 << 31) <= self.code < 1 << 31:
            raise ValueError(f"error code out of the i32 range: {self.code}")
        if self.code == 0:
            raise ValueError("error code 0 means success; use ResultSet")
        if not isinstance(self.exec_time, int) or not 0 <= self.exec_time < 1 << 64:
            raise ValueError(f"exec_time must be an unsigned 64-bit int: {self.exec_time!r}")
        object.__setattr__(self, "columns", tuple(self.columns))


ResultItem = Union[ResultSet, QueryErrorItem]


def item_pieces(code: int, message: str | bytes, columns: Sequence[Column], parts: Sequence[Any],
                part_count: int, guid: str | bytes, name: str | bytes, exec_time: int) -> list[Any]:
    """One result item as bytes-like pieces, in wire order.

    ``parts`` are the pieces following the part count: each part's u32 length,
    then its bytes (a packer may hand over memoryviews, joined only once).
    """
    out: list[Any] = [_I32.pack(code), encode_string(message), _U32.pack(len(columns))]
    for col in columns:
        out.append(encode_string(col.name))
        out.append(_U32.pack(col.type_id))
        out.append(b"\x01" if col.nullable else b"\x00")
    out.append(_U32.pack(part_count))
    out.extend(parts)
    out.append(encode_string(guid))
    out.append(encode_string(name))
    out.append(_U64.pack(exec_time))
    return out


def result_item_pieces(item: ResultItem, guid: str | bytes = "") -> list[Any]:
    """:func:`item_pieces` of a :class:`ResultSet` or :class:`QueryErrorItem`."""
    if isinstance(item, ResultSet):
        trailer_guid = guid if item.guid is None else item.guid
        parts: list[bytes] = []
        for p in item.encoded_parts:
            parts += [_U32.pack(len(p)), p]
        return item_pieces(0, "", item.columns, parts, len(item.encoded_parts), trailer_guid, item.name,
                           item.exec_time)
    if isinstance(item, QueryErrorItem):
        trailer_guid = guid if item.guid is None else item.guid
        return item_pieces(item.code, item.message, item.columns, [], 0, trailer_guid, item.name,
                           item.exec_time)
    raise TypeError(f"result items must be ResultSet or QueryErrorItem, not {type(item).__name__}")


def encode_result_payload(items: Iterable[ResultItem], guid: str | bytes = "") -> bytes:
    """The body of a ``QueryResult``: item count, then each item.

    ``guid`` is the trailer GUID text of items whose own ``guid`` is None.
    """
    items = list(items)
    out = [_U32.pack(len(items))]
    for item in items:
        out.extend(result_item_pieces(item, guid))
    return b"".join(out)


def encode_query_result(tag: int, items: Iterable[ResultItem], guid: str | bytes = "") -> bytes:
    """``QueryResult``: opcode 13 with the result payload."""
    return encode_frame(Opcode.Result, tag, encode_result_payload(items, guid))
