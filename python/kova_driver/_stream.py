"""Results read as they arrive: what :meth:`Connection.stream` and
:meth:`Connection.async_stream` return.

A stream runs its query on a connection of its own, opened for it with the
Connection's hosts, credentials and TLS settings and closed at its end, so a
slow consumer never holds up the Connection's other queries. The bytes are
read into one reusable buffer and fed to the extension's frame decoder
(``_StreamDecoder``), which hands out the whole rows received so far as
:class:`Rows` chunks. The driver reads no further while it holds ``window``
row bytes the consumer has not taken: the socket's buffers fill and TCP
holds the server back.

Leaving early (``break``, :meth:`close`, an exception in the loop body, a
cancelled task, Ctrl-C) sends a Cancel for the query and closes the stream's
connection. A connection lost in the middle raises
:class:`~kova_driver.errors.RequestAborted`.
"""

from __future__ import annotations

import asyncio
import secrets
import select
import socket
import ssl
import time
from typing import TYPE_CHECKING, Any, AsyncIterator, Generator, Iterator, NamedTuple

from _kova_driver_py import Rows, _StreamDecoder

from . import errors
from ._wire.frames import HEADER_SIZE, Opcode, unpack_header
from ._wire.messages import STREAM_MARKER, encode_auth, encode_cancel, encode_query

if TYPE_CHECKING:
    import pyarrow

    from ._dsn import ConnectOptions

__all__ = ["RowStream", "AsyncRowStream", "Trailer", "STREAM_MARKER", "DEFAULT_WINDOW"]

#: Row bytes held for the consumer before the driver stops reading.
# Arrow data gathered into one Parquet row group by to_parquet (0: a group per chunk).
ROW_GROUP_BYTES = 0
DEFAULT_WINDOW = 4 << 20
# Largest read from the socket.
_READ_SIZE = 1 << 20
# A chunk smaller than window / _EARLY goes out before the window is full only
# when the server is slower than the consumer for this long.
_EARLY = 8
_EARLY_AFTER = 0.1
# Bodies of the frames before the result (challenge, success, error) are one byte.
_MAX_HANDSHAKE_BODY = 1024
_DEFAULT_CONNECT_TIMEOUT = 3.0
_DEFAULT_KEEPALIVE = 15.0
_QUERY_TAG = 1


def _check_window(window: Any) -> int:
    if isinstance(window, bool) or not isinstance(window, int):
        raise TypeError(f"window must be a number of bytes (int), not {type(window).__name__}")
    if window < 1:
        raise ValueError("window must be a positive number of bytes")
    return window


