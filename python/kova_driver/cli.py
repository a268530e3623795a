"""The ``kova`` command: run SQL on a KOVA server, or serve a DuckDB database.

    kova query "select 42"                         # on a development server started in-process
    kova query --host db1 --host db2 "select ..."  # on a server; password from KOVA_PASSWORD or a prompt
    kova query --dsn "kova://ana@db1,db2/acme?connect_timeout=3" "select ..."  # or KOVA_DSN
    echo "select 1; select 2" | kova query --format json
    kova serve --database trades.duckdb            # a development server for other clients
    kova serve --sample                            # ... with the documentation's sample tables

Results go to standard output, errors to standard error with a non-zero
exit status: 1 for a failed connection or query, 2 for a wrong command line,
120 when standard output is closed or cannot be written, 130 after Ctrl-C
(which cancels the running query on the server), 141 when the reader of the
output went away (``| head``).
"""

from __future__ import annotations

import argparse
import csv
import getpass
import importlib.metadata
import io
import json
import logging
import math
import os
import re
import signal
import struct
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Callable, Sequence, TextIO

__all__ = ["main"]

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_OUTPUT = 120  # what Python itself ends with when standard output cannot be flushed
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141  # 128 + SIGPIPE: what a shell shows for a writer whose reader left
_DEFAULT_CONNECT_TIMEOUT = 5.0
_BINARY_FORMATS = ("parquet", "arrow")
_NUMERIC = frozenset({"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64"})
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


class _Failure(Exception):
    """Ends the command with a message on standard error."""

    def __init__(self, message: str, code: int = EXIT_FAILED) -> None:
        super().__init__(message)
        self.code = code


# ---------------------------------------------------------------------------
# Text for a terminal
#
# Data and server messages may hold characters a terminal acts on: C0 controls
# (ESC starts sequences that recolour, move the cursor, set the title or the
# clipboard; CR overwrites a line; NUL and BEL), DEL, the C1 controls (U+009B
# starts a sequence like ESC [ does), the line and paragraph separators, and
# the bidirectional overrides and isolates, which reorder what is shown and
# so hide text. They are shown as escapes: \n \r \t, \xHH below U+0100,
# \uHHHH above.

# as regular expression ranges: the ones beyond C0, then all
_BEYOND_C0 = r"\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069"
_TERMINAL_UNSAFE = r"\x00-\x1f" + _BEYOND_C0
# in a cell the backslash itself is escaped too, so every escape reads back one way
_CELL_ESCAPED = re.compile(rf"[\\{_TERMINAL_UNSAFE}]")
# in a message line breaks (engine messages span lines) and tabs stay
_MESSAGE_ESCAPED = re.compile(rf"[\x00-\x08\x0b-\x1f{_BEYOND_C0}]")
# JSON escapes the C0 controls itself; the others stand only inside strings,
# where \uHHHH means the same
_JSON_ESCAPED = re.compile(f"[{_BEYOND_C0}]")
_CONTINUED_LINE = re.compile(r"\n(?=.)")
_NAMED_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match: re.Match[str]) -> str:
    char = match.group()
    named = _NAMED_ESCAPES.get(char)
    if named is not None:
        return named
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def _cell(text: str) -> str:
    """One table cell or column name on one line, every terminal control escaped."""
    return _CELL_ESCAPED.sub(_escape, text)


def _message(text: str) -> str:
    """A message for standard error: controls escaped, its own lines indented.

    A message may quote the server, the SQL or names from the database; the
    indent keeps a line break in such text from starting what looks like a
    message of its own.
    """
    return _CONTINUED_LINE.sub("\n  ", _MESSAGE_ESCAPED.sub(_escape, text))


