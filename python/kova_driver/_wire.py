"""The KOVA wire format, written from the server's side.

Frames, opcodes, the client messages as a server decodes them, the server
messages as a server encodes them, and the typed row layout of result sets.
This is a second implementation of the format, kept apart from the compiled
driver on purpose so that each can check the other. Standard library only;
NumPy is used when present to pack fixed-size rows quickly.

Client-side encoders are included as well: tests play the client with them.
"""

from __future__ import annotations

import enum
import operator
import struct
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence, Union

_np: Any
try:  # optional: packs large fixed-size results column by column
    import numpy as _np
except ImportError:  # pragma: no cover - exercised only without NumPy
    _np = None

__all__ = [
    "HEADER_SIZE",
    "PROTOCOL_VERSION",
    "AUTH_METHOD",
    "MAX_CLIENT_BODY",
    "MAX_SQL_BYTES",
    "Opcode",
    "QueryErrorCode",
    "WireError",
    "FrameHeader",
    "AuthMessage",
    "QueryMessage",
    "CancelMessage",
    "PingMessage",
    "ClientMessage",
    "Column",
    "ResultSet",
    "QueryErrorItem",
    "ResultItem",
    "TYPE_IDS",
    "TYPE_NAMES",
    "type_id",
    "pack_header",
    "unpack_header",
    "encode_frame",
    "encode_string",
    "guid_text",
    "parse_guid_text",
    "decode_client_message",
    "encode_error",
    "encode_auth_challenge",
    "encode_auth_success",
    "encode_pong",
    "encode_cancel_result",
    "encode_result_payload",
    "encode_query_result",
    "encode_auth",
    "encode_query",
    "encode_cancel",
    "encode_ping",
]

HEADER_SIZE = 26
PROTOCOL_VERSION = 1
AUTH_METHOD = "kova-builtin"
MAX_SQL_BYTES = 1048576
# Bodies above this are refused before they are read: no client message
# legitimately comes near it (the SQL text is capped at 1 MiB).
MAX_CLIENT_BODY = 16 * 1024 * 1024

_HEADER = struct.Struct("<HIQQI")
_U32 = struct.Struct("<I")
_I32 = struct.Struct("<i")
_U64 = struct.Struct("<Q")
_SLOT = struct.Struct("<II")
_U128_MAX = (1 << 128) - 1
_U32_MAX = (1 << 32) - 1


class Opcode(enum.IntEnum):
    """Frame opcodes; both directions share one number space."""

    Error = 1
    AuthChallenge = 2
    Auth = 3
    AuthSuccess = 4
    Query = 11
    Cancel = 12
    Result = 13  # CancelResult when the body is shorter than 4 bytes, else QueryResult
    Ping = 0xFFFE
    Pong = 0xFFFF


class QueryErrorCode(enum.IntEnum):
    """Error codes of failed result items, as the client maps them."""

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


class WireError(ValueError):
    """A frame or body that does not follow the wire format."""


# ---------------------------------------------------------------------------
# Frames and primitives


@dataclass(frozen=True, slots=True)
class FrameHeader:
    """The 26-byte frame header: version, opcode, 128-bit tag, body length."""

    version: int
    opcode: int
    tag: int
    length: int


def _check_tag(tag: int) -> int:
    if not isinstance(tag, int) or isinstance(tag, bool):
        raise TypeError(f"tag must be an int, not {type(tag).__name__}")
    if not 0 <= tag <= _U128_MAX:
        raise ValueError(f"tag out of the unsigned 128-bit range: {tag}")
    return tag


def pack_header(opcode: int, tag: int, length: int, version: int = PROTOCOL_VERSION) -> bytes:
    """Encode a frame header."""
    _check_tag(tag)
    if not 0 <= length <= _U32_MAX:
        raise ValueError(f"frame body too large for a 32-bit length: {length}")
    try:
        return _HEADER.pack(version, opcode, tag & 0xFFFFFFFFFFFFFFFF, tag >> 64, length)
    except struct.error as exc:
        raise ValueError(f"header field out of range: {exc}") from None


def unpack_header(data: bytes | bytearray | memoryview) -> FrameHeader:
    """Decode the first 26 bytes of ``data`` as a frame header."""
    if len(data) < HEADER_SIZE:
        raise WireError(f"frame header needs {HEADER_SIZE} bytes, got {len(data)}")
    version, opcode, lo, hi, length = _HEADER.unpack_from(data, 0)
    return FrameHeader(version, opcode, (hi << 64) | lo, length)


