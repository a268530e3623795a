"""KovaTestServer and its wire format, checked with raw sockets."""

from __future__ import annotations

import asyncio
import socket
import struct
import threading

import pytest

from kova_driver._wire import row_layout as _row_layout
from kova_driver import _wire as w
from kova_driver.testing import (
    AuthMode,
    Column,
    ConnectionState,
    Delay,
    KovaTestServer,
    NoAnswer,
    QueryErrorCode,
    QueryErrorItem,
    RawFrame,
    ResultSet,
    default_handler,
)

MARK = b"--mark--"  # sent with send_raw: whatever arrives before it was sent before it


class Client:
    """A client played by hand over a plain socket."""

    def __init__(self, server: KovaTestServer) -> None:
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        self.server = server

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def read(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError(f"closed after {len(out)} of {n} bytes")
            out += chunk
        return out

    def frame(self) -> bytes:
        head = self.read(w.HEADER_SIZE)
        return head + self.read(w.unpack_header(head).length)

    def expect_mark(self, connection_id: int) -> None:
        self.server.send_raw(MARK, connection_id)
        assert self.read(len(MARK)) == MARK

    def closed(self) -> bool:
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def login(self) -> int:
        challenge = self.frame()
        tag = w.unpack_header(challenge).tag
        s = self.server
        self.send(w.encode_auth(tag, s.org, s.user, s.password))
        assert self.frame() == w.encode_auth_success(tag)
        return tag

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


@pytest.fixture
def server():
    with KovaTestServer() as srv:
        yield srv


@pytest.fixture
def client(server):
    c = Client(server)
    yield c
    c.close()


def logged_in(server: KovaTestServer) -> tuple[Client, int]:
    c = Client(server)
    c.login()
    conn_id = server.wait_for(lambda s: [i.id for i in s.connections if i.open][-1])
    return c, conn_id


@pytest.fixture
def connect(server):
    """Logged-in clients of ``server``, closed at the end of the test."""
    made = []

    def make() -> tuple[Client, int]:
        made.append(logged_in(server))
        return made[-1]

    yield make
    for c, _ in made:
        c.close()


# ---------------------------------------------------------------------------
# Client frames as our encoders write them


@pytest.mark.parametrize("frame, expected", [
    pytest.param(w.encode_ping(5), "0100" "feff0000" "05" + "00" * 15 + "01000000" "01", id="ping"),
    pytest.param(w.encode_auth(1, "", "", ""), "0100" "03000000" "01" + "00" * 15 + "1c000000"
                 "0c000000" + b"kova-builtin".hex() + "00000000" * 3, id="auth-empty"),
    pytest.param(w.encode_query(0, "", 1), "0100" "0b000000" + "00" * 16 + "18000000"
                 "00000000" "10000000" + b"0000000000000001".hex(), id="query-empty"),
    pytest.param(w.encode_cancel(0, 255), "0100" "0c000000" + "00" * 16 + "14000000"
                 "10000000" + b"00000000000000ff".hex(), id="cancel"),
])
def test_client_encoders(frame, expected):
    assert frame.hex() == expected


def test_header_tag_is_little_endian_128_bit():
    head = bytes.fromhex("0700" "ffff0000" "0100000000000000" "0200000000000000" "03000000")
    assert w.unpack_header(head) == w.FrameHeader(7, 0xFFFF, (2 << 64) | 1, 3)
    assert w.pack_header(0xFFFF, (2 << 64) | 1, 3, version=7) == head


# ---------------------------------------------------------------------------
# Authentication


def test_auth_success_exact_frames_and_record():
    tag = (2 << 64) | 1
    with KovaTestServer(challenge_tag=tag, org="acme", user="ana", password="s3cret-pw") as server:
        c = Client(server)
        tag_hex = "0100000000000000" "0200000000000000"
        assert c.frame().hex() == "0100" "02000000" + tag_hex + "01000000" "01"
        c.send(w.encode_auth(tag, "acme", "ana", "s3cret-pw"))
        assert c.frame().hex() == "0100" "04000000" + tag_hex + "01000000" "01"

        (auth,) = server.wait_for(lambda s: s.auths)
        assert (auth.connection_id, auth.version, auth.tag, auth.length) == (1, 1, tag, 28 + 4 + 3 + 9)
        assert (auth.message.method, auth.message.org, auth.message.user) == ("kova-builtin", "acme", "ana")
        info = server.wait_for(lambda s: s.connections[0].state is ConnectionState.Authenticated
                               and s.connections[0])
        assert (info.org, info.user, info.open) == ("acme", "ana", True)
        for text in (repr(server), repr(auth), repr(auth.message), repr(info), repr(server.connections)):
            assert "s3cret-pw" not in text
        c.close()


def test_default_password_is_random_and_accepted():
    with KovaTestServer() as a, KovaTestServer() as b:
        assert a.password != b.password and len(a.password) >= 16
        c = Client(a)
        c.login()
        c.close()


@pytest.mark.parametrize("change", [
    {"org": "other"}, {"user": "other"}, {"password": "wrong"}, {"method": "plain"},
    {"mode": AuthMode.Refuse}, {"tag_offset": 1},
], ids=lambda d: next(iter(d)))
def test_auth_refused_with_error_then_closed(server, client, change):
    server.auth_mode = change.get("mode", AuthMode.Normal)
    tag = w.unpack_header(client.frame()).tag
    reply_tag = (tag + change.get("tag_offset", 0)) % (1 << 128)
    client.send(w.encode_auth(reply_tag, change.get("org", server.org), change.get("user", server.user),
                              change.get("password", server.password), change.get("method", "kova-builtin")))
    reply = client.frame()
    assert reply == w.encode_frame(w.Opcode.Error, reply_tag, b"\x00")
    assert reply[:6].hex() == "010001000000" and reply[22:].hex() == "0100000000"
    assert client.closed()
    info = server.wait_for(lambda s: not s.connections[0].open and s.connections[0])
    assert info.close_reason in ("credentials refused", "Auth under a tag other than the challenge's")


@pytest.mark.parametrize("mode", list(AuthMode)[1:], ids=lambda m: m.value)
def test_auth_faults(server, mode):
    server.auth_mode = mode.value  # the value text is accepted too
    with Client(server) as client:
        server.wait_for(lambda s: s.connection_count == 1)
        if mode is AuthMode.NoChallenge:
            client.expect_mark(1)  # nothing came before the mark
            return
        tag = w.unpack_header(client.frame()).tag
        client.send(w.encode_auth(tag, server.org, server.user, server.password))
        expected = {
            AuthMode.NoReply: None,
            AuthMode.Refuse: w.encode_error(tag),
            AuthMode.WrongTag: w.encode_auth_success((tag + 1) % (1 << 128)),
            AuthMode.Unexpected: w.encode_pong(tag),
        }[mode]
        if expected is None:
            server.wait_for(lambda s: s.auths)
            client.expect_mark(1)
        else:
            assert client.frame() == expected


# ---------------------------------------------------------------------------
# Result payload and row layout


def test_result_frame_bytes_by_hand(server, client):
    # i32 at 0, text slot at 4, one bitmap byte: 13 bytes -> row_size 16; text rows go one per part
    server.handler = lambda q: [ResultSet(
        columns=[Column("id", "i32"), Column("name", "text", nullable=True)],
        rows=[(7, "ab"), (-1, None)], name="q1", exec_time=17)]
    client.login()
    client.send(w.encode_query(0x55, "select", 0x4D2))
    row0 = "07000000" "10000000" "02000000" "000000" "00" "6162"
    row1 = "ffffffff" "00000000" "00000000" "000000" "02"
    payload = ("01000000"                                    # one item
               "00000000" "00000000"                         # code 0, empty message
               "02000000"                                    # two columns
               "02000000" + b"id".hex() + "05000000" "00"
               "04000000" + b"name".hex() + "64000000" "01"
               "02000000"                                    # two parts
               "12000000" + row0 + "10000000" + row1 +
               "10000000" + b"00000000000004d2".hex() +      # trailer: GUID text of the query,
               "02000000" + b"q1".hex() +                    # record name,
               "1100000000000000")                           # exec time
    length = len(payload) // 2
    assert client.frame().hex() == ("0100" "0d000000" "5500000000000000" "0000000000000000"
                                    + struct.pack("<I", length).hex() + payload)
    (query,) = server.queries
    assert (query.tag, query.message.sql, query.message.guid) == (0x55, "select", 0x4D2)


def test_error_item_and_empty_result_bytes():
    items = [QueryErrorItem(1000, "no table"), ResultSet(columns=[])]
    assert w.encode_result_payload(items, "g").hex() == (
        "02000000"
        "e8030000" "08000000" + b"no table".hex() + "00000000" "00000000"
        "01000000" "67" "00000000" "0000000000000000"
        "00000000" "00000000" "00000000" "00000000"
        "01000000" "67" "06000000" + b"record".hex() + "0000000000000000")


def test_type_id_table():
    spots = {"bool": 0, "f64": 10, "i8range": 12, "f64range": 21, "ts": 30, "tp": 31, "tsrange": 32,
             "epoch": 34, "epochrange": 35, "i8change": 42, "f32change": 50, "f64change": 51,
             "point": 81, "mpolygon": 86, "gpoint": 91, "gmpolygon": 96, "text": 100, "blob": 101}
    assert {name: w.TYPE_IDS[name] for name in spots} == spots
    assert len(w.TYPE_IDS) == 50
    assert not {11, 22, 29, 33, 36, 41, 52, 80, 87, 90, 97, 99, 102} & set(w.TYPE_NAMES)


@pytest.mark.parametrize("type_name, value, slot", [
    ("bool", True, "01"),
    ("i8", -1, "ff"),
    ("u16", 65535, "ffff"),
    ("i16", -1, "ffff"),
    ("i64", -2, "fe" + "ff" * 7),
    ("u64", 2**64 - 1, "ff" * 8),
    ("f32", 1.5, "0000c03f"),
    ("f64", 1.5, "000000000000f83f"),
    ("epoch", 2**32 - 1, "ffffffff"),
    ("ts", 0.5, "000000000000e03f"),
    ("tp", -0.5, "000000000000e0bf"),
    ("i8range", (1, -1), "01ff"),
    ("u32change", (1, 2), "0100000002000000"),
    ("f32range", (1.5, -1.5), "0000c03f0000c0bf"),
    ("epochrange", (3, 4), "0300000004000000"),
    ("tsrange", (0.5, 1.5), "000000000000e03f000000000000f83f"),
])
def test_fixed_value_slots(type_name, value, slot):
    (part,) = ResultSet(columns=[Column("v", type_name)], rows=[(value,)]).encoded_parts
    size = len(slot) // 2
    assert part.hex() == slot + "00" * ((-size) % 4)  # padded to a multiple of 4


@pytest.mark.parametrize("type_name, value, row", [
    ("point", (1.5, -2.0), "000000000000f83f" "00000000000000c0"),   # in place, no tail
    ("gpoint", (0.0, 0.5), "0000000000000000" "000000000000e03f"),
    ("blob", b"\x00\xff", "08000000" "02000000" "00ff"),
    ("polygon", b"", "08000000" "00000000"),
    ("text", "é", "08000000" "02000000" "c3a9"),
    ("text", b"\xc3\x28", "08000000" "02000000" "c328"),              # bytes go unchecked
])
def test_variable_length_rows(type_name, value, row):
    rs = ResultSet(columns=[Column("v", type_name)], rows=[(value,), (value,)])
    assert [p.hex() for p in rs.encoded_parts] == [row, row]  # one row per part


def test_null_bitmap_runs_backwards_from_row_end():
    # nine bools, only the last nullable: 9 + 2 bitmap bytes -> row_size 12, column 8 in byte 10
    cols = [Column(f"b{i}", "bool", nullable=(i == 8)) for i in range(9)]
    (part,) = ResultSet(columns=cols, rows=[(True,) * 8 + (None,), (False,) * 8 + (True,)]).encoded_parts
    assert part.hex() == ("01" * 8 + "00" + "00" "01" "00") + ("00" * 8 + "01" + "00" "00" "00")
    # three nullable i32: bitmap byte 15, bits 0 and 2
    cols = [Column(f"n{i}", "i32", nullable=True) for i in range(3)]
    (part,) = ResultSet(columns=cols, rows=[(None, 5, None)]).encoded_parts
    assert part.hex() == "00000000" "05000000" "00000000" "000000" "05"


def test_fixed_rows_split_into_parts():
    cols = [Column("a", "u8"), Column("b", "i16")]  # row_size 4
    rows = [(i, -i) for i in range(5)]
    assert [len(p) for p in ResultSet(columns=cols, rows=rows).encoded_parts] == [20]
    parts = ResultSet(columns=cols, rows=rows, rows_per_part=2).encoded_parts
    assert [p.hex() for p in parts] == ["00000000" "01ffff00", "02feff00" "03fdff00", "04fcff00"]
    assert ResultSet(columns=cols).encoded_parts == ()
    assert ResultSet(columns=cols, parts=[b"", b"xy"]).encoded_parts == (b"", b"xy")


_MIXED = [Column("i", "i64"), Column("u", "u8", nullable=True), Column("f", "f32"),
          Column("b", "bool"), Column("r", "i16range", nullable=True), Column("e", "epoch")]


def _mixed_rows(n):
    return [(i - 50, None if i % 3 == 0 else i % 256, i / 4, i % 2 == 0,
             None if i % 5 == 0 else (i, -i), i * 1000) for i in range(n)]


@pytest.mark.parametrize("bad", [
    None,
    ("i", 1.5), ("i", 2**63), ("u", 256), ("u", -1), ("f", "x"), ("f", 1e39), ("b", 2), ("b", "yes"),
    ("r", (1, 2, 3)), ("r", (40000, 0)), ("e", None), ("e", -1),
])
def test_numpy_and_struct_packing_agree(monkeypatch, bad):
    pytest.importorskip("numpy")
    rows = _mixed_rows(200)
    if bad is not None:
        col, value = bad
        idx = [c.name for c in _MIXED].index(col)
        rows[70] = rows[70][:idx] + (value,) + rows[70][idx + 1:]
    numpy_packed = []
    real = _row_layout.RowLayout._pack_fixed_numpy
    monkeypatch.setattr(_row_layout.RowLayout, "_pack_fixed_numpy",
                        lambda self, r: numpy_packed.append(real(self, r)) or numpy_packed[-1])

    def pack():
        try:
            return ResultSet(columns=_MIXED, rows=rows).encoded_parts
        except (TypeError, ValueError) as exc:
            return type(exc), str(exc)

    with_numpy = pack()
    monkeypatch.setattr(_row_layout, "_np", None)
    assert pack() == with_numpy
    if bad is None:
        # 22 bytes of values + 1 bitmap byte -> row_size 24
        assert numpy_packed[0] is not None and len(with_numpy[0]) == 200 * 24
    else:
        assert numpy_packed == [None] and "row 70" in with_numpy[1]


@pytest.mark.parametrize("make, error", [
    (lambda: Column("x", "int"), ValueError),
    (lambda: Column("x", True), TypeError),
    (lambda: ResultSet(columns=[Column("a", "i32")], rows=[(1, 2)]), ValueError),
    (lambda: ResultSet(columns=[Column("a", "i32")], rows=[(None,)]), ValueError),
    (lambda: ResultSet(columns=[Column("a", "i8")], rows=[(128,)]), ValueError),
    (lambda: ResultSet(columns=[Column("a", "i64")], rows=[("1",)]), TypeError),
    (lambda: ResultSet(columns=[Column("a", "blob")], rows=[("text",)]), TypeError),
    (lambda: ResultSet(columns=[Column("a", "text")], rows=[(5,)]), TypeError),
    (lambda: ResultSet(columns=[Column("a", "point")], rows=[(1.0,)]), TypeError),
    (lambda: ResultSet(columns=[Column("a", 11)], rows=[(1,)]), ValueError),
    (lambda: ResultSet(columns=[Column("a", "u8")], rows=[(1,)], parts=[b"\x01"]), ValueError),
    (lambda: ResultSet(columns=[("a", "u8")]), TypeError),
    (lambda: QueryErrorItem(0, "ok"), ValueError),
    (lambda: QueryErrorItem(2**31, "big"), ValueError),
])
def test_bad_results_are_refused_where_built(make, error):
    with pytest.raises(error):
        make()


def test_unknown_type_id_column_without_rows():
    rs = ResultSet(columns=[Column("a", 11)])
    assert w.encode_result_payload([rs])[16:30].hex() == "01000000" "61" "0b000000" "00" "00000000"


# ---------------------------------------------------------------------------
# Handlers and answers


def _raise(q):
    raise ZeroDivisionError("boom")


async def _async_answer(q):
    await asyncio.sleep(0)
    return QueryErrorItem(QueryErrorCode.PlannerError, q.sql)


G = "00000000000000aa"  # GUID text of the queries below


def _internal(text):
    return [QueryErrorItem(2, text)]


@pytest.mark.parametrize("handler, expected", [
    (None, lambda t: w.encode_query_result(t, default_handler(None), G)),
    (lambda q: RawFrame(b"xyz"), lambda t: b"xyz"),
    (lambda q: b"abc", lambda t: b"abc"),
    (_async_answer, lambda t: w.encode_query_result(t, [QueryErrorItem(1000, "sql text")], G)),
    (lambda q: Delay(0, then=[]), lambda t: w.encode_frame(13, t, b"\x00\x00\x00\x00")),
    (lambda q: [QueryErrorItem(3000, "m", guid="x", name="n", exec_time=3)],
     lambda t: w.encode_query_result(t, [QueryErrorItem(3000, "m", guid="x", name="n", exec_time=3)])),
    (_raise, lambda t: w.encode_query_result(t, _internal("ZeroDivisionError: boom"), G)),
    (lambda q: None, lambda t: w.encode_query_result(t, _internal(
        "TypeError: query handler returned None; return [] for a result without items"), G)),
    (lambda q: [42], lambda t: w.encode_query_result(t, _internal(
        "TypeError: result items must be ResultSet or QueryErrorItem, not int"), G)),
], ids=["default", "raw-frame", "raw-bytes", "async", "delay-empty", "item-trailer", "exception",
        "none", "bad-item"])
def test_handler_answers(server, client, handler, expected):
    server.handler = handler
    client.login()
    for tag in (9, 10):  # the server keeps serving after a failing handler
        client.send(w.encode_query(tag, "sql text", 0xAA))
        want = expected(tag)
        assert client.read(len(want)) == want


def test_slow_sync_handler_runs_off_the_loop(server, client):
    started, release = threading.Event(), threading.Event()
    seen = []

    def slow(q):
        seen.append((q.sql, q.guid, q.tag, q.connection_id, threading.current_thread().name))
        started.set()
        release.wait(5)
        return []

    server.handler = slow
    client.login()
    client.send(w.encode_query(1, "slow", 7))
    assert started.wait(5)
    client.send(w.encode_ping(2))
    assert client.frame() == w.encode_pong(2)  # answered while the handler blocks
    release.set()
    assert client.frame() == w.encode_frame(13, 1, b"\x00" * 4)
    assert seen[0][:4] == ("slow", 7, 1, 1) and seen[0][4].startswith("kova-test-handler")


# ---------------------------------------------------------------------------
# Cancels


def _wait_in_handler(q):
    q.wait_cancelled(5)
    return []


CANCELED_RESULT = ("01000000" "01000000" "08000000" + b"Canceled".hex() + "00000000" "00000000"
                   "10000000" + b"0000000000000077".hex() + "00000000" "0000000000000000")


@pytest.mark.parametrize("handler", [lambda q: NoAnswer(), lambda q: Delay(60), _wait_in_handler],
                         ids=["no-answer", "delay", "blocking-handler"])
def test_cancel_answers_waiting_query_with_canceled(server, client, handler):
    queries, started = [], threading.Event()
    server.handler = lambda q: queries.append(q) or started.set() or handler(q)
    client.login()
    client.send(w.encode_query(5, "wait", 0x77))
    assert started.wait(5)
    client.send(w.encode_cancel(6, 0x77))
    assert client.frame().hex() == "0100" "0d000000" "06" + "00" * 15 + "01000000" "01"
    assert client.frame() == w.encode_frame(13, 5, bytes.fromhex(CANCELED_RESULT))
    assert queries[0].cancelled
    (cancel,) = server.cancels
    assert (cancel.tag, cancel.message.guid, cancel.message.guid_text) == (6, 0x77, "0000000000000077")


def test_cancel_without_canceled_answer_and_unknown_guid(client, server):
    server.answer_cancelled = False
    server.handler = lambda q: NoAnswer()
    client.login()
    client.send(w.encode_query(5, "wait", 0x77))
    server.wait_for(lambda s: s.queries)
    client.send(w.encode_cancel(6, 0x77))
    assert client.frame() == w.encode_cancel_result(6, True)
    client.send(w.encode_cancel(7, 0x99))  # nothing waits under this GUID
    assert client.frame().hex() == "0100" "0d000000" "07" + "00" * 15 + "01000000" "00"
    client.expect_mark(1)  # and the cancelled query stayed unanswered


# ---------------------------------------------------------------------------
# Pings and switches


def test_pong_and_silence(server, client):
    client.login()
    client.send(w.encode_ping(5))
    assert client.frame().hex() == "0100" "ffff0000" "05" + "00" * 15 + "01000000" "01"

    server.answer_pings = False
    client.send(w.encode_ping(6))
    server.wait_for(lambda s: len(s.pings) == 2)
    client.expect_mark(1)

    server.answer_pings = True
    server.silent = True
    client.send(w.encode_ping(7))
    client.send(w.encode_query(8, "q", 1))
    client.send(w.encode_cancel(9, 1))
    server.wait_for(lambda s: len(s.received) == 6)
    client.expect_mark(1)

    server.silent = False
    client.send(w.encode_ping(10))
    assert client.frame() == w.encode_pong(10)
    assert server.connections[0].open


def test_silent_server_sends_no_challenge(server):
    server.silent = True
    with Client(server) as c:
        server.wait_for(lambda s: s.connection_count)
        c.expect_mark(1)


# ---------------------------------------------------------------------------
# Connections


def test_drop_connections(server, connect):
    (a, _), (b, _) = connect(), connect()
    assert server.connection_count == 2
    server.drop_connections()
    assert server.connection_count == 0
    assert a.closed() and b.closed()
    assert [(i.state, i.close_reason) for i in server.connections] == [(ConnectionState.Closed, "dropped")] * 2
    connect()  # still serving


def test_async_handler_can_drop_its_connection(server, connect):
    async def drop(q):
        server.drop_connections()
        return NoAnswer()

    server.handler = drop
    c, _ = connect()
    c.send(w.encode_query(1, "x", 1))
    assert c.closed()


def test_refuse_connections_and_listen_again(server, connect):
    port = server.port
    server.refuse_connections = True
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)
    server.refuse_connections = False
    assert server.port == port
    connect()


