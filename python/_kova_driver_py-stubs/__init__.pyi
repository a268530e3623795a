"""Tarvo Brindlume KOVA connector"""

from collections.abc import Sequence
from typing import Any, ClassVar, Final, NoReturn, SupportsIndex, final, overload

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
__version__: Final[str]

LOG_DEBUG: Final[int]
LOG_ERR: Final[int]
LOG_INFO: Final[int]
LOG_TRACE: Final[int]

def set_log_level(verbosity: int) -> None:
    """Sets the log level for the module"""

def _columns(rows: Rows, /) -> list[tuple[str, Any, bytes | None]]:
    """For each column, (format, data, nulls): a column of bool, integer or float values as packed native values of NumPy type code format ('?', 'q', 'Q' or 'd'; 0 for a null) with one byte per row in nulls, 1 for a null; any other column as ('O', the list of the values that to_list() gives, None)"""

def _float_column(rows: Rows, column: int, /) -> tuple[bytes, bytes, int]:
    """(values, nulls, width): the column's floats as packed native doubles (width per row: 1, or 2 for a pair; 0 when every value is null), NaN for a null, and one byte per row, 1 for a null"""

def _pandas_frame(series: Sequence[Any], names: Sequence[str], /) -> Any:
    """The data frame of the column series under the names, put together as Rows.to_pandas() does"""

def _arrow_c_stream(results: Sequence[Rows], requested_schema: object = None) -> Any:
    """An Arrow C stream (PyCapsule 'arrow_array_stream') of one record batch per Rows; all must have the same columns"""

def _set_error_classes(classes: dict[str, type[BaseException]] | None, /) -> None:
    """Raise query errors as these classes (a dict by family name), or as RuntimeError again (None)."""

def _query_error_kinds() -> tuple[tuple[str, int, str, str, bool, str], ...]:
    """The table of query errors: (kind, code, category, text, has_message, family) for each kind."""

@final
class _StreamDecoder:
    """Decodes one result frame as it arrives, handing out whole rows as Rows"""

    def __new__(cls) -> _StreamDecoder: ...
    def feed(self, data: bytes | bytearray | memoryview, /) -> int:
        """Decodes bytes of the result frame; returns how many were taken"""
    def take(self, min_bytes: int, /) -> Rows | None:
        """The whole rows received so far as Rows, once they hold at least min_bytes row bytes; else None"""
    def finish(self) -> Rows:
        """After the frame's end: the rows not taken yet, with name and metadata; raises the query's error"""
    def end_of_stream(self) -> NoReturn:
        """Raises RequestAborted for a connection that ended inside the frame"""
    @property
    def held(self) -> int:
        """Row bytes held, a row still arriving included"""
    @property
    def ready(self) -> int:
        """Row bytes of the whole rows held"""
    @property
    def done(self) -> bool:
        """Whether the frame has ended"""
    @property
    def trailer(self) -> tuple[str, str, int] | None:
        """(record name, guid, exec_time) once the frame ended with a result"""
    @property
    def tag(self) -> int | None:
        """The frame's tag once it has ended, else None"""

@final
class SessionConfig:
    """A configuration object to create new KOVA client sessions"""

    def __new__(cls) -> SessionConfig: ...
    def host(self, hostname: str) -> SessionConfig:
        """Add an KOVA host address (with its port)"""
    def hosts(self, hostnames: Sequence[str]) -> SessionConfig:
        """Add a list of KOVA host addresses (with their ports)"""
    def user(self, organization: str, username: str, password: str) -> SessionConfig:
        """Specify arguments for basic client authentication"""
    def connect_max_retry_count(self, retry_count: int) -> SessionConfig:
        """How many times should the client try to connect to each server (-1 means no limit)"""
    def connect_timeout(self, timeout_secs: float) -> SessionConfig:
        """Timeout for one connection attempt to a single server"""
    def connect_backoff_base_duration(self, base_secs: float) -> SessionConfig:
        """Base duration of backoff after each failed round of connection attempts"""
    def connect_backoff_factor(self, factor: float) -> SessionConfig:
        """Backoff growth factor, for increasing backoff after each failed round of connection attempts"""
    def connect_backoff_max_duration(self, base_secs: float) -> SessionConfig:
        """Maximum duration of backoff after each failed round of connection attempts"""
    def keepalive_timeout(self, timeout_secs: float) -> SessionConfig:
        """If the client does not receive any response from the server in this time, initiate reconnect"""
    def ping_interval(self, interval_secs: float) -> SessionConfig:
        """How often should the client try to send pings to the server"""
    def randomize_host_order(self, randomize_host_order: bool) -> SessionConfig:
        """Whether to change host order in each round of reconnection attempts"""
    def restart_on_query(self, restart_on_query: bool) -> SessionConfig:
        """Whether a query restarts a session that gave up on every host (status NoReachableHosts) and waits for the new connect phase; never after a refused login or a stop"""
    def tls(
        self,
        mode: str,
        ca_file: str | None,
        cert_file: str | None,
        key_file: str | None,
    ) -> SessionConfig:
        """Connect over TLS: mode is "off", "require" (encrypt, check nothing), "verify-ca" or "verify-full" (also the host name); ca_file (None: the system's trust store), cert_file and key_file (a client certificate) are file names or None"""
    def build(self) -> SessionHandle:
        """Starts the session after setting all desired options, returns a SessionHandle"""

