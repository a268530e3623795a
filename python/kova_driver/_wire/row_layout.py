"""The row layout of result sets, and the only packer of rows into it.

A row is its value slots back to back (a text or blob value is an
(offset, length) slot pointing behind the fixed part), padded to four bytes,
with the null bitmap written backwards from the row's last byte.
:func:`row_shape` computes that layout once for both packers here:
:class:`RowLayout` packs rows of Python values (the test server), and
:func:`pack_columns` packs whole columns of NumPy arrays (the development
server, where speed matters). NumPy is optional for the first.
"""

from __future__ import annotations

import operator
import struct
from dataclasses import dataclass
from typing import Any, Sequence

from .frames import U32_MAX
from .column_types import TYPES, TYPES_BY_ID, Column, Kind

np: Any
try:
    import numpy as np
except ImportError:  # pragma: no cover - exercised only without NumPy
    np = None
# What RowLayout packs with; tests set it to None to compare with the struct path.
_np: Any = np

__all__ = [
    "row_shape",
    "RowLayout",
    "ResultRangeError",
    "PackedRows",
    "pack_columns",
    "MAX_COLUMNS",
    "MAX_ROW_SIZE",
]

MAX_COLUMNS = 1024
MAX_ROW_SIZE = 65535
# Fixed-size rows go out in parts of about this size: large enough that the
# per-part overhead vanishes, small enough that no part nears the 32-bit limit.
_PART_BYTES = 1 << 26
# Bound on the temporary index arrays of the variable-length packer.
_SCATTER_BYTES = 1 << 22
_SLOT = struct.Struct("<II")
_U32 = struct.Struct("<I")


class ResultRangeError(ValueError):
    """A result that cannot be carried by the wire: answered as "result out of range"."""


def row_shape(slot_sizes: Sequence[int], any_nullable: bool) -> tuple[list[int], int, int]:
    """Slot offsets, null bitmap size and row size of a row type.

    The bitmap is there only when some column is nullable; it then has one
    bit per column.
    """
    offsets = []
    total = 0
    for size in slot_sizes:
        offsets.append(total)
        total += size
    bitmap_size = (len(slot_sizes) + 7) // 8 if any_nullable else 0
    return offsets, bitmap_size, (total + bitmap_size + 3) & ~3


def _record_dtype(fields: list[tuple[str, Any, int]], bitmap_size: int, base: int,
                  row_size: int) -> Any:
    """A structured dtype over one row: ``fields`` (name, format, offset in the row),
    then bitmap bytes ``n0``, ``n1`` ... from the row's end backwards; ``base``
    bytes come before the row."""
    names = [f[0] for f in fields]
    formats = [f[1] for f in fields]
    offsets = [base + f[2] for f in fields]
    for k in range(bitmap_size):
        names.append(f"n{k}")
        formats.append(np.dtype("u1"))
        offsets.append(base + row_size - 1 - k)
    return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                     "itemsize": base + row_size})


# ---------------------------------------------------------------------------
# Rows of Python values


