"""Arrow export of results: every wire type against to_list(), full validation by pyarrow,
consumption by polars and DuckDB, errors, and release of every exported structure."""

import gc
import itertools
import math
import struct
import sys
import threading
import tracemalloc

import pytest

pa = pytest.importorskip("pyarrow")
hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from kova_driver import SessionConfig  # noqa: E402
from kova_driver._wire.column_types import TYPES  # noqa: E402
from kova_driver.arrow import ResultStream, to_arrow  # noqa: E402
from kova_driver.testing import Column, KovaTestServer, ResultSet  # noqa: E402

# ---- a server answering whatever result was registered under the query text ----------

_answers: dict[str, list] = {}
_lock = threading.Lock()
_counter = itertools.count()


def _handler(query):
    with _lock:
        return _answers.pop(query.sql)


@pytest.fixture(scope="module")
def session():
    with KovaTestServer(handler=_handler) as srv:
        yield SessionConfig().host(srv.host).user(srv.org, srv.user, srv.password).build()


def serve(session, *sets):
    key = f"q{next(_counter)}"
    with _lock:
        _answers[key] = list(sets)
    return session.run_query(key)


def one(session, columns, rows):
    (result,) = serve(session, ResultSet(columns=columns, rows=rows))
    return result


# ---- values of every wire type ------------------------------------------------------

_INT_BOUNDS = {"b": 8, "h": 16, "i": 32, "q": 64}


def _scalar(fmt):
    if fmt in "bhiq":
        bits = _INT_BOUNDS[fmt]
        return st.integers(-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
    if fmt in "BHIQ":
        return st.integers(0, 2 ** (8 * struct.calcsize(fmt)) - 1)
    if fmt == "f":
        return st.floats(width=32, allow_nan=True)
    if fmt == "d":
        return st.floats(allow_nan=True) | st.sampled_from([1.5, -0.000001, 1e300, 1700000000.123456])
    if fmt == "?":
        return st.booleans()
    raise AssertionError(fmt)


def value_strategy(name):
    info = TYPES[name]
    if name == "text":
        return st.text(max_size=20)
    if info.kind.name == "BYTES":
        return st.binary(max_size=20)
    if info.kind.name == "PAIR":
        return st.tuples(_scalar(info.elem), _scalar(info.elem))
    return _scalar(info.fmt)


_TS_TYPES = {"ts", "tsrange"}


def _ts_micros(v):
    if v is None:
        return None
    us = v * 1e6
    if not (-(2.0**63) <= us < 2.0**63):   # NaN, infinities and beyond the int64 range
        return None
    return round(us)


def expected(name, v):
    """The value from to_list() in the form raw_values() reads back from Arrow."""
    if v is None:
        return None
    if name in _TS_TYPES:
        return tuple(_ts_micros(x) for x in v) if isinstance(v, tuple) else _ts_micros(v)
    return v


def _raw(arr):
    if pa.types.is_timestamp(arr.type):
        arr = arr.cast(pa.int64())
    return arr.to_pylist()


def raw_values(table):
    """Rows of the table with timestamps as their integers and structs as tuples."""
    columns = []
    for i in range(table.num_columns):
        arr = table.column(i).combine_chunks()
        if pa.types.is_struct(arr.type):
            assert arr.type.num_fields == 2
            valid = arr.is_valid().to_pylist()
            a, b = _raw(arr.field(0)), _raw(arr.field(1))
            columns.append([(x, y) if ok else None for ok, x, y in zip(valid, a, b)])
        else:
            columns.append(_raw(arr))
    return list(zip(*columns)) if columns else []


def same(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b and type(a) is type(b)


def check_against_to_list(result, names):
    table = to_arrow(result)
    table.validate(full=True)
    assert table.column_names == [c for c, _ in names]
    want = [tuple(expected(t, v) for (_, t), v in zip(names, row)) for row in result.to_list()]
    got = raw_values(table)
    assert len(got) == len(want) == len(result)
    for g, w in zip(got, want):
        assert same(g, w), (g, w)
    return table


@st.composite
def results(draw):
    types = draw(st.lists(st.sampled_from(sorted(TYPES)), min_size=1, max_size=4))
    nullable = [draw(st.booleans()) for _ in types]
    n = draw(st.integers(0, 40) | st.just(300))
    rows = []
    for _ in range(n):
        row = []
        for t, nul in zip(types, nullable):
            strat = value_strategy(t)
            row.append(draw(st.none() | strat) if nul else draw(strat))
        rows.append(tuple(row))
    columns = [Column(f"c{i}_{t}", t, nullable=nul) for i, (t, nul) in enumerate(zip(types, nullable))]
    return columns, rows


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                   HealthCheck.too_slow,
                                                                   HealthCheck.data_too_large])
@given(results())
def test_every_type_round_trips_like_to_list(session, case):
    columns, rows = case
    result = one(session, columns, rows)
    check_against_to_list(result, [(c.name, c.type) for c in columns])


