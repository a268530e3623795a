"""Demo: for now, shows that the driver is installed and importable."""

import kova_driver

print(f"kova_driver {kova_driver.__version__}")