def encode_frame(opcode: int, tag: int, body: bytes = b"", version: int = PROTOCOL_VERSION) -> bytes:
    """A complete frame: header with the exact body length, then the body."""
    return pack_header(opcode, tag, len(body), version) + bytes(body)


def _utf8(text: str | bytes | bytearray | memoryview, what: str) -> bytes:
    # bytes pass unchanged so that tests can put malformed text on the wire
    if isinstance(text, str):
        return text.encode("utf-8")
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    raise TypeError(f"{what} must be str or bytes, not {type(text).__name__}")


def encode_string(text: str | bytes | bytearray | memoryview) -> bytes:
    """u32 byte count, then the UTF-8 bytes (bytes are sent as they are)."""
    data = _utf8(text, "string")
    if len(data) > _U32_MAX:
        raise ValueError(f"string too long for the wire: {len(data)} bytes")
    return _U32.pack(len(data)) + data


def guid_text(guid: int) -> str:
    """The wire form of a query GUID: 16 lowercase hex digits, zero-padded."""
    if not isinstance(guid, int) or not 0 <= guid < 1 << 64:
        raise ValueError(f"GUID must be an unsigned 64-bit int: {guid!r}")
    return format(guid, "016x")


_HEX = frozenset("0123456789abcdef")


def parse_guid_text(text: str) -> int:
    """Inverse of :func:`guid_text`; anything but 16 lowercase hex digits is refused."""
    if len(text) != 16 or not _HEX.issuperset(text):
        raise WireError(f"GUID text is not 16 lowercase hex digits: {text!r}")
    return int(text, 16)


class _Cursor:
    """Reads fields of one body; every read is bounds-checked."""

    __slots__ = ("data", "pos")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, n: int, what: str) -> bytes:
        end = self.pos + n
        if end > len(self.data):
            raise WireError(f"body ends inside {what}: needs {n} bytes at offset {self.pos}, "
                            f"body has {len(self.data)}")
        chunk = self.data[self.pos:end]
        self.pos = end
        return chunk

    def u8(self, what: str) -> int:
        return self.take(1, what)[0]

    def u32(self, what: str) -> int:
        return int(_U32.unpack(self.take(4, what))[0])

    def string(self, what: str) -> str:
        raw = self.take(self.u32(what + " length"), what)
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise WireError(f"{what} is not valid UTF-8: {exc}") from None

    def guid(self, what: str) -> int:
        return parse_guid_text(self.string(what))

    def end(self) -> None:
        if self.pos != len(self.data):
            raise WireError(f"{len(self.data) - self.pos} bytes after the end of the body")


# ---------------------------------------------------------------------------
# Client messages, decoded by the server


@dataclass(frozen=True, slots=True)
class AuthMessage:
    """``Auth``: method name, organization, user and password."""

    method: str
    org: str
    user: str
    password: str = field(repr=False)

    def __repr__(self) -> str:
        return f"AuthMessage(method={self.method!r}, org={self.org!r}, user={self.user!r}, password=***)"


@dataclass(frozen=True, slots=True)
class QueryMessage:
    """``Query``: the SQL text and the query's 64-bit GUID."""

    sql: str
    guid: int

    @property
    def guid_text(self) -> str:
        return guid_text(self.guid)


@dataclass(frozen=True, slots=True)
class CancelMessage:
    """``Cancel``: the GUID of the query to cancel."""

    guid: int

    @property
    def guid_text(self) -> str:
        return guid_text(self.guid)


@dataclass(frozen=True, slots=True)
class PingMessage:
    """``Ping``: a keep-alive probe with no content."""


ClientMessage = Union[AuthMessage, QueryMessage, CancelMessage, PingMessage]


def decode_client_message(opcode: int, body: bytes) -> ClientMessage:
    """Decode the body of a client frame.

    Strict: an unknown opcode, a field cut short, text that is not UTF-8, a
    GUID that is not in its 16-digit form, a wrong probe byte or bytes left
    after the last field all raise :class:`WireError`. A conforming client
    sends exactly the announced length, so leniency here would only hide a
    client fault.
    """
    cur = _Cursor(bytes(body))
    msg: ClientMessage
    if opcode == Opcode.Auth:
        msg = AuthMessage(cur.string("auth method"), cur.string("organization"),
                          cur.string("user"), cur.string("password"))
    elif opcode == Opcode.Query:
        msg = QueryMessage(cur.string("sql"), cur.guid("query GUID"))
    elif opcode == Opcode.Cancel:
        msg = CancelMessage(cur.guid("cancel GUID"))
    elif opcode == Opcode.Ping:
        probe = cur.u8("ping probe")
        if probe != 1:
            raise WireError(f"ping probe must be 1, got {probe}")
        msg = PingMessage()
    else:
        raise WireError(f"not a client opcode: {opcode}")
    cur.end()
    return msg


