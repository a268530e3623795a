"""Connection options from a DSN, keywords and the environment, resolved into one record.

DSN form::

    kova://[user[:password]@][host[:port][,host[:port]...]][/organization][?option=value&...]

The user information ends at the one ``@`` of the authority, and the
authority (what follows ``//``) ends at the first ``/``, ``?`` or ``#``: so a
``/``, ``?``, ``#`` or ``@`` in a user or password is written percent-encoded
(%2F, %3F, %23, %40), and a raw ``@`` anywhere after the authority is
refused, since a reader that split at the last ``@`` would take the text
before it for user information and send the password to a different host.
User, password, organization and option values are percent-decoded; hosts are
names, IPv4 addresses or IPv6 addresses in brackets. Every option is a setting
of :class:`SessionConfig` under its setter's name, ``reconnect``, or one of
the TLS options ``tls`` (off, require, verify-ca, verify-full), ``tls_ca``,
``tls_cert`` and ``tls_key`` (file names). Anything else is refused with a
message that never repeats the password.
"""

from __future__ import annotations

import ipaddress
import math
import os
import re
import unicodedata
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping, Sequence
from urllib.parse import unquote

from .errors import ConfigurationError

__all__ = ["ConnectOptions", "resolve_options", "parse_dsn", "DEFAULT_PORT", "SETTINGS"]

DEFAULT_PORT = 31339
SCHEME = "kova"


def _parse_bool(text: str) -> bool:
    low = text.lower()
    if low in ("1", "true", "yes", "on"):
        return True
    if low in ("0", "false", "no", "off"):
        return False
    raise ValueError("expected true/false, yes/no, on/off or 1/0")


def _parse_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("expected a finite number")
    return value


def _parse_int(text: str) -> int:
    if not re.fullmatch(r"[+-]?\d{1,10}", text):
        raise ValueError("expected an integer")
    return int(text)


# Session settings by their SessionConfig setter names, with the parser of their DSN text.
SETTINGS: dict[str, Callable[[str], Any]] = {
    "connect_max_retry_count": _parse_int,
    "connect_timeout": _parse_float,
    "connect_backoff_base_duration": _parse_float,
    "connect_backoff_factor": _parse_float,
    "connect_backoff_max_duration": _parse_float,
    "keepalive_timeout": _parse_float,
    "ping_interval": _parse_float,
    "randomize_host_order": _parse_bool,
}
# The durations that pace a connection, with what a zero would do. The session
# takes any duration that is not negative, so the least sensible one is checked
# here: 10 ms is short enough for any test on one machine and long enough that
# a connection can be made and pings never flood the server.
LEAST_PACING_SECONDS = 0.01
_PACING = {
    "connect_timeout": "0 gives up every connection attempt at once",
    "keepalive_timeout": "0 drops every connection before it can log in",
    "ping_interval": "0 sends pings without pause",
}


def _pacing_fault(name: str, value: Any) -> str | None:
    """Why a pacing setting's value is refused, or None (other faults are left to the session)."""
    if name not in _PACING or isinstance(value, bool):
        return None
    try:
        seconds = float(value)
    except (TypeError, ValueError, OverflowError):
        return None
    if 0 <= seconds < LEAST_PACING_SECONDS:
        return f"must be at least {LEAST_PACING_SECONDS} seconds ({_PACING[name]})"
    return None


TLS_MODES = ("off", "require", "verify-ca", "verify-full")


def _parse_tls_mode(text: str) -> str:
    if text not in TLS_MODES:
        raise ValueError(f"expected one of {', '.join(TLS_MODES)}")
    return text


def _parse_path(text: str) -> str:
    if not text:
        raise ValueError("expected a file name")
    return text


# TLS options by name: the mode, and the files (CA, client certificate and key).
TLS_OPTIONS: dict[str, Callable[[str], Any]] = {
    "tls": _parse_tls_mode,
    "tls_ca": _parse_path,
    "tls_cert": _parse_path,
    "tls_key": _parse_path,
}
_LAYER_OPTIONS: dict[str, Callable[[str], Any]] = {"reconnect": _parse_bool, **TLS_OPTIONS}
_DSN_OPTIONS = {**SETTINGS, **_LAYER_OPTIONS}


