"""Conversion of query result rows to a pandas data frame.

The extension compiles this file into itself and runs it once, as the module
``to_pandas``, the first time ``Rows.to_pandas()`` is called. It uses only the
public interface of ``Rows`` and ``RowType``, and decides every column dtype
from the column's type name.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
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

pd = import_optional("pandas", "Pandas DataFrame")

Converter = Callable[[Any], Any]

OBJECT_TYPES = frozenset({"bstr", "bstr?"}) | SHAPE_TYPES

_PAIR_SUFFIXES = ("range", "range?", "change", "change?")


def simple_pd_dtype(name: str) -> str:
    """Dtype name of a scalar type name; nullable types get pandas' nullable dtypes."""
    if name == "bool":
        return "bool"
    if name == "bool?":
        return "boolean"
    bits = name.removesuffix("?")[1:]
    if name in INT_NON_NULL:
        return "int" + bits
    if name in INT_NULL:
        return "Int" + bits
    if name in UINT_NON_NULL:
        return "uint" + bits
    if name in UINT_NULL:
        return "UInt" + bits
    if name in FLOAT_TYPES:
        return "float" + bits
    if name in FLOAT_TIME_TYPES:
        return "float64"
    if name == "epoch":
        return "uint32"
    if name == "epoch?":
        return "UInt32"
    if name in ("str", "str?"):
        return "string"
    return "object"


def to_pd_dtype(name: str) -> str:
    """Column dtype of a type name: ranges and changes are columns of tuples."""
    if name.endswith(_PAIR_SUFFIXES):
        return "object"
    return simple_pd_dtype(name)


def pd_val_conv(name: str) -> Converter | None:
    """Converter for range and change values: a pair of scalars of the element dtype."""
    if not name.endswith(_PAIR_SUFFIXES):
        return None
    inner = name.removesuffix("?").removesuffix("range").removesuffix("change")
    dtype = simple_pd_dtype(inner)
    if dtype == "object":
        return None
    scalar = pd.Series([], dtype=dtype).dtype.type
    return lambda v: None if v is None else (scalar(v[0]), scalar(v[1]))


_NUMPY_DTYPES = frozenset(
    {"bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64"}
)


def _columns_of(rows: Any, count: int) -> list[Any] | None:
    """Each column's values, read in one pass over the rows: (format, data, nulls)
    as the extension's ``_columns`` gives them. None for an object that is not the
    extension's Rows, or when a column cannot be read (then ``to_list()`` gives
    the error that a caller sees)."""
    import _kova_driver_py

    if type(rows) is not _kova_driver_py.Rows or len(rows) == 0:
        return None
    try:
        return _kova_driver_py._columns(rows)
    except (RuntimeError, ValueError):
        return None


def _fast_series(name: str, type_name: str, nullable: bool, column: Any) -> Any:
    """The column's series from packed values, or None where only the list of
    values gives the same result (and the same error)."""
    fmt, data, nulls = column
    dtype = to_pd_dtype(type_name)
    if fmt == "O" or dtype not in _NUMPY_DTYPES:
        return None
    np = import_optional("numpy", "Pandas DataFrame")
    values = np.frombuffer(data, dtype=fmt)
    null = np.frombuffer(nulls, dtype=np.bool_)
    if null.any():
        if not dtype.startswith("float"):
            return None
        values = values.copy()
        values[null] = np.nan
    return pd.Series(values.astype(dtype, copy=True), dtype=dtype, copy=False)


def _series(name: str, type_name: str, nullable: bool, vals: Sequence[Any]) -> Any:
    dtype = to_pd_dtype(type_name)
    if nullable and dtype == "bool" and any(v is None for v in vals):
        # pandas would store the null as False without complaint.
        raise TypeError(
            f"column '{name}' holds a null, which a 'bool' column cannot hold"
        )
    conv = pd_val_conv(type_name)
    if conv is not None:
        vals = [conv(v) for v in vals]
    return pd.Series(vals, dtype=dtype)


def _values(column: Any) -> list[Any]:
    """The column's values as to_list() gives them."""
    fmt, data, nulls = column
    if fmt == "O":
        return data  # type: ignore[no-any-return]
    np = import_optional("numpy", "Pandas DataFrame")
    values = np.frombuffer(data, dtype=fmt).tolist()
    return [None if n else v for v, n in zip(values, nulls, strict=True)]


def frame_of(series: Sequence[Any], names: Sequence[str]) -> Any:
    """The data frame of these column series, in order, under these names.

    kova_driver.to_pandas puts its frames together here too (the extension
    hands it this function), so both conversions join and name columns alike.
    """
    if not series:
        return pd.DataFrame()
    # Joined at once: adding columns one by one fragments the frame, and
    # assigning by name would let a later column replace an earlier one of
    # the same name.
    frame = pd.DataFrame(dict(enumerate(series)), copy=False)
    frame.columns = list(names)
    return frame


def to_pd_df(rows: Any) -> Any:
    """Converts rows to a pandas data frame with one column per result column."""
    columns = rows.row_type.columns
    read = _columns_of(rows, len(columns))

    series = []
    if read is not None:
        for (name, type_name, nullable), column in zip(columns, read, strict=True):
            s = _fast_series(name, type_name, nullable, column)
            series.append(s if s is not None else _series(name, type_name, nullable, _values(column)))
    else:
        data = rows.to_list()
        values: Sequence[Sequence[Any]]
        if data:
            values = list(zip(*data, strict=True))
        else:
            values = [() for _ in columns]
        for (name, type_name, nullable), vals in zip(columns, values, strict=True):
            series.append(_series(name, type_name, nullable, vals))

    return frame_of(series, [col[0] for col in columns])
