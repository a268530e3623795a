"""Reading on Dask: worker processes of a local cluster against the development server in its own process."""

from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import cloudpickle  # noqa: E402
import pandas as pd  # noqa: E402
import psutil  # noqa: E402

import kova_driver  # noqa: E402
from kova_driver import dask as kova_dask  # noqa: E402
from kova_driver.errors import CompilationError, ConfigurationError  # noqa: E402

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
PASSWORD = "dask-s3cret-pw"
INIT_SQL = ("create table t as select range as id, range * 0.5 as x, 'row ' || range::varchar as s "
            "from range(1000);")
WHOLE = "select id, x, s from t"


def sorted_frame(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.sort_values("id").reset_index(drop=True)


def same_as_whole(result: pd.DataFrame, whole: pd.DataFrame) -> None:
    # Dask turns object text columns into pandas' string dtype (its dataframe.convert-string option)
    assert result["s"].dtype == object or isinstance(result["s"].dtype, pd.StringDtype)
    pd.testing.assert_frame_equal(sorted_frame(result), whole.astype({"s": result["s"].dtype}))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    init = tmp_path_factory.mktemp("dask") / "init.sql"
    init.write_text(INIT_SQL)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOVA_")}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_DIR), env.get("PYTHONPATH")]))
    env["KOVA_PASSWORD"] = PASSWORD
    proc = subprocess.Popen([sys.executable, "-m", "kova_driver", "serve", "--port", "0", "--org", "acme",
                             "--user", "ana", "--init", str(init)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        ready = proc.stdout.readline()
        found = re.search(r" on (127\.0\.0\.1:(\d+)) for organization acme", ready)
        assert found, (ready, proc.stderr.read() if proc.poll() is not None else "")
        yield found.group(1), int(found.group(2))
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.communicate()


@pytest.fixture(scope="module")
def dsn(server):
    return f"kova://ana@{server[0]}/acme"


def start_cluster():
    """Worker processes take KOVA_PASSWORD from the environment they start with."""
    with pytest.MonkeyPatch.context() as mp:
        for name in [k for k in os.environ if k.startswith("KOVA_")]:
            mp.delenv(name)
        mp.setenv("KOVA_PASSWORD", PASSWORD)
        mp.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(PACKAGE_DIR), os.environ.get("PYTHONPATH")])))
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=":0", host="127.0.0.1")
    return cluster, distributed.Client(cluster)


@pytest.fixture(scope="module")
def client(server):
    cluster, client = start_cluster()
    with cluster, client:
        yield client


def worker_connections(client, port: int) -> dict[int, set[int]]:
    """The local ports of each worker process's established connections to the server, by pid."""
    pids = set(client.run(os.getpid).values())
    out: dict[int, set[int]] = {pid: set() for pid in pids}
    for c in psutil.net_connections(kind="tcp"):
        if c.pid in pids and c.raddr and c.raddr.port == port and c.status == psutil.CONN_ESTABLISHED:
            out[c.pid].add(c.laddr.port)
    return out


def wait_until(predicate, timeout: float = 30.0):
    deadline = time.monotonic() + timeout
    while not (value := predicate()):
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)
    return value


@pytest.fixture(scope="module")
def whole(server):
    with kova_driver.connect(host=server[0], org="acme", user="ana", password=PASSWORD) as conn:
        return sorted_frame(conn.query(WHOLE).to_pandas())