@pytest.mark.parametrize("name", sorted(TYPES))
@pytest.mark.parametrize("nullable", [False, True])
def test_each_type_alone(session, name, nullable):
    # Deterministic cover of every type, nullable or not, beside the property above.
    sample = {
        "BOOL": [True, False], "TEXT": ["", "grüß ☃"], "BYTES": [b"", b"\x00\xff"],
    }
    info = TYPES[name]
    if name == "text":
        vals = sample["TEXT"]
    elif info.kind.name == "BYTES":
        vals = sample["BYTES"]
    elif info.kind.name == "BOOL":
        vals = sample["BOOL"]
    elif info.kind.name == "PAIR":
        vals = [(1, 2), (0, 0)] if info.elem not in "fd" else [(0.5, -1.5), (1e9, 0.0)]
    elif info.fmt in "fd":
        vals = [1.5, -0.25]
    else:
        vals = [0, 7]
    rows = [(v,) for v in vals] + ([(None,)] if nullable else [])
    result = one(session, [Column("c", name, nullable=nullable)], rows)
    table = check_against_to_list(result, [("c", name)])
    assert table.schema.field("c").nullable == (nullable or name == "ts")


# ---- the schema -----------------------------------------------------------------------

UTC = "UTC"
SCHEMA = [
    ("bool", pa.bool_()), ("i8", pa.int8()), ("u8", pa.uint8()), ("i16", pa.int16()), ("u16", pa.uint16()),
    ("i32", pa.int32()), ("u32", pa.uint32()), ("i64", pa.int64()), ("u64", pa.uint64()),
    ("f32", pa.float32()), ("f64", pa.float64()),
    ("ts", pa.timestamp("us", UTC)), ("tp", pa.float64()), ("epoch", pa.timestamp("s", UTC)),
    ("text", pa.string()), ("blob", pa.binary()), ("polygon", pa.binary()), ("gmline", pa.binary()),
    ("i16range", pa.struct([pa.field("lower", pa.int16(), False), pa.field("upper", pa.int16(), False)])),
    ("u32change", pa.struct([pa.field("old", pa.uint32(), False), pa.field("new", pa.uint32(), False)])),
    ("tsrange", pa.struct([pa.field("lower", pa.timestamp("us", UTC)), pa.field("upper", pa.timestamp("us", UTC))])),
    ("epochrange", pa.struct([pa.field("lower", pa.timestamp("s", UTC), False),
                              pa.field("upper", pa.timestamp("s", UTC), False)])),
    ("point", pa.struct([pa.field("x", pa.float64(), False), pa.field("y", pa.float64(), False)])),
    ("gpoint", pa.struct([pa.field("x", pa.float64(), False), pa.field("y", pa.float64(), False)])),
]


@pytest.mark.parametrize("name, arrow_type", SCHEMA)
def test_schema_of_each_type(session, name, arrow_type):
    result = one(session, [Column("c", name)], [])
    schema = pa.schema(result)
    assert schema.field("c").type == arrow_type
    assert pa.table(result).num_rows == 0


def test_timestamps_are_utc_microseconds(session):
    result = one(session, [Column("t", "ts"), Column("d", "epoch")],
                 [(1700000000.25, 19723 * 86400), (float("inf"), 0), (float("nan"), 1)])
    table = to_arrow(result)
    import datetime as dt
    utc = dt.timezone.utc
    assert table.column("t").to_pylist()[0] == dt.datetime(2023, 11, 14, 22, 13, 20, 250000, tzinfo=utc)
    assert table.column("t").to_pylist()[1:] == [None, None]
    assert table.column("d").to_pylist()[0] == dt.datetime(2024, 1, 1, tzinfo=utc)


# ---- consumers ----------------------------------------------------------------------

COLUMNS = [Column("id", "i64"), Column("n", "i32", nullable=True), Column("label", "text", nullable=True),
           Column("r", "f64range")]
ROWS = [(1, None, "a", (0.5, 1.0)), (2, 7, None, (2.0, 3.0)), (3, -1, "ccc", (-1.0, 0.0))]


def test_pyarrow_takes_the_array_and_the_stream(session):
    result = one(session, COLUMNS, ROWS)
    batch = pa.record_batch(result)
    batch.validate(full=True)
    assert batch.to_pylist() == pa.table(result).to_pylist() == to_arrow(result).to_pylist()
    assert batch.column("n").null_count == 1
    # requested_schema is accepted and left to the consumer
    schema_capsule, array_capsule = result.__arrow_c_array__(None)
    assert pa.RecordBatch._import_from_c_capsule(schema_capsule, array_capsule).num_rows == 3


def test_polars_reads_rows(session):
    pl = pytest.importorskip("polars")
    result = one(session, COLUMNS, ROWS)
    frame = pl.DataFrame(result)
    assert frame["id"].to_list() == [1, 2, 3]
    assert frame["n"].to_list() == [None, 7, -1]
    assert frame["label"].to_list() == ["a", None, "ccc"]
    assert pl.from_arrow(to_arrow(result)).equals(frame)


def test_duckdb_queries_rows(session):
    duckdb = pytest.importorskip("duckdb")
    rows_var = one(session, COLUMNS, ROWS)  # noqa: F841 (found by DuckDB by name)
    got = duckdb.sql("select id, n, label, r.lower from rows_var order by id").fetchall()
    assert got == [(1, None, "a", 0.5), (2, 7, None, 2.0), (3, -1, "ccc", -1.0)]


