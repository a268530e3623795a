"""Reading query results in parallel on Dask: one partition per query, run by the workers.

::

    import kova_driver.dask as kd_dask

    frame = kd_dask.read_queries(
        [f"select * from trades where day = {d}" for d in range(1, 31)],
        dsn="kova://ana@db1,db2/acme")          # no password: workers read KOVA_PASSWORD
    frame = kd_dask.read_range("select * from trades where {predicate}", "id", 0, 10_000_000,
                               npartitions=40, dsn="kova://ana@db1,db2/acme")

Each worker process opens one session per set of connection options the first
time a partition needs it and reuses it for every later partition; the sessions
are closed when the worker shuts down. The task graph holds the query texts and
the connection options without the password: every worker takes it from its
own environment (``KOVA_PASSWORD``). Dask and distributed come with the
``dask`` extra.
"""

from __future__ import annotations

import atexit
import math
import numbers
import os
import re
import threading
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import dask.dataframe as dd  # type: ignore[import-untyped, unused-ignore]
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]

    from .connection import Connection

__all__ = ["read_queries", "read_range", "range_predicates", "SessionPlugin", "close_sessions"]

_MISSING_DASK = (
    "Reading results on Dask requires the optional 'dask[dataframe]' and 'distributed' "
    "dependencies. Install via the connector's [dask] extra."
)
_PLUGIN_NAME = "kova-driver-sessions"
_BACKENDS = ("numpy", "pyarrow")
_PLACEHOLDER = "{predicate}"
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*\Z")


def read_queries(queries: Iterable[str], dsn: str | None = None, *, meta: Any = None,
                 dtype_backend: str = "numpy", timeout: float | None = None,
                 **options: Any) -> dd.DataFrame:
    """A Dask DataFrame with one partition per query, in order.

    Args:
        queries: one statement per partition; every statement must give the
            same columns with the same types.
        dsn: ``kova://user@host1,host2/org?option=value`` without a password,
            or None for each worker's ``KOVA_DSN`` / ``KOVA_HOST``.
        meta: an empty pandas DataFrame with the columns and dtypes of the
            partitions. When None, the first query is run once more, as a
            task of its own, to learn them (pass ``meta`` to save that run).
        dtype_backend: ``"numpy"``: each partition is ``Rows.to_pandas()``;
            ``"pyarrow"``: the result as Arrow data in ``pandas.ArrowDtype``
            columns (nullable integers and exact timestamps; needs pyarrow).
        timeout: seconds each query may take; it is cancelled on the server
            when it runs over and the partition fails with ``QueryTimeout``.
        **options: connection keywords of :func:`kova_driver.connect`
            (``host``, ``port``, ``org``, ``user``, session settings,
            ``reconnect``), except ``password``.

    Raises:
        ConfigurationError: a password in the DSN or the keywords, or a
            malformed DSN (the message never holds the password).
        ValueError: no query, or an unknown dtype_backend.
        TypeError: a query that is not a str.
        ModuleNotFoundError: Dask is not installed.

    When the DataFrame is computed, the error of a failing query (a
    :class:`~kova_driver.errors.QueryError` subclass, for instance) is raised
    on the client. With a ``distributed`` client current, a worker plugin is
    registered once per client that closes the sessions when the worker closes.
    """
    dataframe = _dask_dataframe()
    texts = list(queries)
    if not texts:
        raise ValueError("read_queries needs at least one query")
    for text in texts:
        if not isinstance(text, str):
            raise TypeError(f"each query must be a str, not {type(text).__name__}")
    reader = _PartitionReader(_checked_dsn(dsn, options), dict(options), _checked_backend(dtype_backend),
                              timeout)
    _register_plugin()
    if meta is None:
        from dask.delayed import delayed

        meta = delayed(reader, pure=False)(texts[0]).compute().iloc[:0]
    frame: dd.DataFrame = dataframe.from_map(reader, texts, meta=meta, label="kova-read", enforce_metadata=True)
    return frame