@final
class SessionHandle:
    """Handle through which users can interact with the KOVA client session"""

    def submit_query(self, query: str) -> tuple[ResultHandle, CancelHandle]:
        """Submits a query for execution"""
    def run_query(self, query: str) -> list[Rows]:
        """Sends a query to the server and waits for the result. Returns a list of results as Rows objects"""
    def restart(self) -> None:
        """Restarts the KOVA client session (but only if stopped or failed, otherwise does nothing)"""
    def status(self) -> SessionStatus:
        """Returns the KOVA client session status as a SessionStatus enum"""
    def stop(self) -> None:
        """Stops the KOVA client session"""
    async def async_submit_query(self, query: str) -> tuple[ResultHandle, CancelHandle]:
        """Submits a query for execution asynchronously"""
    async def async_run_query(self, query: str) -> list[Rows]:
        """Sends a query to the server and awaits the result asynchronously. Returns a list of results as Rows objects."""
    async def async_restart(self) -> None:
        """Restarts the KOVA client session asynchronously (but only if stopped or failed, otherwise does nothing)"""
    async def async_status(self) -> SessionStatus:
        """Returns the KOVA client session status asynchronously as a SessionStatus enum"""
    async def async_stop(self) -> None:
        """Stops the KOVA client session asynchronously"""
    def __bool__(self) -> bool: ...

@final
class ResultHandle:
    """Handle through which users can obtain results from submitted KOVA queries"""

    def get(self) -> list[Rows]:
        """Waits for the result to be ready and returns it"""
    def try_get(self) -> list[Rows] | None:
        """If the result is ready, returns it, otherwise returns None"""
    async def async_get(self) -> list[Rows]:
        """Asynchronously waits for the result to be ready and returns it"""

@final
class CancelHandle:
    """Handle through which users can cancel submitted KOVA queries"""

    def cancel(self) -> None:
        """Tries to cancel a submitted query. If the query is already done, does nothing."""
    async def async_cancel(self) -> None:
        """Asynchronously tries to cancel a submitted query. If the query is already done, does nothing."""

@final
class SessionStatus:
    """KOVA client session status"""

    Connected: ClassVar[SessionStatus]
    AuthenticationFailed: ClassVar[SessionStatus]
    NoReachableHosts: ClassVar[SessionStatus]
    Stopped: ClassVar[SessionStatus]
    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __eq__(self, other: SessionStatus, /) -> bool: ...  # type: ignore[override]
    def __ne__(self, other: SessionStatus, /) -> bool: ...  # type: ignore[override]
    def __int__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class Rows:
    """KOVA query result rows"""

    def __len__(self) -> int: ...
    def __iter__(self) -> RowIter: ...
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> tuple[object, ...]: ...
    @overload
    def __getitem__(self, key: slice, /) -> list[tuple[object, ...]]: ...
    @property
    def row_type(self) -> RowType:
        """Row type of rows"""
    @property
    def columns(self) -> list[str]:
        """The column names, in order"""
    def to_list(self) -> list[tuple[object, ...]]:
        """Converts rows to a Python list of lists of appropriate Python data types"""
    def to_bytes(self) -> bytes:
        """Converts rows to Python bytes (little-endian) if all data types are non-nullable and of fixed size"""
    def to_numpy(self) -> Any:
        """Converts rows to a NumPy array of appropriate NumPy data types (requires numpy)"""
    def to_pandas(self) -> Any:
        """Converts rows to a Pandas dataframe of appropriate NumPy/Pandas data types (requires pandas)"""
    def _repr_pretty_(self, p: Any, cycle: bool) -> None:
        """A bounded preview for IPython: the row count, the columns with their types and the first and last rows, long values cut short"""
    def _repr_html_(self) -> str:
        """A bounded HTML table for Jupyter: the row count, the columns with their types and the first and last rows, long values cut short, every text escaped"""
    def __arrow_c_schema__(self) -> Any:
        """The Arrow schema of the rows, a struct of the columns (PyCapsule 'arrow_schema')"""
    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[Any, Any]:
        """The rows as one Arrow struct array: (PyCapsule 'arrow_schema', PyCapsule 'arrow_array')"""
    def __arrow_c_stream__(self, requested_schema: object = None) -> Any:
        """The rows as an Arrow stream of one record batch (PyCapsule 'arrow_array_stream')"""

@final
class RowIter:
    """Python iterator over Rows"""

    def __iter__(self) -> RowIter: ...
    def __next__(self) -> tuple[object, ...]: ...

@final
class RowType:
    def __len__(self) -> int: ...
    @property
    def row_size(self) -> int: ...
    @property
    def unaligned_size(self) -> int: ...
    @property
    def columns(self) -> list[tuple[str, str, bool]]: ...
    def any_nullable(self) -> bool:
        """Returns whether any of the columns can have a null value"""
    def is_varlen(self) -> bool:
        """Returns whether any of the columns has variable length"""