@dataclass
class ConnectOptions:
    """Everything needed to start a session; the password never shows in repr()."""

    hosts: list[str] = field(default_factory=list)
    org: str | None = None
    user: str | None = None
    password: str | None = field(default=None, repr=False)
    settings: dict[str, Any] = field(default_factory=dict)
    reconnect: bool = True
    tls: str | None = None  # the mode; None: verify-full when a TLS file is named, else off
    tls_ca: str | None = None
    tls_cert: str | None = None
    tls_key: str | None = None

    def __repr__(self) -> str:
        shown = "None" if self.password is None else "'***'"
        tls = ""
        if self.tls_mode() != "off":
            tls = (f", tls={self.tls_mode()!r}, tls_ca={self.tls_ca!r}, tls_cert={self.tls_cert!r}, "
                   f"tls_key={self.tls_key!r}")
        return (f"ConnectOptions(hosts={self.hosts!r}, org={self.org!r}, user={self.user!r}, "
                f"password={shown}, settings={self.settings!r}, reconnect={self.reconnect!r}{tls})")

    def tls_mode(self) -> str:
        """The TLS mode in effect: naming a TLS file turns TLS on, verifying fully unless told otherwise."""
        files = (self.tls_ca, self.tls_cert, self.tls_key)
        if self.tls is None:
            return "verify-full" if any(f is not None for f in files) else "off"
        if self.tls == "off" and any(f is not None for f in files):
            raise ConfigurationError("tls=off cannot go with tls_ca, tls_cert or tls_key")
        return self.tls

    def session_config(self) -> Any:
        """A SessionConfig with these options (the extension is imported here)."""
        from _kova_driver_py import SessionConfig

        if not self.hosts:
            raise ConfigurationError("no host given: pass host=, a DSN, or set KOVA_DSN or KOVA_HOST")
        if self.password is None:
            raise ConfigurationError("no password given: pass password=, put it in the DSN, "
                                     "or set KOVA_PASSWORD")
        cfg = SessionConfig().hosts(self.hosts)
        cfg.user(self.org or "", self.user or "", self.password)
        mode = self.tls_mode()
        if mode != "off":
            if (self.tls_cert is None) != (self.tls_key is None):
                raise ConfigurationError("tls_cert and tls_key go together: give both or neither")
            cfg.tls(mode, self.tls_ca, self.tls_cert, self.tls_key)
        for name, value in self.settings.items():
            try:
                getattr(cfg, name)(value)
            except TypeError as e:
                raise TypeError(f"{name}: {e}") from e
            except (ValueError, OverflowError) as e:
                raise ConfigurationError(f"{name}: {e}") from e
        return cfg


def _fail(message: str) -> ConfigurationError:
    return ConfigurationError(f"invalid DSN: {message}")


def _decode(text: str, what: str) -> str:
    # unquote() passes broken escapes through silently; a DSN must be exact.
    if re.search(r"%(?![0-9A-Fa-f]{2})", text):
        raise _fail(f"bad percent-encoding in the {what}")
    try:
        return unquote(text, errors="strict")
    except UnicodeDecodeError:
        raise _fail(f"the {what} is not UTF-8 once percent-decoded") from None


_HOST_NAME = re.compile(r"[A-Za-z0-9_]([A-Za-z0-9_.-]*[A-Za-z0-9_])?\Z")
_IPV6 = re.compile(r"\[([0-9A-Fa-f:.]+(%[A-Za-z0-9_.~-]+)?)\]")


def _port(text: str, name: str) -> int:
    if not re.fullmatch(r"[0-9]{1,5}", text) or not 0 < int(text) <= 65535:
        raise ConfigurationError(f"invalid host: the port of {name!r} must be a number from 1 to 65535")
    return int(text)


def parse_host(item: str, default_port: int = DEFAULT_PORT) -> str:
    """One ``host[:port]`` or ``[ipv6][:port]`` as the ``host:port`` text a session takes.

    Error messages name the host but never repeat the text after it, which
    could be a misplaced password.
    """
    if not item:
        raise ConfigurationError("invalid host: empty host in the host list")
    if item.startswith("["):
        m = _IPV6.match(item)
        if not m or ":" not in m.group(1):
            raise ConfigurationError("invalid host: bad IPv6 address in brackets")
        address = m.group(1).replace("%25", "%", 1)  # a zone's '%' is written %25 in a URI
        try:
            ipaddress.IPv6Address(address)
        except ValueError:
            raise ConfigurationError("invalid host: bad IPv6 address in brackets") from None
        rest = item[m.end():]
        if rest and not rest.startswith(":"):
            raise ConfigurationError(f"invalid host: unexpected text after [{address}]")
        port = _port(rest[1:], f"[{address}]") if rest else default_port
        return f"[{address}]:{port}"
    name, colon, port_text = item.partition(":")
    if ":" in port_text:
        raise ConfigurationError("invalid host: put IPv6 addresses in brackets, e.g. [::1]:31339")
    if not name.isascii():
        raise ConfigurationError("invalid host: write an international host name in its ASCII (xn--) form")
    if not _HOST_NAME.match(name):
        raise ConfigurationError("invalid host: a host name holds only letters, digits, '.', '-' and '_'")
    port = _port(port_text, name) if colon else default_port
    return f"{name}:{port}"


