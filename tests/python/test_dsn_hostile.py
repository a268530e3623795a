"""Hostile DSNs: which hosts the password goes to, with which TLS mode, as whom.

The authority is what follows ``kova://`` up to the first '/', '?' or '#';
the user information ends at its '@'. Each row is either refused with a
ConfigurationError, or read as exactly the hosts written there. A raw '@'
after the authority is refused: a reader that split at the last '@' would
move the target there and take the path and options for a user and password.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import pytest

from kova_driver import errors as E
from kova_driver._dsn import parse_dsn, resolve_options

PW = "hunter2"  # every password of the table holds it (or its tail "ter2"), so a message repeating one shows


class Refused(NamedTuple):
    message: str  # a part of the ConfigurationError's text


class Read(NamedTuple):
    hosts: list[str]
    tls: str = "off"
    user: str | None = None
    org: str | None = None
    password: str | None = None
    more: dict[str, Any] = {}


def H(*names: str) -> list[str]:
    """Host names as read with the default port."""
    return [f"{n}:31339" for n in names]


AT_AFTER = "'@' after the host list"
MANY_AT = "more than one '@'"
PORT = "from 1 to 65535"
NAME = "a host name holds only"
BAD6 = "bad IPv6"
FRAG = "fragment"
BLANK = "blanks or control characters"
CTRL = "control character once percent-decoded"
SCHEME = "must start with kova://"

ROWS: list[tuple[str, Refused | Read]] = [
    # The review's reproductions: the target moved to 127.0.0.1 and TLS dropped.
    ("kova://db1.example.com/acme?tls=verify-full&tls_ca=/srv/certs@127.0.0.1:4000/ca.pem", Refused(AT_AFTER)),
    ("kova://db1.example.com:31339/acme?tls=verify-full&tls_ca=/srv/certs@127.0.0.1:4000/ca.pem",
     Refused(AT_AFTER)),
    ("kova://ana@db1.example.com/acme?tls=verify-full&tls_ca=/srv/certs@127.0.0.1:4000/ca.pem", Refused(AT_AFTER)),
    ("kova://db1.example.com/acme?tls=verify-full&tls_ca=/srv/certs%40127.0.0.1:4000/ca.pem",
     Read(H("db1.example.com"), "verify-full", org="acme", more={"tls_ca": "/srv/certs@127.0.0.1:4000/ca.pem"})),
    # '@' in every position
    ("kova://@h", Read(H("h"))),
    ("kova://@", Read([])),
    ("kova://u@", Read([], user="u")),
    ("kova://u:hunter2@", Read([], user="u", password=PW)),
    ("kova://h@", Read([], user="h")),
    ("kova://u@@h", Refused(MANY_AT)),
    ("kova://u:hun@ter2@h", Refused(MANY_AT)),
    ("kova://u:hunter2@h@evil/o", Refused(MANY_AT)),
    ("kova://u:hunter2@[::1]@evil", Refused(MANY_AT)),
    ("kova://h/@", Refused(AT_AFTER)),
    ("kova://h/o@evil", Refused(AT_AFTER)),
    ("kova://h?@", Refused(AT_AFTER)),
    ("kova://h?tls=off@evil", Refused(AT_AFTER)),
    ("kova://h/o?reconnect=on&tls=verify-full@evil:1", Refused(AT_AFTER)),
    ("kova://u:hunter2@h/o@evil", Refused(AT_AFTER)),
    ("kova://h?tls_ca=kova://u:x@evil/ca", Refused(AT_AFTER)),
    ("kova://u%40evil:hunter2@h", Read(H("h"), user="u@evil", password=PW)),
    ("kova://u:hunter2%40evil.com@h", Read(H("h"), user="u", password=PW + "@evil.com")),
    ("kova://u:hunter2@h/o%40x", Read(H("h"), user="u", org="o@x", password=PW)),
    ("kova://h%2F@evil", Read(H("evil"), user="h/")),
    ("kova://h\\@evil", Read(H("evil"), user="h\\")),
    ("kova://[::1@evil]", Refused(NAME)),
    # '/' in every position
    ("kova://u:hun/ter2@h", Refused(AT_AFTER)),
    ("kova://u/x:hunter2@h", Refused(AT_AFTER)),
    ("kova://u:hunter2/@h", Refused(AT_AFTER)),
    ("kova://u:hunter2%2F@h", Read(H("h"), user="u", password=PW + "/")),
    ("kova:///", Read([])),
    ("kova:///acme", Read([], org="acme")),
    ("kova://h/", Read(H("h"))),
    ("kova://h//o", Refused("one organization")),
    ("kova://h/o/", Refused("one organization")),
    ("kova://h/a%2Fb", Read(H("h"), org="a/b")),
    ("kova://u:hunter2@h/%2F%2Fevil", Read(H("h"), user="u", org="//evil", password=PW)),
    # '?' in every position
    ("kova://u:hun?ter2@h", Refused(AT_AFTER)),
    ("kova://u?:hunter2@h", Refused(AT_AFTER)),
    ("kova://?", Read([])),
    ("kova://h?", Read(H("h"))),
    ("kova://h/o?", Read(H("h"), org="o")),
    ("kova://h?tls=verify-full?x", Refused("expected one of")),
    ("kova://u:hunter2%3F@h", Read(H("h"), user="u", password=PW + "?")),
    ("kova://h?tls_ca=/a?b", Read(H("h"), "verify-full", more={"tls_ca": "/a?b"})),
    # '#' in every position
    ("kova://u:hun#ter2@h", Refused(FRAG)),
    ("kova://h#@evil", Refused(FRAG)),
    ("kova://h/o?tls=verify-full#", Refused(FRAG)),
    ("kova://#", Refused(FRAG)),
    ("kova://u:hunter2%23@h", Read(H("h"), user="u", password=PW + "#")),
    # user:password, with ':' in the password, empty parts
    ("kova://u:hun:ter2@h", Read(H("h"), user="u", password="hun:ter2")),
    ("kova://u::hunter2@h", Read(H("h"), user="u", password=":" + PW)),
    ("kova://u:hunter2:@h:4000", Read(["h:4000"], user="u", password=PW + ":")),
    ("kova://u%3Ax:hunter2@h", Read(H("h"), user="u:x", password=PW)),
    ("kova://:hunter2@h", Read(H("h"), password=PW)),
    ("kova://:@h", Read(H("h"), password="")),
    ("kova://u:@h", Read(H("h"), user="u", password="")),
    ("kova://h,,g", Refused("empty host")),
    ("kova://,h", Refused("empty host")),
    ("kova://h,", Refused("empty host")),
    ("kova://u:hunter2@,evil", Refused("empty host")),
    ("kova://h1,h2:4000,[::1]", Read(["h1:31339", "h2:4000", "[::1]:31339"])),
    # ports
    ("kova://h:0", Refused(PORT)),
    ("kova://h:65536", Refused(PORT)),
    ("kova://h:65535", Read(["h:65535"])),
    ("kova://h:1", Read(["h:1"])),
    ("kova://h:080", Read(["h:80"])),
    ("kova://h:", Refused(PORT)),
    ("kova://h:+80", Refused(PORT)),
    ("kova://h:-1", Refused(PORT)),
    ("kova://h:8O", Refused(PORT)),
    ("kova://h:0x50", Refused(PORT)),
    ("kova://h:\uff18\uff10", Refused(PORT)),  # fullwidth digits
    ("kova://h:99999999999", Refused(PORT)),
    ("kova://h:80:90", Refused("in brackets")),
    ("kova://u:hunter2@h:80x", Refused(PORT)),
    ("kova://h:hunter2/o", Refused(PORT)),
    # IPv6
    ("kova://[::1]", Read(["[::1]:31339"])),
    ("kova://[::1]:4000", Read(["[::1]:4000"])),
    ("kova://[fe80::1%25eth0]:4000", Read(["[fe80::1%eth0]:4000"])),
    ("kova://[fe80::1%eth0]", Read(["[fe80::1%eth0]:31339"])),
    ("kova://[::ffff:127.0.0.1]", Read(["[::ffff:127.0.0.1]:31339"])),
    ("kova://::1", Refused("in brackets")),
    ("kova://fe80::1%25eth0", Refused("in brackets")),
    ("kova://[::1", Refused(BAD6)),
    ("kova://[::1]]", Refused("unexpected text")),
    ("kova://[]", Refused(BAD6)),
    ("kova://[1.2.3.4]", Refused(BAD6)),
    ("kova://[:::]", Refused(BAD6)),
    ("kova://[1:2:3:4:5:6:7:8:9]", Refused(BAD6)),
    ("kova://[fe80::1%25]", Refused(BAD6)),
    ("kova://[v1.x]", Refused(BAD6)),
    # Unicode hosts, users and scheme
    ("kova://d\u04321.example.com", Refused("ASCII (xn--)")),
    ("kova://\uff11\uff12\uff17.0.0.1", Refused("ASCII (xn--)")),
    ("kova://xn--d1-jtb.example.com", Read(H("xn--d1-jtb.example.com"))),
    ("kova://an\u00e4:hunter2@h", Read(H("h"), user="an\u00e4", password=PW)),
    ("kova://an%C3%A4@h", Read(H("h"), user="an\u00e4")),
    ("kova://h/\u00e9", Read(H("h"), org="\u00e9")),
    ("\u212aova://h", Refused(SCHEME)),  # KELVIN SIGN lower-cases to 'k'
    ("KOVA://u@h", Read(H("h"), user="u")),
    ("Kova://h", Read(H("h"))),
    ("kova:/h", Refused(SCHEME)),
    ("kova:h", Refused(SCHEME)),
    ("kova//h", Refused(SCHEME)),
    (" kova://h", Refused(SCHEME)),
    ("kovas://h", Refused(SCHEME)),
    ("kova://-h", Refused(NAME)),
    ("kova://h_1.example-x.com", Read(H("h_1.example-x.com"))),
    # NUL and control characters, raw and percent-encoded
    ("kova://h\x00.evil", Refused(BLANK)),
    ("kova://u:hunter2\x00@h", Refused(BLANK)),
    ("kova://h\u2028", Refused(BLANK)),
    ("kova://h\u00a0", Refused(BLANK)),
    ("kova://h/o\x9b", Refused(BLANK)),  # C1 control
    ("kova://h\t", Refused(BLANK)),
    ("kova://u:hunter2@h\r\n/o", Refused(BLANK)),
    ("kova://u%00@h", Refused(CTRL)),
    ("kova://h/o%00x", Refused(CTRL)),
    ("kova://h/o%1B%5B2J", Refused(CTRL)),
    ("kova://h?tls_ca=/etc/ca.pem%00.evil", Refused(CTRL)),
    ("kova://u:hunter2%00@h", Read(H("h"), user="u", password=PW + "\x00")),  # a password is opaque
    # percent-encoding: good, broken, encoded delimiters
    ("kova://u:hunter2%2@h", Refused("bad percent-encoding in the password")),
    ("kova://u:hunter2%@h", Refused("bad percent-encoding in the password")),
    ("kova://u:hunter2%zz@h", Refused("bad percent-encoding in the password")),
    ("kova://u:hunter2%FF@h", Refused("not UTF-8")),
    ("kova://u:hunter2%C3@h", Refused("not UTF-8")),
    ("kova://h%2Eevil", Refused(NAME)),
    ("kova://u:hunter2@h%3A4000", Refused(NAME)),
    ("kova://h?tl%73=off", Refused("unknown option 'tl%73'")),
    ("kova://h?tls=verify%2Dfull", Read(H("h"), "verify-full")),
    ("kova://h/%61cme", Read(H("h"), org="acme")),
    ("kova://h?tls=off%26tls_ca=x", Refused("expected one of")),
    # options: duplicates, TLS, values holding '@' or '//'
    ("kova://h?tls=verify-full&tls=off", Refused("given twice")),
    ("kova://h?tls=off&tls=verify-full", Refused("given twice")),
    ("kova://h?tls_ca=/a&tls_ca=/b", Refused("given twice")),
    ("kova://h?tls=VERIFY-FULL", Refused("expected one of")),
    ("kova://h?TLS=off", Refused("unknown option 'TLS'")),
    ("kova://h?tls=verify-full&", Refused("unknown option ''")),
    ("kova://h?&tls=verify-full", Refused("unknown option ''")),
    ("kova://h?tls", Refused("has no value")),
    ("kova://h?tls=", Refused("expected one of")),
    ("kova://h?tls_ca=", Refused("expected a file name")),
    ("kova://h/o?tls=verify-full;tls=off", Refused("expected one of")),
    ("kova://h?tls=verify-full&connect_timeout=1//2", Refused("connect_timeout")),
    ("kova://h?tls=require", Read(H("h"), "require")),
    ("kova://h?tls_ca=//evil.example.com/ca.pem", Read(H("h"), "verify-full",
                                                     more={"tls_ca": "//evil.example.com/ca.pem"})),
    ("kova://h?tls_ca=%2Fsrv%2Fa%40b.pem", Read(H("h"), "verify-full", more={"tls_ca": "/srv/a@b.pem"})),
    ("kova://u:hunter2@h/o?password=hunter2", Refused("not in an option")),
    ("kova://h/o?x", Refused("unknown option 'x'")),
]


@pytest.mark.parametrize("dsn, want", ROWS, ids=[repr(dsn)[1:-1] for dsn, _ in ROWS])
def test_a_hostile_dsn_is_refused_or_read_as_written(dsn, want):
    if isinstance(want, Refused):
        with pytest.raises(E.ConfigurationError) as info:
            parse_dsn(dsn)
        text = str(info.value)
        assert want.message in text
        assert PW not in text and "ter2" not in text
        return
    got = parse_dsn(dsn)
    assert (got.hosts, got.tls_mode(), got.user, got.org, got.password) == (
        want.hosts, want.tls, want.user, want.org, want.password)
    for name, value in want.more.items():
        assert getattr(got, name) == value, name
    assert PW not in repr(got)
    # A password from the environment goes only to the hosts written, with the TLS mode written.
    resolved = resolve_options(dsn, environ={"KOVA_PASSWORD": "env-" + PW})
    assert (resolved.hosts, resolved.tls_mode()) == (want.hosts, want.tls)



@pytest.mark.parametrize("name", ["tls_ca", "tls_cert", "tls_key"])
def test_a_tls_file_keyword_with_a_nul_is_refused(name):
    # the file would be opened under the name cut at the NUL: another file
    with pytest.raises(E.ConfigurationError, match=f"{name}: expected a file name without NUL"):
        resolve_options(environ={}, host="h", password="pw", **{name: "/etc/kova/ca.pem\x00.evil"})
