import pathlib
import sys

# Test the package in this tree rather than a copy installed earlier; the
# compiled extension is found wherever it was installed.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
