"""The NumPy and pandas conversion scripts, and how the module loads them.

The scripts are imported straight from the source tree and fed a small fake
rows object that packs its bytes the way the real one does, and, where the
wire can carry the columns, real rows served by the test server too; the
tests at the end go through Rows.to_numpy()/to_pandas() of the built module.
"""

from __future__ import annotations

import importlib.util
import json
import math
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
from types import ModuleType
from typing import Any

import pytest

np = pytest.importorskip("numpy")

try:
    import _kova_driver_py as kd
except ImportError:  # the scripts can be tested without the extension
    kd = None

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "src" / "kova" / "py" / "scripts"

NUMPY_MISSING = (
    "Conversion to NumPy array requires the optional 'numpy' dependency. "
    "Install via the connector's [numpy], [convert] or [all] extra."
)
PANDAS_MISSING = (
    "Conversion to Pandas DataFrame requires the optional 'pandas' dependency. "
    "Install via the connector's [pandas], [convert] or [all] extra."
)


COMMON = "_kova_conversion_common"


def load_script(name: str) -> ModuleType:
    """Runs a script under a private name, leaving sys.modules["to_numpy"] to the module.

    The module the scripts import from is loaded first, under its own name, as
    the extension does.
    """
    if COMMON not in sys.modules:
        common = _exec_file(COMMON, SCRIPTS / "conversion_common.py")
        sys.modules[COMMON] = common
    return _exec_file(f"_script_{name}", SCRIPTS / f"{name}.py")


def _exec_file(module_name: str, path: pathlib.Path) -> ModuleType:
    spec = importlib.util.spec_from_file_location(module_name, path)
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def to_numpy() -> ModuleType:
    return load_script("to_numpy")


@pytest.fixture(scope="module")
def to_pandas() -> ModuleType:
    pytest.importorskip("pandas")
    return load_script("to_pandas")


# -- a fake Rows --------------------------------------------------------------

# struct codes of the fixed-size types; pairs repeat their element's code
_CODES = {"bool": "?", "i8": "b", "u8": "B", "i16": "h", "u16": "H", "i32": "i", "u32": "I",
          "epoch": "I", "i64": "q", "u64": "Q", "f32": "f", "f64": "d", "ts": "d", "tp": "d"}


def _code(type_name: str) -> str | None:
    base = type_name.removesuffix("?").removesuffix("range").removesuffix("change")
    if base not in _CODES:
        return None
    return _CODES[base] * (1 if base == type_name.removesuffix("?") else 2)


class FakeRowType:
    def __init__(self, columns: list[tuple[str, str, bool]]) -> None:
        self.columns = list(columns)

    def any_nullable(self) -> bool:
        return any(nullable for _, _, nullable in self.columns)

    @property
    def unaligned_size(self) -> int:
        # points are two doubles in place; other variable-length values an 8-byte slot
        sizes = {"point": "16x", "gpoint": "16x"}
        return struct.calcsize("<" + "".join(_code(t) or sizes.get(t, "8x") for _, t, _ in self.columns))


class FakeRows:
    """What the scripts use of Rows: packed little-endian, no padding, like the real one."""

    def __init__(self, columns: list[tuple[str, str, bool]], rows: list[tuple[Any, ...]]) -> None:
        self._columns = columns
        self._rows = rows
        self.calls: list[str] = []

    @property
    def row_type(self) -> FakeRowType:
        return FakeRowType(self._columns)

    def __len__(self) -> int:
        return len(self._rows)

    def to_list(self) -> list[tuple[Any, ...]]:
        self.calls.append("to_list")
        return [tuple(r) for r in self._rows]

    def to_bytes(self) -> bytes:
        self.calls.append("to_bytes")
        codes = [_code(t) for _, t, _ in self._columns]
        if self.row_type.any_nullable() or None in codes:
            raise ValueError("All column types must be non-nullable and of fixed size")
        fmt = "<" + "".join(c for c in codes if c)
        flat = [[x for v in row for x in (v if isinstance(v, tuple) else (v,))] for row in self._rows]
        return b"".join(struct.pack(fmt, *f) for f in flat)


