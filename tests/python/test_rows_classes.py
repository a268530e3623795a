"""Query results end to end: the result and cancel handles, and the Rows, RowIter and RowType classes over
what a scripted server sends."""

import struct
import threading

import pytest

from kova_driver import CancelHandle, ResultHandle, Rows, RowIter, RowType, SessionConfig
from kova_driver.testing import Column, KovaTestServer, NoAnswer, QueryErrorCode, QueryErrorItem, ResultSet

U64_MAX = 2**64 - 1
I64_MIN = -(2**63)

# (type, value sent, value read back)
VALUES = [
    ("bool", True, True),
    ("bool", False, False),
    ("i8", -128, -128),
    ("i16", -1, -1),
    ("u16", 65535, 65535),
    ("i32", -(2**31), -(2**31)),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("i64", I64_MIN, I64_MIN),
    ("u64", U64_MAX, U64_MAX),
    ("f32", 1.5, 1.5),
    ("f64", 0.1, 0.1),
    ("i8range", (1, -1), (1, -1)),
    ("u64range", (0, U64_MAX), (0, U64_MAX)),
    ("i32change", (-5, 7), (-5, 7)),
    ("f64range", (0.5, -2.25), (0.5, -2.25)),
    ("text", "", ""),
    ("text", "gr\u00fc\u00df \N{SNOWMAN} \U0001F600", "gr\u00fc\u00df \N{SNOWMAN} \U0001F600"),
    ("blob", b"", b""),
    ("blob", b"\x00\xff\x80", b"\x00\xff\x80"),
]

ANSWERS = {
    "values": [ResultSet(columns=[Column(f"c{i}", t) for i, (t, _, _) in enumerate(VALUES)],
                         rows=[tuple(v for _, v, _ in VALUES)])],
    "nulls": [ResultSet(columns=[Column("id", "i64"), Column("n", "i32", nullable=True),
                                 Column("label", "text", nullable=True)],
                        rows=[(1, None, "a"), (2, 7, None), (3, None, None)], name="record")],
    "q1": [ResultSet(columns=[Column("n", "i32")], rows=[(1,)], name="q1", exec_time=17, guid="00000000000004d2")],
    "fixed": [ResultSet(columns=[Column("a", "i32"), Column("b", "i32"), Column("c", "u8")],
                        rows=[(1, 2, 3), (-1, 5, 255)], rows_per_part=1)],
    "no rows": [ResultSet(columns=[Column("a", "i64")], rows=[])],
    "no columns": [ResultSet(columns=[], rows=[])],
    "bad utf8": [ResultSet(columns=[Column("t", "text")], rows=[(b"ok",), (b"\xc3\x28",), (b"a\xc3",), (b"end",)])],
    # one text column: an 8-byte slot (start, length) counted from the row's first byte
    "bad slot": [ResultSet(columns=[Column("t", "text")], parts=[struct.pack("<II", 8, 2) + b"hi",
                                                                  struct.pack("<II", 8, 100) + b"abc"])],
    "short row": [ResultSet(columns=[Column("t", "text")], parts=[b"\x08\x00"])],
    "two sets": [ResultSet(columns=[Column("a", "i32")], rows=[(1,)]),
                 ResultSet(columns=[Column("b", "text")], rows=[("x",), ("y",)])],
    "mixed": [ResultSet(columns=[Column("a", "i32")], rows=[(1,)]),
              QueryErrorItem(QueryErrorCode.PlannerError, "no such table"),
              ResultSet(columns=[Column("a", "i32")], rows=[(2,)])],
    "empty": [],
}


def handler(query):
    if query.sql == "hang":
        return NoAnswer()
    if query.sql == "gated":
        gate.wait(10)
        return ANSWERS["two sets"]
    return ANSWERS[query.sql]


gate = threading.Event()


@pytest.fixture(scope="module")
def server():
    with KovaTestServer(handler=handler) as srv:
        yield srv


@pytest.fixture(scope="module")
def session(server):
    return SessionConfig().host(server.host).user(server.org, server.user, server.password).build()


def one(session, sql):
    rows, = session.run_query(sql)
    return rows


# ---- results through the handles --------------------------------------------

def test_submit_get_and_try_get(server, session):
    gate.clear()
    pair = session.submit_query("gated")
    assert type(pair) is tuple and len(pair) == 2
    result, cancel = pair
    assert type(result) is ResultHandle and type(cancel) is CancelHandle
    assert result.try_get() is None
    gate.set()
    first = result.get()
    second = result.get()
    third = result.try_get()
    assert first is not second and first[0] is not second[0]
    assert [r.to_list() for r in first] == [r.to_list() for r in second] == [r.to_list() for r in third] \
        == [[(1,)], [("x",), ("y",)]]
    # Cancelling a finished query is allowed, any number of times.
    assert cancel.cancel() is None
    assert cancel.cancel() is None


def test_query_errors_and_empty_results(session):
    with pytest.raises(RuntimeError, match="^Compilation error: Planner error: no such table$"):
        session.run_query("mixed")
    result, _ = session.submit_query("mixed")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Compilation error: Planner error: no such table$"):
            result.get()
    assert session.run_query("empty") == []


def test_cancel_handle_cancels_a_waiting_query(server, session):
    result, cancel = session.submit_query("hang")
    seen = len(server.cancels)
    cancel.cancel()
    server.wait_for(lambda s: len(s.cancels) > seen)
    with pytest.raises(RuntimeError, match="^Runtime error: Canceled$"):
        result.get()
    with pytest.raises(RuntimeError, match="^Runtime error: Canceled$"):
        result.try_get()


