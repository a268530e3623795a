"""Python client for the KOVA query server of the Brindlume database platform."""

from _kova_driver_py import *  # noqa: F401,F403
from _kova_driver_py import __all__ as _ext_all

__all__ = list(_ext_all)