def _say(text: str) -> None:
    """A line on standard error, if there is one to write to."""
    if sys.stderr is None:  # closed at start: print(file=None) would write to standard output
        return
    try:
        print(f"kova: {_message(text)}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


# ---------------------------------------------------------------------------
# Command line


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port out of range: {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kova", description="Run SQL on a KOVA server, or serve a DuckDB database as one.",
        epilog="The password is read from KOVA_PASSWORD (or asked for on the terminal); "
               "KOVA_ORG and KOVA_USER give the organization and the user.")
    parser.add_argument("--version", action=_VersionAction)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    q = sub.add_parser("query", help="run SQL and print the results",
                       description="Run SQL and print each statement's result. Without a server "
                                   "address (--host, --dsn, KOVA_DSN or KOVA_HOST), a development "
                                   "server on DuckDB is started in this process.")
    q.add_argument("sql", nargs="?", metavar="SQL",
                   help="the SQL text (read from standard input when missing or -)")
    q.add_argument("--host", action="append", metavar="HOST[:PORT]",
                   help="server address, default port 31339; repeat for fallbacks (replaces the "
                        "DSN's hosts)")
    q.add_argument("--dsn", metavar="DSN",
                   help="kova://user[:password]@host[:port][,host...]/org[?option=value&...], as "
                        "kova_driver.connect() takes it (default: KOVA_DSN); --host, --org, --user "
                        "and --timeout win over it. Other users see a command line: keep a "
                        "password in KOVA_PASSWORD or KOVA_DSN")
    q.add_argument("--org", help="organization (default: KOVA_ORG, else dev)")
    q.add_argument("--user", help="user name (default: KOVA_USER, else dev)")
    q.add_argument("--format", choices=("table", "csv", "json") + _BINARY_FORMATS, default="table",
                   help="output form (default: table); parquet and arrow (an Arrow IPC file) write "
                        "one statement's result of any size as it arrives, into -o FILE")
    q.add_argument("-o", "--output", metavar="FILE",
                   help="with --format parquet or arrow: the file to write (- for standard output, "
                        "unless it is a terminal); replaced only once the whole result is written")
    q.add_argument("--timeout", type=_positive, metavar="SECONDS",
                   help="limit of each connection attempt (default 5, or the DSN's connect_timeout) "
                        "and of the query, which is cancelled on the server when it runs longer "
                        "(default: no limit)")
    q.add_argument("--database", metavar="FILE",
                   help="DuckDB database file of the in-process server (default: in memory); "
                        "only without --host. It must exist, unless --create is given")
    q.add_argument("--create", action="store_true",
                   help="create the --database file when it does not exist")
    q.add_argument("--tls", choices=("off", "require", "verify-ca", "verify-full"),
                   help="connect over TLS: require encrypts without checking the server "
                        "(unsafe against an active attacker), verify-ca checks its certificate, "
                        "verify-full also its host name (the default once a --tls-* file is given)")
    q.add_argument("--tls-ca", metavar="FILE",
                   help="CA certificates to trust (default: the system's trust store)")
    q.add_argument("--tls-cert", metavar="FILE", help="client certificate, with --tls-key")
    q.add_argument("--tls-key", metavar="FILE", help="key of the client certificate")

    s = sub.add_parser("serve", help="serve a DuckDB database as a development KOVA server",
                       description="Serve a DuckDB database over the KOVA protocol until Ctrl-C. "
                                   "Without KOVA_PASSWORD a random password is generated and "
                                   "printed once on standard error.")
    s.add_argument("--database", metavar="FILE", default=":memory:",
                   help="DuckDB database file (default: in memory)")
    s.add_argument("--read-only", action="store_true", help="open the database file read-only")
    s.add_argument("--listen", default="127.0.0.1", metavar="ADDRESS",
                   help="address to listen on (default: 127.0.0.1, this machine only)")
    s.add_argument("--port", type=_port, default=31339, help="port (default: 31339; 0 picks a free one)")
    s.add_argument("--org", help="organization to accept (default: KOVA_ORG, else dev)")
    s.add_argument("--user", help="user to accept (default: KOVA_USER, else dev)")
    s.add_argument("--sample", action="store_true",
                   help="load the sample tables (items, people, orders, trades) at start, "
                        "before the --init files; the documentation's examples use them")
    s.add_argument("--init", action="append", default=[], metavar="SQL_FILE",
                   help="run the SQL in this file at start (repeatable)")
    s.add_argument("--allow-file-access", action="store_true",
                   help="let clients read and write files, and load extensions, through SQL "
                        "(default: off once the --init files have run)")
    s.add_argument("--auth-timeout", type=_positive, default=30.0, metavar="SECONDS",
                   help="close connections that have not authenticated by then (default: 30)")
    s.add_argument("--tls-cert", metavar="FILE",
                   help="serve TLS with this certificate (chain) file, with --tls-key")
    s.add_argument("--tls-key", metavar="FILE", help="the certificate's key file")
    s.add_argument("--tls-self-signed", action="store_true",
                   help="serve TLS with a throwaway self-signed certificate for local trials "
                        "(needs the openssl command); its SHA-256 fingerprint and a file clients "
                        "can trust are printed")
    s.add_argument("--workers", type=_count, default=8, help="queries run at once (default: 8)")
    s.add_argument("--max-result-rows", type=_count, metavar="N",
                   help="largest result a statement may return (default: 20000000)")
    s.add_argument("-v", "--verbose", action="store_true", help="log each query's GUID, outcome and time (not its SQL)")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.command == "serve":
            return _serve(args)
        return _query(args)
    except _Failure as failure:
        if str(failure):
            _say(str(failure))
        return failure.code
    except KeyboardInterrupt:
        _say("interrupted")
        return EXIT_INTERRUPTED


class _VersionAction(argparse.Action):
    """--version: the installed package's version, looked up only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: Any = argparse.SUPPRESS, help: str = "show the version and exit") -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        print(f"{parser.prog} {_version()}")
        parser.exit()


def _version() -> str:
    try:
        return importlib.metadata.version("kova-driver")
    except importlib.metadata.PackageNotFoundError:  # run from a source tree
        try:
            from _kova_driver_py import __version__
        except ImportError:
            return "(version unknown: the package is not installed)"
        return str(__version__)


# ---------------------------------------------------------------------------
# kova query


def _read_sql(args: argparse.Namespace) -> str:
    if args.sql is not None and args.sql != "-":
        sql: str = args.sql
    elif sys.stdin is None or sys.stdin.isatty() and args.sql is None:
        raise _Failure("no SQL given: pass it as an argument or on standard input", EXIT_USAGE)
    else:
        sql = sys.stdin.read()
    if not sql.strip():
        raise _Failure("the SQL text is empty", EXIT_USAGE)
    return sql


def _password_for(org: str, user: str) -> str:
    # KOVA_PASSWORD was already taken when the options were resolved
    if sys.stdin is not None and sys.stdin.isatty():
        try:
            password = getpass.getpass(f"Password for {user} in {org}: ")
        except EOFError:
            password = ""
        if password:
            return password
    raise _Failure("no password: set KOVA_PASSWORD or run on a terminal to be asked", EXIT_USAGE)


def _options(args: argparse.Namespace) -> Any:
    """The connection options of the command line over the DSN over the environment."""
    from ._dsn import resolve_options
    from .errors import ConfigurationError

    keywords: dict[str, Any] = {"org": args.org, "user": args.user}
    if args.host:
        keywords["hosts"] = list(args.host)
    if args.timeout is not None:
        keywords["connect_timeout"] = args.timeout
    for name in ("tls", "tls_ca", "tls_cert", "tls_key"):
        if getattr(args, name) is not None:
            keywords[name] = getattr(args, name)
    try:
        return resolve_options(args.dsn, **keywords)
    except ConfigurationError as exc:  # its text never holds the password
        raise _Failure(str(exc), EXIT_USAGE) from None


def _query(args: argparse.Namespace) -> int:
    if sys.stdout is None:  # descriptor 1 was closed when Python started
        raise _Failure("standard output is closed; nothing was run", EXIT_NO_OUTPUT)
    if args.host and args.database is not None:
        raise _Failure("--database chooses the file of the in-process server; it cannot go with "
                       "--host", EXIT_USAGE)
    if args.create and args.database is None:
        raise _Failure("--create makes the --database file; give --database FILE", EXIT_USAGE)
    _check_output(args)
    sql = _read_sql(args)
    try:
        import kova_driver
        opts = _options(args)
    except ImportError as exc:
        raise _Failure(f"the driver cannot be loaded: {exc}") from None
    if opts.hosts and args.database is not None:
        raise _Failure("--database chooses the file of the in-process server; it cannot go with "
                       "the server address of the DSN, KOVA_DSN or KOVA_HOST", EXIT_USAGE)

    server = None
    if opts.hosts:
        if opts.password is None:
            opts.password = _password_for(opts.org, opts.user)
    else:
        from .errors import ConfigurationError
        try:
            tls = opts.tls_mode()
        except ConfigurationError as exc:
            raise _Failure(str(exc), EXIT_USAGE) from None
        if tls != "off":
            raise _Failure("the TLS options need a server address (--host, --dsn, KOVA_DSN or "
                           "KOVA_HOST); the in-process server speaks plain TCP", EXIT_USAGE)
        server = _embedded_server(args)
        opts.hosts, opts.org, opts.user, opts.password = [server.host], server.org, server.user, server.password
    # A command fails fast where a program would keep trying: one pass over the
    # hosts, a short connect limit, unless the DSN says otherwise.
    opts.settings.setdefault("connect_timeout", _DEFAULT_CONNECT_TIMEOUT)
    opts.settings.setdefault("connect_max_retry_count", 0)
    try:
        if args.format in _BINARY_FORMATS:
            _write_binary(opts, sql, args)
            return 0
        try:
            session = opts.session_config().build()
        except (ValueError, TypeError) as exc:
            raise _Failure(str(exc), EXIT_USAGE) from None
        except ConnectionError as exc:  # a TLS file that cannot be loaded
            raise _Failure(str(exc), EXIT_USAGE) from None
        try:
            started = time.monotonic()
            status = session.status()
            if status != kova_driver.SessionStatus.Connected:
                raise _Failure(_connect_failure(status, opts.hosts, opts.org, opts.user,
                                                opts.settings["connect_timeout"], _gave_up_cause(session),
                                                time.monotonic() - started))
            results = _run(session, sql, args.timeout)
            _print_results(results, args.format, sys.stdout)
        finally:
            session.stop()
    finally:
        if server is not None:
            server.stop()
    return 0


def _embedded_server(args: argparse.Namespace) -> Any:
    try:
        from .server import DevServer, generate_password
    except ImportError as exc:
        raise _Failure(f"the in-process development server needs DuckDB and NumPy ({exc}); "
                       "install them with: pip install 'kova-driver[server]', or give --host") from None
    names = {k: v for k, v in (("org", args.org), ("user", args.user)) if v is not None}
    database = args.database if args.database is not None else ":memory:"
    if database != ":memory:" and not args.create and not os.path.exists(database):
        # DuckDB would make an empty database of a mistyped name, and every table
        # would then be missing: a new file is made only when asked for
        raise _Failure(f"no database file {database!r}; --create makes a new one", EXIT_USAGE)
    # the SQL comes from this command line and the server lives in this process,
    # on loopback with a password nobody else knows: it keeps the user's file access
    server = DevServer(database, password=generate_password(), allow_file_access=True, **names)
    try:
        server.start()
    except Exception as exc:
        raise _Failure(f"cannot start the in-process development server: {exc}") from None
    return server


def _gave_up_cause(session: Any) -> str | None:
    """Why a session that gave up did so, as the session reports it.

    A query on such a session is answered at once without being sent; the
    answer's cause holds the session's own account (for instance the last
    connection attempt's failure). None when the driver gives no cause.
    """
    try:
        session.run_query("select 1")
    except RuntimeError as exc:
        cause = exc.__cause__
        return str(cause) if cause is not None else None
    except Exception:
        return None
    return None


_GAVE_UP_PREFIX = "Session failure: NoHosts - "


def _connect_failure(status: Any, hosts: list[str], org: str, user: str, timeout: float,
                     cause: str | None = None, waited: float | None = None) -> str:
    name = str(status).rsplit(".", 1)[-1]
    where = ", ".join(hosts)
    if name == "AuthenticationFailed":
        return (f"session status {name}: the server at {where} refused organization {org!r}, "
                f"user {user!r} with the password given")
    if name == "NoReachableHosts":
        last = cause[len(_GAVE_UP_PREFIX):] if cause and cause.startswith(_GAVE_UP_PREFIX) else None
        if last is None:
            # no account of the attempts: claim the time limit only if it could have run out
            if waited is not None and waited < timeout:
                return f"session status {name}: no server could be reached at {where}"
            return f"session status {name}: no server answered at {where} within {timeout:g} s"
        if last.startswith("Connection attempt timed out"):
            return f"session status {name}: no server answered at {where} within {timeout:g} s"
        if "connection refused" in last.lower():
            if len(hosts) == 1:
                return f"session status {name}: connection refused at {where}"
            return (f"session status {name}: no server could be reached at {where} "
                    "(the last attempt: connection refused)")
        return f"session status {name}: no server could be reached at {where} (the last attempt: {last})"
    return f"session status {name}: cannot connect to {where}"


def _run(session: Any, sql: str, timeout: float | None) -> list[Any]:
    try:
        result, cancel = session.submit_query(sql)
    except ValueError as exc:
        raise _Failure(str(exc)) from None
    done = threading.Event()
    timed_out = threading.Event()
    helpers = []
    if timeout is not None:
        def watchdog() -> None:
            if not done.wait(timeout):
                timed_out.set()
                cancel.cancel()
        helpers.append(threading.Thread(target=watchdog, name="kova-timeout", daemon=True))
    if sys.stderr is not None and sys.stderr.isatty():
        helpers.append(threading.Thread(target=_show_elapsed, args=(done, sys.stderr),
                                        name="kova-elapsed", daemon=True))
    for helper in helpers:
        helper.start()
    try:
        return list(result.get())
    except KeyboardInterrupt:
        cancel.cancel()
        raise
    except RuntimeError as exc:
        if timed_out.is_set():
            raise _Failure(f"the query ran longer than {timeout:g} s and was cancelled") from None
        raise _Failure(str(exc)) from None
    finally:
        done.set()
        for helper in helpers:
            helper.join()


def _show_elapsed(done: threading.Event, out: TextIO) -> None:
    """A live elapsed time on the terminal while the query runs."""
    start = time.monotonic()
    if done.wait(0.25):
        return
    shown = False
    try:
        while not done.is_set():
            out.write(f"\r\x1b[Krunning {time.monotonic() - start:.1f} s")
            out.flush()
            shown = True
            done.wait(0.1)
    finally:
        if shown:
            out.write("\r\x1b[K")
            out.flush()


# ---------------------------------------------------------------------------
# Output


def _float_text(value: float, type_name: str) -> str:
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    if type_name == "f32":
        # the shortest text that reads back as the same single-precision value
        for digits in range(6, 10):
            text = f"{value:.{digits}g}"
            if struct.unpack("<f", struct.pack("<f", float(text)))[0] == value:
                return repr(float(text))
    return repr(value)


def _ts_text(seconds: float) -> str:
    if math.isnan(seconds):
        return "NaN"
    if math.isinf(seconds):
        return "infinity" if seconds > 0 else "-infinity"
    try:
        moment = _EPOCH + timedelta(microseconds=round(seconds * 1e6))
    except OverflowError:
        return repr(seconds)
    text = moment.strftime("%Y-%m-%d %H:%M:%S")
    if moment.microsecond:
        text += f".{moment.microsecond:06d}".rstrip("0")
    return text


def _epoch_text(seconds: int, dates: bool) -> str:
    moment = _EPOCH + timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%d" if dates else "%Y-%m-%d %H:%M:%S")


def _converter(type_name: str, values: list[Any], for_json: bool,
               text: Callable[[str], str] | None = None) -> Callable[[Any], Any]:
    """How one column's non-null values are shown; text, if given, shows the data's own text."""
    if type_name == "ts":
        return _ts_text
    if type_name == "epoch":
        dates = all(v is None or v % 86400 == 0 for v in values)
        return lambda v: _epoch_text(v, dates)
    if type_name in ("f32", "f64"):
        if for_json:
            return lambda v: v if math.isfinite(v) else _float_text(v, type_name)
        return lambda v: _float_text(v, type_name)
    if type_name == "bool":
        return (lambda v: v) if for_json else (lambda v: "true" if v else "false")

    def other(v: Any) -> Any:
        if isinstance(v, (bytes, bytearray)):
            return "\\x" + bytes(v).hex()
        if isinstance(v, tuple):  # ranges, changes, points
            items = [_float_text(x, "f64") if isinstance(x, float) and not (for_json and math.isfinite(x))
                     else x for x in v]
            return items if for_json else "(" + ", ".join(map(str, items)) + ")"
        if for_json:
            return v
        shown = v if isinstance(v, str) else str(v)
        return shown if text is None else text(shown)

    return other


def _columns(rows: Any) -> list[tuple[str, str, bool]]:
    return [tuple(c) for c in rows.row_type.columns]


def _shown(rows: Any, for_json: bool, text: Callable[[str], str] | None = None,
           ) -> tuple[list[tuple[str, str, bool]], list[list[Any]]]:
    columns = _columns(rows)
    data = rows.to_list()
    converters = [_converter(type_name, [r[i] for r in data], for_json, text)
                  for i, (_, type_name, _) in enumerate(columns)]
    shown = [[None if v is None else conv(v) for v, conv in zip(row, converters)] for row in data]
    return columns, shown


def _table(rows: Any) -> str:
    # text from the data is escaped, not the blobs' \x and hex this command writes
    columns, data = _shown(rows, for_json=False, text=_cell)
    names = [_cell(name) for name, _, _ in columns]
    cells = [["NULL" if v is None else v for v in row] for row in data]
    widths = [max([len(name)] + [len(r[i]) for r in cells]) for i, name in enumerate(names)]
    right = [type_name in _NUMERIC for _, type_name, _ in columns]
    lines = [" " + " | ".join(n.ljust(w) for n, w in zip(names, widths)),
             "-" + "-+-".join("-" * w for w in widths) + "-"]
    for r in cells:
        lines.append(" " + " | ".join(c.rjust(w) if ra else c.ljust(w)
                                      for c, w, ra in zip(r, widths, right)))
    count = len(cells)
    lines.append(f"({count} row{'' if count == 1 else 's'})")
    return "\n".join(line.rstrip() for line in lines) + "\n"


def _csv(rows: Any) -> str:
    columns, data = _shown(rows, for_json=False)
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow([name for name, _, _ in columns])
    writer.writerows([["" if v is None else v for v in row] for row in data])
    return buf.getvalue()


def _json(rows: Any) -> str:
    columns, data = _shown(rows, for_json=True)
    keys: list[str] = []
    seen: set[str] = set()
    for name, _, _ in columns:
        key, k = name, 0
        while key in seen:  # a key per column, also when names repeat
            k += 1
            key = f"{name}_{k}"
        seen.add(key)
        keys.append(key)
    text = json.dumps([dict(zip(keys, row)) for row in data], ensure_ascii=False)
    return _JSON_ESCAPED.sub(lambda m: f"\\u{ord(m.group()):04x}", text) + "\n"


def _print_results(results: list[Any], form: str, out: TextIO) -> None:
    render = {"table": _table, "csv": _csv, "json": _json}[form]
    texts = [render(rows) for rows in results]
    separator = "" if form == "json" else "\n"
    try:
        _write_all(out, separator.join(texts))
    except OSError as exc:
        _discard_output(out)
        if isinstance(exc, BrokenPipeError):  # the reader went away (| head): nothing to say
            raise _Failure("", EXIT_BROKEN_PIPE) from None
        raise _Failure(f"cannot write the results: {exc}", EXIT_NO_OUTPUT) from None


def _write_all(out: TextIO, text: str) -> None:
    """Write text and flush it, or raise why it could not be written.

    A text stream handed a long text loses the error of a write cut short
    (the reader of a pipe left after part of it went through) and reports
    success. So the bytes go to the binary stream under it, which is handed
    the rest until it has taken all: a stream that cannot take them raises.
    """
    buffer = getattr(out, "buffer", None)
    if buffer is None:
        out.write(text)
        out.flush()
        return
    out.flush()
    if os.linesep != "\n":
        text = text.replace("\n", os.linesep)
    data = memoryview(text.encode(out.encoding or "utf-8", out.errors or "strict"))
    while data:
        data = data[buffer.write(data):]
    buffer.flush()


def _discard_output(out: TextIO) -> None:
    """Send what is still buffered for out, and is flushed at exit, to nowhere."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    try:
        os.dup2(devnull, out.fileno())
    except (OSError, ValueError, io.UnsupportedOperation):
        pass
    finally:
        os.close(devnull)


# ---------------------------------------------------------------------------
# Parquet and Arrow files, written while the result arrives


def _check_output(args: argparse.Namespace) -> None:
    """Refuses -o without a binary format, and binary output to a terminal."""
    if args.format not in _BINARY_FORMATS:
        if args.output is not None:
            raise _Failure("-o/--output goes with --format parquet or arrow", EXIT_USAGE)
        return
    if args.output is None or args.output == "-":
        if sys.stdout is None:
            raise _Failure("standard output is closed; nothing was run", EXIT_NO_OUTPUT)
        if sys.stdout.isatty():
            raise _Failure(f"--format {args.format} writes binary data; give -o FILE, or redirect "
                           "standard output away from the terminal", EXIT_USAGE)


def _write_binary(opts: Any, sql: str, args: argparse.Namespace) -> None:
    """Streams one statement's result into a Parquet or Arrow IPC file, batch by batch."""
    from ._sql import count_statements
    from ._stream import RowStream
    from .errors import Error

    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError as exc:
        raise _Failure(f"--format {args.format} needs pyarrow ({exc}); install it with: "
                       "pip install 'kova-driver[arrow]'") from None
    if count_statements(sql) != 1:
        raise _Failure(f"--format {args.format} writes the result of exactly one statement", EXIT_USAGE)
    to_stdout = args.output is None or args.output == "-"
    target = None if to_stdout else Path(args.output)
    scratch = None
    rows = 0
    try:
        if target is None:
            sink: Any = pa.PythonFile(sys.stdout.buffer, mode="w")
        else:
            # written beside the target and moved over it at the end: a failure leaves it as it was
            fd, name = tempfile.mkstemp(prefix=".kova-", suffix=".partial", dir=target.parent)
            os.close(fd)
            scratch = Path(name)
            mask = os.umask(0)
            os.umask(mask)
            scratch.chmod(0o666 & ~mask)  # as an ordinary new file would be
            sink = str(scratch)
        with RowStream(opts, sql, timeout=args.timeout) as stream:
            reader = stream.to_arrow_reader()
            if args.format == "parquet":
                writer: Any = pq.ParquetWriter(sink, reader.schema)
            else:
                writer = pa.ipc.new_file(sink, reader.schema)
            with writer:
                for batch in reader:
                    writer.write_batch(batch)
                    rows += batch.num_rows
        if target is None:
            sys.stdout.buffer.flush()
        else:
            assert scratch is not None
            os.replace(scratch, target)
            scratch = None
    except Error as exc:
        raise _Failure(str(exc)) from None
    except BrokenPipeError:
        _discard_output(sys.stdout)
        raise _Failure("", EXIT_BROKEN_PIPE) from None
    except OSError as exc:
        raise _Failure(f"cannot write {args.format} output: {exc}", EXIT_NO_OUTPUT) from None
    finally:
        if scratch is not None:
            scratch.unlink(missing_ok=True)
    where = "standard output" if target is None else repr(str(target))
    _say(f"wrote {rows} rows to {where}")


# ---------------------------------------------------------------------------
# kova serve


def _serve(args: argparse.Namespace) -> int:
    try:
        from .server._listener import is_loopback_address
        from .server import DevServer, credentials_from_env
    except ImportError as exc:
        raise _Failure(f"the development server needs DuckDB and NumPy ({exc}); install them with: "
                       "pip install 'kova-driver[server]'") from None
    init_sql = []
    if args.sample:
        if args.read_only:
            raise _Failure("--sample writes its tables into the database; it cannot go with "
                           "--read-only", EXIT_USAGE)
        init_sql.append(_sample_sql())
    for name in args.init:
        try:
            init_sql.append(Path(name).read_text(encoding="utf-8"))
        except (OSError, UnicodeDecodeError) as exc:
            raise _Failure(f"cannot read {name}: {exc}", EXIT_USAGE) from None
    # warnings (refused logins, file access beyond loopback) always show
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="kova: %(message)s", stream=sys.stderr)
    creds = credentials_from_env(args.org, args.user)
    options: dict[str, Any] = {}
    if args.max_result_rows is not None:
        options["max_result_rows"] = args.max_result_rows
    with tempfile.TemporaryDirectory(prefix="kova-tls-") as scratch:
        tls, trust = _serve_tls(args, Path(scratch))
        if tls is not None:
            options["tls"] = tls
        server = DevServer(args.database, org=creds.org, user=creds.user, password=creds.password,
                           listen=args.listen, port=args.port, read_only=args.read_only,
                           init_sql=init_sql, workers=args.workers, allow_file_access=args.allow_file_access,
                           auth_timeout=args.auth_timeout, **options)
        try:
            server.start()
        except Exception as exc:
            raise _Failure(f"cannot start the server: {exc}") from None
        if trust is not None:
            from .server._tls import fingerprint
            _say(f"TLS with a throwaway self-signed certificate, SHA-256 fingerprint "
                 f"{fingerprint(trust)}; clients may trust it while this server runs with "
                 f"tls_ca={trust}")
        return _serve_until_stopped(args, server, creds, is_loopback_address)


def _sample_sql() -> str:
    """The SQL of the sample tables, shipped with the package."""
    from importlib import resources

    try:
        return resources.files("kova_driver.server").joinpath("sample.sql").read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise _Failure(f"cannot read the sample data of the package: {exc}") from None


def _serve_tls(args: argparse.Namespace, scratch: Path) -> tuple[tuple[str, str] | None, Path | None]:
    """The server's (certificate, key), and for a throwaway certificate the file to trust."""
    if args.tls_self_signed:
        if args.tls_cert or args.tls_key:
            raise _Failure("--tls-self-signed cannot go with --tls-cert or --tls-key", EXIT_USAGE)
        from .server._tls import make_self_signed
        names = ["localhost", "127.0.0.1", "::1"]
        if args.listen not in names and args.listen not in ("0.0.0.0", "::", ""):
            names.append(args.listen)
        try:
            cert, key = make_self_signed(scratch, names)
        except RuntimeError as exc:
            raise _Failure(str(exc)) from None
        return (str(cert), str(key)), cert
    if bool(args.tls_cert) != bool(args.tls_key):
        raise _Failure("--tls-cert and --tls-key go together", EXIT_USAGE)
    if args.tls_cert:
        for name in (args.tls_cert, args.tls_key):
            if not Path(name).is_file():
                raise _Failure(f"cannot read {name}: no such file", EXIT_USAGE)
        return (args.tls_cert, args.tls_key), None
    return None, None


class _Terminated(Exception):
    """SIGTERM arrived: stop serving."""


def _on_sigterm(signum: int, frame: Any) -> None:
    # Raised rather than setting an Event: the handler runs on the main thread
    # between two steps of whatever it interrupted, and an Event's wait holds the
    # Event's lock for a moment; taking that lock here again would wait forever.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # once is enough; the server is stopping
    raise _Terminated


def _serve_until_stopped(args: argparse.Namespace, server: Any, creds: Any,
                         is_loopback_address: Callable[[str], bool]) -> int:
    stop = threading.Event()  # never set: the wait ends with Ctrl-C or SIGTERM
    previous = signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        if server.test_server.tls is None and not is_loopback_address(args.listen):
            _say(f"listening on {args.listen} lets other machines connect; the connection "
                 "is not encrypted, so credentials and results cross the network in the clear")
        if creds.generated:
            # only ever on standard error: never into a file or pipe meant for output
            _say(f"no KOVA_PASSWORD set; the password of this server is {creds.password}")
        over = " over TLS" if server.test_server.tls is not None else ""
        print("kova: " + _message(f"serving {server.database} on {server.host}{over} for organization "
                                  f"{creds.org}, user {creds.user}; Ctrl-C stops"), flush=True)
        stop.wait()
    except (KeyboardInterrupt, _Terminated):
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.stop()
    _say("stopped")
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