def test_result_stream_of_several_results(session):
    a, b = serve(session, ResultSet(columns=COLUMNS[:1], rows=[(1,), (2,)]),
                 ResultSet(columns=[Column("id", "i64")], rows=[(3,)]))
    stream = ResultStream([a, b])
    reader = pa.RecordBatchReader.from_stream(stream)
    assert [batch.num_rows for batch in reader] == [2, 1]
    assert to_arrow([a, b]).column("id").to_pylist() == [1, 2, 3]
    assert len(stream) == 2


def test_result_stream_refuses_mixed_columns_or_no_results(session):
    a, b = serve(session, ResultSet(columns=[Column("id", "i64")], rows=[]),
                 ResultSet(columns=[Column("id", "text")], rows=[]))
    with pytest.raises(ValueError, match="unlike result 0"):
        to_arrow([a, b])
    with pytest.raises(ValueError, match="at least one result"):
        to_arrow([])
    with pytest.raises(TypeError, match="not an instance of 'Rows'"):
        ResultStream([a, 1]).__arrow_c_stream__()


# ---- errors -----------------------------------------------------------------------

def test_invalid_text_fails_like_to_list(session):
    result = one(session, [Column("t", "text")], [(b"ok",), (b"a\xc3",)])
    with pytest.raises(RuntimeError) as listed:
        result.to_list()
    for export in (lambda: result.__arrow_c_array__(), lambda: to_arrow(result), lambda: pa.record_batch(result)):
        with pytest.raises(RuntimeError) as exported:
            export()
        assert str(exported.value) == str(listed.value)
    with pytest.raises(pa.ArrowInvalid, match=str(listed.value)):
        to_arrow([result])   # a stream reports the batch's error through pyarrow
    assert result.__arrow_c_schema__() is not None   # the schema needs no text


def test_malformed_row_is_reported(session):
    (result,) = serve(session, ResultSet(columns=[Column("t", "text")], parts=[struct.pack("<II", 8, 100) + b"abc"]))
    with pytest.raises(RuntimeError, match="malformed row"):
        result.__arrow_c_array__()


@pytest.mark.parametrize("call, message", [
    (lambda r: r.__arrow_c_array__(None, None), "at most 1 argument"),
    (lambda r: r.__arrow_c_stream__(schema=None), "unexpected keyword argument 'schema'"),
    (lambda r: r.__arrow_c_schema__(None), "takes no arguments|positional argument"),
])
def test_protocol_arguments(session, call, message):
    result = one(session, COLUMNS[:1], [(1,)])
    with pytest.raises(TypeError, match=message):
        call(result)


def test_to_arrow_without_pyarrow_names_the_extra(session, monkeypatch):
    result = one(session, COLUMNS[:1], [(1,)])
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ModuleNotFoundError, match=r"\[arrow\] extra"):
        to_arrow(result)


# ---- ownership --------------------------------------------------------------------

def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_ten_thousand_exports_leak_nothing(session):
    # Each export holds about 60 kB: leaking them would cost hundreds of megabytes.
    result = one(session, COLUMNS, [(i, i, "x" * 10, (0.0, 1.0)) for i in range(1500)])

    def exports():
        pa.record_batch(result)                        # moved out by pyarrow, released by it
        result.__arrow_c_array__()                     # capsules dropped unconsumed
        result.__arrow_c_schema__()
        reader = pa.RecordBatchReader.from_stream(ResultStream([result, result]))
        reader.read_next_batch()                       # a stream dropped half way
        del reader
        result.__arrow_c_stream__()

    for _ in range(200):
        exports()
    gc.collect()
    tracemalloc.start()
    rss_before = _rss_bytes()
    snap_before = tracemalloc.take_snapshot()
    for _ in range(2000):
        exports()   # five exports each: 10,000
    gc.collect()
    snap_after = tracemalloc.take_snapshot()
    rss_after = _rss_bytes()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in snap_after.compare_to(snap_before, "filename"))
    assert grown < 1_000_000
    assert rss_after - rss_before < 64 * 1024 * 1024


def test_result_without_columns_or_rows(session):
    for columns in ([], COLUMNS):
        (result,) = serve(session, ResultSet(columns=columns, rows=[]))
        table = to_arrow(result)
        table.validate(full=True)
        assert (table.num_columns, table.num_rows) == (len(columns), 0)


def test_threads_export_one_result_at_once(session):
    # The export runs without the interpreter lock over shared, immutable rows.
    result = one(session, COLUMNS, [(i, i, str(i), (0.0, float(i))) for i in range(2000)])
    want = to_arrow(result)
    errors = []

    def work():
        try:
            for _ in range(50):
                got = pa.record_batch(result)
                got.validate(full=True)
                assert got.num_rows == 2000 and got.column("label")[1999].as_py() == "1999"
        except BaseException as exc:  # noqa: BLE001 (reported below)
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert to_arrow(result).equals(want)
