"""kova_driver.to_pandas: each dtype backend and timestamp mode against to_list(), the
dtypes it picks, nullable integers, and the errors for bad arguments and missing extras."""

import itertools
import math
import sys
import threading

import pytest

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

import kova_driver  # noqa: E402
from kova_driver import SessionConfig  # noqa: E402
from kova_driver.dataframe import to_pandas  # noqa: E402
from kova_driver.testing import Column, KovaTestServer, ResultSet  # noqa: E402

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


def one(session, columns, rows):
    key = f"q{next(_counter)}"
    with _lock:
        _answers[key] = [ResultSet(columns=columns, rows=rows)]
    (result,) = session.run_query(key)
    return result


# type, two values (ts values that microseconds cannot hold exactly)
COMMON = [
    ("bool", [True, False]), ("i8", [-128, 127]), ("i16", [-3, 32767]), ("i32", [-(2**31), 5]),
    ("i64", [2**63 - 1, -7]), ("u8", [255, 0]), ("u16", [65535, 1]), ("u32", [2**32 - 1, 3]),
    ("u64", [2**64 - 1, 9]), ("f32", [1.5, -0.25]), ("f64", [1e300, float("nan")]),
    ("ts", [1700000000.1234567, -0.0000003]), ("tp", [12.000000001, -3.5]), ("epoch", [19723 * 86400, 0]),
    ("text", ["grüß ☃", ""]), ("blob", [b"\x00\xff", b""]), ("i32range", [(1, 2), (-5, 0)]),
    ("tsrange", [(1700000000.1234567, 1700000001.7654321), (0.5, 1.25)]), ("f64change", [(0.5, 1.5), (2.0, -1.0)]),
    ("point", [(1.25, -2.5), (0.0, 3.0)]), ("epochrange", [(0, 86400), (60, 120)]),
]
FIXED = [("i64", [1, 2]), ("f64", [0.5, 1.5]), ("ts", [1700000000.1234567, 1e-7]),
         ("tsrange", [(1700000000.1234567, 1700000001.7654321), (0.5, 1.25)])]


def _ts(seconds):
    return pd.Timestamp(round(seconds * 1e6), unit="us", tz="UTC")


def _missing(v):
    return v is None or v is pd.NA or v is pd.NaT


def normal(value, type_name, backend, timestamps):
    """A cell of the frame in the form to_list() gives it (timestamps as pandas Timestamps
    in datetime64 mode)."""
    if isinstance(value, dict):
        value = tuple(value.values())
    if isinstance(value, tuple):
        inner = type_name.replace("range", "").replace("change", "")
        return tuple(normal(v, inner if inner != "point" else "f64", backend, timestamps) for v in value)
    if _missing(value):
        return None
    if isinstance(value, np.generic):
        value = value.item()
    if timestamps == "datetime64" and type_name in ("ts", "epoch"):
        return pd.Timestamp(value)
    return value


def want(value, type_name, timestamps):
    if value is None:
        return None
    if isinstance(value, tuple):
        inner = type_name.replace("range", "").replace("change", "")
        return tuple(want(v, inner, timestamps) for v in value)
    if timestamps == "datetime64" and type_name == "ts":
        return None if not math.isfinite(value) else _ts(value)
    if timestamps == "datetime64" and type_name == "epoch":
        return pd.Timestamp(value, unit="s", tz="UTC")
    return value


def same(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, float) or isinstance(b, float):
        # float32 values come back as floats of the same value; to_list gives floats too
        return a == b and type(a) is type(b)
    return a == b


def check_against_to_list(result, frame, backend, timestamps):
    columns = result.row_type.columns
    assert list(frame.columns) == [c[0] for c in columns]
    assert len(frame) == len(result)
    expected = result.to_list()
    for i, (name, type_name, _) in enumerate(columns):
        got = [normal(v, type_name, backend, timestamps) for v in frame.iloc[:, i].tolist()]
        exp = [want(row[i], type_name, timestamps) for row in expected]
        for g, w in zip(got, exp):
            if type_name in ("f64", "f32", "tp", "ts") and backend == "numpy" and w is None:
                assert g is None or math.isnan(g), (name, g)   # a null float is NaN
                continue
            assert same(g, w), (name, type_name, g, w)