# ---------------------------------------------------------------------------
# Data types and row layout


class _Kind(enum.Enum):
    BOOL = "bool"
    INT = "int"
    FLOAT = "float"
    PAIR = "pair"
    TEXT = "text"
    BYTES = "bytes"


@dataclass(frozen=True, slots=True)
class _TypeInfo:
    name: str
    id: int
    kind: _Kind
    fmt: str  # struct format of the slot; "II" (offset, length) for variable-length values
    size: int
    varlen_row: bool  # makes the row type variable-length (one row per part)
    elem: str = ""  # element format of pairs


def _build_type_table() -> dict[str, _TypeInfo]:
    table: dict[str, _TypeInfo] = {}

    def add(name: str, tid: int, kind: _Kind, fmt: str, varlen_row: bool = False, elem: str = "") -> None:
        table[name] = _TypeInfo(name, tid, kind, fmt, struct.calcsize("<" + fmt), varlen_row, elem)

    add("bool", 0, _Kind.BOOL, "?")
    scalars = [("i8", "b"), ("u8", "B"), ("i16", "h"), ("u16", "H"), ("i32", "i"),
               ("u32", "I"), ("i64", "q"), ("u64", "Q"), ("f32", "f"), ("f64", "d")]
    for base, (name, fmt) in enumerate(scalars, start=1):
        kind = _Kind.FLOAT if fmt in "fd" else _Kind.INT
        add(name, base, kind, fmt)
        add(name + "range", base + 11, _Kind.PAIR, fmt * 2, elem=fmt)
        add(name + "change", base + 41, _Kind.PAIR, fmt * 2, elem=fmt)
    add("ts", 30, _Kind.FLOAT, "d")
    add("tp", 31, _Kind.FLOAT, "d")
    add("tsrange", 32, _Kind.PAIR, "dd", elem="d")
    add("epoch", 34, _Kind.INT, "I")
    add("epochrange", 35, _Kind.PAIR, "II", elem="I")
    for prefix, base in (("", 81), ("g", 91)):
        # a point is stored in place as two doubles, yet counts as variable-length
        add(prefix + "point", base, _Kind.PAIR, "dd", varlen_row=True, elem="d")
        for i, kind_name in enumerate(("line", "polygon", "mpoint", "mline", "mpolygon"), start=1):
            add(prefix + kind_name, base + i, _Kind.BYTES, "II", varlen_row=True)
    add("text", 100, _Kind.TEXT, "II", varlen_row=True)
    add("blob", 101, _Kind.BYTES, "II", varlen_row=True)
    return table


_TYPES = _build_type_table()
_TYPES_BY_ID = {t.id: t for t in _TYPES.values()}

#: Type name -> wire type id, for every id a server may send.
TYPE_IDS: dict[str, int] = {t.name: t.id for t in _TYPES.values()}
#: Wire type id -> type name.
TYPE_NAMES: dict[int, str] = {t.id: t.name for t in _TYPES.values()}


def type_id(name: str) -> int:
    """The wire type id of a type name such as ``"i64"`` or ``"tsrange"``."""
    try:
        return TYPE_IDS[name]
    except KeyError:
        raise ValueError(f"unknown column type {name!r}") from None


@dataclass(frozen=True, slots=True)
class Column:
    """One result column: name, type and whether it may hold null.

    ``type`` is a type name (``"i64"``, ``"text"``, ``"f64range"``, ``"point"``
    ...) or a raw wire type id. An id the client does not know may be given
    to test how the client rejects it; such a column can carry no rows (give
    raw ``parts`` instead).
    """

    name: str | bytes
    type: str | int
    nullable: bool = False

    def __post_init__(self) -> None:
        if not isinstance(self.name, (str, bytes)):
            raise TypeError(f"column name must be str or bytes, not {type(self.name).__name__}")
        if isinstance(self.type, bool) or not isinstance(self.type, (str, int)):
            raise TypeError(f"column type must be a type name or a type id, not {type(self.type).__name__}")
        if isinstance(self.type, str):
            type_id(self.type)
        elif not 0 <= self.type <= _U32_MAX:
            raise ValueError(f"column type id out of the u32 range: {self.type}")

    @property
    def type_id(self) -> int:
        return self.type if isinstance(self.type, int) else TYPE_IDS[self.type]

    @property
    def type_name(self) -> str | None:
        """The type's name, or None for an id the client does not know."""
        return TYPE_NAMES.get(self.type_id)


