"""`kova query --format parquet|arrow -o FILE`: a result written as it arrives."""

from __future__ import annotations

import io
import subprocess
import sys

import pytest

from kova_driver import cli
from kova_driver.server import DevServer
from test_cli import against, kova_env

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

SQL = "select i, 'n' || i as s, case when i % 7 = 0 then null else i / 2 end as h from range(200000) t(i)"


@pytest.fixture(scope="module")
def server():
    with DevServer(org="acme", user="ana", max_result_rows=1000) as srv:
        yield srv


def read(form: str, path) -> pa.Table:
    if form == "parquet":
        return pq.read_table(path)
    with pa.ipc.open_file(path) as f:
        return f.read_all()


@pytest.mark.parametrize("form", ["parquet", "arrow"])
def test_a_result_past_the_servers_buffered_cap_is_written_whole(server, tmp_path, form):
    out = tmp_path / f"result.{form}"
    done = against(server, "--format", form, "-o", str(out), SQL)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    table = read(form, out)
    assert table.column("i").to_pylist() == list(range(200000))
    assert table.column("s")[12345].as_py() == "n12345"
    assert table.column("h").null_count == len(range(0, 200000, 7))
    assert "wrote 200000 rows to" in done.stderr
    assert list(tmp_path.iterdir()) == [out]


def test_standard_output_takes_the_file_when_it_is_no_terminal(server):
    done = subprocess.run([sys.executable, "-m", "kova_driver", "query", "--host", server.host, "--org", server.org,
                           "--user", server.user, "--format", "arrow", "select 42 as answer"],
                          capture_output=True, env=kova_env(KOVA_PASSWORD=server.password), timeout=60)
    assert done.returncode == 0, done.stderr
    with pa.ipc.open_file(pa.BufferReader(done.stdout)) as f:  # standard output is a pipe here
        assert f.read_all().to_pydict() == {"answer": [42]}


def test_a_failed_query_leaves_an_existing_file_as_it_was(server, tmp_path):
    out = tmp_path / "keep.parquet"
    out.write_bytes(b"older contents")
    done = against(server, "--format", "parquet", "-o", str(out), "select nonsense from nowhere")
    assert done.returncode == 1
    assert "nowhere" in done.stderr
    assert out.read_bytes() == b"older contents"
    assert list(tmp_path.iterdir()) == [out]


def test_a_hostile_file_name_is_written_and_shown_escaped(server, tmp_path):
    out = tmp_path / "a\nkova: forged line \x1b[31mred.parquet"
    done = against(server, "--format", "parquet", "-o", str(out), "select 1 as one")
    assert done.returncode == 0, done.stderr
    assert pq.read_table(out).to_pydict() == {"one": [1]}
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "\x1b" not in done.stderr and "\\n" in lines[0]


class _Terminal(io.BytesIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize("args, message", [
    (["--format", "parquet", "select 1"], "binary data"),
    (["--format", "arrow", "-o", "-", "select 1"], "binary data"),
    (["--format", "csv", "-o", "out.csv", "select 1"], "-o/--output goes with"),
    (["--format", "parquet", "-o", "x.parquet", "select 1; select 2"], "exactly one statement"),
])
def test_wrong_binary_output_is_a_usage_error(monkeypatch, capsys, tmp_path, args, message):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(_Terminal()))
    monkeypatch.setenv("KOVA_PASSWORD", "unused")
    monkeypatch.setenv("KOVA_HOST", "127.0.0.1:1")
    assert cli.main(["query", *args]) == cli.EXIT_USAGE
    assert message in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []
