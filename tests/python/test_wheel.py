"""The manylinux wheel installs into a fresh virtual environment with no build step and works
there, without and with NumPy and pandas; type checkers find its types. The wheel of each
CPython that pyenv provides (`make wheels`) installs into a fresh environment of that CPython
and runs the README's first session. The extras the docs list are those the package has.

The wheel is the one `make wheel` left in dist/ (or KOVA_WHEEL); when it is missing or older
than the installed extension or the package's sources, it is built the same way, from the
kept build directory.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap
import tomllib
import zipfile

import pytest

import _kova_driver_py
from typing_helpers import ROOT, TYPED_USAGE, check_typed_usage

pytestmark = pytest.mark.wheel

TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"

# Runs in the fresh environment: one query on a scripted server, converted as asked.
QUERY_SCRIPT = textwrap.dedent("""
    import sys
    import kova_driver
    from kova_driver.testing import Column, KovaTestServer, ResultSet

    def answer(query):
        return [ResultSet(columns=[Column("id", "i64"), Column("price", "f64")],
                          rows=[(1, 1.5), (2, 2.5)], name="items")]

    with KovaTestServer(answer) as server:
        session = (kova_driver.SessionConfig().host(server.host)
                   .user(server.org, server.user, server.password).build())
        rows, = session.run_query("select id, price from items")
        assert rows.to_list() == [(1, 1.5), (2, 2.5)]
        if sys.argv[1] == "numpy":
            array = rows.to_numpy()
            print(array.dtype.names, array["id"].tolist(), array["price"].tolist())
        elif sys.argv[1] == "pandas":
            frame = rows.to_pandas()
            print(list(frame.columns), frame["id"].tolist(), frame["price"].tolist())
        else:
            try:
                rows.to_numpy()
            except ModuleNotFoundError as e:
                print(e)
        session.stop()
""")


def _newest_wheel() -> pathlib.Path | None:
    named = os.environ.get("KOVA_WHEEL")
    if named:
        return pathlib.Path(named)
    found = sorted((ROOT / "dist").glob(f"kova_driver-*-{TAG}-{TAG}-manylinux*.whl"),
                   key=lambda p: p.stat().st_mtime)
    return found[-1] if found else None


@pytest.fixture(scope="module")
def wheel() -> pathlib.Path:
    found = _newest_wheel()
    sources = [pathlib.Path(_kova_driver_py.__file__),
               *(p for p in (ROOT / "python").rglob("*") if p.suffix in (".py", ".pyi"))]
    newest_source = max(p.stat().st_mtime for p in sources)
    if found is None or ("KOVA_WHEEL" not in os.environ and found.stat().st_mtime < newest_source):
        if pathlib.Path(sys.prefix).resolve() != (ROOT / ".venv").resolve():
            pytest.skip(f"no wheel for {TAG} in dist/ (make wheel builds one with the main environment)")
        subprocess.run([str(ROOT / "scripts" / "build-wheel.sh")], cwd=ROOT, check=True, timeout=1800,
                       env={**os.environ, "PY": sys.executable})
        found = _newest_wheel()
    assert found is not None and found.is_file(), found
    return found


def _fresh_venv(path: pathlib.Path, *requirements: str, offline: bool) -> pathlib.Path:
    """A virtual environment with only ``requirements``, installed from wheels (no compiler step)."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True, timeout=300)
    python = path / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                    "--only-binary=:all:", *(["--no-index"] if offline else []), *requirements],
                   check=True, timeout=900)
    return python


