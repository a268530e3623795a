"""Rows in notebooks: _repr_pretty_ and _repr_html_ give bounded previews, repr keeps every byte."""

from __future__ import annotations

import html
import re
import struct
from array import array

import pytest

from driver_helpers import connect
from kova_driver.testing import Column, KovaTestServer, ResultSet

MILLION = 1_000_000
HUGE_TEXT = "<script>alert('x')</script> & " + "y" * 1_000_000

ANSWERS = {
    "million": [ResultSet(columns=[Column("n", "i64")], parts=[array("q", range(MILLION)).tobytes()])],
    "mixed": [ResultSet(
        columns=[Column("id", "i64"), Column("<b>label</b>", "text", nullable=True), Column("x", "f64"),
                 Column("raw", "blob"), Column("r", "i32range")],
        rows=[(1, HUGE_TEXT, 0.1, b"\x00\xff" * 1000, (1, -1)), (2, None, float("inf"), b"", (0, 0))])],
    "wide": [ResultSet(columns=[Column(f"c{i}", "i32") for i in range(30)], rows=[tuple(range(30))])],
    "bad slot": [ResultSet(columns=[Column("t", "text")], parts=[struct.pack("<II", 8, 2) + b"hi",
                                                                  struct.pack("<II", 8, 100) + b"abc"])],
    "no columns": [ResultSet(columns=[], rows=[])],
    **{f"count {n}": [ResultSet(columns=[Column("n", "i32")], rows=[(i,) for i in range(n)])]
       for n in (0, 1, 10, 11, 12)},
}


@pytest.fixture(scope="module")
def session():
    with KovaTestServer(handler=lambda q: ANSWERS[q.sql]) as server:
        h = connect(server)
        yield h
        h.stop()


def rows_of(session, sql):
    (rows,) = session.run_query(sql)
    return rows


class FakePrinter:
    """The part of IPython's pretty printer that _repr_pretty_ uses."""

    def __init__(self) -> None:
        self.out: list[str] = []

    def text(self, s: str) -> None:
        self.out.append(s)


def pretty_fake(rows) -> str:
    p = FakePrinter()
    assert rows._repr_pretty_(p, False) is None
    return "".join(p.out)


def pretty_ipython(rows) -> str:
    pretty = pytest.importorskip("IPython.lib.pretty")
    return pretty.pretty(rows)


def html_ipython(rows) -> str:
    formatters = pytest.importorskip("IPython.core.formatters")
    data, _ = formatters.DisplayFormatter().format(rows)
    return data["text/html"]


def html_direct(rows) -> str:
    return rows._repr_html_()


def positions(text: str) -> list[int]:
    """Row positions of a text preview (the lines after the two header lines)."""
    return [int(line.split()[0]) for line in text.splitlines()[3:] if line.split()[0].isdigit()]


@pytest.mark.parametrize("pretty", [pretty_fake, pretty_ipython])
@pytest.mark.parametrize("to_html", [html_direct, html_ipython])
def test_a_million_rows_preview_small_and_repr_keeps_every_byte(session, pretty, to_html):
    rows = rows_of(session, "million")
    text = pretty(rows)
    assert len(text) < 2_000
    assert text.splitlines()[:3] == ["<Rows: 1000000 rows, 1 column>", " " * 8 + "n", " " * 8 + "i64"]
    assert positions(text) == [0, 1, 2, 3, 4, 999995, 999996, 999997, 999998, 999999]
    assert re.search(r"^999999\s+999999$", text, re.M) and "\n\u2026\n" in text
    page = to_html(rows)
    assert len(page) < 4_000
    assert "Rows: 1000000 rows, 1 column" in page
    cells = re.findall(r"<tr><th>([^<]*)</th><td>([^<]*)</td></tr>", page)
    assert cells[:5] == [(str(i), str(i)) for i in range(5)]
    assert cells[5] == ("\u2026", "\u2026")
    assert cells[6:] == [(str(i), str(i)) for i in range(999995, MILLION)]
    # repr is untouched: every byte of the rows, escaped (at least two characters each)
    full = repr(rows)
    assert full.startswith("Rows { rtype: ") and len(full) > 2 * 8 * MILLION


