"""Query results as pandas data frames with a choice of dtypes: :func:`to_pandas`.

``Rows.to_pandas()`` keeps one fixed dtype per column type. This function is built on
the Arrow export instead and gives real ``datetime64`` columns, pandas' nullable dtypes
(a null in an integer column is ``pd.NA``, not an error) or ``ArrowDtype`` columns.
"""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import TYPE_CHECKING, Any, Literal

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped, unused-ignore]

    from _kova_driver_py import Rows

__all__ = ["to_pandas"]

_BACKENDS = ("numpy", "pyarrow")
_TIMESTAMPS = ("float", "datetime64")
# Columns whose values are float seconds, alone or as a pair.
_TS = "ts"
_TS_PAIR = "tsrange"


def _require(name: str, extra: str) -> ModuleType:
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        raise ModuleNotFoundError(
            f"kova_driver.to_pandas requires the optional '{name}' dependency. "
            f"Install via the connector's [{extra}] or [all] extra."
        ) from exc


def to_pandas(
    rows: Rows,
    *,
    dtype_backend: Literal["numpy", "pyarrow"] = "numpy",
    timestamps: Literal["float", "datetime64"] = "float",
) -> pandas.DataFrame:
    """A pandas data frame of a result, one column per result column, in order.

    ``dtype_backend="numpy"`` gives NumPy columns where no value is null and pandas'
    nullable dtypes (``Int32``, ``UInt8``, ``boolean`` ...) for nullable integer and
    bool columns; text, blob and shape columns are ``object`` columns of ``str`` and
    ``bytes``; ranges, changes and points are ``object`` columns of tuples.
    ``dtype_backend="pyarrow"`` gives ``pd.ArrowDtype`` columns of the Arrow types
    of the export (ranges, changes and points as Arrow structs).

    ``timestamps="float"`` keeps ``ts`` values as the float seconds that ``to_list()``
    gives (exactly), ``epoch`` values as whole seconds (``uint32``); ``"datetime64"``
    gives UTC timestamps: ``ts`` at microseconds (null for NaN and infinities), ``epoch``
    at seconds.

    Raises:
        ValueError: an unknown ``dtype_backend`` or ``timestamps``.
        ModuleNotFoundError: pandas or pyarrow is not installed.
        RuntimeError: a text value that is not UTF-8, or a malformed row.
    """
    if dtype_backend not in _BACKENDS:
        raise ValueError(f"dtype_backend must be 'numpy' or 'pyarrow', not {dtype_backend!r}")
    if timestamps not in _TIMESTAMPS:
        raise ValueError(f"timestamps must be 'float' or 'datetime64', not {timestamps!r}")
    pd = _require("pandas", "convert")
    pa = _require("pyarrow", "arrow")
    import _kova_driver_py

    columns = rows.row_type.columns
    batch = pa.record_batch(rows)
    seconds: dict[int, Any] = {}
    if timestamps == "float":
        seconds = _float_seconds(rows, columns)

    series = []
    for i, (_, type_name, nullable) in enumerate(columns):
        arr = batch.column(i)
        if timestamps == "float":
            arr = _float_mode(pa, arr, type_name, seconds.get(i))
        if dtype_backend == "pyarrow":
            series.append(_arrow_column(pd, arr))
        else:
            series.append(_numpy_column(pd, pa, arr, nullable))
    # put together as Rows.to_pandas() does, by the extension's own pandas script
    return _kova_driver_py._pandas_frame(series, [col[0] for col in columns])


