"""TLS for the Python servers: their context from a certificate and key, and
throwaway self-signed certificates (made with the ``openssl`` command) for
local trials and tests."""

from __future__ import annotations

import hashlib
import ipaddress
import os
import shutil
import ssl
import subprocess
from pathlib import Path
from typing import Sequence, Tuple, Union

__all__ = ["TlsSetting", "server_context", "fingerprint", "make_self_signed", "DEFAULT_HANDSHAKE_TIMEOUT"]

# What a server's ``tls=`` takes: a ready context, or (certificate file, key file).
TlsSetting = Union[ssl.SSLContext, Tuple[Union[str, "os.PathLike[str]"], Union[str, "os.PathLike[str]"]]]

# A TLS client sends its hello at once; a plain client sends nothing and waits
# for the server, so a connection without a finished handshake by then is closed.
DEFAULT_HANDSHAKE_TIMEOUT = 2.0


def server_context(tls: TlsSetting | None) -> ssl.SSLContext | None:
    """The server-side context for ``tls``: a context as it is, or one loading (cert, key)."""
    if tls is None or isinstance(tls, ssl.SSLContext):
        return tls
    if not isinstance(tls, tuple) or len(tls) != 2:
        raise TypeError("tls must be an ssl.SSLContext or a (certificate file, key file) pair")
    cert, key = (os.fspath(f) for f in tls)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def fingerprint(cert_file: str | os.PathLike[str]) -> str:
    """The SHA-256 fingerprint of a PEM certificate, as colon-separated hex pairs."""
    der = ssl.PEM_cert_to_DER_cert(Path(cert_file).read_text())
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def _openssl(*args: str) -> None:
    exe = shutil.which("openssl")
    if exe is None:
        raise RuntimeError("making a certificate needs the openssl command, which is not installed")
    done = subprocess.run([exe, *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stderr.strip()}")


def _alt_names(names: Sequence[str]) -> str:
    out = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            out.append(f"IP:{name}")
        except ValueError:
            out.append(f"DNS:{name}")
    return ",".join(out)


def make_self_signed(directory: str | os.PathLike[str], names: Sequence[str] = ("localhost", "127.0.0.1", "::1"),
                     days: int = 30) -> tuple[Path, Path]:
    """A self-signed certificate for ``names`` and its key, written to ``directory``
    as cert.pem and key.pem (the key readable by its owner only)."""
    d = Path(directory)
    cert, key = d / "cert.pem", d / "key.pem"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", os.fspath(key), "-out", os.fspath(cert), "-days", str(days),
             "-subj", f"/CN={names[0]}", "-addext", f"subjectAltName={_alt_names(names)}",
             "-addext", "basicConstraints=critical,CA:TRUE")
    os.chmod(key, 0o600)
    return cert, key
