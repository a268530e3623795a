"""The scriptable test server: KovaTestServer, what its handlers may answer, and
the default handler, on the protocol engine of this package.

Its users read about it in ``kova_driver.testing``, which exports these names.
It needs only the standard library and never the compiled driver.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import logging
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Sequence, Union

from .._wire.frames import Opcode, encode_frame
from .._wire.results import QueryErrorCode, QueryErrorItem, ResultItem, ResultSet, encode_query_result
from ._listener import ServerCore
from ._protocol import AuthMode
from ._records import ConnectionInfo, ConnectionState, Query, ReceivedFrame, internal_error
from .._wire.column_types import Column
from ._tls import DEFAULT_HANDSHAKE_TIMEOUT, TlsSetting

__all__ = [
    "KovaTestServer",
    "Query",
    "ResultSet",
    "Column",
    "QueryErrorItem",
    "QueryErrorCode",
    "Delay",
    "NoAnswer",
    "RawFrame",
    "AuthMode",
    "ConnectionState",
    "ConnectionInfo",
    "ReceivedFrame",
    "Opcode",
    "default_handler",
    "encode_frame",
    "encode_query_result",
]

_log = logging.getLogger("kova_driver.testing")


# ---------------------------------------------------------------------------
# What a handler may answer


@dataclass(frozen=True)
class Delay:
    """Answer after ``seconds``, with ``then`` (the default handler's answer when None).

    A cancel of the query during the wait answers it with the Canceled error
    item instead, unless the server's ``answer_cancelled`` is off.
    """

    seconds: float
    then: Answer | None = None

    def __post_init__(self) -> None:
        if not self.seconds >= 0:
            raise ValueError(f"Delay needs a non-negative number of seconds, got {self.seconds!r}")


@dataclass(frozen=True)
class NoAnswer:
    """Never answer the query (a cancel may still answer it, see ``answer_cancelled``)."""


@dataclass(frozen=True)
class RawFrame:
    """Bytes sent verbatim in place of an answer: any frames, or half of one."""

    data: bytes

    def __post_init__(self) -> None:
        object.__setattr__(self, "data", bytes(self.data))

    def __repr__(self) -> str:
        return f"RawFrame({len(self.data)} bytes)"


#: What a query handler returns: a list of result items (or a single one),
#: a :class:`Delay`, :class:`NoAnswer`, or raw bytes (:class:`RawFrame`).
Answer = Union[Sequence[ResultItem], ResultItem, Delay, NoAnswer, RawFrame, bytes, bytearray]
Handler = Callable[["Query"], Union[Answer, Awaitable[Answer]]]


def default_handler(query: Query) -> list[ResultItem]:
    """The answer of a server without a handler: one ``i64`` column "value" holding 1."""
    return [ResultSet(columns=[Column("value", "i64")], rows=[(1,)], name="result")]



# ---------------------------------------------------------------------------
# The server


class KovaTestServer(ServerCore):
    """A KOVA server for tests, run on a background thread.

    Use it as a context manager (or call :meth:`start` and :meth:`stop`). It
    listens on 127.0.0.1; :attr:`host` is the "127.0.0.1:PORT" text to give a
    client.

    Credentials: ``org`` and ``user`` default to "test-org" and "test-user";
    ``password`` defaults to a fresh random one, readable as :attr:`password`.
    They are compared in constant time.

    ``handler`` answers queries. It receives a :class:`Query` and returns a
    list of :class:`ResultSet` / :class:`QueryErrorItem` (or one of them), a
    :class:`Delay`, :class:`NoAnswer`, or raw bytes / :class:`RawFrame`. It may
    be a coroutine function, run on the server loop, or a plain function, run
    on a worker thread so that a slow one never stalls the server (handlers
    of concurrent queries may then run at the same time). An exception in a
    handler answers the query with an Internal error item (code 2) whose
    message is the exception's type and text. Without a handler the server
    answers :func:`default_handler`'s result.

    Switches, settable at construction or at any time:

    - ``auth_mode``: an :class:`AuthMode` (or its value text).
    - ``answer_pings``: answer Ping with Pong (default on).
    - ``answer_cancelled``: answer a query that is still waiting (handler
      running, Delay, NoAnswer) with the Canceled error item (code 1) when its
      GUID is cancelled (default on). Cancels are always answered with a
      CancelResult, true when a waiting query matched.
    - ``silent``: send nothing at all (no challenge, answers, pongs, cancel
      results) while keeping every socket open. Queries that arrive meanwhile
      are recorded but never answered, and answers falling due meanwhile are
      dropped. :meth:`send_raw` still sends.
    - ``refuse_connections``: stop listening, so connects are refused; the
      same port is listened on again when switched back.

    ``auth_timeout`` (construction only) closes a connection that has not
    authenticated within that many seconds; by default one may wait forever.

    ``tls`` (construction only: an ``ssl.SSLContext`` or a (certificate file,
    key file) pair) serves TLS instead of plain TCP. A connection whose TLS
    handshake fails (say, the client did not trust the certificate) never
    reaches the protocol, so nothing of it shows in the records; a plain
    client, which waits for the server to speak first, is closed after
    ``tls_handshake_timeout`` seconds.

    Actions: :meth:`drop_connections`, :meth:`send_raw`.

    Records: :attr:`received` (every frame), :attr:`queries`, :attr:`cancels`,
    :attr:`pings`, :attr:`auths`, :attr:`connections`,
    :attr:`connection_count`; :meth:`wait_for` blocks until a condition over
    the server holds, woken by every change rather than by polling.

    A frame the server cannot decode (unknown opcode, malformed body, a body
    over 16 MiB, anything but Auth before authentication) closes that
    connection only.

    Args:
        handler: answers each query (default :func:`default_handler`); also
            settable later as :attr:`handler`.
        org: the organization to accept (default "test-org").
        user: the user to accept (default "test-user").
        password: the password to accept (default: a fresh random one).
        port: the port to listen on (default 0: a free one).
        auth_mode: see above (default ``AuthMode.Normal``).
        challenge_tag: the tag of every AuthChallenge (default: random per connection).
        answer_pings: see above (default True).
        answer_cancelled: see above (default True).
        silent: see above (default False).
        refuse_connections: see above (default False).
        handler_threads: worker threads for plain handlers (default 16).
        auth_timeout: see above (default None: no limit).
        tls: see above (default None: plain TCP).
        tls_handshake_timeout: see above (default 2).

    Raises:
        TypeError: org, user or password not a str.
        ValueError: a port, challenge tag, auth timeout or thread count out of range.

    Thread-safety: the switches, records, actions and :meth:`wait_for` may be
    used from any thread, also while the server runs. :meth:`start` blocks
    until the server listens, :meth:`stop` until its thread has ended; neither
    may be called from a handler running on the server loop.
    """

    def __init__(
        self,
        handler: Handler | None = None,
        *,
        org: str = "test-org",
        user: str = "test-user",
        password: str | None = None,
        port: int = 0,
        auth_mode: AuthMode | str = AuthMode.Normal,
        challenge_tag: int | None = None,
        answer_pings: bool = True,
        answer_cancelled: bool = True,
        silent: bool = False,
        refuse_connections: bool = False,
        handler_threads: int = 16,
        auth_timeout: float | None = None,
        tls: TlsSetting | None = None,
        tls_handshake_timeout: float = DEFAULT_HANDSHAKE_TIMEOUT,
    ) -> None:
        super().__init__(self._resolve, org=org, user=user, password=password, port=port,
                         auth_mode=auth_mode, challenge_tag=challenge_tag, answer_pings=answer_pings,
                         answer_cancelled=answer_cancelled, silent=silent,
                         refuse_connections=refuse_connections, auth_timeout=auth_timeout, logger=_log,
                         tls=tls, tls_handshake_timeout=tls_handshake_timeout)
        if handler_threads < 1:
            raise ValueError("handler_threads must be at least 1")
        self._handler: Handler = handler or default_handler
        self._handler_threads = handler_threads
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None

    # -- lifecycle ----------------------------------------------------------

    def start(self) -> KovaTestServer:
        """Start listening and serving; returns self. A stopped server can start again,
        on the same port.

        Blocks until the server listens.

        Raises:
            RuntimeError: the server is running already.
            OSError: the port cannot be listened on.
        """
        if self.running:
            raise RuntimeError("server already running")
        self._pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=self._handler_threads, thread_name_prefix="kova-test-handler")
        try:
            return super().start()
        except BaseException:
            self._pool.shutdown(wait=False)
            self._pool = None
            raise

    def stop(self) -> None:
        """Close the listener and every connection and join the server thread.

        Handlers still running on worker threads are left to finish (their
        queries turn :attr:`Query.cancelled`); their answers are dropped.
        Safe to call more than once.
        """
        super().stop()
        if self._pool is not None and not self.running:
            self._pool.shutdown(wait=False, cancel_futures=True)
            self._pool = None

    @property
    def handler(self) -> Handler:
        """The query handler; setting None restores :func:`default_handler`.

        Settable at any time from any thread; queries that arrive afterwards
        are answered by the new handler.
        """
        return self._handler

    @handler.setter
    def handler(self, handler: Handler | None) -> None:
        self._handler = handler or default_handler

    # -- answers --------------------------------------------------------------

    async def _resolve(self, query: Query) -> bytes:
        """The handler's answer to ``query``, after its delays, as bytes."""
        answer: Any = await self._call_handler(query)
        while isinstance(answer, (Delay, NoAnswer)):
            if isinstance(answer, Delay):
                answer = await self._delay(answer, query)
            else:
                await asyncio.Event().wait()
        return self._encode_answer(query, answer)

    async def _call_handler(self, query: Query) -> Any:
        handler = self._handler
        try:
            if inspect.iscoroutinefunction(handler):
                result = await handler(query)
            else:
                loop = asyncio.get_running_loop()
                result = await loop.run_in_executor(self._pool, handler, query)
                if inspect.isawaitable(result):
                    result = await result
        except Exception as exc:
            _log.warning("query handler failed for %r", query, exc_info=True)
            return [internal_error(exc)]
        return result

    async def _delay(self, delay: Delay, query: Query) -> Any:
        await asyncio.sleep(delay.seconds)
        return delay.then if delay.then is not None else default_handler(query)

    def _encode_answer(self, query: Query, answer: Any) -> bytes:
        try:
            if isinstance(answer, RawFrame):
                return answer.data
            if isinstance(answer, (bytes, bytearray, memoryview)):
                return bytes(answer)
            if isinstance(answer, (ResultSet, QueryErrorItem)):
                answer = [answer]
            if answer is None:
                raise TypeError("query handler returned None; return [] for a result without items")
            if not isinstance(answer, (list, tuple)):
                raise TypeError(f"query handler returned {type(answer).__name__}, not an answer")
            return encode_query_result(query.tag, answer, query.guid_text)
        except Exception as exc:
            _log.warning("cannot send the answer to %r: %s", query, exc)
            return encode_query_result(query.tag, [internal_error(exc)], query.guid_text)
