"""Query results as Arrow data: :func:`to_arrow` and :class:`ResultStream`.

Every ``Rows`` speaks the Arrow PyCapsule protocol itself (``__arrow_c_schema__``,
``__arrow_c_array__``, ``__arrow_c_stream__``), so pyarrow, polars, DuckDB and other
Arrow consumers take it directly. This module adds a stream over several results
and a pyarrow convenience; pyarrow is needed only by :func:`to_arrow` (the
``arrow`` extra installs it).
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pyarrow  # type: ignore[import-untyped, unused-ignore]

    from _kova_driver_py import Rows

__all__ = ["ResultStream", "to_arrow"]

_MISSING_PYARROW = (
    "Conversion to an Arrow table requires the optional 'pyarrow' dependency. "
    "Install via the connector's [arrow] extra."
)


class ResultStream:
    """Several results with the same columns as one Arrow stream of record batches,
    one batch per result, in order (the ``__arrow_c_stream__`` protocol).

    A column that is nullable in one of the results is nullable in the stream.

    Raises (when a consumer asks for the stream):
        ValueError: no results, or results whose column names or types differ.
        RuntimeError: a result holds a text value that is not UTF-8 or a malformed row.
    """

    __slots__ = ("_results",)

    def __init__(self, results: Iterable[Rows]) -> None:
        self._results = list(results)

    def __arrow_c_stream__(self, requested_schema: object = None) -> Any:
        """A PyCapsule named 'arrow_array_stream'. The requested schema is not applied:
        consumers cast the data they receive."""
        import _kova_driver_py

        return _kova_driver_py._arrow_c_stream(self._results, requested_schema)

    def __len__(self) -> int:
        return len(self._results)


def to_arrow(rows: Rows | Iterable[Rows]) -> pyarrow.Table:
    """A ``pyarrow.Table`` of one result, or of several results with the same columns
    (one record batch each). See the Arrow page of the documentation for the type of
    each column.

    Raises:
        ModuleNotFoundError: pyarrow is not installed (the ``arrow`` extra installs it).
        ValueError: several results whose columns differ, or none.
        RuntimeError: a text value that is not UTF-8, or a malformed row (for several
            results, pyarrow's ``ArrowInvalid`` with the same message, as the stream
            reports it).
    """
    try:
        import pyarrow as pa
    except ModuleNotFoundError as exc:
        raise ModuleNotFoundError(_MISSING_PYARROW) from exc
    if hasattr(rows, "__arrow_c_array__"):
        # One batch: the driver's own exceptions reach the caller unchanged.
        return pa.Table.from_batches([pa.record_batch(rows)])
    return pa.RecordBatchReader.from_stream(ResultStream(rows)).read_all()