BACKENDS = ["numpy", "pyarrow"]
MODES = ["float", "datetime64"]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("timestamps", MODES)
@pytest.mark.parametrize("nullable", [False, True])
@pytest.mark.parametrize("types", [COMMON, FIXED], ids=["common", "fixed"])
def test_values_equal_to_list(session, backend, timestamps, nullable, types):
    columns = [Column(f"c_{t}", t, nullable=nullable) for t, _ in types]
    rows = [tuple(v[k] for _, v in types) for k in range(2)]
    if nullable:
        rows += [tuple(None for _ in types)] + [tuple(v[k] if (j + k) % 2 else None for j, (_, v) in enumerate(types))
                                                for k in range(2)]
    result = one(session, columns, rows)
    frame = to_pandas(result, dtype_backend=backend, timestamps=timestamps)
    check_against_to_list(result, frame, backend, timestamps)


def test_float_seconds_are_exact_where_microseconds_are_not(session):
    t = 1700000000.1234567
    assert round(t * 1e6) / 1e6 != t
    for columns, row in [([Column("t", "ts")], (t,)), ([Column("t", "ts"), Column("s", "text")], (t, "x"))]:
        result = one(session, columns, [row])
        for backend in BACKENDS:
            assert to_pandas(result, dtype_backend=backend)["t"][0] == t


NUMPY_DTYPES = [
    ("bool", False, "bool"), ("bool", True, "boolean"), ("i8", False, "int8"), ("i8", True, "Int8"),
    ("i32", True, "Int32"), ("i64", False, "int64"), ("u16", True, "UInt16"), ("u64", False, "uint64"),
    ("f32", True, "float32"), ("f64", False, "float64"), ("tp", True, "float64"),
    ("text", True, "object"), ("blob", False, "object"), ("i16range", True, "object"),
]


@pytest.mark.parametrize("type_name, nullable, dtype", NUMPY_DTYPES)
def test_numpy_backend_dtypes(session, type_name, nullable, dtype):
    result = one(session, [Column("c", type_name, nullable=nullable)], [])
    assert str(to_pandas(result)["c"].dtype) == dtype


@pytest.mark.parametrize("nullable", [False, True])
def test_timestamp_dtypes(session, nullable):
    result = one(session, [Column("t", "ts", nullable=nullable), Column("e", "epoch", nullable=nullable)], [])
    frame = to_pandas(result)
    assert [str(d) for d in frame.dtypes] == ["float64", "UInt32" if nullable else "uint32"]
    frame = to_pandas(result, timestamps="datetime64")
    assert [str(d) for d in frame.dtypes] == ["datetime64[us, UTC]", "datetime64[s, UTC]"]
    frame = to_pandas(result, dtype_backend="pyarrow", timestamps="datetime64")
    assert [d.pyarrow_dtype for d in frame.dtypes] == [pa.timestamp("us", "UTC"), pa.timestamp("s", "UTC")]
    frame = to_pandas(result, dtype_backend="pyarrow")
    assert [d.pyarrow_dtype for d in frame.dtypes] == [pa.float64(), pa.uint32()]


def test_null_in_nullable_integer_column(session):
    result = one(session, [Column("n", "i32", nullable=True), Column("x", "f64")], [(1, 0.5), (None, 1.5)])
    with pytest.raises(TypeError):
        result.to_pandas()
    frame = kova_driver.to_pandas(result)
    assert str(frame["n"].dtype) == "Int32"
    assert frame["n"][0] == 1 and frame["n"][1] is pd.NA
    assert frame["n"].isna().tolist() == [False, True]


def test_empty_result_and_repeated_names(session):
    result = one(session, [Column("a", "i64"), Column("a", "text"), Column("b", "ts")], [(1, "x", 2.5)])
    for backend in BACKENDS:
        frame = to_pandas(result, dtype_backend=backend)
        assert list(frame.columns) == ["a", "a", "b"]
        assert frame.iloc[0, 0] == 1 and frame.iloc[0, 1] == "x" and frame.iloc[0, 2] == 2.5
    empty = one(session, [Column("a", "i64"), Column("t", "ts")], [])
    frame = to_pandas(empty, timestamps="datetime64")
    assert len(frame) == 0 and [str(d) for d in frame.dtypes] == ["int64", "datetime64[us, UTC]"]


def test_exported_by_the_package():
    assert kova_driver.to_pandas is to_pandas
    assert "to_pandas" in kova_driver.__all__