def test_refusing_from_the_start():
    with KovaTestServer(refuse_connections=True) as server:
        assert server.port != 0
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=5)


def test_send_raw_targets(server, connect):
    (a, ida), (b, idb) = connect(), connect()
    server.send_raw(b"all")
    assert a.read(3) == b"all" and b.read(3) == b"all"
    server.send_raw(b"one", ida)
    assert a.read(3) == b"one"
    b.expect_mark(idb)
    with pytest.raises(ValueError):
        server.send_raw(b"x", 99)


# ---------------------------------------------------------------------------
# Bad frames close their connection only


def _frame(opcode, body, length=None):
    head = w.pack_header(opcode, 1, len(body) if length is None else length)
    return head + body


@pytest.mark.parametrize("data, error", [
    (_frame(2, b"\x01"), "unknown opcode 2"),
    (_frame(99, b""), "unknown opcode 99"),
    (_frame(11, w.encode_string(b"\xff\xfe") + w.encode_string("0000000000000001")), "not valid UTF-8"),
    (_frame(11, w.encode_string("q") + w.encode_string("000000000000000A")), "16 lowercase hex"),
    (_frame(12, w.encode_string("1")), "16 lowercase hex"),
    (_frame(12, w.encode_string("0000000000000001") + b"\x00"), "1 bytes after the end"),
    (_frame(12, b"\x10\x00"), "body ends inside"),
    (_frame(0xFFFE, b"\x02"), "ping probe must be 1"),
    (_frame(3, b"", length=w.MAX_CLIENT_BODY + 1), "too large"),
], ids=["server-opcode", "unknown-opcode", "bad-utf8", "guid-upper", "guid-short", "trailing",
        "cut-short", "ping-probe", "huge"])