class RowLayout:
    """Byte layout of one row type: value slots, padding, backwards null bitmap."""

    def __init__(self, columns: Sequence[Column]) -> None:
        infos = []
        for col in columns:
            info = TYPES_BY_ID.get(col.type_id)
            if info is None:
                raise ValueError(f"column {col.name!r} has type id {col.type_id}, which has no "
                                 "row layout; send raw parts for it")
            infos.append(info)
        self.columns = list(columns)
        self.infos = infos
        self.any_nullable = any(c.nullable for c in columns)
        self.offsets, self.bitmap_size, self.row_size = row_shape([i.size for i in infos], self.any_nullable)
        self.is_varlen = any(i.varlen_row for i in infos)
        self.values = struct.Struct("<" + "".join(i.fmt for i in infos))
        # rows that need no per-value work go to struct in one call
        self.direct = not self.any_nullable and all(
            i.kind is not Kind.PAIR and i.kind is not Kind.BOOL for i in infos)

    def _where(self, r: int, c: int) -> str:
        return f"row {r}, column {self.columns[c].name!r} ({self.infos[c].name})"

    def _check_width(self, row: Sequence[Any], r: int) -> None:
        if len(row) != len(self.infos):
            raise ValueError(f"row {r} has {len(row)} values, the result has {len(self.infos)} columns")

    def _slot_values(self, value: Any, r: int, c: int) -> tuple[Any, ...]:
        """The struct arguments of one non-null fixed-size value, shape-checked."""
        info = self.infos[c]
        if info.kind is Kind.PAIR:
            if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
                raise TypeError(f"{self._where(r, c)}: expected a pair, got {value!r}")
            return tuple(value)
        if info.kind is Kind.BOOL:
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
            elif info.kind is Kind.TEXT or info.kind is Kind.BYTES:
                if info.kind is Kind.TEXT and isinstance(value, str):
                    data = value.encode("utf-8")
                elif isinstance(value, (bytes, bytearray, memoryview)):
                    data = bytes(value)  # text columns take bytes too, sent unchecked
                else:
                    want = "str or bytes" if info.kind is Kind.TEXT else "bytes"
                    raise TypeError(f"{self._where(r, c)}: expected {want}, got {type(value).__name__}")
                start = self.row_size + len(tail)
                if start + len(data) > U32_MAX:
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
        fields: list[tuple[str, Any, int]] = []
        for c, info in enumerate(self.infos):
            base = np.dtype("<" + (info.elem or info.fmt))
            fields.append((f"c{c}", (base, (2,)) if info.kind is Kind.PAIR else base, self.offsets[c]))
        dtype = _record_dtype(fields, self.bitmap_size, 0, self.row_size)
        out = np.zeros(n, dtype=dtype)
        for c, info in enumerate(self.infos):
            # one column at a time: zip(*rows) costs far more on large results
            values: Sequence[Any] = list(map(operator.itemgetter(c), rows))
            if self.columns[c].nullable:
                mask = [v is None for v in values]
                if any(mask):
                    zero: Any = (0, 0) if info.kind is Kind.PAIR else 0
                    values = [zero if v is None else v for v in values]
                    bits = np.array(mask, dtype=np.uint8) << np.uint8(c % 8)
                    out[f"n{c // 8}"] |= bits
            try:
                arr = np.asarray(values)
            except (ValueError, TypeError, OverflowError):
                return None
            want_shape = (n, 2) if info.kind is Kind.PAIR else (n,)
            if arr.shape != want_shape:
                return None
            kind = arr.dtype.kind
            elem = np.dtype("<" + (info.elem or info.fmt))
            if info.kind is Kind.BOOL:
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
# Columns of NumPy arrays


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
    lengths: Any = None  # text and blob: each row's byte count
    offset: int = 0

    @property
    def varlen(self) -> bool:
        return TYPES[self.wire].kind in (Kind.TEXT, Kind.BYTES)

    @property
    def size(self) -> int:
        return TYPES[self.wire].size

    @property
    def dtype(self) -> str:
        return "<" + TYPES[self.wire].fmt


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
    info = TYPES[wire]
    if info.kind is Kind.PAIR:
        raise ValueError(f"column {name!r}: {wire} values cannot be packed by column")
    if info.kind in (Kind.TEXT, Kind.BYTES):
        blob, counts = _joined(wire, values, lengths)
        if mask is not None:
            counts[mask] = 0
        return _Col(name, wire, blob, mask, counts)
    if wire == "epoch":
        seconds = values.astype(np.float64, copy=False)
        bad = ~np.isfinite(seconds) | (seconds < 0) | (seconds > U32_MAX)
        if mask is not None:
            bad &= ~mask
        if bad.any():
            first = seconds[int(np.argmax(bad))]
            raise ResultRangeError(
                f"column {name!r}: the date {_date_text(float(first))} is outside the range of the "
                "epoch type (1970-01-01 to 2106-02-07); cast it to TIMESTAMP or VARCHAR")
        if mask is not None:
            seconds = np.where(mask, 0.0, seconds)
        return _Col(name, wire, seconds.astype("<u4"), mask)
    return _Col(name, wire, values.astype("<" + info.fmt, copy=False), mask)