def read_range(sql_template: str, column: str, lower: float, upper: float, npartitions: int,
               dsn: str | None = None, **kwargs: Any) -> dd.DataFrame:
    """A Dask DataFrame of one query split into ranges of a numeric column.

    ``sql_template`` holds the text ``{predicate}`` exactly once; each
    partition's query is the template with it replaced by
    ``(column >= lo and column < hi)``, where the bounds split the half-open
    interval ``[lower, upper)`` into ``npartitions`` half-open pieces in
    order (see :func:`range_predicates`). Every row whose column value lies in
    ``[lower, upper)`` is read exactly once; rows outside it, and rows where
    the column is null, are not read. Nothing else in the template is touched
    (braces elsewhere stay as they are).

    Args:
        sql_template: a statement with ``{predicate}`` where the condition goes,
            e.g. ``"select * from trades where {predicate} and venue = 'X'"``.
        column: the column's name: an identifier, or dotted identifiers
            (``t.id``); anything else is refused, never pasted into the query.
        lower, upper: numbers (ints split at integers; otherwise floats);
            ``lower`` is included, ``upper`` is not.
        npartitions: the number of pieces (fewer when an integer range has
            fewer values).
        dsn, **kwargs: as for :func:`read_queries` (``meta``, ``dtype_backend``,
            ``timeout`` and connection keywords).
    """
    if not isinstance(sql_template, str):
        raise TypeError(f"sql_template must be a str, not {type(sql_template).__name__}")
    if sql_template.count(_PLACEHOLDER) != 1:
        raise ValueError(f"sql_template must hold {_PLACEHOLDER} exactly once")
    queries = [sql_template.replace(_PLACEHOLDER, p) for p in range_predicates(column, lower, upper, npartitions)]
    return read_queries(queries, dsn, **kwargs)