@pytest.fixture(scope="module")
def real_rows():
    """Makes real Rows of the given (name, type, nullable) columns and rows, as served."""
    if kd is None:
        pytest.skip("needs the built module")
    from driver_helpers import connect
    from kova_driver.testing import Column, KovaTestServer, ResultSet

    results: dict[str, Any] = {}
    with KovaTestServer(handler=lambda query: results.pop(query.sql)) as server:
        session = connect(server)

        def make(columns: list[tuple[str, str, bool]], rows: list[tuple[Any, ...]]) -> Any:
            key = f"rows {len(results)} {id(rows)}"
            results[key] = [ResultSet(columns=[Column(*c) for c in columns], rows=rows, name="r")]
            real, = session.run_query(key)
            return real

        yield make
        session.stop()


@pytest.fixture(params=["fake", "real"])
def make_rows(request):
    """Rows for the scripts: the fake, or real ones served by the test server."""
    if request.param == "fake":
        return FakeRows
    return request.getfixturevalue("real_rows")


def _calls(rows: Any) -> list[str] | None:
    """The fake's record of what the scripts called; real rows keep none."""
    return rows.calls if isinstance(rows, FakeRows) else None


# -- the dtype table ----------------------------------------------------------

# type name, NumPy field dtype, pandas column dtype, two values
DTYPE_TABLE = [
    ("bool", "bool", "bool", [True, False]),
    ("i8", "int8", "int8", [-128, 127]),
    ("i16", "int16", "int16", [-32768, 1]),
    ("i32", "int32", "int32", [-(2**31), 7]),
    ("i64", "int64", "int64", [-(2**63), 2**63 - 1]),
    ("u8", "uint8", "uint8", [255, 0]),
    ("u16", "uint16", "uint16", [65535, 0]),
    ("u32", "uint32", "uint32", [2**32 - 1, 0]),
    ("u64", "uint64", "uint64", [2**64 - 1, 0]),
    ("f32", "float32", "float32", [1.5, -0.25]),
    ("f64", "float64", "float64", [0.1, -1e300]),
    ("ts", "float64", "float64", [1.7e9, 0.5]),
    ("tp", "float64", "float64", [-2.5, 0.0]),
    ("epoch", "uint32", "uint32", [2**32 - 1, 0]),
    ("i8range", ("int8", 2), "object", [(1, -1), (-128, 127)]),
    ("u16change", ("uint16", 2), "object", [(0, 65535), (3, 4)]),
    ("i32change", ("int32", 2), "object", [(-(2**31), 2**31 - 1), (0, 0)]),
    ("u64range", ("uint64", 2), "object", [(0, 2**64 - 1), (5, 6)]),
    ("f32range", ("float32", 2), "object", [(1.5, -2.0), (0.0, 0.25)]),
    ("f64change", ("float64", 2), "object", [(0.1, 0.2), (-1.0, 1e-300)]),
    ("tsrange", ("float64", 2), "object", [(1.7e9, 1.8e9), (0.0, 0.5)]),
    ("epochrange", ("uint32", 2), "object", [(0, 2**32 - 1), (1, 2)]),
    ("text", "object", "object", ["hé", ""]),
    ("blob", "object", "object", [b"\x00\xff", b""]),
    ("point", "object", "object", [(1.0, 2.0), (-0.5, 3.25)]),
    ("gpoint", "object", "object", [(0.0, 0.0), (1.0, 1.0)]),
    ("polygon", "object", "object", [b"\x01\x02", b""]),
    ("gmpolygon", "object", "object", [b"\x03", b"\x04\x05"]),
]
_ids = [row[0] for row in DTYPE_TABLE]


def _plain(values: list[Any]) -> list[Any]:
    return [tuple(v) if isinstance(v, list) else v for v in values]


@pytest.mark.parametrize(("type_name", "np_dtype", "pd_dtype", "values"), DTYPE_TABLE, ids=_ids)
def test_numpy_field_dtype_and_values(to_numpy, make_rows, type_name, np_dtype, pd_dtype, values):
    rows = make_rows([("c", type_name, False)], [(v,) for v in values])
    arr = to_numpy.to_np_arr(rows)
    assert arr.dtype.names == ("c",)
    assert arr.dtype["c"] == np.dtype(np_dtype)
    assert _plain(arr["c"].tolist()) == values
    # fixed-size fields come from the packed image, the rest from the list
    assert _calls(rows) in (None, ["to_list"] if np_dtype == "object" else ["to_bytes"])


