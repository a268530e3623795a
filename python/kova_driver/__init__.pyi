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

from .connection import Connection as Connection
from .connection import async_connect as async_connect
from .connection import connect as connect
from .errors import AuthenticationFailed as AuthenticationFailed
from .errors import BatchError as BatchError
from .errors import CompilationError as CompilationError
from .errors import ConfigurationError as ConfigurationError
from .errors import TlsSetupError as TlsSetupError
from .errors import ConnectionFailed as ConnectionFailed
from .errors import Error as Error
from .errors import ExternalSourceError as ExternalSourceError
from .errors import InternalServerError as InternalServerError
from .errors import InvalidDataError as InvalidDataError
from .errors import InvalidGuid as InvalidGuid
from .errors import QueryCanceled as QueryCanceled
from .errors import QueryError as QueryError
from .errors import QueryTimeout as QueryTimeout
from .errors import QueryTooLong as QueryTooLong
from .errors import RequestAborted as RequestAborted
from .errors import ResourceLimitExceeded as ResourceLimitExceeded
from .errors import ResultShapeError as ResultShapeError
from .errors import SessionEnded as SessionEnded
from .errors import SessionError as SessionError
from .errors import UnknownServerError as UnknownServerError
from .errors import map_exception as map_exception
from .arrow import ResultStream as ResultStream
from .arrow import to_arrow as to_arrow
from .dataframe import to_pandas as to_pandas
from .logging_bridge import log_to_python as log_to_python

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
    "connect",
    "async_connect",
    "Connection",
    "Error",
    "QueryError",
    "QueryCanceled",
    "QueryTimeout",
    "QueryTooLong",
    "CompilationError",
    "ResourceLimitExceeded",
    "InvalidDataError",
    "InvalidGuid",
    "ExternalSourceError",
    "InternalServerError",
    "UnknownServerError",
    "SessionError",
    "SessionEnded",
    "ConnectionFailed",
    "AuthenticationFailed",
    "RequestAborted",
    "ConfigurationError",
    "TlsSetupError",
    "ResultShapeError",
    "BatchError",
    "map_exception",
    "log_to_python",
    "to_arrow",
    "to_pandas",
    "ResultStream",
]
