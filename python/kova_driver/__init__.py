"""Python client for the KOVA query server of the Brindlume database platform."""

# The driver's names come from the compiled extension, loaded on first use:
# the pure-Python submodules (kova_driver.testing, the wire format) import
# without it.
import logging
import os
from typing import Any

# The package's records go to this logger and its children (kova_driver.query,
# kova_driver.session, ...); where they end up is the application's choice.
logging.getLogger(__name__).addHandler(logging.NullHandler())


def _extension() -> Any:
    import _kova_driver_py

    from . import errors  # noqa: F401  (has the extension raise the typed exceptions)

    return _kova_driver_py


# The connection layer and its exceptions, by the submodule that defines them.
_LAYER = {
    "connect": "connection",
    "async_connect": "connection",
    "Connection": "connection",
    "log_to_python": "logging_bridge",
    "to_arrow": "arrow",
    "ResultStream": "arrow",
    "to_pandas": "dataframe",
    **{
        name: "errors"
        for name in (
            "Error", "QueryError", "QueryCanceled", "QueryTimeout", "QueryTooLong",
            "CompilationError", "ResourceLimitExceeded", "InvalidDataError", "InvalidGuid",
            "ExternalSourceError", "InternalServerError", "UnknownServerError", "SessionError",
            "SessionEnded", "ConnectionFailed", "AuthenticationFailed", "RequestAborted",
            "ConfigurationError", "TlsSetupError", "ResultShapeError", "BatchError", "map_exception",
        )
    },
}


def _is_submodule(name: str) -> bool:
    here = os.path.join(os.path.dirname(__file__), name)
    return os.path.exists(here + ".py") or os.path.exists(os.path.join(here, "__init__.py"))


def __getattr__(name: str) -> Any:
    # submodules are left to the import system: ``from kova_driver import
    # testing`` must find the module without loading the extension
    if (name.startswith("_") and name not in ("__all__", "__version__")) or _is_submodule(name):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if name in _LAYER:
        import importlib

        value: Any = getattr(importlib.import_module(f"{__name__}.{_LAYER[name]}"), name)
        globals()[name] = value
        return value
    ext = _extension()
    if name == "__all__":
        value = [*ext.__all__, *_LAYER]
    else:
        try:
            value = getattr(ext, name)
        except AttributeError:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_extension().__all__) | set(_LAYER))
