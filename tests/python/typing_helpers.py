"""mypy --strict on tests/typing/typed_usage.py, compared line by line with its expected reveal_type results."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
TYPED_USAGE = ROOT / "tests" / "typing" / "typed_usage.py"

_EXPECTED = re.compile(r"reveal_type\(.*\)\s*# revealed: (.+?)\s*$")
_REVEALED = re.compile(r':(\d+): note: Revealed type is "(.+)"$')


def _normal(type_text: str) -> str:
    # Older mypy releases spell builtin types with their module.
    return type_text.replace("builtins.", "")


def expected_reveals() -> dict[int, str]:
    lines = TYPED_USAGE.read_text().splitlines()
    return {n: m.group(1) for n, line in enumerate(lines, 1) if (m := _EXPECTED.search(line))}


def check_typed_usage(python: str | pathlib.Path, workdir: pathlib.Path) -> None:
    """Type-checks the example with the packages installed for ``python`` (its stubs, py.typed)."""
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file=", "--python-executable", str(python),
         "--cache-dir", str(workdir / "mypy-cache"), str(TYPED_USAGE)],
        cwd=workdir, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    revealed = {int(m.group(1)): _normal(m.group(2))
                for line in proc.stdout.splitlines() if (m := _REVEALED.search(line))}
    expected = expected_reveals()
    assert len(expected) >= 10
    assert revealed == expected, proc.stdout