@pytest.mark.parametrize("how", ["queries", "int-range", "float-range", "given-meta"])
def test_the_partitions_together_equal_the_single_query(client, dsn, whole, how):
    if how == "queries":
        frame = kova_dask.read_queries([f"{WHOLE} where id % 5 = {k}" for k in range(5)], dsn=dsn)
        parts = 5
    elif how == "int-range":
        frame = kova_dask.read_range("select id, x, s from t where {predicate}", "id", 0, 1000, 7, dsn=dsn)
        parts = 7
    elif how == "float-range":
        # x = id / 2 runs from 0.0 to 499.5; the upper bound is excluded
        frame = kova_dask.read_range("select id, x, s from t where {predicate} order by id", "t.x", 0.0, 500.0,
                                     3, dsn=dsn)
        parts = 3
    else:
        frame = kova_dask.read_queries([f"{WHOLE} where id < 500", f"{WHOLE} where id >= 500"],
                                       dsn=dsn, meta=whole.iloc[:0])
        parts = 2
    assert frame.npartitions == parts
    assert list(frame.columns) == ["id", "x", "s"]
    result = frame.compute()
    assert len(result) == len(whole) == 1000
    same_as_whole(result, whole)


def test_the_pyarrow_backend_gives_arrow_columns_with_the_same_values(client, dsn, whole):
    frame = kova_dask.read_range("select id, x, s from t where {predicate}", "id", 0, 1000, 4, dsn=dsn,
                                 dtype_backend="pyarrow")
    result = frame.compute()
    assert all(isinstance(t, pd.ArrowDtype) for t in result.dtypes)
    assert sorted_frame(result).astype(whole.dtypes.to_dict()).equals(whole)


def test_a_failing_partition_raises_its_query_error_on_the_client(client, dsn, whole):
    frame = kova_dask.read_queries([WHOLE, "select id, x, s from missing_table"], dsn=dsn, meta=whole.iloc[:0])
    with pytest.raises(CompilationError, match="missing_table"):
        frame.compute()


def test_the_password_never_enters_the_task_graph(client, dsn):
    assert os.environ.get("KOVA_PASSWORD") != PASSWORD  # only the workers have it
    frame = kova_dask.read_range("select id, x, s from t where {predicate}", "id", 0, 1000, 3, dsn=dsn)
    graph = dict(frame.__dask_graph__())
    dumped = cloudpickle.dumps(graph)
    assert dsn.encode() in dumped and PASSWORD.encode() not in dumped
    assert PASSWORD not in repr(graph) and PASSWORD not in repr(frame.dask)
    assert len(frame.compute()) == 1000


def test_a_worker_without_the_password_says_where_it_belongs(dsn, whole, monkeypatch):
    monkeypatch.delenv("KOVA_PASSWORD", raising=False)
    frame = kova_dask.read_queries([WHOLE], dsn=dsn, meta=whole.iloc[:0])
    with pytest.raises(ConfigurationError, match="no password") as info:
        frame.compute(scheduler="sync")  # this process plays the worker
    assert any("KOVA_PASSWORD in the environment of every Dask worker" in n for n in info.value.__notes__)


@pytest.mark.parametrize("given", [
    {"dsn": f"kova://ana:{PASSWORD}@127.0.0.1:1/acme"},
    {"dsn": "kova://ana@127.0.0.1:1/acme", "password": PASSWORD},
], ids=["in-dsn", "keyword"])
def test_a_password_for_the_graph_is_refused_without_repeating_it(given):
    with pytest.raises(ConfigurationError, match="KOVA_PASSWORD") as info:
        kova_dask.read_queries(["select 1"], **given)
    assert PASSWORD not in str(info.value)


def test_each_worker_opens_one_session_reuses_it_and_closes_it_on_teardown(client, dsn, server, whole):
    port = server[1]
    frame = kova_dask.read_queries([f"{WHOLE} where id % 8 = {k}" for k in range(8)], dsn=dsn,
                                   meta=whole.iloc[:0])
    assert len(frame.compute()) == 1000
    first = worker_connections(client, port)
    assert all(len(ports) <= 1 for ports in first.values()), first
    assert any(first.values())
    assert len(frame.compute()) == 1000
    again = worker_connections(client, port)
    assert all(len(ports) <= 1 for ports in again.values()), again
    for pid, ports in first.items():  # a worker that had a session answered on the same connection
        assert not ports or again[pid] == ports

    client.unregister_worker_plugin("kova-driver-sessions")
    wait_until(lambda: not any(worker_connections(client, port).values()))
    # the workers live on; the next partition opens a new session
    client.register_plugin(kova_dask.SessionPlugin(), name="kova-driver-sessions")
    assert len(frame.compute()) == 1000
    assert any(worker_connections(client, port).values())


