"""Frames of the KOVA wire format: the header, the primitive fields, GUID text.

Standard library only; every module of the Python servers builds on this one.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass

__all__ = [
    "HEADER_SIZE",
    "PROTOCOL_VERSION",
    "AUTH_METHOD",
    "MAX_CLIENT_BODY",
    "MAX_SQL_BYTES",
    "U32_MAX",
    "Opcode",
    "WireError",
    "FrameHeader",
    "Cursor",
    "pack_header",
    "unpack_header",
    "encode_frame",
    "encode_string",
    "guid_text",
    "parse_guid_text",
]

HEADER_SIZE = 26
PROTOCOL_VERSION = 1
AUTH_METHOD = "kova-builtin"
MAX_SQL_BYTES = 1048576
# Bodies above this are refused before they are read: no client message
# legitimately comes near it (the SQL text is capped at 1 MiB).
MAX_CLIENT_BODY = 16 * 1024 * 1024

_HEADER = struct.Struct("<HIQQI")
_U32 = struct.Struct("<I")
_U128_MAX = (1 << 128) - 1
U32_MAX = (1 << 32) - 1


class Opcode(enum.IntEnum):
    """Frame opcodes; both directions share one number space."""

    Error = 1
    AuthChallenge = 2
    Auth = 3
    AuthSuccess = 4
    Query = 11
    Cancel = 12
    Result = 13  # CancelResult when the body is shorter than 4 bytes, else QueryResult
    Ping = 0xFFFE
    Pong = 0xFFFF


class WireError(ValueError):
    """A frame or body that does not follow the wire format."""



# ---------------------------------------------------------------------------
# Frames and primitives


@dataclass(frozen=True, slots=True)
class FrameHeader:
    """The 26-byte frame header: version, opcode, 128-bit tag, body length."""

    version: int
    opcode: int
    tag: int
    length: int


def _check_tag(tag: int) -> int:
    if not isinstance(tag, int) or isinstance(tag, bool):
        raise TypeError(f"tag must be an int, not {type(tag).__name__}")
    if not 0 <= tag <= _U128_MAX:
        raise ValueError(f"tag out of the unsigned 128-bit range: {tag}")
    return tag


def pack_header(opcode: int, tag: int, length: int, version: int = PROTOCOL_VERSION) -> bytes:
    """Encode a frame header."""
    _check_tag(tag)
    if not 0 <= length <= U32_MAX:
        raise ValueError(f"frame body too large for a 32-bit length: {length}")
    try:
        return _HEADER.pack(version, opcode, tag & 0xFFFFFFFFFFFFFFFF, tag >> 64, length)
    except struct.error as exc:
        raise ValueError(f"header field out of range: {exc}") from None


def unpack_header(data: bytes | bytearray | memoryview) -> FrameHeader:
    """Decode the first 26 bytes of ``data`` as a frame header."""
    if len(data) < HEADER_SIZE:
        raise WireError(f"frame header needs {HEADER_SIZE} bytes, got {len(data)}")
    version, opcode, lo, hi, length = _HEADER.unpack_from(data, 0)
    return FrameHeader(version, opcode, (hi << 64) | lo, length)


def encode_frame(opcode: int, tag: int, body: bytes = b"", version: int = PROTOCOL_VERSION) -> bytes:
    """A complete frame: header with the exact body length, then the body."""
    return pack_header(opcode, tag, len(body), version) + bytes(body)


def _utf8(text: str | bytes | bytearray | memoryview, what: str) -> bytes:
    # bytes pass unchanged so that tests can put malformed text on the wire
    if isinstance(text, str):
        return text.encode("utf-8")
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    raise TypeError(f"{what} must be str or bytes, not {type(text).__name__}")


def encode_string(text: str | bytes | bytearray | memoryview) -> bytes:
    """u32 byte count, then the UTF-8 bytes (bytes are sent as they are)."""
    data = _utf8(text, "string")
    if len(data) > U32_MAX:
        raise ValueError(f"string too long for the wire: {len(data)} bytes")
    return _U32.pack(len(data)) + data


def guid_text(guid: int) -> str:
    """The wire form of a query GUID: 16 lowercase hex digits, zero-padded."""
    if not isinstance(guid, int) or not 0 <= guid < 1 << 64:
        raise ValueError(f"GUID must be an unsigned 64-bit int: {guid!r}")
    return format(guid, "016x")


_HEX = frozenset("0123456789abcdef")


def parse_guid_text(text: str) -> int:
    """Inverse of :func:`guid_text`; anything but 16 lowercase hex digits is refused."""
    if len(text) != 16 or not _HEX.issuperset(text):
        raise WireError(f"GUID text is not 16 lowercase hex digits: {text!r}")
    return int(text, 16)


class Cursor:
    """Reads fields of one body; every read is bounds-checked."""

    __slots__ = ("data", "pos")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, n: int, what: str) -> bytes:
        end = self.pos + n
        if end > len(self.data):
            raise WireError(f"body ends inside {what}: needs {n} bytes at offset {self.pos}, "
                            f"body has {len(self.data)}")
        chunk = self.data[self.pos:end]
        self.pos = end
        return chunk

    def u8(self, what: str) -> int:
        return self.take(1, what)[0]

    def u32(self, what: str) -> int:
        return int(_U32.unpack(self.take(4, what))[0])

    def string(self, what: str) -> str:
        raw = self.take(self.u32(what + " length"), what)
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise WireError(f"{what} is not valid UTF-8: {exc}") from None

    def guid(self, what: str) -> int:
        return parse_guid_text(self.string(what))

    def end(self) -> None:
        if self.pos != len(self.data):
            raise WireError(f"{len(self.data) - self.pos} bytes after the end of the body")
