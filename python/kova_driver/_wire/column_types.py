"""The column types of the KOVA wire format: names, ids, slot formats, and Column."""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass

from .frames import U32_MAX

__all__ = ["Kind", "TypeInfo", "TYPES", "TYPES_BY_ID", "TYPE_IDS", "TYPE_NAMES", "type_id", "Column"]


class Kind(enum.Enum):
    BOOL = "bool"
    INT = "int"
    FLOAT = "float"
    PAIR = "pair"
    TEXT = "text"
    BYTES = "bytes"


@dataclass(frozen=True, slots=True)
class TypeInfo:
    name: str
    id: int
    kind: Kind
    fmt: str  # struct format of the slot; "II" (offset, length) for variable-length values
    size: int
    varlen_row: bool  # makes the row type variable-length (one row per part)
    elem: str = ""  # element format of pairs


def _build_type_table() -> dict[str, TypeInfo]:
    table: dict[str, TypeInfo] = {}

    def add(name: str, tid: int, kind: Kind, fmt: str, varlen_row: bool = False, elem: str = "") -> None:
        table[name] = TypeInfo(name, tid, kind, fmt, struct.calcsize("<" + fmt), varlen_row, elem)

    add("bool", 0, Kind.BOOL, "?")
    scalars = [("i8", "b"), ("u8", "B"), ("i16", "h"), ("u16", "H"), ("i32", "i"),
               ("u32", "I"), ("i64", "q"), ("u64", "Q"), ("f32", "f"), ("f64", "d")]
    for base, (name, fmt) in enumerate(scalars, start=1):
        kind = Kind.FLOAT if fmt in "fd" else Kind.INT
        add(name, base, kind, fmt)
        add(name + "range", base + 11, Kind.PAIR, fmt * 2, elem=fmt)
        add(name + "change", base + 41, Kind.PAIR, fmt * 2, elem=fmt)
    add("ts", 30, Kind.FLOAT, "d")
    add("tp", 31, Kind.FLOAT, "d")
    add("tsrange", 32, Kind.PAIR, "dd", elem="d")
    add("epoch", 34, Kind.INT, "I")
    add("epochrange", 35, Kind.PAIR, "II", elem="I")
    for prefix, base in (("", 81), ("g", 91)):
        # a point is stored in place as two doubles, yet counts as variable-length
        add(prefix + "point", base, Kind.PAIR, "dd", varlen_row=True, elem="d")
        for i, kind_name in enumerate(("line", "polygon", "mpoint", "mline", "mpolygon"), start=1):
            add(prefix + kind_name, base + i, Kind.BYTES, "II", varlen_row=True)
    add("text", 100, Kind.TEXT, "II", varlen_row=True)
    add("blob", 101, Kind.BYTES, "II", varlen_row=True)
    return table


TYPES = _build_type_table()
TYPES_BY_ID = {t.id: t for t in TYPES.values()}

#: Type name -> wire type id, for every id a server may send.
TYPE_IDS: dict[str, int] = {t.name: t.id for t in TYPES.values()}
#: Wire type id -> type name.
TYPE_NAMES: dict[int, str] = {t.id: t.name for t in TYPES.values()}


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
        elif not 0 <= self.type <= U32_MAX:
            raise ValueError(f"column type id out of the u32 range: {self.type}")

    @property
    def type_id(self) -> int:
        return self.type if isinstance(self.type, int) else TYPE_IDS[self.type]

    @property
    def type_name(self) -> str | None:
        """The type's name, or None for an id the client does not know."""
        return TYPE_NAMES.get(self.type_id)