def _float_seconds(rows: Any, columns: list[tuple[str, str, bool]]) -> dict[int, Any]:
    """The exact float seconds of the ts and tsrange columns, by column index, as
    (values, nulls): float64 values of shape (n,) or (n, 2) and a bool array, True
    for a null.

    The Arrow export rounds ts to microseconds, so these are read from the rows
    themselves, one pass per column.
    """
    import _kova_driver_py

    np = importlib.import_module("numpy")
    out = {}
    n = len(rows)
    for i, (_, type_name, _) in enumerate(columns):
        if type_name not in (_TS, _TS_PAIR):
            continue
        data, nulls, width = _kova_driver_py._float_column(rows, i)
        values = np.frombuffer(data, dtype=np.float64)
        if width == 0:   # every value null
            values = np.full(n * (2 if type_name == _TS_PAIR else 1), np.nan)
        if type_name == _TS_PAIR:
            values = values.reshape(n, 2)
        out[i] = (values, np.frombuffer(nulls, dtype=np.bool_))
    return out


def _float_mode(pa: Any, arr: Any, type_name: str, exact: Any) -> Any:
    """The column with ts values as float64 seconds and epoch values as uint32 seconds."""
    typ = arr.type
    if exact is not None:
        values, nulls = exact
        has_nulls = bool(nulls.any())
        if type_name == _TS:
            return pa.array(values, type=pa.float64(), mask=nulls if has_nulls else None)
        return pa.StructArray.from_arrays(
            [pa.array(values[:, 0], pa.float64()), pa.array(values[:, 1], pa.float64())],
            names=["lower", "upper"], mask=pa.array(nulls) if has_nulls else None,
        )
    if pa.types.is_timestamp(typ):
        return arr.cast(pa.int64()).cast(pa.uint32())
    if pa.types.is_struct(typ) and any(pa.types.is_timestamp(f.type) for f in typ):
        fields = [arr.field(k) for k in range(typ.num_fields)]
        return pa.StructArray.from_arrays(
            [f.cast(pa.int64()).cast(pa.uint32()) for f in fields],
            names=[f.name for f in typ], mask=arr.is_null() if arr.null_count else None,
        )
    return arr


def _pairs(pa: Any, arr: Any) -> list[Any]:
    """A struct column as tuples of its fields' values, a null as None; timestamps as pandas
    Timestamps."""
    children = []
    for k in range(arr.type.num_fields):
        child = arr.field(k)
        if pa.types.is_timestamp(child.type):
            children.append(list(child.to_pandas()))
        else:
            children.append(child.to_pylist())
    valid = arr.is_valid().to_pylist()
    return [tuple(v) if ok else None for ok, *v in zip(valid, *children, strict=True)]


def _nullable_dtypes(pd: Any, pa: Any) -> dict[Any, Any]:
    return {
        pa.int8(): pd.Int8Dtype(), pa.int16(): pd.Int16Dtype(), pa.int32(): pd.Int32Dtype(),
        pa.int64(): pd.Int64Dtype(), pa.uint8(): pd.UInt8Dtype(), pa.uint16(): pd.UInt16Dtype(),
        pa.uint32(): pd.UInt32Dtype(), pa.uint64(): pd.UInt64Dtype(), pa.bool_(): pd.BooleanDtype(),
    }


def _numpy_column(pd: Any, pa: Any, arr: Any, nullable: bool) -> Any:
    typ = arr.type
    if pa.types.is_struct(typ):
        return pd.Series(_pairs(pa, arr), dtype=object)
    if (pa.types.is_string(typ) or pa.types.is_large_string(typ) or pa.types.is_binary(typ)
            or pa.types.is_large_binary(typ)):
        return pd.Series(arr.to_numpy(zero_copy_only=False), dtype=object, copy=False)
    if pa.types.is_timestamp(typ):
        return arr.to_pandas()
    if nullable and (pa.types.is_integer(typ) or pa.types.is_boolean(typ)):
        return arr.to_pandas(types_mapper=_nullable_dtypes(pd, pa).get)
    # numbers without nulls, and floats (a null is NaN)
    return pd.Series(arr.to_numpy(zero_copy_only=False, writable=True), copy=False)


def _arrow_column(pd: Any, arr: Any) -> Any:
    return arr.to_pandas(types_mapper=pd.ArrowDtype)