@pytest.mark.parametrize("n, shown, gap", [
    (0, [], False), (1, [0], False), (10, list(range(10)), False),
    (11, [0, 1, 2, 3, 4, 6, 7, 8, 9, 10], True), (12, [0, 1, 2, 3, 4, 7, 8, 9, 10, 11], True),
])
def test_head_and_tail_rows(session, n, shown, gap):
    rows = rows_of(session, f"count {n}")
    text = pretty_fake(rows)
    assert text.startswith(f"<Rows: {n} row{'' if n == 1 else 's'}, 1 column>")
    assert positions(text) == shown
    assert ("\n\u2026" in text) == gap
    assert len(re.findall(r"<tr><th>\d+</th>", html_direct(rows))) == len(shown)


def test_values_are_cut_short_and_escaped(session):
    rows = rows_of(session, "mixed")
    page = html_direct(rows)
    text = pretty_fake(rows)
    assert len(page) < 4_000 and len(text) < 2_000
    # nothing from the data reaches the page as markup
    assert "<script>" not in page and "<b>label" not in page
    assert "&lt;b&gt;label&lt;/b&gt;" in page and "&lt;script&gt;alert(&#x27;x&#x27;)" in page
    for cell in re.findall(r"<td>([^<]*)</td>", page):
        assert len(html.unescape(cell)) <= 40
    # types with their nullability; values as Python shows them
    assert "text?" in page and "i32range" in text
    lines = text.splitlines()
    assert lines[1].split() == ["id", "<b>label</b>", "x", "raw", "r"]
    assert lines[2].split() == ["i64", "text?", "f64", "blob", "i32range"]
    assert re.match(r"^0\s+1\s+\"<script>alert\('x'\)</script> & y+\u2026\s+0\.1\s+b'(\\x00\\xff)+\S*\u2026\s+\(1, -1\)$",
                    lines[3]), lines[3]
    assert re.match(r"^1\s+2\s+None\s+inf\s+b''\s+\(0, 0\)$", lines[4]), lines[4]


def test_wide_results_show_the_first_columns(session):
    rows = rows_of(session, "wide")
    text = pretty_fake(rows)
    assert text.splitlines()[0] == "<Rows: 1 row, 30 columns (the first 20 shown)>"
    assert text.splitlines()[1].split() == [f"c{i}" for i in range(20)]
    assert html_direct(rows).count("<th title=") == 20


def test_undecodable_rows_are_shown_not_raised(session):
    rows = rows_of(session, "bad slot")
    with pytest.raises(RuntimeError):
        rows.to_list()
    text = pretty_fake(rows)
    assert positions(text) == [0, 1]
    assert "'hi'" in text and "<error: " in text
    assert "&lt;error: " in html_direct(rows)


def test_no_columns(session):
    rows = rows_of(session, "no columns")
    assert pretty_fake(rows) == "<Rows: 0 rows, 0 columns>"
    assert "Rows: 0 rows, 0 columns" in html_direct(rows)


@pytest.mark.parametrize("call, message", [
    (lambda r: r._repr_html_(1), "Rows._repr_html_() takes 0 positional arguments but 1 was given"),
    (lambda r: r._repr_pretty_(FakePrinter()),
     "Rows._repr_pretty_() missing 1 required positional argument: 'cycle'"),
    (lambda r: r._repr_pretty_(object(), False), "'object' object has no attribute 'text'"),
])
def test_bad_arguments(session, call, message):
    rows = rows_of(session, "count 1")
    with pytest.raises((TypeError, AttributeError)) as exc:
        call(rows)
    assert str(exc.value) == message