def _column_dtype(cols: list[_Col], base: int, row_size: int, nbitmap: int) -> Any:
    # base 4: a variable-length row goes with its part length in front
    fields: list[tuple[str, Any, int]] = [("length", "<u4", -base)] if base else []
    for c, col in enumerate(cols):
        if col.varlen:
            fields += [(f"o{c}", "<u4", col.offset), (f"l{c}", "<u4", col.offset + 4)]
        else:
            fields.append((f"c{c}", col.dtype, col.offset))
    return _record_dtype(fields, nbitmap, base, row_size)


def _fill(rec: Any, cols: list[_Col], nbitmap: int) -> None:
    for c, col in enumerate(cols):
        if not col.varlen:
            rec[f"c{c}"] = col.data
    for k in range(nbitmap):
        byte = np.zeros(len(rec), np.uint8)
        for c in range(8 * k, min(8 * k + 8, len(cols))):
            mask = cols[c].mask
            if mask is not None:
                byte |= mask.astype(np.uint8) << np.uint8(c % 8)
        rec[f"n{k}"] = byte


def pack_columns(names: Sequence[str], wire_types: Sequence[str], arrays: Sequence[Any],
                 lengths: Sequence[Any] | None = None, nullable: Sequence[bool] | None = None) -> PackedRows:
    """Lay out the columns' values (one array per column, all of one length) in the row format.

    ``lengths`` may give, for text and blob columns, each value's byte count
    (None elsewhere); they are computed here when missing.

    Fixed-size row types go into parts of whole rows; a row type with a text or
    blob column goes one row per part. A column is nullable when it holds a
    null, or when ``nullable`` says so (the batches of one streamed result
    share the row type of the whole). Raises :class:`ResultRangeError` for
    what the wire cannot carry.
    """
    if len(names) > MAX_COLUMNS:
        raise ResultRangeError(f"the result has {len(names)} columns; at most {MAX_COLUMNS} are supported")
    if np is None:
        raise RuntimeError("packing columns needs NumPy")
    if lengths is None:
        lengths = [None] * len(names)
    cols = [_prepare(name, wire, values, count)
            for name, wire, values, count in zip(names, wire_types, arrays, lengths)]
    if nullable is not None:
        for col, null in zip(cols, nullable):
            if null and col.mask is None:
                col.mask = np.zeros(len(col.data) if col.lengths is None else len(col.lengths), bool)
    n = len(arrays[0]) if cols else 0
    any_nullable = any(col.mask is not None for col in cols)
    offsets, nbitmap, row_size = row_shape([col.size for col in cols], any_nullable)
    for col, offset in zip(cols, offsets):
        col.offset = offset
    if row_size > MAX_ROW_SIZE:
        raise ResultRangeError(f"a row of the result takes {row_size} bytes; at most {MAX_ROW_SIZE} are supported")
    nullable = tuple(col.mask is not None for col in cols)
    if n == 0 or not cols:
        return PackedRows(nullable, (), 0, 0)
    if any(col.varlen for col in cols):
        return _pack_varlen(cols, n, row_size, nbitmap, nullable)
    return _pack_fixed(cols, n, row_size, nbitmap, nullable)


def _pack_fixed(cols: list[_Col], n: int, row_size: int, nbitmap: int,
                nullable: tuple[bool, ...]) -> PackedRows:
    rec = np.zeros(n, _column_dtype(cols, 0, row_size, nbitmap))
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
    rec = np.zeros(n, _column_dtype(cols, 4, row_size, nbitmap))
    _fill(rec, cols, nbitmap)
    running = np.full(n, row_size, np.int64)
    tails: list[tuple[_Col, np.ndarray]] = []
    for c, col in enumerate(cols):
        if not col.varlen:
            continue
        tails.append((col, running.copy()))
        rec[f"o{c}"] = np.minimum(running, U32_MAX)
        rec[f"l{c}"] = np.minimum(col.lengths, U32_MAX)
        running += col.lengths
    if int(running.max()) > U32_MAX:
        row = int(np.argmax(running > U32_MAX))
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