def test_bad_frame_closes_only_its_connection(server, connect, data, error):
    other, _ = connect()
    bad, bad_id = connect()
    bad.send(data)
    assert bad.closed()
    (frame,) = server.wait_for(lambda s: [f for f in s.received if f.error])
    assert frame.connection_id == bad_id and error in frame.error and frame.message is None
    assert frame not in server.frames(frame.opcode)
    assert error in server.wait_for(lambda s: s.connections[bad_id - 1].close_reason)
    other.send(w.encode_ping(3))
    assert other.frame() == w.encode_pong(3)


def test_frames_before_authentication_close_the_connection(server, client):
    client.frame()  # the challenge
    client.send(w.encode_query(1, "early", 1))
    assert client.closed()
    info = server.wait_for(lambda s: not s.connections[0].open and s.connections[0])
    assert info.close_reason == "Query before authentication"


# ---------------------------------------------------------------------------
# Records, waiting, lifecycle


def test_received_record_and_wait_for(server, client):
    tag = client.login()
    client.send(w.encode_query(3, "select 2", 0x10))
    client.frame()
    client.send(w.encode_cancel(4, 0x10))
    client.frame()
    client.send(w.encode_ping(5))
    client.frame()
    got = server.wait_for(lambda s: len(s.received) == 4 and s.received)
    assert [(f.connection_id, f.opcode, f.tag) for f in got] == [
        (1, w.Opcode.Auth, tag), (1, w.Opcode.Query, 3), (1, w.Opcode.Cancel, 4), (1, w.Opcode.Ping, 5)]
    assert got[1].body == w.encode_query(3, "select 2", 0x10)[26:] and got[1].length == 32
    assert [len(x) for x in (server.auths, server.queries, server.cancels, server.pings)] == [1, 1, 1, 1]
    assert server.connections[0].frames_received == 4

    with pytest.raises(TimeoutError):
        server.wait_for(lambda s: len(s.received) > 4, timeout=0.05)
    server.clear_received()
    assert server.received == []