@pytest.mark.parametrize(("type_name", "np_dtype", "pd_dtype", "values"), DTYPE_TABLE, ids=_ids)
def test_pandas_column_dtype_and_values(to_pandas, make_rows, type_name, np_dtype, pd_dtype, values):
    frame = to_pandas.to_pd_df(make_rows([("c", type_name, False)], [(v,) for v in values]))
    assert list(frame.columns) == ["c"]
    assert frame["c"].dtype == pd_dtype
    assert frame["c"].tolist() == values
    if isinstance(np_dtype, tuple):  # a pair of scalars of the element dtype
        assert all(type(x) is np.dtype(np_dtype[0]).type for v in frame["c"] for x in v)


# Names with the nullable mark: the scripts know them, though this module's
# row types never produce them (nullability is the column's third element).
# type name, NumPy field dtype, type of a non-null value in it, pandas dtype
MARKED_NULLABLE = [
    ("bool?", "object", np.bool_, "boolean"),
    ("i16?", "object", np.int16, "Int16"),
    ("u64?", "object", np.uint64, "UInt64"),
    ("epoch?", "object", np.uint32, "UInt32"),
    ("f32?", "float32", np.float32, "float32"),
    ("tp?", "float64", np.float64, "float64"),
    ("i32range?", "object", np.ndarray, "object"),
    ("str?", "object", str, "string"),
    ("point?", "object", tuple, "object"),
]
_SAMPLE = {"bool?": True, "i16?": -3, "u64?": 2**64 - 1, "epoch?": 9, "f32?": 1.5, "tp?": 2.5,
           "i32range?": (1, -2), "str?": "s", "point?": (1.0, 2.0)}


@pytest.mark.parametrize(("type_name", "np_dtype", "np_type", "pd_dtype"), MARKED_NULLABLE,
                         ids=[row[0] for row in MARKED_NULLABLE])
def test_marked_nullable_names(to_numpy, to_pandas, type_name, np_dtype, np_type, pd_dtype):
    value = _SAMPLE[type_name]
    rows = FakeRows([("c", type_name, True)], [(value,), (None,)])
    arr = to_numpy.to_np_arr(rows)
    assert arr.dtype["c"] == np.dtype(np_dtype)
    assert isinstance(arr["c"][0], np_type)
    assert np.all(arr["c"][0] == np.asarray(value))
    assert arr["c"][1] is None or math.isnan(arr["c"][1])

    column = to_pandas.to_pd_df(rows)["c"]
    assert column.dtype == pd_dtype
    assert column.isna().tolist() == [False, True]


# -- the two NumPy paths ------------------------------------------------------


def test_numpy_direct_path_is_one_read_only_packed_pass(to_numpy, make_rows):
    columns = [("n", "i32", False), ("x", "f64", False), ("r", "i16range", False)]
    rows = make_rows(columns, [(1, 0.5, (2, -3)), (-4, 1e10, (-32768, 32767))])
    arr = to_numpy.to_np_arr(rows)
    assert _calls(rows) in (None, ["to_bytes"])
    assert arr.dtype.itemsize == 4 + 8 + 4 == rows.row_type.unaligned_size
    assert arr.dtype == np.dtype([("n", "<i4"), ("x", "<f8"), ("r", "<i2", (2,))])
    assert not arr.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        arr["n"][0] = 5
    assert arr["n"].tolist() == [1, -4]
    assert arr["x"].tolist() == [0.5, 1e10]
    assert arr["r"].tolist() == [[2, -3], [-32768, 32767]]


