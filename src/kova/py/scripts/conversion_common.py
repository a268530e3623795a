"""What the NumPy and pandas conversion scripts share.

The extension compiles this file into itself and runs it once, as the module
``_kova_conversion_common``, before the first conversion script; the scripts
import their type-name sets and their import guard from it.
"""

from __future__ import annotations

import importlib
from types import ModuleType

INT_NON_NULL = frozenset({"i8", "i16", "i32", "i64"})
INT_NULL = frozenset({"i8?", "i16?", "i32?", "i64?"})
UINT_NON_NULL = frozenset({"u8", "u16", "u32", "u64"})
UINT_NULL = frozenset({"u8?", "u16?", "u32?", "u64?"})
FLOAT_TYPES = frozenset({"f32", "f64", "f32?", "f64?"})
FLOAT_TIME_TYPES = frozenset({"ts", "tp", "ts?", "tp?"})
_SHAPES = ("point", "line", "polygon", "mpoint", "mline", "mpolygon")
# Geometric and geographic shapes, plain and nullable: both scripts keep them as objects.
SHAPE_TYPES = frozenset(
    list(_SHAPES)
    + [s + "?" for s in _SHAPES]
    + ["g" + s for s in _SHAPES]
    + ["g" + s + "?" for s in _SHAPES]
)


def import_optional(name: str, target: str) -> ModuleType:
    """Imports the optional library a conversion needs.

    A missing library becomes a ModuleNotFoundError that says which extra
    installs it (the original as its cause); any other import failure passes
    through unchanged.
    """
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as err:
        raise ModuleNotFoundError(
            f"Conversion to {target} requires the optional '{name}' dependency. "
            f"Install via the connector's [{name}], [convert] or [all] extra."
        ) from err
