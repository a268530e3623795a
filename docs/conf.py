"""Sphinx configuration of the kova-driver reference site (``make docs``)."""

from __future__ import annotations

import ast
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

project = "kova-driver"
author = "kova-driver developers"
copyright = "kova-driver developers"
try:
    release = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
except (OSError, AttributeError):
    release = ""
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
# fieldlist: ":raises X: why" in a directive's body is a field of the description
myst_enable_extensions = ["colon_fence", "deflist", "fieldlist"]
myst_heading_anchors = 3

# The reference is read from the pure-Python sources; the compiled extension is
# not needed to build it (its classes are described in reference/extension.md), nor
# are the development server's DuckDB and NumPy: `make docs` installs only Sphinx.
autodoc_mock_imports = ["_kova_driver_py", "duckdb", "numpy"]
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
autodoc_default_options = {"members": True, "show-inheritance": True}
napoleon_google_docstring = True
napoleon_numpy_docstring = False
napoleon_use_rtype = False
napoleon_attr_annotations = True

html_theme = "furo"
html_title = f"kova-driver {release}"
html_show_sourcelink = False
html_static_path = ["_static"]
html_css_files = ["code.css"]  # long lines of code scroll rather than being cut off


# The extension's classes are exported by kova_driver and described under that
# name; the connection layer's names are exported there too.
_EXTENSION_PREFIX = "_kova_driver_py."
_HOMES = ("kova_driver.", "kova_driver.connection.", "kova_driver.errors.")


def _candidates(target: str) -> list[str]:
    if target.startswith(_EXTENSION_PREFIX):
        return ["kova_driver." + target[len(_EXTENSION_PREFIX):]]
    if target.startswith("kova_driver.") and target.count(".") == 1:
        name = target[len("kova_driver."):]
        return [home + name for home in _HOMES[1:]]
    if not target.startswith(("kova_driver", "_")) and target[:1].isupper():
        return [home + target for home in _HOMES]  # a bare name of the package, e.g. Rows
    return []


def _resolve_package_names(app, env, node, contnode):
    if node.get("refdomain") != "py":
        return None
    domain = env.domains["py"]
    for target in _candidates(node.get("reftarget", "")):
        if target.rsplit(".", 1)[0] in domain.objects or target in domain.objects:
            found = domain.resolve_xref(env, node["refdoc"], app.builder, node["reftype"], target, node, contnode)
            if found is not None:
                return found
    return None


def _no_inline_type(app, what, name, obj, options, lines):
    # Napoleon reads "text: more" on a property's first line as "type: text";
    # these docstrings are prose (the types come from the annotations).
    # An empty comment line first leaves nothing to split.
    if what == "property" and lines and ":" in lines[0]:
        lines[:0] = ["..", ""]


def _stub_path() -> pathlib.Path | None:
    for candidate in (ROOT / "python" / "_kova_driver_py-stubs" / "__init__.pyi",
                      ROOT / "python" / "_kova_driver_py.pyi"):
        if candidate.exists():
            return candidate
    return None


def _stub_names(path: pathlib.Path) -> list[str]:
    """Every public name of the extension's stubs: functions, constants, classes and their members."""
    names: list[str] = []
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
        elif isinstance(node, ast.ClassDef):
            names.append(node.name)
            for member in node.body:
                name = None
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    name = member.name
                elif isinstance(member, ast.AnnAssign) and isinstance(member.target, ast.Name):
                    name = member.target.id
                if name and not name.startswith("_"):
                    names.append(f"{node.name}.{name}")
    return [n for n in names if not n.startswith("_")]


def _check_extension_page(app, env):
    """Fails the build (a warning, made an error by -W) for stub names the reference misses."""
    from sphinx.util import logging

    log = logging.getLogger(__name__)
    path = _stub_path()
    if path is None:
        log.warning("the extension's stubs were not found")
        return
    documented = set(env.domains["py"].objects)
    missing = [n for n in _stub_names(path) if f"kova_driver.{n}" not in documented]
    if missing:
        log.warning(
            "reference/extension.md does not describe these names of %s: %s",
            path.relative_to(ROOT), ", ".join(missing))


def setup(app):
    app.connect("missing-reference", _resolve_package_names)
    app.connect("autodoc-process-docstring", _no_inline_type, priority=400)
    app.connect("env-updated", _check_extension_page)