def parse_hosts(text: str) -> list[str]:
    """A comma-separated host list (the form of a DSN and of KOVA_HOST)."""
    return [parse_host(item.strip()) for item in text.split(",")]


def _split_dsn(rest: str) -> tuple[str | None, str, str | None, str | None]:
    """The text after ``kova://`` as (user info, host list, path, query), still encoded.

    The authority ends at the first '/', '?' or '#', and the user information
    at the authority's '@'. A raw '@' after the authority is refused rather
    than read: whoever split at the last '@' instead would read another host,
    and the text before it (holding a path, options or a piece of a password
    with a stray '/', '?' or '#') as user information. No message here
    repeats any of the text.
    """
    if "#" in rest:
        raise _fail("a fragment ('#') is not allowed; percent-encode '#' in a password as %23")
    end = next((i for i, c in enumerate(rest) if c in "/?"), len(rest))
    authority, tail = rest[:end], rest[end:]
    if "@" in tail:
        raise _fail("'@' after the host list; in a user or password percent-encode '/', '?' and '#' "
                    "(%2F, %3F, %23), and write '@' elsewhere as %40")
    if authority.count("@") > 1:
        raise _fail("more than one '@' (percent-encode '@' in the user or password as %40)")
    userinfo, at, hostlist = authority.rpartition("@")
    path, qmark, query = tail.partition("?")
    return (userinfo if at else None), hostlist, (path[1:] if path else None), (query if qmark else None)


def _no_controls(text: str, what: str) -> str:
    if any(unicodedata.category(c) == "Cc" for c in text):
        raise _fail(f"the {what} holds a control character once percent-decoded")
    return text


def parse_dsn(dsn: str) -> ConnectOptions:
    """The options a ``kova://`` DSN holds. Raises ConfigurationError, never naming the password."""
    if not isinstance(dsn, str):
        raise TypeError(f"dsn must be a str, not {type(dsn).__name__}")
    prefix = SCHEME + "://"
    head = dsn[:len(prefix)]
    if not (head.isascii() and head.lower() == prefix):
        raise _fail(f"it must start with {prefix}")
    if any(c.isspace() or unicodedata.category(c) == "Cc" for c in dsn):
        raise _fail("it contains blanks or control characters (percent-encode them)")
    userinfo, hostlist, path, query = _split_dsn(dsn[len(prefix):])
    out = ConnectOptions()
    if userinfo is not None:
        user, colon, password = userinfo.partition(":")
        if user:
            out.user = _no_controls(_decode(user, "user name"), "user name")
        if colon:
            out.password = _decode(password, "password")
    if hostlist:
        out.hosts = parse_hosts(hostlist)
    if path:
        if "/" in path:
            raise _fail("the path must be one organization name")
        out.org = _no_controls(_decode(path, "organization"), "organization")
    if query:
        seen: set[str] = set()
        for pair in query.split("&"):
            name, eq, raw = pair.partition("=")
            if name == "password":
                raise _fail("put the password in the user info (kova://user:password@...) "
                            "or in KOVA_PASSWORD, not in an option")
            if name not in _DSN_OPTIONS:
                raise _fail(f"unknown option {name!r}; known options: {', '.join(sorted(_DSN_OPTIONS))}")
            if name in seen:
                raise _fail(f"option {name!r} given twice")
            seen.add(name)
            if not eq:
                raise _fail(f"option {name!r} has no value")
            text = _no_controls(_decode(raw, f"value of option {name!r}"), f"value of option {name!r}")
            try:
                value = _DSN_OPTIONS[name](text)
                fault = _pacing_fault(name, value)
                if fault:
                    raise ValueError(fault)
            except ValueError as e:
                raise _fail(f"option {name}={text!r}: {e}") from None
            if name in _LAYER_OPTIONS:
                setattr(out, name, value)
            else:
                out.settings[name] = value
    return out