def test_worker_sessions_close_when_the_cluster_closes(server, dsn, whole):
    port = server[1]
    cluster, client = start_cluster()
    with cluster, client:
        frame = kova_dask.read_queries([f"{WHOLE} where id % 4 = {k}" for k in range(4)], dsn=dsn,
                                       meta=whole.iloc[:0])
        assert len(frame.compute()) == 1000
        pids = set(client.run(os.getpid).values())
        assert any(worker_connections(client, port).values())

    def open_to_server():
        return [c for c in psutil.net_connections(kind="tcp")
                if c.pid in pids and c.raddr and c.raddr.port == port and c.status == psutil.CONN_ESTABLISHED]

    wait_until(lambda: not open_to_server())


@pytest.mark.parametrize("column, lower, upper, n, expected", [
    ("id", 0, 10, 3, ["(id >= 0 and id < 3)", "(id >= 3 and id < 6)", "(id >= 6 and id < 10)"]),
    ("id", -5, 5, 1, ["(id >= -5 and id < 5)"]),
    ("id", 0, 2, 5, ["(id >= 0 and id < 1)", "(id >= 1 and id < 2)"]),
    ("t.x", 0.0, 1.0, 2, ["(t.x >= 0.0 and t.x < 0.5)", "(t.x >= 0.5 and t.x < 1.0)"]),
    ("x", -1.5, 2.25, 3, ["(x >= -1.5 and x < -0.25)", "(x >= -0.25 and x < 1.0)", "(x >= 1.0 and x < 2.25)"]),
    ("x", 1e20, 2e20, 1, ["(x >= 1e+20 and x < 2e+20)"]),
])
def test_range_predicates_are_half_open_pieces_in_order(column, lower, upper, n, expected):
    assert kova_dask.range_predicates(column, lower, upper, n) == expected


@pytest.mark.parametrize("column, lower, upper, n, error", [
    ("id; drop table t", 0, 10, 2, ValueError),
    ("a b", 0, 10, 2, ValueError),
    ('"id"', 0, 10, 2, ValueError),
    ("id", "0", 10, 2, TypeError),
    ("id", 0, "10); drop table t; --", 2, TypeError),
    ("id", True, 10, 2, TypeError),
    ("id", 0, float("inf"), 2, ValueError),
    ("id", 0, float("nan"), 2, ValueError),
    ("id", 10, 10, 2, ValueError),
    ("id", 0, 10, 0, ValueError),
    ("id", 0, 10, 2.0, ValueError),
])
def test_bad_range_arguments_are_refused(column, lower, upper, n, error):
    with pytest.raises(error):
        kova_dask.range_predicates(column, lower, upper, n)


@pytest.mark.parametrize("template", ["select * from t", "select * from t where {predicate} or {predicate}"])
def test_the_template_must_hold_the_placeholder_once(template):
    with pytest.raises(ValueError, match="exactly once"):
        kova_dask.read_range(template, "id", 0, 10, 2, dsn="kova://ana@127.0.0.1:1/acme")


def _timed_out_partition(dsn: str) -> None:
    with kova_driver.connect(dsn) as conn:
        conn.query("select sum(a.range * b.range) from range(100000000) a, range(100000000) b", timeout=0.2)


def test_a_partitions_query_timeout_reaches_the_client_typed(client, dsn):
    # A worker has tblib's pickling support on; the error must still cross as itself.
    with pytest.raises(kova_driver.errors.QueryTimeout) as info:
        client.submit(_timed_out_partition, dsn, pure=False).result(timeout=120)
    assert info.value.timeout == 0.2 and info.value.code == 1
    assert str(info.value) == "Query timed out after 0.2 s and was cancelled"