@pytest.mark.parametrize("columns", [
    [("n", "i32", True), ("x", "f64", False)],
    [("n", "i32", False), ("t", "text", False)],
    [("n", "i32", False), ("p", "point", False)],
], ids=["nullable", "text", "point"])
def test_numpy_list_path_gives_writable_array(to_numpy, make_rows, columns):
    value = {"f64": 0.5, "text": "a", "point": (1.0, 2.0)}[columns[1][1]]
    rows = make_rows(columns, [(1, value)])
    arr = to_numpy.to_np_arr(rows)
    assert _calls(rows) in (None, ["to_list"])
    assert arr.flags.writeable
    assert arr.tolist() == [(1, value)]
    if columns[1][1] in ("text", "point"):
        assert arr.dtype[1] == np.dtype("object")


# -- nulls --------------------------------------------------------------------

NAN = object()
BOOL_NULL = TypeError("column 'c' holds a null, which a 'bool'")

# type name, what NumPy makes of a null, what pandas makes of it
NULL_CASES = [
    ("f64", NAN, NAN),
    ("f32range", [NAN, NAN], None),
    ("text", None, None),
    ("i32change", TypeError, None),
    ("i32", TypeError, TypeError),
    ("epoch", TypeError, TypeError),
    ("bool", BOOL_NULL, BOOL_NULL),
]


def _check_null(convert, outcome):
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome), match=str(outcome)):
            convert()
    elif isinstance(outcome, type):
        with pytest.raises(outcome):
            convert()
    else:
        got = convert()
        expected = outcome if isinstance(outcome, list) else [outcome]
        got = list(got) if isinstance(outcome, list) else [got]
        for g, e in zip(got, expected, strict=True):
            assert math.isnan(g) if e is NAN else g is e


@pytest.mark.parametrize(("type_name", "np_null", "pd_null"), NULL_CASES, ids=[c[0] for c in NULL_CASES])
def test_null_in_nullable_column(to_numpy, to_pandas, make_rows, type_name, np_null, pd_null):
    good = next(row[3][0] for row in DTYPE_TABLE if row[0] == type_name)
    rows = make_rows([("c", type_name, True)], [(good,), (None,)])
    _check_null(lambda: to_numpy.to_np_arr(rows)["c"][1], np_null)
    _check_null(lambda: to_pandas.to_pd_df(rows)["c"][1], pd_null)


# -- shapes of results --------------------------------------------------------


@pytest.mark.parametrize("kinds", ["fixed", "all", "none"])
def test_empty_results_keep_columns_and_dtypes(to_numpy, to_pandas, make_rows, kinds):
    table = {"fixed": [r for r in DTYPE_TABLE if r[1] != "object"], "all": DTYPE_TABLE, "none": []}[kinds]
    columns = [(f"c{i}", row[0], False) for i, row in enumerate(table)]

    arr = to_numpy.to_np_arr(make_rows(columns, []))
    assert arr.shape == (0,)
    assert [arr.dtype[i] for i in range(len(table))] == [np.dtype(row[1]) for row in table]
    assert arr.flags.writeable == (kinds == "all")

    frame = to_pandas.to_pd_df(make_rows(columns, []))
    assert frame.shape == (0, len(table))
    assert list(frame.columns) == [c[0] for c in columns]
    assert [str(d) for d in frame.dtypes] == [row[2] for row in table]


def test_pandas_text_stays_object_under_default_string_inference(to_pandas):
    # pandas 3 infers its own string dtype for str values; the table keeps
    # "text" columns as object columns holding str and None.
    import pandas as pd

    rows = FakeRows([("t", "text", True), ("s", "str", False), ("m", "str?", True)],
                    [("a", "x", None), (None, "y", "z")])
    frame = to_pandas.to_pd_df(rows)
    assert frame["t"].dtype == np.dtype(object)
    assert frame["t"].tolist() == ["a", None]
    assert all(isinstance(d, pd.StringDtype) and d.na_value is pd.NA for d in frame.dtypes[1:])
    assert frame["m"].isna().tolist() == [True, False]


def test_duplicate_column_names(to_numpy, to_pandas, make_rows):
    rows = make_rows([("id", "i32", False), ("id", "text", False)], [(1, "a"), (2, "b")])
    frame = to_pandas.to_pd_df(rows)
    assert list(frame.columns) == ["id", "id"]
    assert [str(d) for d in frame.dtypes] == ["int32", "object"]
    assert frame.values.tolist() == [[1, "a"], [2, "b"]]
    with pytest.raises(ValueError, match="more than once"):  # NumPy's own refusal
        to_numpy.to_np_arr(rows)