def test_old_module_name_still_gives_the_function_and_warns():
    import kova_driver.frames as old

    with pytest.warns(DeprecationWarning, match="kova_driver.frames is deprecated"):
        from kova_driver.frames import to_pandas as by_old_name
    assert by_old_name is to_pandas
    with pytest.raises(AttributeError):
        old.from_pandas


def test_both_conversions_put_the_frame_together_in_one_place(session, monkeypatch):
    # kova_driver.to_pandas and Rows.to_pandas() join and name their columns with the
    # frame_of of the extension's pandas script: what changes there reaches both
    import _kova_driver_py

    result = one(session, [Column("a", "i64"), Column("a", "text")], [(1, "x")])
    result.to_pandas()  # the extension loads its script on first use
    script = sys.modules["to_pandas"]
    calls = []

    def recorded(series, names, original=script.frame_of):
        calls.append(list(names))
        return original(series, names)

    monkeypatch.setattr(script, "frame_of", recorded)
    by_rows, by_package = result.to_pandas(), to_pandas(result)
    assert calls == [["a", "a"], ["a", "a"]]
    assert list(by_rows.columns) == list(by_package.columns) == ["a", "a"]
    assert by_package.iloc[0].tolist() == by_rows.iloc[0].tolist() == [1, "x"]
    for bad in [(), ([],), ([], [], [])]:
        with pytest.raises(TypeError, match="two positional arguments"):
            _kova_driver_py._pandas_frame(*bad)


@pytest.mark.parametrize("kwargs, word", [({"dtype_backend": "arrow"}, "dtype_backend"),
                                         ({"timestamps": "int"}, "timestamps")])
def test_bad_arguments(session, kwargs, word):
    result = one(session, [Column("a", "i64")], [])
    with pytest.raises(ValueError, match=word):
        to_pandas(result, **kwargs)


@pytest.mark.parametrize("module, extra", [("pandas", "[convert]"), ("pyarrow", "[arrow]")])
def test_missing_library_names_the_extra(session, monkeypatch, module, extra):
    result = one(session, [Column("a", "i64")], [])
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ModuleNotFoundError, match=rf"'{module}' dependency.*\{extra}") as info:
        to_pandas(result)
    assert isinstance(info.value.__cause__, ModuleNotFoundError)


def test_text_that_is_not_utf8_raises_like_to_list(session):
    result = one(session, [Column("s", "text")], [(b"\xff",)])
    with pytest.raises(RuntimeError) as by_list:
        result.to_list()
    with pytest.raises(RuntimeError) as by_frame:
        to_pandas(result)
    assert str(by_frame.value) == str(by_list.value)


@pytest.mark.parametrize("timestamps", MODES)
def test_numpy_backend_frame_is_writable(session, timestamps):
    result = one(session, [Column("i", "i64"), Column("t", "ts"), Column("f", "f32")], [(1, 2.5, 0.5)])
    frame = to_pandas(result, timestamps=timestamps)
    frame.iloc[0, 0] = 5
    frame.iloc[0, 1] = frame.iloc[0, 1] if timestamps == "datetime64" else 3.5
    frame.iloc[0, 2] = 1.5
    assert frame.iloc[0, 0] == 5 and frame.iloc[0, 2] == 1.5
    assert result.to_list() == [(1, 2.5, 0.5)]


@pytest.mark.parametrize("backend", BACKENDS)
def test_columns_of_nothing_but_nulls(session, backend):
    columns = [Column("t", "ts", nullable=True), Column("r", "tsrange", nullable=True), Column("s", "text")]
    result = one(session, columns, [(None, None, "a"), (None, None, "b")])
    check_against_to_list(result, to_pandas(result, dtype_backend=backend), backend, "float")


def test_float_column_reader_refuses_bad_arguments(session):
    import _kova_driver_py

    result = one(session, [Column("i", "i64"), Column("t", "ts")], [(1, 2.5)])
    data, nulls, width = _kova_driver_py._float_column(result, 1)
    assert (np.frombuffer(data, np.float64).tolist(), nulls, width) == ([2.5], b"\x00", 1)
    with pytest.raises(ValueError, match="not of a float type"):
        _kova_driver_py._float_column(result, 0)
    with pytest.raises(IndexError):
        _kova_driver_py._float_column(result, 2)
    with pytest.raises(TypeError):
        _kova_driver_py._float_column([], 0)


