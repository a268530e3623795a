"""Python client for the KOVA query server of the Brindlume database platform."""

# Type checkers read this file in place of __init__.py, so the package's names keep
# their types however __init__.py loads them. Every name in kova_driver.__all__ is
# declared here; tests/python/test_typing.py fails when the two lists part.

from _kova_driver_py import LOG_DEBUG as LOG_DEBUG
from _kova_driver_py import LOG_ERR as LOG_ERR
from _kova_driver_py import LOG_INFO as LOG_INFO
from _kova_driver_py import LOG_TRACE as LOG_TRACE
from _kova_driver_py import CancelHandle as CancelHandle
from _kova_driver_py import ResultHandle as ResultHandle
from _kova_driver_py import RowIter as RowIter
from _kova_driver_py import Rows as Rows
from _kova_driver_py import RowType as RowType
from _kova_driver_py import SessionConfig as SessionConfig
from _kova_driver_py import SessionHandle as SessionHandle
from _kova_driver_py import SessionStatus as SessionStatus
from _kova_driver_py import __version__ as __version__
from _kova_driver_py import set_log_level as set_log_level

__all__ = [
    "SessionConfig",
    "SessionHandle",
    "ResultHandle",
    "CancelHandle",
    "SessionStatus",
    "RowIter",
    "Rows",
    "RowType",
    "set_log_level",
    "LOG_DEBUG",
    "LOG_ERR",
    "LOG_INFO",
    "LOG_TRACE",
    "__version__",
]
