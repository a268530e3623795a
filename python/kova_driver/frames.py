"""Deprecated: the old name of :mod:`kova_driver.dataframe`.

``kova_driver.to_pandas`` is the same function; ``from kova_driver.frames import
to_pandas`` still works and warns.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .dataframe import to_pandas as to_pandas

__all__ = ["to_pandas"]


def __getattr__(name: str) -> Any:
    if name != "to_pandas":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    warnings.warn("kova_driver.frames is deprecated: use kova_driver.to_pandas (kova_driver.dataframe.to_pandas)",
                  DeprecationWarning, stacklevel=2)
    from .dataframe import to_pandas

    return to_pandas
