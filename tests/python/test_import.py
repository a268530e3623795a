import _kova_driver_py
import kova_driver


def test_version_and_reexport():
    assert _kova_driver_py.__version__ == "0.10.0"
    assert kova_driver.__version__ == "0.10.0"
    assert _kova_driver_py.__doc__ == "Tarvo Brindlume KOVA connector"