# ---- Rows.to_pandas(): column by column, the same frame and errors as through to_list() ----


class _ThroughList:
    """Rows seen only through row_type and to_list(): the conversion takes its row path."""

    def __init__(self, rows):
        self._rows = rows
        self.row_type = rows.row_type

    def __len__(self):
        return len(self._rows)

    def to_list(self):
        return self._rows.to_list()


def _outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return type(exc), str(exc)


ALL_TYPES = [t for t, _ in COMMON] + ["u8change", "gpoint", "polygon", "epochrange"]


@pytest.mark.parametrize("nullable, with_nulls", [(False, False), (True, False), (True, True)])
def test_rows_to_pandas_same_as_row_path(session, nullable, with_nulls):
    values = dict(COMMON)
    values.update({"u8change": [(1, 2), (255, 0)], "gpoint": [(0.5, 1.5), (-1.0, 2.0)],
                   "polygon": [b"\x01\x02", b""], "epochrange": [(0, 86400), (60, 120)]})
    for type_name in ALL_TYPES:
        rows = [(values[type_name][0],), (values[type_name][1],)] + ([(None,)] if with_nulls else [])
        result = one(session, [Column("c", type_name, nullable=nullable)], rows)
        _outcome(result.to_pandas)   # loads the conversion script
        by_column = _outcome(result.to_pandas)
        by_row = _outcome(lambda: sys.modules["to_pandas"].to_pd_df(_ThroughList(result)))
        assert by_column[0] == by_row[0], (type_name, by_column, by_row)
        if by_column[0] == "ok":
            pd.testing.assert_frame_equal(by_column[1], by_row[1], check_exact=True)
            assert by_column[1]["c"].dtype == by_row[1]["c"].dtype
        else:
            assert by_column[1] == by_row[1], type_name


def test_rows_to_pandas_mixed_columns_and_errors_same_as_row_path(session):
    columns = [Column("a", "i64"), Column("b", "text", nullable=True), Column("c", "ts", nullable=True),
               Column("d", "f32", nullable=True), Column("e", "bool"), Column("a", "u16")]
    rows = [(i, None if i % 3 else f"t{i}", None if i % 4 == 0 else i + 0.1234567, None if i % 5 == 0 else i / 3,
             i % 2 == 0, i) for i in range(50)]
    result = one(session, columns, rows)
    frame = result.to_pandas()
    pd.testing.assert_frame_equal(frame, sys.modules["to_pandas"].to_pd_df(_ThroughList(result)), check_exact=True)
    frame.iloc[0, 0] = 99   # writable, as before
    # a text that is not UTF-8 fails the same way through both paths
    bad = one(session, [Column("i", "i64"), Column("s", "text")], [(1, "ok"), (2, b"\xff")])
    with pytest.raises(RuntimeError) as by_column:
        bad.to_pandas()
    with pytest.raises(RuntimeError) as by_row:
        sys.modules["to_pandas"].to_pd_df(_ThroughList(bad))
    assert str(by_column.value) == str(by_row.value)


@pytest.mark.parametrize("nullable", [False, True])
def test_rows_to_pandas_text_and_numbers_match_to_list(session, nullable):
    # ASCII strings of every length, non-ASCII ones and numbers of every width,
    # read straight from their row slots, give the values that to_list() gives.
    texts = ["ab", "a", "", "grüß", "x" * 100, "label-0000000001", "\x7f~", "é"]
    columns = [Column("s", "text", nullable=nullable), Column("i", "i8"), Column("u", "u16"),
               Column("f", "f32"), Column("d", "f64", nullable=nullable), Column("b", "bool")]
    rows = [(t, i - 4, 65535 - i, i * 0.5, None if nullable and i % 3 == 0 else i * 1.25, i % 2 == 0)
            for i, t in enumerate(texts)]
    frame = one(session, columns, rows).to_pandas()
    got = list(frame.itertuples(index=False, name=None))
    assert [r[:4] for r in got] == [r[:4] for r in rows]
    assert [r[5] for r in got] == [r[5] for r in rows]
    for r, want in zip(got, rows):
        assert (r[4] != r[4]) if want[4] is None else r[4] == want[4]
    assert [type(r[0]) for r in got] == [str] * len(texts)