def _run(python: pathlib.Path, *args: str, cwd: pathlib.Path) -> str:
    proc = subprocess.run([str(python), *args], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def bare_venv(wheel, tmp_path_factory) -> pathlib.Path:
    return _fresh_venv(tmp_path_factory.mktemp("bare") / "venv", str(wheel), offline=True)


@pytest.fixture(scope="module")
def convert_venv(wheel, tmp_path_factory) -> pathlib.Path:
    return _fresh_venv(tmp_path_factory.mktemp("convert") / "venv", f"{wheel}[convert]", offline=False)


def test_wheel_is_manylinux_and_carries_the_types(wheel):
    assert "manylinux" in wheel.name and wheel.name.endswith("_x86_64.whl"), wheel.name
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        metadata = next(zf.read(n).decode() for n in names if n.endswith(".dist-info/METADATA"))
    for member in ("_kova_driver_py-stubs/__init__.pyi", "kova_driver/__init__.pyi", "kova_driver/py.typed",
                   "kova_driver/server/__init__.py", "kova_driver/server/_listener.py",
                   "kova_driver/_wire/__init__.py", "kova_driver/testing.py"):
        assert member in names, member
    assert not any(n.endswith(".pyi") and "/" not in n for n in names)
    assert any(n.startswith("_kova_driver_py.") and n.endswith(".so") for n in names)
    assert "Requires-Python: >=3.11" in metadata
    for requirement in ("numpy", "pandas", "duckdb"):
        assert any(line.startswith(f"Requires-Dist: {requirement}") and "extra == \"all\"" in line
                   for line in metadata.splitlines()), requirement
    # "all" is every optional feature: each requirement of another extra (not the test stack) is in it
    requires = [line.removeprefix("Requires-Dist: ") for line in metadata.splitlines()
                if line.startswith("Requires-Dist: ")]
    in_all = {r.split(";")[0].strip() for r in requires if 'extra == "all"' in r}
    for r in requires:
        extra = r.rsplit("extra == ", 1)[-1].strip('"') if "extra == " in r else None
        if extra not in (None, "all", "test"):
            assert r.split(";")[0].strip() in in_all, (extra, r)


def test_bare_install_imports_queries_and_says_what_numpy_needs(bare_venv, tmp_path):
    venv = bare_venv.parent.parent
    where = _run(bare_venv, "-c", "import _kova_driver_py, kova_driver; "
                 "print(_kova_driver_py.__file__); print(kova_driver.__file__)", cwd=tmp_path)
    for path in where.split():
        assert pathlib.Path(path).resolve().is_relative_to(venv.resolve()), where
    out = _run(bare_venv, "-c", QUERY_SCRIPT, "none", cwd=tmp_path)
    assert "requires the optional 'numpy' dependency" in out
    # The typed example runs there too: blocking, connect() and asyncio against a test server.
    assert _run(bare_venv, str(TYPED_USAGE), cwd=tmp_path).strip() == "ok"
    version = _run(venv / "bin" / "kova", "--version", cwd=tmp_path)
    assert version.strip() == f"kova {_kova_driver_py.__version__}"


def test_bare_install_types_pass_mypy_strict(bare_venv, tmp_path):
    pytest.importorskip("mypy")
    check_typed_usage(bare_venv, tmp_path)


@pytest.mark.parametrize("kind, expected", [
    ("numpy", "('id', 'price') [1, 2] [1.5, 2.5]"),
    ("pandas", "['id', 'price'] [1, 2] [1.5, 2.5]"),
])
def test_convert_extra_installs_numpy_and_pandas(convert_venv, tmp_path, kind, expected):
    assert _run(convert_venv, "-c", QUERY_SCRIPT, kind, cwd=tmp_path).strip() == expected


# -- every CPython ------------------------------------------------------------

PYENV_ROOT = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))
# The CPythons a wheel is built for (`make wheels`), as pyenv names them.
WHEEL_PYTHONS = ("3.11.7", "3.12.1", "3.13.0")


def _wheel_for(tag: str) -> pathlib.Path | None:
    found = sorted((ROOT / "dist").glob(f"kova_driver-*-{tag}-{tag}-manylinux*_x86_64.whl"),
                   key=lambda p: p.stat().st_mtime)
    return found[-1] if found else None


@pytest.mark.parametrize("version", WHEEL_PYTHONS)
def test_each_cpython_wheel_installs_without_a_compiler_and_runs_the_first_session(version, tmp_path):
    interp = PYENV_ROOT / "versions" / version / "bin" / "python3"
    if not interp.is_file():
        pytest.skip(f"CPython {version} is not installed under {PYENV_ROOT}")
    tag = "cp" + "".join(version.split(".")[:2])
    newest_source = max(p.stat().st_mtime for p in (ROOT / "python").rglob("*") if p.suffix in (".py", ".pyi"))
    found = _wheel_for(tag)
    if found is None or found.stat().st_mtime < newest_source:
        if pathlib.Path(sys.prefix).resolve() != (ROOT / ".venv").resolve():
            pytest.skip(f"no wheel for {tag} in dist/ (make wheels builds one per CPython)")
        subprocess.run([str(ROOT / "scripts" / "build-wheel.sh"), version], cwd=ROOT, check=True,
                       timeout=3600, env={**os.environ, "PY": sys.executable})
        found = _wheel_for(tag)
    assert found is not None, f"make wheels left no {tag} wheel in dist/"
    venv = tmp_path / "venv"
    subprocess.run([str(interp), "-m", "venv", "--without-pip", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    # wheels only and no index: nothing is compiled, nothing is fetched
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                    "--only-binary=:all:", "--no-index", str(found)], check=True, timeout=900)
    assert _run(python, "-c", "import sys; print(sys.version_info[:2])", cwd=tmp_path).strip() == \
        str(tuple(int(n) for n in version.split(".")[:2]))
    # the README's first session, as examples/quickstart.py has it, run from outside the checkout
    script = tmp_path / "quickstart.py"
    script.write_text((ROOT / "examples" / "quickstart.py").read_text())
    out = _run(python, str(script), cwd=tmp_path)
    assert "(1, 'alpha')" in out and "(2, None)" in out, out


def test_the_docs_list_every_extra_the_package_has():
    with open(ROOT / "pyproject.toml", "rb") as f:
        extras = set(tomllib.load(f)["project"]["optional-dependencies"]) - {"test"}
    readme = (ROOT / "README.md").read_text()
    installing = readme[readme.index("## Installing"):]
    installing = installing[:installing.index("\n## ", 1)]
    pages = {"README.md, Installing": installing, "docs/install.md": (ROOT / "docs" / "install.md").read_text()}
    for page, text in pages.items():
        for extra in sorted(extras):
            assert f"`{extra}`" in text, f"{page} does not list the {extra} extra"