def test_over_long_query_is_refused_before_sending(server, session):
    text = "x" * (1048576 + 1)
    seen = len(server.queries)
    for call in (session.run_query, session.submit_query):
        with pytest.raises(ValueError, match="^SQL query too long: 1048577$"):
            call(text)
    with pytest.raises(TypeError, match="^argument 'query': 'bytes' object is not an instance of 'str'$"):
        session.run_query(b"select 1")
    assert len(server.queries) == seen


def test_dropped_result_handle_is_ignored(session):
    result, _ = session.submit_query("q1")
    del result
    assert one(session, "q1").to_list() == [(1,)]


# ---- Rows, RowIter, RowType -------------------------------------------------

def test_values_by_type(session):
    rows = one(session, "values")
    (row,) = rows.to_list()
    for i, (type_name, _, expected) in enumerate(VALUES):
        assert row[i] == expected and type(row[i]) is type(expected), (i, type_name, row[i])


def test_nulls_lists_and_iterators(session):
    rows = one(session, "nulls")
    expected = [(1, None, "a"), (2, 7, None), (3, None, None)]
    assert type(rows) is Rows and len(rows) == 3
    assert rows.to_list() == list(rows) == expected
    a, b = iter(rows), iter(rows)
    assert type(a) is RowIter and iter(a) is a and a is not b
    assert next(a) == expected[0] and next(a) == expected[1]
    assert next(b) == expected[0]
    assert next(a) == expected[2]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(a)


def test_row_type(session):
    rows = one(session, "nulls")
    rt = rows.row_type
    assert type(rt) is RowType and rows.row_type is not rt and repr(rows.row_type) == repr(rt)
    assert repr(rt) == "record@4(id i64, n i32?, label text?)"
    assert len(rt) == 3
    assert rt.columns == [("id", "i64", False), ("n", "i32", True), ("label", "text", True)]
    assert (rt.row_size, rt.unaligned_size) == (24, 20)
    assert rt.any_nullable() is True and rt.is_varlen() is True
    fixed = one(session, "fixed").row_type
    assert fixed.any_nullable() is False and fixed.is_varlen() is False
    assert (fixed.row_size, fixed.unaligned_size) == (12, 9)


def test_repr_is_the_text_of_rows(session):
    assert repr(one(session, "q1")) == (
        'Rows { rtype: q1@4(n i32), buffers: [RowsBuffer { row_size: 4, row_data: b"\\x01\\0\\0\\0", '
        'row_offs: None }], max_part_size: 4294967295, metadata: Some(Metadata({"exec_time": Uint(17), '
        '"guid": Str("00000000000004d2")})) }')


def test_to_bytes(session):
    fixed = one(session, "fixed")
    assert fixed.to_bytes() == struct.pack("<iiB", 1, 2, 3) + struct.pack("<iiB", -1, 5, 255)
    assert one(session, "no rows").to_bytes() == b""
    for sql in ("nulls", "values"):
        with pytest.raises(ValueError, match="^All column types must be non-nullable and of fixed size$"):
            one(session, sql).to_bytes()


def test_results_without_rows_or_columns(session):
    for sql in ("no rows", "no columns"):
        rows = one(session, sql)
        assert len(rows) == 0 and rows.to_list() == [] and list(rows) == []
    assert one(session, "no columns").to_bytes() == b""


def test_invalid_utf8_fails_the_row_and_nothing_else(session):
    rows = one(session, "bad utf8")
    with pytest.raises(RuntimeError, match="^invalid utf-8 sequence of 1 bytes from index 0$"):
        rows.to_list()
    it = iter(rows)
    assert next(it) == ("ok",)
    with pytest.raises(RuntimeError, match="^invalid utf-8 sequence of 1 bytes from index 0$"):
        next(it)
    with pytest.raises(RuntimeError, match="^incomplete utf-8 byte sequence from index 1$"):
        next(it)
    assert next(it) == ("end",)  # a failed row is not offered again
    assert len(rows) == 4


@pytest.mark.parametrize("sql", ["bad slot", "short row"])
def test_malformed_rows_raise(session, sql):
    rows = one(session, sql)
    with pytest.raises(RuntimeError, match="^malformed row: "):
        rows.to_list()
    with pytest.raises(RuntimeError, match="^malformed row: "):
        list(rows)
    assert isinstance(repr(rows), str)  # still usable


@pytest.mark.parametrize("sql", ["values", "nulls", "fixed", "two sets", "bad utf8", "bad slot", "short row"])
def test_to_list_gives_what_iteration_gives(session, sql):
    # to_list takes well-formed rows its own quick way; iteration always checks each value
    for rows in session.run_query(sql):
        try:
            listed = rows.to_list()
        except RuntimeError as e:
            with pytest.raises(RuntimeError) as it_err:
                list(rows)
            assert str(e) == str(it_err.value)
        else:
            assert listed == list(rows)
            assert [tuple(map(type, r)) for r in listed] == [tuple(map(type, r)) for r in rows]


def test_rows_outlive_everything_else(server):
    h = SessionConfig().host(server.host).user(server.org, server.user, server.password).build()
    rows = one(h, "nulls")
    it = iter(rows)
    rt = rows.row_type
    del h, rows
    assert list(it) == [(1, None, "a"), (2, 7, None), (3, None, None)]
    assert len(rt) == 3
