"""Conversion of query result rows to a NumPy structured array.

The extension compiles this file into itself and runs it once, as the module
``to_numpy``, the first time ``Rows.to_numpy()`` is called. It uses only the
public interface of ``Rows`` and ``RowType``, and decides every field dtype
from the column's type name.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from _kova_conversion_common import (
    FLOAT_TIME_TYPES,
    FLOAT_TYPES,
    INT_NON_NULL,
    INT_NULL,
    SHAPE_TYPES,
    UINT_NON_NULL,
    UINT_NULL,
    import_optional,
)

np = import_optional("numpy", "NumPy array")

# A field dtype: a dtype name, or (element dtype name, 2) for a pair.
FieldDtype = str | tuple[str, int]
Converter = Callable[[Any], Any]

OBJECT_TYPES = frozenset({"str", "str?", "bstr", "bstr?"}) | SHAPE_TYPES


def simple_np_dtype(name: str) -> str:
    """Dtype name of a scalar type name; "object" for whatever has no better one."""
    if name == "bool":
        return "bool"
    if name == "bool?":
        return "object"
    bits = name.removesuffix("?")[1:]
    if name in INT_NON_NULL:
        return "int" + bits
    if name in UINT_NON_NULL:
        return "uint" + bits
    if name in INT_NULL or name in UINT_NULL:
        # NumPy integers have no null; Python objects do.
        return "object"
    if name in FLOAT_TYPES:
        # A null becomes NaN.
        return "float" + bits
    if name in FLOAT_TIME_TYPES:
        return "float64"
    if name == "epoch":
        return "uint32"
    return "object"


def to_np_dtype(name: str) -> FieldDtype:
    """Field dtype of a type name: ranges and changes become two-element sub-arrays."""
    if name.endswith(("range", "change")):
        return (simple_np_dtype(name.removesuffix("range").removesuffix("change")), 2)
    if name.endswith(("range?", "change?")):
        return "object"
    return simple_np_dtype(name)


def np_record_dtype(row_type: Any) -> list[tuple[str, FieldDtype]]:
    """The record dtype of a row type, as a list of (field name, field dtype)."""
    return [(col[0], to_np_dtype(col[1])) for col in row_type.columns]


def np_val_conv(name: str) -> Converter | None:
    """Converter for the values of a nullable type that is stored as objects.

    The non-null values become NumPy scalars (or arrays, for pairs) of the dtype
    that the type would have without its null, so they keep their width.
    """
    if not name.endswith("?"):
        return None
    if to_np_dtype(name) != "object":
        return None
    inner = to_np_dtype(name[:-1])
    if inner == "object":
        return None
    if isinstance(inner, tuple):
        elem = np.dtype(inner[0])
        return lambda v: None if v is None else np.array(v, dtype=elem)
    scalar = np.dtype(inner).type
    return lambda v: None if v is None else scalar(v)


def is_fixed_size(dtype: FieldDtype) -> bool:
    """Whether a field dtype has a fixed binary size that the packed image matches."""
    name = dtype[0] if isinstance(dtype, tuple) else dtype
    return name == "bool" or name.startswith(("int", "uint", "float"))


def _refuse_null(column: str) -> Converter:
    # NumPy would store a null in a bool field as False without complaint.
    def conv(v: Any) -> Any:
        if v is None:
            raise TypeError(
                f"column '{column}' holds a null, which a 'bool' field cannot hold"
            )
        return v

    return conv


def to_np_arr(rows: Any) -> Any:
    """Converts rows to a NumPy structured array.

    Results without nullable columns whose fields all have a fixed size are read
    in one pass from the packed image of ``rows.to_bytes()``; the array lies
    over that bytes object and is read-only. Everything else goes through
    ``rows.to_list()``.
    """
    row_type = rows.row_type
    record = np_record_dtype(row_type)
    if not row_type.any_nullable() and all(is_fixed_size(dt) for _, dt in record):
        dtype = np.dtype(record).newbyteorder("<")
        if dtype.itemsize == 0:
            # No columns: there are no bytes to lie over.
            arr = np.empty(len(rows), dtype=dtype)
            arr.flags.writeable = False
            return arr
        return np.frombuffer(rows.to_bytes(), dtype=dtype, count=len(rows))

    columns = rows.row_type.columns
    convs: list[Converter | None] = [np_val_conv(col[1]) for col in columns]
    for i, (name, type_name, nullable) in enumerate(columns):
        if nullable and convs[i] is None and to_np_dtype(type_name) == "bool":
            convs[i] = _refuse_null(name)
    data = rows.to_list()
    if any(c is not None for c in convs):
        data = [
            tuple(v if c is None else c(v) for v, c in zip(row, convs, strict=True))
            for row in data
        ]
    return np.array(data, dtype=record)
