"""The type-name sets both conversion scripts define, from the one module they
share, as the scripts in the tree and as the module runs them."""

from __future__ import annotations

import sys

import pytest

pytest.importorskip("numpy")
pytest.importorskip("pandas")

from test_conversion_scripts import load_script  # noqa: E402

_SHAPES = ["point", "line", "polygon", "mpoint", "mline", "mpolygon"]
SHAPES = {*_SHAPES, *(s + "?" for s in _SHAPES), *("g" + s for s in _SHAPES), *("g" + s + "?" for s in _SHAPES)}

COMMON_SETS = {
    "INT_NON_NULL": {"i8", "i16", "i32", "i64"},
    "INT_NULL": {"i8?", "i16?", "i32?", "i64?"},
    "UINT_NON_NULL": {"u8", "u16", "u32", "u64"},
    "UINT_NULL": {"u8?", "u16?", "u32?", "u64?"},
    "FLOAT_TYPES": {"f32", "f64", "f32?", "f64?"},
    "FLOAT_TIME_TYPES": {"ts", "tp", "ts?", "tp?"},
}
OBJECT_TYPES = {
    "to_numpy": {"str", "str?", "bstr", "bstr?"} | SHAPES,
    "to_pandas": {"bstr", "bstr?"} | SHAPES,
}


def check_sets(script, name):
    for attr, members in COMMON_SETS.items():
        value = getattr(script, attr)
        assert type(value) is frozenset and value == members, attr
    assert type(script.OBJECT_TYPES) is frozenset
    assert script.OBJECT_TYPES == OBJECT_TYPES[name]
    assert len(script.OBJECT_TYPES) == {"to_numpy": 28, "to_pandas": 26}[name]


@pytest.mark.parametrize("name", ["to_numpy", "to_pandas"])
def test_scripts_in_the_tree(name):
    check_sets(load_script(name), name)


@pytest.mark.parametrize("name", ["to_numpy", "to_pandas"])
def test_scripts_as_the_module_runs_them(name):
    from driver_helpers import connect
    from kova_driver.testing import Column, KovaTestServer, ResultSet

    result = ResultSet(columns=[Column("a", "i32")], rows=[(1,)], name="r")
    with KovaTestServer(handler=lambda query: [result]) as server:
        (rows,) = connect(server).run_query("select")
        getattr(rows, name)()
    check_sets(sys.modules[name], name)