# -- missing libraries --------------------------------------------------------


class _BrokenFinder:
    def __init__(self, name: str) -> None:
        self.name = name

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise ImportError("broken installation")


@pytest.mark.parametrize(("script", "library", "message"), [
    ("to_numpy", "numpy", NUMPY_MISSING),
    ("to_pandas", "pandas", PANDAS_MISSING),
])
def test_missing_library(monkeypatch, script, library, message):
    monkeypatch.setitem(sys.modules, library, None)
    with pytest.raises(ModuleNotFoundError) as missing:
        load_script(script)
    assert str(missing.value) == message
    assert type(missing.value.__cause__) is ModuleNotFoundError
    assert missing.value.__cause__.name == library

    # any other import failure is not ours to reword
    monkeypatch.delitem(sys.modules, library)
    monkeypatch.setattr(sys, "meta_path", [_BrokenFinder(library), *sys.meta_path])
    with pytest.raises(ImportError) as broken:
        load_script(script)
    assert type(broken.value) is ImportError
    assert str(broken.value) == "broken installation"


# -- through the module -------------------------------------------------------

needs_module = pytest.mark.skipif(kd is None or not hasattr(kd.Rows, "to_numpy"),
                                  reason="the built module has no Rows.to_numpy")


@pytest.fixture(scope="module")
def server_rows():
    from driver_helpers import connect
    from kova_driver.testing import Column, KovaTestServer, ResultSet

    fixed = [r for r in DTYPE_TABLE if r[1] != "object"]
    results = [
        ResultSet(columns=[Column(f"c{i}", r[0]) for i, r in enumerate(fixed)],
                  rows=[tuple(r[3][k] for r in fixed) for k in range(2)], name="fixed"),
        ResultSet(columns=[Column("id", "i64"), Column("label", "text", nullable=True),
                           Column("pos", "point"), Column("x", "f64", nullable=True)],
                  rows=[(1, "a", (1.0, 2.0), None), (2, None, (3.0, 4.0), 0.5)], name="mixed"),
    ]
    with KovaTestServer(handler=lambda query: results) as server:
        session = connect(server)
        yield fixed, session.run_query("select")


@needs_module
def test_module_conversions_are_the_scripts(to_numpy, to_pandas, server_rows):
    fixed, (fixed_rows, mixed_rows) = server_rows
    fake = FakeRows([(f"c{i}", r[0], False) for i, r in enumerate(fixed)],
                    [tuple(r[3][k] for r in fixed) for k in range(2)])
    assert fixed_rows.to_bytes() == fake.to_bytes()  # the fake packs as the real rows do

    arr = fixed_rows.to_numpy()
    expected = to_numpy.to_np_arr(fake)
    assert arr.dtype == expected.dtype and arr.tobytes() == expected.tobytes()
    assert not arr.flags.writeable

    arr = mixed_rows.to_numpy()
    assert arr.flags.writeable
    assert arr.dtype == np.dtype([("id", "int64"), ("label", "O"), ("pos", "O"), ("x", "float64")])
    assert [r[:3] for r in arr.tolist()] == [(1, "a", (1.0, 2.0)), (2, None, (3.0, 4.0))]
    assert math.isnan(arr[0]["x"]) and arr[1]["x"] == 0.5

    for rows in (fixed_rows, mixed_rows):
        assert rows.to_pandas().equals(to_pandas.to_pd_df(rows))
    assert sys.modules["to_numpy"].__name__ == "to_numpy"
    assert sys.modules["to_pandas"].__name__ == "to_pandas"


