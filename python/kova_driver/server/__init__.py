"""A development KOVA server that answers real SQL from DuckDB.

:class:`DevServer` speaks the KOVA wire protocol (on the same
protocol engine as :mod:`kova_driver.testing`) and runs every query text on an embedded DuckDB
database, in memory or in a database file. Each statement of a text gives one
result, in order; DuckDB's column types are mapped to the wire's types as
docs/dev-server.md lists. Use it to try the driver on your own machine, or as
a real SQL server in your test suite::

    from kova_driver.server import DevServer

    with DevServer() as server:
        session = server.connect()
        rows, = session.run_query("select 42 as answer")
        print(rows.to_list())      # [(42,)]
        session.stop()

The command ``kova serve`` runs one from the shell. It needs the ``server``
extra: ``pip install 'kova-driver[server]'`` (DuckDB and NumPy).

Clients get no file access: once the database is open and the init texts
have run, DuckDB's access to files, the network and extensions is switched
off and its settings are locked, so no SQL a client sends (``read_csv``,
``COPY``, ``ATTACH``, ``INSTALL``, ``SET``) can reach a file. With
``allow_file_access=True`` an authenticated client can read and write any
file the process can; keep such a server on loopback.
"""

# The development server needs DuckDB and NumPy; the scriptable test server
# (kova_driver.testing), which lives in this package too, needs neither. So the
# names below load on first use: importing a module of this package, as
# kova_driver.testing does, never imports DuckDB.

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._dev import (
        DEFAULT_AUTH_TIMEOUT,
        DEFAULT_ORG,
        DEFAULT_PORT,
        DEFAULT_USER,
        LIMITS,
        Credentials,
        DevServer,
        Limits,
        RunningQuery,
        credentials_from_env,
        generate_password,
    )

__all__ = [
    "DevServer",
    "RunningQuery",
    "Credentials",
    "credentials_from_env",
    "generate_password",
    "DEFAULT_ORG",
    "DEFAULT_USER",
    "DEFAULT_PORT",
    "DEFAULT_AUTH_TIMEOUT",
    "LIMITS",
    "Limits",
]


def __getattr__(name: str) -> Any:
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from . import _dev  # ModuleNotFoundError without DuckDB or NumPy

    value = getattr(_dev, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
