"""Throwaway certificates for the TLS tests, made at test time: a CA, server
certificates signed by it (good, for another host, expired), one from a CA
the client does not trust, and a client certificate."""

from __future__ import annotations

import datetime
import ipaddress
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

_NO_ENCRYPTION = serialization.NoEncryption()


def _key() -> ec.EllipticCurvePrivateKey:
    return ec.generate_private_key(ec.SECP256R1())


def _name(cn: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _alt(names: tuple[str, ...]) -> x509.SubjectAlternativeName:
    out: list[x509.GeneralName] = []
    for n in names:
        try:
            out.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            out.append(x509.DNSName(n))
    return x509.SubjectAlternativeName(out)


@dataclass(frozen=True)
class Issuer:
    key: ec.EllipticCurvePrivateKey
    cert: x509.Certificate


def _make_ca(cn: str) -> Issuer:
    key = _key()
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return Issuer(key, cert)


def _make_leaf(issuer: Issuer, cn: str, names: tuple[str, ...], *, expired: bool = False,
               client: bool = False) -> Issuer:
    key = _key()
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    if expired:
        start, end = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    usage = x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH if client else x509.oid.ExtendedKeyUsageOID.SERVER_AUTH
    builder = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(issuer.cert.subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
    if names:
        builder = builder.add_extension(_alt(names), critical=False)
    return Issuer(key, builder.sign(issuer.key, hashes.SHA256()))


def _write(directory: Path, stem: str, pair: Issuer) -> tuple[Path, Path]:
    cert, key = directory / f"{stem}.crt", directory / f"{stem}.key"
    cert.write_bytes(pair.cert.public_bytes(serialization.Encoding.PEM))
    key.write_bytes(pair.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           _NO_ENCRYPTION))
    return cert, key


@dataclass(frozen=True)
class Certs:
    """File names: ``ca`` is the trusted CA; every other entry is a (cert, key) pair."""

    ca: Path
    server: tuple[Path, Path]          # localhost and 127.0.0.1
    other_host: tuple[Path, Path]      # names only db.example.invalid
    expired: tuple[Path, Path]         # localhost, but out of date
    untrusted: tuple[Path, Path]       # localhost, from a CA the client does not know
    client: tuple[Path, Path]          # a client certificate from the trusted CA
    cn_only: tuple[Path, Path]         # localhost in the subject's common name only, no alternative names


def make_certs(directory: Path) -> Certs:
    ca = _make_ca("kova test CA")
    other_ca = _make_ca("someone else's CA")
    local = ("localhost", "127.0.0.1")
    ca_file = directory / "ca.crt"
    ca_file.write_bytes(ca.cert.public_bytes(serialization.Encoding.PEM))
    return Certs(
        ca=ca_file,
        server=_write(directory, "server", _make_leaf(ca, "localhost", local)),
        other_host=_write(directory, "other-host", _make_leaf(ca, "db.example.invalid", ("db.example.invalid",))),
        expired=_write(directory, "expired", _make_leaf(ca, "localhost", local, expired=True)),
        untrusted=_write(directory, "untrusted", _make_leaf(other_ca, "localhost", local)),
        client=_write(directory, "client", _make_leaf(ca, "kova client", (), client=True)),
        cn_only=_write(directory, "cn-only", _make_leaf(ca, "localhost", ())),
    )