def _split_host(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def _ssl_context(opts: ConnectOptions) -> ssl.SSLContext | None:
    """The client TLS context of the options' mode, or None for a plain connection."""
    mode = opts.tls_mode()
    if mode == "off":
        return None
    try:
        ctx = ssl.create_default_context(cafile=opts.tls_ca)
        if mode != "verify-full":
            ctx.check_hostname = False
        # host names are matched against the alternative names only, and the
        # chain is checked by OpenSSL's usual rules (not the strict ones newer
        # Pythons turn on by default), both as the session does
        ctx.hostname_checks_common_name = False
        ctx.verify_flags &= ~ssl.VERIFY_X509_STRICT
        if mode == "require" and opts.tls_ca is None:
            ctx.verify_mode = ssl.CERT_NONE  # with a CA file of its own, require checks the chain
        if opts.tls_cert or opts.tls_key:
            ctx.load_cert_chain(opts.tls_cert or opts.tls_key or "", opts.tls_key)
    except (OSError, ssl.SSLError) as e:
        raise errors.TlsSetupError(f"cannot set TLS up for the stream: {e}") from e
    return ctx


def _keepalive(sock: socket.socket, seconds: float) -> None:
    """TCP keepalive probes after `seconds` of silence: a peer gone without a word is noticed."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    idle = max(1, int(seconds))
    for name, value in (("TCP_KEEPIDLE", idle), ("TCP_KEEPINTVL", max(1, idle // 3)), ("TCP_KEEPCNT", 3)):
        option = getattr(socket, name, None)
        if option is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, option, value)
            except OSError:
                pass


class Trailer(NamedTuple):
    """What a result ends with: its record name, the query's GUID text and the execution time."""

    name: str
    guid: str
    exec_time: int


class _Plan:
    """What a stream sends and where: the marked text, its GUID, the hosts and credentials."""

    def __init__(self, opts: ConnectOptions, sql: str, window: int, timeout: float | None) -> None:
        from .connection import _check_timeout

        self.opts = opts
        self.window = _check_window(window)
        self.timeout = None if timeout is None else _check_timeout(timeout)
        self.deadline = None if self.timeout is None else time.monotonic() + self.timeout
        self.sql = STREAM_MARKER + sql
        self.guid = secrets.randbits(64)
        self.connect_timeout = float(opts.settings.get("connect_timeout", _DEFAULT_CONNECT_TIMEOUT))
        self.keepalive = float(opts.settings.get("keepalive_timeout", _DEFAULT_KEEPALIVE))
        self.ssl = _ssl_context(opts)

    def remaining(self) -> float | None:
        if self.deadline is None:
            return None
        return self.deadline - time.monotonic()

    def expired(self) -> bool:
        left = self.remaining()
        return left is not None and left <= 0

    def attempt_limit(self) -> float:
        """What one connect attempt may take: the connect timeout, within what is left of the stream's."""
        left = self.remaining()
        if left is None:
            return self.connect_timeout
        if left <= 0:
            raise self.timed_out()
        return min(self.connect_timeout, left)

    def timed_out(self) -> errors.QueryTimeout:
        from .connection import _QUERY_TIMED_OUT, _timeout_error

        assert self.timeout is not None
        return _timeout_error(_QUERY_TIMED_OUT, self.timeout)

    def auth(self, tag: int) -> bytes:
        return encode_auth(tag, self.opts.org or "", self.opts.user or "", self.opts.password or "")

    def query(self) -> bytes:
        return encode_query(_QUERY_TAG, self.sql, self.guid)

    def cancel(self) -> bytes:
        return encode_cancel(_QUERY_TAG + 1, self.guid)

    def handshake_step(self, header: bytes, body: bytes) -> bytes | None:
        """The answer to a frame of the login (the Auth), None once logged in; raises on refusal."""
        h = unpack_header(header)
        if h.opcode == Opcode.AuthChallenge:
            return self.auth(h.tag)
        if h.opcode == Opcode.AuthSuccess:
            return None
        if h.opcode == Opcode.Error:
            raise errors.AuthenticationFailed(
                f"could not open the stream's connection: the server refused the credentials of user "
                f"{self.opts.user!r} in organization {self.opts.org!r}")
        raise errors.RequestAborted(f"the server sent a frame of opcode {h.opcode} during the login")

    def body_length(self, header: bytes) -> int:
        length = unpack_header(header).length
        if length > _MAX_HANDSHAKE_BODY:
            raise errors.RequestAborted(f"the server announced a login frame of {length} bytes")
        return length

    def unreachable(self, failures: list[str]) -> errors.ConnectionFailed:
        exc = errors.ConnectionFailed(f"could not open a connection for the stream: no host of "
                                      f"{self.opts.hosts!r} could be reached")
        if failures:
            errors._add_note(exc, "the last attempt: " + failures[-1])
        return exc


class _Chunker:
    """The decoder and the rule of when a chunk goes out, shared by both drivers."""

    def __init__(self, window: int) -> None:
        self.decoder = _StreamDecoder()
        self.window = window
        self.chunks = 0
        self.last_yield = time.monotonic()
        self.ended = False
        self.finished = False
        self.trailer: Trailer | None = None

    def feed(self, view: memoryview) -> tuple[int, Rows | None]:
        """Feeds as much of `view` as the window allows; returns the bytes taken and a chunk to hand out."""
        dec = self.decoder
        room = self.window - dec.held
        if room <= 0:
            chunk = dec.take(1)
            if chunk is not None:
                return 0, self._out(chunk)
            room = len(view)  # one row larger than the window: it is held whole
        taken = dec.feed(view[:room])
        if dec.done:
            self.ended = True
            chunk = dec.take(1)
            if chunk is not None:
                return taken, self._out(chunk)
            return taken, self._finish()
        return taken, None

    def finish_pending(self) -> Rows | None:
        """After the frame's end: the rest of the rows, once."""
        if not self.finished:
            return self._finish()
        return None

    def _finish(self) -> Rows | None:
        self.finished = True
        rest = self.decoder.finish()
        if self.decoder.tag != _QUERY_TAG:
            raise errors.RequestAborted(f"the server answered under tag {self.decoder.tag}, not under the "
                                        f"query's ({_QUERY_TAG})")
        trailer = self.decoder.trailer
        self.trailer = None if trailer is None else Trailer(*trailer)
        if len(rest) or self.chunks == 0:
            return self._out(rest)
        return None

    def early_wait(self) -> float | None:
        """While the server is the slower side (nothing more to read now): how long the rows
        ready may still wait for more before they go out as a chunk; None when none are ready.

        The first chunk and a chunk of at least window / _EARLY bytes go at once, a
        smaller one once _EARLY_AFTER has passed since the last chunk."""
        ready = self.decoder.ready
        if not ready:
            return None
        if not self.chunks or ready * _EARLY >= self.window:
            return 0.0
        return max(0.0, _EARLY_AFTER - (time.monotonic() - self.last_yield))

    def take_early(self) -> Rows | None:
        chunk = self.decoder.take(1)
        return None if chunk is None else self._out(chunk)

    def _out(self, chunk: Rows) -> Rows:
        self.chunks += 1
        self.last_yield = time.monotonic()
        return chunk


class _Common:
    """What both kinds of stream share: the result's trailer and Arrow output."""

    _chunker: _Chunker
    _plan: _Plan

    @property
    def window(self) -> int:
        """Row bytes the driver holds at most for the consumer (a single larger row is held whole)."""
        return self._plan.window

    @property
    def guid(self) -> str:
        """The query's GUID, as it travels (16 lowercase hex digits)."""
        return f"{self._plan.guid:016x}"

    @property
    def done(self) -> bool:
        """Whether the whole result frame has arrived."""
        return self._chunker.ended

    @property
    def trailer(self) -> Trailer | None:
        """What the result ends with (record name, GUID, execution time), once its last chunk was read."""
        return self._chunker.trailer


def _batch(chunk: Rows) -> pyarrow.RecordBatch:
    import pyarrow as pa

    return pa.record_batch(chunk)


class RowStream(_Common):
    """A query's result read chunk by chunk while it arrives; iterate it for :class:`Rows`.

    Made by :meth:`Connection.stream`. Use it in ``with`` (or call
    :meth:`close`) so that leaving early cancels the query at once; a stream
    dropped unfinished is closed when it is collected. Not thread-safe: one
    consumer at a time.
    """

    def __init__(self, opts: ConnectOptions, sql: str, *, window: int = DEFAULT_WINDOW,
                 timeout: float | None = None) -> None:
        self._plan = _Plan(opts, sql, window, timeout)
        self._chunker = _Chunker(self._plan.window)
        self._sock: socket.socket | None = None
        self._buf = bytearray(min(_READ_SIZE, max(self._plan.window, 64 << 10)))
        self._view = memoryview(self._buf)
        self._pos = self._end = 0
        self._closed = False
        try:
            self._sock = self._open()
            self._sock.sendall(self._plan.query())
        except BaseException:
            self._close_socket()
            self._closed = True
            raise

    def __repr__(self) -> str:
        state = "done" if self.done else "closed" if self._closed else "open"
        return f"<kova_driver.RowStream {state} guid={self.guid} window={self.window}>"

    # ---- connection ------------------------------------------------------------

    def _open(self) -> socket.socket:
        plan = self._plan
        failures: list[str] = []
        for text in plan.opts.hosts:
            host, port = _split_host(text)
            limit = plan.attempt_limit()
            sock: socket.socket | None = None
            try:
                sock = socket.create_connection((host, port), timeout=limit)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                _keepalive(sock, plan.keepalive)
                if plan.ssl is not None:
                    sock = plan.ssl.wrap_socket(sock, server_hostname=host)
                self._login(sock)
            except (OSError, errors.RequestAborted) as e:
                if sock is not None:
                    sock.close()
                if isinstance(e, socket.timeout) and plan.expired():
                    raise plan.timed_out() from None
                failures.append(f"{text}: {e}")
                continue
            except BaseException:
                if sock is not None:
                    sock.close()
                raise
            sock.settimeout(None)
            return sock
        raise plan.unreachable(failures)

    def _login(self, sock: socket.socket) -> None:
        while True:
            header = self._recv_exact(sock, HEADER_SIZE)
            body = self._recv_exact(sock, self._plan.body_length(header))
            answer = self._plan.handshake_step(header, body)
            if answer is None:
                return
            sock.sendall(answer)

    @staticmethod
    def _recv_exact(sock: socket.socket, n: int) -> bytes:
        out = bytearray()
        while len(out) < n:
            got = sock.recv(n - len(out))
            if not got:
                raise errors.RequestAborted("the server closed the stream's connection during the login")
            out += got
        return bytes(out)

    # ---- iteration ------------------------------------------------------------------

    def __iter__(self) -> RowStream:
        return self

    def __next__(self) -> Rows:
        if self._closed:
            raise StopIteration
        try:
            chunk = self._next_chunk()
        except BaseException:
            self.close()
            raise
        if chunk is None:
            self._close_socket()
            self._closed = True
            raise StopIteration
        return chunk

    def _next_chunk(self) -> Rows | None:
        ch = self._chunker
        plan = self._plan
        if ch.ended:
            return ch.finish_pending()
        left = plan.remaining()
        if left is not None and left <= 0:
            raise plan.timed_out()
        sock = self._sock
        assert sock is not None
        while True:
            if self._pos < self._end:
                taken, chunk = ch.feed(self._view[self._pos:self._end])
                self._pos += taken
                if chunk is not None:
                    return chunk
                if ch.ended:
                    return ch.finish_pending()
                continue
            wait = ch.early_wait()
            if wait is not None and not self._readable_now(sock, wait):
                chunk = ch.take_early()
                if chunk is not None:
                    return chunk
            left = plan.remaining()
            if left is not None and left <= 0:
                raise plan.timed_out()
            sock.settimeout(left)
            try:
                n = sock.recv_into(self._buf)
            except socket.timeout:
                raise plan.timed_out() from None
            except OSError as e:
                raise errors.RequestAborted(f"the stream's connection was lost: {e}") from e
            if n == 0:
                try:
                    ch.decoder.end_of_stream()
                except errors.RequestAborted as e:
                    errors._add_note(e, "the server closed the stream's connection in the middle of the result")
                    raise
            self._pos, self._end = 0, n

    @staticmethod
    def _readable_now(sock: socket.socket, wait: float) -> bool:
        if isinstance(sock, ssl.SSLSocket) and sock.pending():
            return True
        readable, _, _ = select.select([sock], [], [], wait)
        return bool(readable)

    # ---- ending -----------------------------------------------------------------------

    def close(self) -> None:
        """Ends the stream: an unfinished query is cancelled on the server, the stream's connection closed.

        Idempotent; never raises.
        """
        if self._closed:
            return
        self._closed = True
        sock = self._sock
        if sock is not None and not self._chunker.ended:
            try:
                sock.settimeout(1.0)
                sock.sendall(self._plan.cancel())
            except (OSError, ValueError):
                pass
        self._close_socket()

    def _close_socket(self) -> None:
        sock, self._sock = self._sock, None
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass

    def __enter__(self) -> RowStream:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # ---- Arrow ------------------------------------------------------------------------

    def to_arrow_reader(self) -> pyarrow.RecordBatchReader:
        """The rest of the result as a ``pyarrow.RecordBatchReader``, one batch per chunk.

        The schema is the first chunk's, so the first chunk is read here.
        Closing the reader (or reading it to its end) ends the stream.
        """
        import pyarrow as pa

        first = next(self, None)
        if first is None:
            raise ValueError("the stream has already ended: no schema to read")
        head = [_batch(first)]
        schema = head[0].schema
        del first

        def batches() -> Iterator[pa.RecordBatch]:
            try:
                yield head.pop()  # not kept past its turn
                for chunk in self:
                    yield _conform(_batch(chunk), schema)
            finally:
                self.close()

        return pa.RecordBatchReader.from_batches(schema, batches())

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The Arrow PyCapsule stream interface: the rest of the result, read as it arrives."""
        return self.to_arrow_reader().__arrow_c_stream__(requested_schema)

    def to_parquet(self, where: Any, *, row_group_bytes: int = ROW_GROUP_BYTES, **options: Any) -> int:
        """Writes the rest of the result into a Parquet file; returns the rows written.

        ``where`` is a file name or a writable binary file; ``options`` go to
        ``pyarrow.parquet.ParquetWriter``. Each chunk is a row group of its
        own unless ``row_group_bytes`` asks for at least that much Arrow data
        in one: fewer, larger row groups make a smaller file, for more
        memory (chunks held until their group is written).
        """
        import pyarrow as pa
        import pyarrow.parquet as pq

        reader = self.to_arrow_reader()
        rows = 0
        gathered: list[Any] = []
        held = 0
        with pq.ParquetWriter(where, reader.schema, **options) as writer:
            for batch in reader:
                gathered.append(batch)
                held += batch.nbytes
                rows += batch.num_rows
                if held >= row_group_bytes:
                    writer.write_table(pa.Table.from_batches(gathered, reader.schema))
                    gathered, held = [], 0
            if gathered:
                writer.write_table(pa.Table.from_batches(gathered, reader.schema))
        return rows


def _conform(batch: pyarrow.RecordBatch, schema: pyarrow.Schema) -> pyarrow.RecordBatch:
    """A chunk's batch under the first chunk's schema (only the record name and metadata differ)."""
    if batch.schema.equals(schema, check_metadata=False):
        if batch.schema.metadata != schema.metadata:
            return batch.replace_schema_metadata(schema.metadata)
        return batch
    import pyarrow as pa

    return pa.RecordBatch.from_arrays(batch.columns, schema=schema)


class AsyncRowStream(_Common):
    """The awaitable twin of :class:`RowStream`: ``async for chunk in stream``.

    Made by :meth:`Connection.async_stream`; use it in ``async with`` (or
    await :meth:`close`). Cancelling the task that reads it cancels the
    query on the server and closes the stream's connection.
    """

    def __init__(self, opts: ConnectOptions, sql: str, *, window: int = DEFAULT_WINDOW,
                 timeout: float | None = None) -> None:
        self._plan = _Plan(opts, sql, window, timeout)
        self._chunker = _Chunker(self._plan.window)
        self._reader: asyncio.StreamReader | None = None
        self._writer: asyncio.StreamWriter | None = None
        self._pending = b""
        self._pos = 0
        self._started = False
        self._closed = False

    def __repr__(self) -> str:
        state = "done" if self.done else "closed" if self._closed else "open"
        return f"<kova_driver.AsyncRowStream {state} guid={self.guid} window={self.window}>"

    async def _start(self) -> None:
        self._started = True
        plan = self._plan
        failures: list[str] = []
        # The reader stops reading the socket past twice this many buffered bytes.
        limit = min(_READ_SIZE, max(plan.window, 64 << 10))
        for text in plan.opts.hosts:
            host, port = _split_host(text)
            limit_s = plan.attempt_limit()
            writer: asyncio.StreamWriter | None = None
            try:
                async with asyncio.timeout(limit_s):
                    reader, writer = await asyncio.open_connection(
                        host, port, ssl=plan.ssl, server_hostname=host if plan.ssl else None, limit=limit)
                    sock = writer.get_extra_info("socket")
                    if sock is not None:
                        _keepalive(sock, plan.keepalive)
                    await self._login(reader, writer)
            except (OSError, TimeoutError, errors.RequestAborted, asyncio.IncompleteReadError) as e:
                if writer is not None:
                    writer.transport.abort()
                if isinstance(e, TimeoutError) and plan.expired():
                    raise plan.timed_out() from None
                failures.append(f"{text}: {e or type(e).__name__}")
                continue
            except BaseException:
                if writer is not None:
                    writer.transport.abort()
                raise
            self._reader, self._writer = reader, writer
            writer.write(plan.query())
            await writer.drain()
            return
        raise plan.unreachable(failures)

    async def _login(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        while True:
            header = await reader.readexactly(HEADER_SIZE)
            body = await reader.readexactly(self._plan.body_length(header))
            answer = self._plan.handshake_step(header, body)
            if answer is None:
                return
            writer.write(answer)
            await writer.drain()

    def __aiter__(self) -> AsyncRowStream:
        return self

    async def __anext__(self) -> Rows:
        if self._closed:
            raise StopAsyncIteration
        await self._begin()
        try:
            chunk = await self._next_chunk()
        except BaseException:
            self._abort()
            raise
        if chunk is None:
            self._abort()
            raise StopAsyncIteration
        return chunk

    async def _next_chunk(self) -> Rows | None:
        ch = self._chunker
        plan = self._plan
        if ch.ended:
            return ch.finish_pending()
        reader = self._reader
        assert reader is not None
        while True:
            if self._pos < len(self._pending):
                taken, chunk = ch.feed(memoryview(self._pending)[self._pos:])
                self._pos += taken
                if chunk is not None:
                    return chunk
                if ch.ended:
                    return ch.finish_pending()
                continue
            left = plan.remaining()
            if left is not None and left <= 0:
                raise plan.timed_out()
            wait = ch.early_wait()
            early = wait is not None and (left is None or wait < left)
            try:
                async with asyncio.timeout(wait if early else left):
                    data = await reader.read(_READ_SIZE)
            except TimeoutError:
                if early:
                    # the server is the slower side: the rows ready go out now
                    chunk = ch.take_early()
                    if chunk is not None:
                        return chunk
                    continue
                raise plan.timed_out() from None
            except OSError as e:
                raise errors.RequestAborted(f"the stream's connection was lost: {e}") from e
            if not data:
                try:
                    ch.decoder.end_of_stream()
                except errors.RequestAborted as e:
                    errors._add_note(e, "the server closed the stream's connection in the middle of the result")
                    raise
            self._pending, self._pos = data, 0

    def _abort(self) -> None:
        """Cancel (if unfinished) and close at once, without waiting: also safe in a cancelled task."""
        if self._closed:
            return
        self._closed = True
        writer, self._writer = self._writer, None
        if writer is None:
            return
        try:
            if not self._chunker.ended:
                writer.write(self._plan.cancel())
            # close() flushes the Cancel before the socket closes
            writer.close()
        except (OSError, RuntimeError):
            writer.transport.abort()

    async def close(self) -> None:
        """Ends the stream as :meth:`RowStream.close` does; idempotent, never raises."""
        writer = self._writer
        self._abort()
        if writer is not None:
            try:
                await asyncio.wait_for(writer.wait_closed(), 1.0)
            except (OSError, TimeoutError, asyncio.TimeoutError):
                writer.transport.abort()

    async def __aenter__(self) -> AsyncRowStream:
        await self._begin()
        return self

    def __await__(self) -> Generator[Any, None, AsyncRowStream]:
        return self._opened().__await__()

    async def _opened(self) -> AsyncRowStream:
        await self._begin()
        return self

    async def _begin(self) -> None:
        """Connects and sends the query, once; a failure closes the stream."""
        if self._started or self._closed:
            return
        try:
            await self._start()
        except BaseException:
            self._abort()
            raise

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def __del__(self) -> None:
        try:
            self._abort()
        except Exception:
            pass

    async def to_arrow_batches(self) -> AsyncIterator[pyarrow.RecordBatch]:
        """The rest of the result as ``pyarrow.RecordBatch`` objects, one per chunk, under one schema."""
        schema = None
        try:
            async for chunk in self:
                batch = _batch(chunk)
                if schema is None:
                    schema = batch.schema
                yield _conform(batch, schema)
        finally:
            await self.close()