def test_async_wait_for(server, client):
    async def main():
        return await server.async_wait_for(lambda s: s.connection_count)

    assert asyncio.run(main()) == 1


def test_stop_closes_connections_and_restarts_on_same_port():
    started, released = threading.Event(), threading.Event()

    def handler(q):
        if q.tag == 1:
            started.set()
            if q.wait_cancelled(5):
                released.set()
            return []
        return NoAnswer()

    server = KovaTestServer(handler).start()
    c, _ = logged_in(server)
    c.send(w.encode_query(1, "blocks", 1))
    c.send(w.encode_query(2, "waits", 2))
    assert started.wait(5)
    server.wait_for(lambda s: len(s.queries) == 2)
    port = server.port
    server.stop()
    server.stop()
    assert released.wait(5)  # the blocked handler was let go
    assert c.closed() and not server.running
    with pytest.raises(RuntimeError):
        server.drop_connections()
    c.close()
    assert server.connections[0].close_reason == "server stopped"
    with server:
        assert server.port == port
        c, _ = logged_in(server)
        c.close()


def test_start_reports_a_taken_port():
    with KovaTestServer() as first:
        with pytest.raises(OSError):
            KovaTestServer(port=first.port).start()


# -- the engine's own switches ---------------------------------------------------


def test_clients_that_never_authenticate_are_closed_after_the_auth_timeout():
    with KovaTestServer(auth_timeout=0.2) as server:
        with Client(server) as idle, Client(server) as good:
            good.login()
            idle.frame()  # the challenge, never answered
            server.wait_for(lambda s: len(s.connections) == 2 and s.connection_count == 1, timeout=30)
            assert idle.closed()
            first, second = server.connections
            assert first.close_reason == "not authenticated within 0.2 s"
            assert second.state is ConnectionState.Authenticated
            # the authenticated connection outlives the timeout many times over
            good.send(w.encode_ping(5))
            assert good.frame() == w.encode_pong(5)


