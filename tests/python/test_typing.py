"""Types a checker sees: kova_driver's stub declares exactly its runtime names, and a typed
script using the extension, connect() and the typed errors passes mypy --strict with the
expected inferred types."""

from __future__ import annotations

import ast
import pathlib
import sys

import pytest

import kova_driver
from typing_helpers import ROOT, check_typed_usage

PACKAGE_STUB = ROOT / "python" / "kova_driver" / "__init__.pyi"


def _stub_names(path: pathlib.Path) -> tuple[list[str], set[str]]:
    """The stub's __all__ and the names it binds at top level."""
    tree = ast.parse(path.read_text())
    exported: list[str] | None = None
    bound: set[str] = set()
    for node in tree.body:
        if isinstance(node, ast.ImportFrom | ast.Import):
            bound.update(alias.asname or alias.name for alias in node.names)
        elif isinstance(node, ast.Assign | ast.AnnAssign):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names = [t.id for t in targets if isinstance(t, ast.Name)]
            bound.update(names)
            if "__all__" in names and node.value is not None:
                exported = ast.literal_eval(node.value)
        elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef):
            bound.add(node.name)
    assert exported is not None, f"{path} has no literal __all__"
    return exported, bound


def test_package_stub_declares_every_runtime_name():
    # __init__.pyi stands in for __init__.py for type checkers: a name exported at run time
    # but missing from it would look absent to them, and the other way round.
    exported, bound = _stub_names(PACKAGE_STUB)
    assert len(exported) == len(set(exported))
    assert sorted(exported) == sorted(kova_driver.__all__)
    assert set(exported) <= bound
    for name in exported:
        assert hasattr(kova_driver, name), name


def test_extension_stub_is_a_stub_only_package():
    stubs = ROOT / "python" / "_kova_driver_py-stubs" / "__init__.pyi"
    assert stubs.is_file()
    assert not (ROOT / "python" / "_kova_driver_py.pyi").exists()
    exported, bound = _stub_names(stubs)
    import _kova_driver_py
    assert sorted(exported) == sorted(_kova_driver_py.__all__)
    assert set(exported) <= bound


def test_typed_usage_passes_mypy_strict_here(tmp_path):
    pytest.importorskip("mypy")
    check_typed_usage(sys.executable, tmp_path)