def resolve_options(dsn: str | None = None, *, environ: Mapping[str, str] | None = None,
                    **options: Any) -> ConnectOptions:
    """Merges keyword options over the DSN over the environment.

    ``dsn`` defaults to ``KOVA_DSN``. Hosts, organization, user and password
    not given by a keyword or the DSN come from ``KOVA_HOST`` (comma-separated),
    ``KOVA_ORG``, ``KOVA_USER`` and ``KOVA_PASSWORD``; organization and user
    default to "dev" like the ``kova`` command's. Keywords: ``host`` (a str
    or a sequence of str), ``hosts``, ``port`` (for hosts given without one),
    ``org``, ``user``, ``password``, ``reconnect``, every SessionConfig
    setting by its setter's name, and the TLS options: ``tls`` (a mode, or
    True for verify-full and False for off), ``tls_ca``, ``tls_cert`` and
    ``tls_key`` (file names).
    """
    env = os.environ if environ is None else environ
    if dsn is None:
        dsn = env.get("KOVA_DSN") or None
    out = parse_dsn(dsn) if dsn is not None else ConnectOptions()

    unknown = (set(options) - {"host", "hosts", "port", "org", "user", "password", "reconnect"}
               - set(SETTINGS) - set(TLS_OPTIONS))
    if unknown:
        raise TypeError(f"unknown option(s) {', '.join(sorted(unknown))}; known: host, hosts, port, org, "
                        f"user, password, reconnect, {', '.join(SETTINGS)}, {', '.join(TLS_OPTIONS)}")
    port = options.get("port")
    if port is not None and (isinstance(port, bool) or not isinstance(port, int) or not 0 < port <= 65535):
        raise ConfigurationError("port must be an int from 1 to 65535")
    hosts = _keyword_hosts(options, DEFAULT_PORT if port is None else port)
    if hosts is not None:
        out.hosts = hosts
    elif not out.hosts and env.get("KOVA_HOST"):
        out.hosts = parse_hosts(env["KOVA_HOST"])
    for name, env_name in (("org", "KOVA_ORG"), ("user", "KOVA_USER"), ("password", "KOVA_PASSWORD")):
        value = options.get(name)
        if value is not None:
            if not isinstance(value, str):
                raise TypeError(f"{name} must be a str, not {type(value).__name__}")
            setattr(out, name, value)
        elif getattr(out, name) is None and env.get(env_name):
            setattr(out, name, env[env_name])
    out.org = "dev" if out.org is None else out.org
    out.user = "dev" if out.user is None else out.user
    if options.get("reconnect") is not None:
        out.reconnect = bool(options["reconnect"])
    for name in SETTINGS:
        if options.get(name) is not None:
            fault = _pacing_fault(name, options[name])
            if fault:
                raise ConfigurationError(f"{name}: {fault}")
            out.settings[name] = options[name]
    _keyword_tls(options, out)
    return out


def _keyword_tls(options: Mapping[str, Any], out: ConnectOptions) -> None:
    mode = options.get("tls")
    if mode is not None:
        if isinstance(mode, bool):
            mode = "verify-full" if mode else "off"
        if not isinstance(mode, str):
            raise TypeError(f"tls must be a str or a bool, not {type(mode).__name__}")
        try:
            out.tls = _parse_tls_mode(mode)
        except ValueError as e:
            raise ConfigurationError(f"tls={mode!r}: {e}") from None
    for name in ("tls_ca", "tls_cert", "tls_key"):
        value = options.get(name)
        if value is not None:
            if not isinstance(value, (str, os.PathLike)):
                raise TypeError(f"{name} must be a str or a path, not {type(value).__name__}")
            path = os.fspath(value)
            # A NUL would cut the name where the file is opened: another file than the one given.
            if not path or "\x00" in path:
                raise ConfigurationError(f"{name}: expected a file name without NUL characters")
            setattr(out, name, path)


def _keyword_hosts(options: Mapping[str, Any], port: int) -> list[str] | None:
    given = [options[k] for k in ("host", "hosts") if options.get(k) is not None]
    if not given:
        return None
    hosts: list[str] = []
    for value in given:
        items: Sequence[Any] = [value] if isinstance(value, str) else value
        if not isinstance(items, Sequence):
            raise TypeError("host/hosts must be a str or a sequence of str")
        for item in items:
            if not isinstance(item, str):
                raise TypeError(f"host/hosts must be a str or a sequence of str, not {type(item).__name__}")
            hosts += [parse_host(h.strip(), port) for h in item.split(",")]
    return hosts