def test_without_an_auth_timeout_an_idle_client_stays_connected():
    with KovaTestServer() as server, Client(server) as idle:
        idle.frame()
        assert server.wait_for(lambda s: s.connection_count == 1)
        idle.sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            idle.sock.recv(1)
        assert server.connections[0].open


@pytest.mark.parametrize("timeout", [0, -1.0])
def test_auth_timeout_must_be_positive(timeout):
    with pytest.raises(ValueError, match="auth_timeout must be positive"):
        KovaTestServer(auth_timeout=timeout)


def test_testing_imports_and_serves_without_the_compiled_extension():
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import socket, sys
        sys.modules["_kova_driver_py"] = None  # any import of the extension fails
        from kova_driver import server  # a package; its names load on first use
        assert "DevServer" in server.__all__
        from kova_driver import _wire as w
        from kova_driver.testing import KovaTestServer, default_handler
        from kova_driver import testing as _unused  # noqa: F401
        import kova_driver
        try:
            kova_driver.SessionConfig
        except ImportError:
            print("extension hidden")
        with KovaTestServer() as s:
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            def frame():
                data = b""
                while len(data) < w.HEADER_SIZE or len(data) < w.HEADER_SIZE + w.unpack_header(data).length:
                    data += sock.recv(4096)
                return data
            tag = w.unpack_header(frame()).tag
            sock.sendall(w.encode_auth(tag, s.org, s.user, s.password))
            assert frame() == w.encode_auth_success(tag)
            sock.sendall(w.encode_query(7, "select 1", 42))
            print(frame() == w.encode_query_result(7, default_handler(None), w.guid_text(42)))
        print(sys.modules["_kova_driver_py"], "duckdb" in sys.modules)
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                           env={"PATH": "", "PYTHONPATH": ":".join(sys.path)})
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["extension hidden", "True", "None False"]


def test_an_answerer_that_fails_still_answers_the_query():
    from kova_driver.server._listener import ServerCore

    async def broken(query):
        raise LookupError("no such thing")

    with ServerCore(broken) as engine, Client(engine) as client:
        client.login()
        client.send(w.encode_query(9, "select 1", 3))
        assert client.frame() == w.encode_query_result(
            9, [QueryErrorItem(QueryErrorCode.InternalError, "LookupError: no such thing")], w.guid_text(3))