def range_predicates(column: str, lower: float, upper: float, npartitions: int) -> list[str]:
    """The conditions of :func:`read_range`: ``(column >= lo and column < hi)``,
    one per piece of ``[lower, upper)``, in order, each ``hi`` the next ``lo``.

    Integer bounds give integer cut points ``lower + (upper - lower) * i //
    npartitions`` (empty pieces dropped); float bounds give ``lower + (upper -
    lower) * i / npartitions`` with the ends exactly ``lower`` and ``upper``,
    written with ``repr`` so that the text reads back as the same float.
    """
    if not isinstance(column, str) or not _IDENTIFIER.match(column):
        raise ValueError("column must be a column name: letters, digits and '_', "
                         "optionally qualified with '.' (e.g. t.id)")
    if isinstance(npartitions, bool) or not isinstance(npartitions, numbers.Integral) or npartitions < 1:
        raise ValueError("npartitions must be an int of at least 1")
    n = int(npartitions)
    for name, value in (("lower", lower), ("upper", upper)):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    cuts: list[int] | list[float]
    if isinstance(lower, numbers.Integral) and isinstance(upper, numbers.Integral):
        lo, hi = int(lower), int(upper)
        if lo >= hi:
            raise ValueError("lower must be less than upper")
        cuts = sorted({lo + (hi - lo) * i // n for i in range(n + 1)})
        text = str
    else:
        flo, fhi = float(lower), float(upper)
        if not (math.isfinite(flo) and math.isfinite(fhi)):
            raise ValueError("lower and upper must be finite")
        if flo >= fhi:
            raise ValueError("lower must be less than upper")
        inner = [flo + (fhi - flo) * i / n for i in range(1, n)]
        cuts = sorted({flo, fhi, *(c for c in inner if flo < c < fhi)})
        text = repr
    return [f"({column} >= {text(a)} and {column} < {text(b)})" for a, b in zip(cuts, cuts[1:])]


class _PartitionReader:
    """Runs one query on this process's session for its options; what the task graph holds.

    Holds no password: the worker's environment supplies it when the session opens.
    """

    def __init__(self, dsn: str | None, options: dict[str, Any], dtype_backend: str,
                 timeout: float | None) -> None:
        self.dsn = dsn
        self.options = options
        self.dtype_backend = dtype_backend
        self.timeout = timeout

    def __call__(self, sql: str) -> pd.DataFrame:
        conn = _session(self.dsn, self.options)
        if self.dtype_backend == "pyarrow":
            import pandas as pd

            # streamed: the Arrow table grows chunk by chunk while the result arrives,
            # and the result's bytes are never held whole besides it
            with conn.stream(sql, timeout=self.timeout) as chunks:
                table = chunks.to_arrow_reader().read_all()
            return table.to_pandas(types_mapper=pd.ArrowDtype)
        return conn.query(sql, timeout=self.timeout).to_pandas()

    def __repr__(self) -> str:
        return (f"kova_driver.dask reader(dsn={self.dsn!r}, options={self.options!r}, "
                f"dtype_backend={self.dtype_backend!r}, timeout={self.timeout!r})")

    def __dask_tokenize__(self) -> Any:
        return (type(self).__name__, self.dsn, sorted(self.options.items(), key=repr), self.dtype_backend,
                self.timeout)


# ---- the sessions of this process -----------------------------------------------------

_lock = threading.Lock()
_sessions: dict[tuple[Any, ...], Connection] = {}


def _session(dsn: str | None, options: dict[str, Any]) -> Connection:
    """This process's open session for these options, opened on first use."""
    from .connection import connect
    from .errors import ConfigurationError

    key = (dsn, tuple(sorted(options.items(), key=repr)))
    with _lock:
        conn = _sessions.get(key)
        if conn is None or conn.closed:
            try:
                conn = connect(dsn, **options)
            except ConfigurationError as exc:
                if not os.environ.get("KOVA_PASSWORD"):
                    exc.add_note("kova_driver.dask: set KOVA_PASSWORD in the environment of every "
                                 "Dask worker; the password never travels in the task graph")
                raise
            _sessions[key] = conn
        return conn


def close_sessions() -> None:
    """Closes every session this process opened for Dask partitions; the next partition opens a new one.

    Runs at the end of the process and when a worker with :class:`SessionPlugin` closes.
    """
    with _lock:
        conns = list(_sessions.values())
        _sessions.clear()
    for conn in conns:
        conn.close()


def _forget_after_fork() -> None:
    # A forked child holds copies of the parent's handles, not sessions of its own.
    _sessions.clear()


atexit.register(close_sessions)
os.register_at_fork(after_in_child=_forget_after_fork)


def _worker_plugin_base() -> type:
    try:
        from distributed.diagnostics.plugin import WorkerPlugin
    except ModuleNotFoundError:
        return object
    return WorkerPlugin


class SessionPlugin(_worker_plugin_base()):  # type: ignore[misc]
    """A ``distributed`` worker plugin that closes the worker's sessions when the worker closes.

    :func:`read_queries` registers it by itself with the current client; register it
    yourself (``client.register_plugin(SessionPlugin(), name="kova-driver-sessions")``)
    when the graph is built before the client exists. Worker processes that end
    without closing their worker still close their sessions on exit.
    """

    def teardown(self, worker: Any) -> None:
        close_sessions()


_registered_clients: set[str] = set()


def _register_plugin() -> None:
    """Registers :class:`SessionPlugin` with the current distributed client, once per client.

    Registering again under the same name would tear the old plugin down on every
    worker and so close the sessions that the next partitions could reuse.
    """
    try:
        from distributed import default_client
    except ModuleNotFoundError:
        return
    try:
        client = default_client()  # type: ignore[no-untyped-call, unused-ignore]
    except ValueError:  # no client: the partitions run in this process or a local pool
        return
    if client.asynchronous or client.id in _registered_clients:
        return
    client.register_plugin(SessionPlugin(), name=_PLUGIN_NAME)
    _registered_clients.add(client.id)


# ---- checks on the client --------------------------------------------------------------


def _dask_dataframe() -> Any:
    try:
        import dask.dataframe as dd
    except ModuleNotFoundError as exc:
        raise ModuleNotFoundError(_MISSING_DASK) from exc
    return dd


def _checked_dsn(dsn: str | None, options: dict[str, Any]) -> str | None:
    """Refuses a password bound for the task graph and checks the rest, as the workers will parse it."""
    from ._dsn import parse_dsn, resolve_options
    from .errors import ConfigurationError

    if "password" in options:
        raise ConfigurationError("do not pass the password: each worker reads it from KOVA_PASSWORD "
                                 "so that it never enters the task graph")
    if dsn is not None and parse_dsn(dsn).password is not None:
        raise ConfigurationError("the DSN holds a password; leave it out: each worker reads it from "
                                 "KOVA_PASSWORD so that it never enters the task graph")
    resolve_options(dsn, environ={}, **options)
    return dsn


def _checked_backend(dtype_backend: str) -> str:
    if dtype_backend not in _BACKENDS:
        raise ValueError(f"dtype_backend must be one of {', '.join(map(repr, _BACKENDS))}")
    return dtype_backend
