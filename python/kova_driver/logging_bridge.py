"""The driver's log records through the standard :mod:`logging` module.

``log_to_python(level)`` installs the driver's logger -- the one
``set_log_level`` would install, with the same ``KOVA_LOG`` directives and
message filter -- but hands its records to :mod:`logging` instead of writing
them to standard error. The logger can be installed once per process, by
either function: after ``log_to_python``, ``set_log_level`` raises
``InternalFailure`` as for any second call, and ``log_to_python`` after
either raises ``RuntimeError``.

Records go to loggers under the package's logger ``kova_driver``, one per
target: "kova_driver::v1" to ``kova_driver.session``, "kova_driver::runtime" to
``kova_driver.runtime``, "brindlume_types::proto::v1" to
``kova_driver.protocol``, "brindlume_types::py" to ``kova_driver.rows``; the
target itself is the record's ``kova_target`` attribute. Levels map: error ->
ERROR, warning -> WARNING, info -> INFO, debug -> DEBUG, trace -> :data:`TRACE`
(5, named "TRACE" unless the application named that level already). A
message's control characters and line breaks are written as escapes (``\\n``),
so a record is one line whatever a server or host name put into it; the place
in the driver's source an error arose (", at kova/net/connect.cpp:120:17") is
kept only when the record's logger is enabled for DEBUG. A record's
``created`` time is when the driver wrote it, not when it was forwarded; its
thread is the forwarder.

How records travel: the thread that writes a record (a runtime worker, or a
Python thread) appends it to an unbounded queue and goes on; it never waits for
the interpreter lock or for :mod:`logging`. A dedicated daemon thread,
"kova-log-forwarder", waits on that queue with the interpreter lock released
and calls the loggers. While Python code keeps that thread from running (a
slow handler, a busy interpreter), records wait in memory; none is dropped. At
interpreter exit an :mod:`atexit` hook closes the queue and lets the forwarder
hand over everything still queued, before ``logging`` shuts its handlers.
Records written after that (by sessions still running while the interpreter
finalizes) go to standard error in ``set_log_level``'s format; so do those a
forwarder finds when it wakes during finalization (the hook was interrupted):
it then waits for the process to end rather than take the interpreter lock back. The queue's
depth can be read with ``_kova_driver_py._log_pending()`` (now, peak).
"""

from __future__ import annotations

import atexit
import logging
import re
import threading
import traceback
from typing import Any

from ._trace import escape

__all__ = ["TRACE", "log_to_python"]

#: The :mod:`logging` level of the driver's trace records, below ``DEBUG``.
TRACE = 5

# The driver's levels (1 error .. 5 trace) and theirs in `logging`.
_LEVELS = {1: logging.ERROR, 2: logging.WARNING, 3: logging.INFO, 4: logging.DEBUG, 5: TRACE}

_lock = threading.Lock()


def _ext() -> Any:
    # the forwarding calls are private to the extension, outside its stubs
    import _kova_driver_py

    return _kova_driver_py


_forwarder: threading.Thread | None = None


def _driver_level(level: int | str) -> int:
    """The driver's level that passes every record `logging` would at `level`."""
    if isinstance(level, str):
        if level.upper() == "TRACE":
            return 5
        named = logging.getLevelName(level.upper())
        if not isinstance(named, int):
            raise ValueError(f"unknown logging level name: {level!r}")
        value = named
    elif isinstance(level, int) and not isinstance(level, bool):
        value = level
    else:
        raise TypeError(f"level must be a logging level (int or name), not {type(level).__name__!r}")
    if value < TRACE:
        # 0..3 are also the LOG_ constants of set_log_level (and 0 is NOTSET):
        # refuse rather than guess
        raise ValueError(f"level {value} is not a logging level; use logging.INFO, logging.DEBUG, TRACE, ...")
    if value >= logging.ERROR:
        return 1
    if value >= logging.WARNING:
        return 2
    if value >= logging.INFO:
        return 3
    if value >= logging.DEBUG:
        return 4
    return 5


# The logger of each target, under the package's own logger.
_LOGGERS = {
    "kova_driver::v1": "kova_driver.session",
    "kova_driver::runtime": "kova_driver.runtime",
    "brindlume_types::proto::v1": "kova_driver.protocol",
    "brindlume_types::py": "kova_driver.rows",
}
_OTHER_TARGETS = "kova_driver.native"

# ", at kova/net/connect.cpp:120:17": where in the driver's source an error arose
_LOCATION = re.compile(r", at [\w./+-]+:\d+:\d+")


def logger_name(target: str) -> str:
    """The :mod:`logging` logger a target's records go to."""
    return _LOGGERS.get(target, _OTHER_TARGETS)


def _emit(batch: list[tuple[int, str, str, float]]) -> None:
    for driver_level, target, message, created in batch:
        level = _LEVELS[driver_level]
        name = logger_name(target)
        logger = logging.getLogger(name)
        if not logger.isEnabledFor(level):
            continue
        if not logger.isEnabledFor(logging.DEBUG):
            message = _LOCATION.sub("", message)
        # no args: a message holding "%" is never formatted; on one line,
        # whatever a server or host name put into it
        record = logger.makeRecord(name, level, "", 0, escape(message), (), None,
                                   extra={"kova_target": target})
        record.relativeCreated += (created - record.created) * 1000
        record.created = created
        record.msecs = (created - int(created)) * 1000
        try:
            logger.handle(record)
        except Exception:
            # a failing filter or handler loses its record, never the later ones
            traceback.print_exc()


def _forward(ext: Any) -> None:
    while (batch := ext._log_take(True)) is not None:
        _emit(batch)


def _flush_at_exit() -> None:
    ext = _ext()
    ext._log_close()
    thread = _forwarder
    if thread is not None and thread.is_alive() and thread is not threading.current_thread():
        thread.join()
    # whatever the forwarder left (it ended early, or never started)
    while batch := ext._log_take(False):
        _emit(batch)


def log_to_python(level: int | str = logging.INFO) -> None:
    """Sends the driver's log records to :mod:`logging` instead of standard error.

    Args:
        level: a :mod:`logging` level (``logging.INFO``, ``logging.DEBUG``,
            :data:`TRACE` ...) or its name; the driver writes the records at
            that level and above (``logging.WARNING`` selects the warning
            level, which ``set_log_level`` cannot). The ``KOVA_LOG``
            environment variable can still give single targets their own
            level, as for ``set_log_level``. The loggers' and handlers' own
            levels filter further, as usual.

    Raises:
        RuntimeError: the driver's logger is already installed (by
            ``set_log_level`` or an earlier ``log_to_python``).
        ValueError, TypeError: ``level`` is not a logging level; the
            ``LOG_`` constants of ``set_log_level`` are refused.

    Does not block. Thread-safe. Starts the daemon thread
    "kova-log-forwarder" and registers an :mod:`atexit` hook that flushes
    the records still queued at exit.
    """
    global _forwarder
    ext = _ext()
    driver_level = _driver_level(level)
    with _lock:
        if not ext._log_to_python(driver_level):
            raise RuntimeError(
                "the driver's logger is already installed (set_log_level or log_to_python was called); "
                "it can be installed once per process"
            )
        if logging.getLevelName(TRACE) == f"Level {TRACE}":
            logging.addLevelName(TRACE, "TRACE")
        _forwarder = threading.Thread(target=_forward, args=(ext,), name="kova-log-forwarder", daemon=True)
        _forwarder.start()
        atexit.register(_flush_at_exit)