def run_with_rows(body: str, timeout: float = 60) -> dict[str, Any]:
    """Runs body in a fresh interpreter (fresh script cells) with `rows`, a
    Rows object of columns (a i32, b f64) holding (1, 0.5) and (2, 1.5). The
    body sets `out`, which comes back through JSON."""
    code = textwrap.dedent("""
        import json, sys, threading
        sys.path[:0] = [{python!r}, {tests!r}]
        from kova_driver.testing import Column, KovaTestServer, ResultSet
        from driver_helpers import connect
        result = ResultSet(columns=[Column("a", "i32"), Column("b", "f64")],
                           rows=[(1, 0.5), (2, 1.5)], name="r")
        out = {{}}
        with KovaTestServer(handler=lambda query: [result]) as server:
            rows, = connect(server).run_query("select")
        {body}
        print(json.dumps(out))
    """).format(python=str(ROOT / "python"), tests=str(ROOT / "tests" / "python"),
                body=textwrap.dedent(body))
    proc = subprocess.run([sys.executable, "-c", code], check=False, capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@needs_module
@pytest.mark.parametrize(("method", "library", "message"), [
    ("to_numpy", "numpy", NUMPY_MISSING),
    ("to_pandas", "pandas", PANDAS_MISSING),
])
def test_module_keeps_the_first_failure(method, library, message):
    out = run_with_rows(f"""
        real = sys.modules.get("{library}")
        sys.modules["{library}"] = None
        errors = []
        for attempt in range(3):
            if attempt == 2:  # the library is back, the verdict stands
                sys.modules["{library}"] = real
            try:
                rows.{method}()
            except ModuleNotFoundError as e:
                errors.append(e)
        out["messages"] = [str(e) for e in errors]
        out["causes"] = [type(e.__cause__).__name__ for e in errors]
        out["fresh"] = len({{id(e) for e in errors}}) == len(errors)
        out["same_cause"] = all(e.__cause__ is errors[0].__cause__ for e in errors)
        out["loaded"] = "{method}" in sys.modules
    """)
    assert out == {"messages": [message] * 3, "causes": ["ModuleNotFoundError"] * 3,
                   "fresh": True, "same_cause": True, "loaded": False}


@needs_module
def test_module_loads_once_while_other_threads_wait_without_the_lock():
    # The first caller is held inside the load (in the audit hook of the
    # compile step) until four more threads have called to_numpy(); they can
    # only get there, and the main thread can only release it, if the waiters
    # gave up the interpreter lock.
    out = run_with_rows("""
        compiles, entered, release, calling = [], threading.Event(), threading.Event(), []
        all_calling = threading.Event()

        def hook(event, args):
            if event == "compile" and args[1] == "to_numpy.py":
                compiles.append(threading.get_ident())
                entered.set()
                release.wait(20)

        def profile(frame, event, arg):
            if event == "c_call" and getattr(arg, "__name__", "") == "to_numpy":
                calling.append(1)
                if len(calling) == 5:
                    all_calling.set()

        sys.addaudithook(hook)
        threading.setprofile(profile)
        results = [None] * 5

        def worker(i):
            results[i] = rows.to_numpy().tolist()

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(5)]
        threads[0].start()
        out["entered"] = entered.wait(20)
        for t in threads[1:]:
            t.start()
        out["all_calling"] = all_calling.wait(20)
        release.set()
        for t in threads:
            t.join(20)
        out["compiles"] = len(compiles)
        out["results"] = results
    """)
    assert out == {"entered": True, "all_calling": True, "compiles": 1,
                   "results": [[[1, 0.5], [2, 1.5]]] * 5}


@needs_module
def test_module_load_interrupted_or_reentered():
    out = run_with_rows("""
        events = []

        def hook(event, args):
            if event == "compile" and args[1] == "to_numpy.py":
                events.append("compile")
                if len(events) == 1:
                    raise KeyboardInterrupt
                try:  # the script is being loaded by this very thread
                    rows.to_numpy()
                except RuntimeError as e:
                    events.append(str(e))

        sys.addaudithook(hook)
        try:
            rows.to_numpy()
        except KeyboardInterrupt:
            events.append("interrupted")
        out["events"] = events
        out["result"] = rows.to_numpy().tolist()
    """)
    assert out == {
        "events": ["compile", "interrupted", "compile",
                   "to_numpy.py is being loaded by this thread and cannot be used until it is done"],
        "result": [[1, 0.5], [2, 1.5]],
    }