class _Layout:
    """Byte layout of one row type: value slots, padding, backwards null bitmap."""

    def __init__(self, columns: Sequence[Column]) -> None:
        infos = []
        for col in columns:
            info = _TYPES_BY_ID.get(col.type_id)
            if info is None:
                raise ValueError(f"column {col.name!r} has type id {col.type_id}, which has no "
                                 "row layout; send raw parts for it")
            infos.append(info)
        self.columns = list(columns)
        self.infos = infos
        self.offsets = []
        total = 0
        for info in infos:
            self.offsets.append(total)
            total += info.size
        self.unaligned_size = total
        self.any_nullable = any(c.nullable for c in columns)
        self.bitmap_size = (len(columns) + 7) // 8 if self.any_nullable else 0
        self.row_size = (total + self.bitmap_size + 3) & ~3
        self.is_varlen = any(i.varlen_row for i in infos)
        self.values = struct.Struct("<" + "".join(i.fmt for i in infos))
        # rows that need no per-value work go to struct in one call
        self.direct = not self.any_nullable and all(
            i.kind is not _Kind.PAIR and i.kind is not _Kind.BOOL for i in infos)

    def _where(self, r: int, c: int) -> str:
        return f"row {r}, column {self.columns[c].name!r} ({self.infos[c].name})"

    def _check_width(self, row: Sequence[Any], r: int) -> None:
        if len(row) != len(self.infos):
            raise ValueError(f"row {r} has {len(row)} values, the result has {len(self.infos)} columns")

    def _slot_values(self, value: Any, r: int, c: int) -> tuple[Any, ...]:
        """The struct arguments of one non-null fixed-size value, shape-checked."""
        info = self.infos[c]
        if info.kind is _Kind.PAIR:
            if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
                raise TypeError(f"{self._where(r, c)}: expected a pair, got {value!r}")
            return tuple(value)
        if info.kind is _Kind.BOOL:
            ok = value is True or value is False or type(value).__name__ == "bool_" or (
                isinstance(value, int) and value in (0, 1))
            if not ok:
                raise TypeError(f"{self._where(r, c)}: expected bool, got {value!r}")
        return (value,)

    def _pack_slot(self, buf: bytearray, base: int, value: Any, r: int, c: int) -> None:
        info = self.infos[c]
        args = self._slot_values(value, r, c)
        try:
            struct.pack_into("<" + info.fmt, buf, base + self.offsets[c], *args)
        except (struct.error, OverflowError) as exc:
            text = str(exc)
            kind = TypeError if "not an integer" in text or "not a float" in text else ValueError
            raise kind(f"{self._where(r, c)}: cannot store {value!r}: {text}") from None

    def _null(self, bitmap: bytearray, r: int, c: int) -> None:
        if not self.columns[c].nullable:
            raise ValueError(f"{self._where(r, c)}: None in a column that is not nullable")
        bitmap[c // 8] |= 1 << (c % 8)

    def _put_bitmap(self, buf: bytearray, base: int, bitmap: bytearray) -> None:
        end = base + self.row_size - 1
        for i, byte in enumerate(bitmap):
            buf[end - i] = byte

    def _pack_fixed_row(self, out: bytearray, base: int, row: Sequence[Any], r: int) -> None:
        self._check_width(row, r)
        bitmap = bytearray(self.bitmap_size)
        for c, value in enumerate(row):
            if value is None:
                self._null(bitmap, r, c)
            else:
                self._pack_slot(out, base, value, r, c)
        self._put_bitmap(out, base, bitmap)

    def pack_fixed(self, rows: Sequence[Sequence[Any]]) -> bytes:
        """All rows of a fixed-size row type, back to back."""
        if _np is not None and len(rows) >= 64 and self.row_size:
            packed = self._pack_fixed_numpy(rows)
            if packed is not None:
                return packed
        size = self.row_size
        out = bytearray(size * len(rows))
        pack_into = self.values.pack_into
        width = len(self.infos)
        for r, row in enumerate(rows):
            if self.direct and len(row) == width:
                try:
                    pack_into(out, r * size, *row)
                    continue
                except (struct.error, OverflowError):
                    pass  # the slow path below names the bad value
            self._pack_fixed_row(out, r * size, row, r)
        return bytes(out)

    def pack_varlen_row(self, row: Sequence[Any], r: int) -> bytes:
        """One row of a variable-length row type: fixed part, then the values' bytes."""
        self._check_width(row, r)
        fixed = bytearray(self.row_size)
        tail = bytearray()
        bitmap = bytearray(self.bitmap_size)
        for c, value in enumerate(row):
            info = self.infos[c]
            if value is None:
                self._null(bitmap, r, c)
            elif info.kind is _Kind.TEXT or info.kind is _Kind.BYTES:
                if info.kind is _Kind.TEXT and isinstance(value, str):
                    data = value.encode("utf-8")
                elif isinstance(value, (bytes, bytearray, memoryview)):
                    data = bytes(value)  # text columns take bytes too, sent unchecked
                else:
                    want = "str or bytes" if info.kind is _Kind.TEXT else "bytes"
                    raise TypeError(f"{self._where(r, c)}: expected {want}, got {type(value).__name__}")
                start = self.row_size + len(tail)
                if start + len(data) > _U32_MAX:
                    raise ValueError(f"{self._where(r, c)}: row larger than 4 GiB")
                _SLOT.pack_into(fixed, self.offsets[c], start, len(data))
                tail += data
            else:
                self._pack_slot(fixed, 0, value, r, c)
        self._put_bitmap(fixed, 0, bitmap)
        return bytes(fixed + tail)

    def _pack_fixed_numpy(self, rows: Sequence[Sequence[Any]]) -> bytes | None:
        """Column-wise packing; None hands the rows back to the struct path.

        Only inputs that NumPy converts exactly are taken here; anything doubtful
        (mixed types, floats in integer columns, values out of range) falls back,
        so both paths accept and refuse the same rows.
        """
        np = _np
        n = len(rows)
        ncols = len(self.infos)
        if set(map(len, rows)) != {ncols}:
            return None
        names, formats, offsets = [], [], []
        for c, info in enumerate(self.infos):
            names.append(f"c{c}")
            base = np.dtype("<" + (info.elem or info.fmt))
            formats.append((base, (2,)) if info.kind is _Kind.PAIR else base)
            offsets.append(self.offsets[c])
        nbitmap = (ncols + 7) // 8 if self.any_nullable else 0
        for k in range(nbitmap):
            names.append(f"n{k}")
            formats.append(np.dtype("u1"))
            offsets.append(self.row_size - 1 - k)
        dtype = np.dtype({"names": names, "formats": formats, "offsets": offsets,
                          "itemsize": self.row_size})
        out = np.zeros(n, dtype=dtype)
        for c, info in enumerate(self.infos):
            # one column at a time: zip(*rows) costs far more on large results
            values: Sequence[Any] = list(map(operator.itemgetter(c), rows))
            if self.columns[c].nullable:
                mask = [v is None for v in values]
                if any(mask):
                    zero: Any = (0, 0) if info.kind is _Kind.PAIR else 0
                    values = [zero if v is None else v for v in values]
                    bits = np.array(mask, dtype=np.uint8) << np.uint8(c % 8)
                    out[f"n{c // 8}"] |= bits
            try:
                arr = np.asarray(values)
            except (ValueError, TypeError, OverflowError):
                return None
            want_shape = (n, 2) if info.kind is _Kind.PAIR else (n,)
            if arr.shape != want_shape:
                return None
            kind = arr.dtype.kind
            elem = np.dtype("<" + (info.elem or info.fmt))
            if info.kind is _Kind.BOOL:
                if kind == "b":
                    pass
                elif kind in "iu" and (arr.size == 0 or (arr.min() >= 0 and arr.max() <= 1)):
                    arr = arr.astype(bool)
                else:
                    return None
            elif elem.kind in "iu":
                if kind not in "iub":
                    return None
                lim = np.iinfo(elem)
                if arr.size and (int(arr.min()) < lim.min or int(arr.max()) > lim.max):
                    return None
            else:  # floats
                if kind not in "iubf":
                    return None
                if kind != "f":
                    arr = arr.astype(np.float64)  # int -> double -> float, as struct rounds
                if elem.itemsize == 4 and arr.size:
                    finite = arr[np.isfinite(arr)]
                    if finite.size and float(np.abs(finite).max()) > float(np.finfo(np.float32).max):
                        return None
            out[f"c{c}"] = arr
        packed: bytes = out.tobytes()
        return packed


# ---------------------------------------------------------------------------
# Result items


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
                if len(p) > _U32_MAX:
                    raise ValueError(f"part too large for the wire: {len(p)} bytes")
            object.__setattr__(self, "_encoded_parts", parts)
            return
        rows = tuple(self.rows)
        object.__setattr__(self, "rows", rows)
        if not rows:
            return
        layout = _Layout(columns)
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
                if len(p) > _U32_MAX:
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


def _encode_columns(columns: Sequence[Column]) -> list[bytes]:
    out = [_U32.pack(len(columns))]
    for col in columns:
        out.append(encode_string(col.name))
        out.append(_U32.pack(col.type_id))
        out.append(b"\x01" if col.nullable else b"\x00")
    return out


def encode_result_payload(items: Iterable[ResultItem], guid: str | bytes = "") -> bytes:
    """The body of a ``QueryResult``: item count, then each item.

    ``guid`` is the trailer GUID text of items whose own ``guid`` is None.
    """
    items = list(items)
    out = [_U32.pack(len(items))]
    for item in items:
        if isinstance(item, ResultSet):
            out.append(_I32.pack(0))
            out.append(encode_string(""))
            out.extend(_encode_columns(item.columns))
            parts = item.encoded_parts
            out.append(_U32.pack(len(parts)))
            for p in parts:
                out.append(_U32.pack(len(p)))
                out.append(p)
        elif isinstance(item, QueryErrorItem):
            out.append(_I32.pack(item.code))
            out.append(encode_string(item.message))
            out.extend(_encode_columns(item.columns))
            out.append(_U32.pack(0))
        else:
            raise TypeError(f"result items must be ResultSet or QueryErrorItem, not {type(item).__name__}")
        out.append(encode_string(guid if item.guid is None else item.guid))
        out.append(encode_string(item.name))
        out.append(_U64.pack(item.exec_time))
    return b"".join(out)


# ---------------------------------------------------------------------------
# Server messages


def encode_error(tag: int) -> bytes:
    """``Error`` (refused credentials): body byte 0."""
    return encode_frame(Opcode.Error, tag, b"\x00")


def encode_auth_challenge(tag: int) -> bytes:
    """``AuthChallenge``: body byte 1."""
    return encode_frame(Opcode.AuthChallenge, tag, b"\x01")


def encode_auth_success(tag: int) -> bytes:
    """``AuthSuccess``: body byte 1."""
    return encode_frame(Opcode.AuthSuccess, tag, b"\x01")


def encode_pong(tag: int) -> bytes:
    """``Pong``: body byte 1."""
    return encode_frame(Opcode.Pong, tag, b"\x01")


def encode_cancel_result(tag: int, ok: bool) -> bytes:
    """``CancelResult``: opcode 13 with a one-byte body."""
    return encode_frame(Opcode.Result, tag, b"\x01" if ok else b"\x00")


def encode_query_result(tag: int, items: Iterable[ResultItem], guid: str | bytes = "") -> bytes:
    """``QueryResult``: opcode 13 with the result payload."""
    return encode_frame(Opcode.Result, tag, encode_result_payload(items, guid))


# ---------------------------------------------------------------------------
# Client messages, encoded (for tests that play the client)


def encode_auth(tag: int, org: str, user: str, password: str, method: str = AUTH_METHOD) -> bytes:
    """``Auth`` under the tag of the challenge it answers."""
    body = b"".join(encode_string(s) for s in (method, org, user, password))
    return encode_frame(Opcode.Auth, tag, body)


def encode_query(tag: int, sql: str | bytes, guid: int) -> bytes:
    """``Query`` with its SQL text and GUID."""
    return encode_frame(Opcode.Query, tag, encode_string(sql) + encode_string(guid_text(guid)))


def encode_cancel(tag: int, guid: int) -> bytes:
    """``Cancel`` naming a query by GUID."""
    return encode_frame(Opcode.Cancel, tag, encode_string(guid_text(guid)))


def encode_ping(tag: int) -> bytes:
    """``Ping``: body byte 1."""
    return encode_frame(Opcode.Ping, tag, b"\x01")
