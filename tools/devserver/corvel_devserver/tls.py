"""Test certificates and the TLS server context.

A build makes its own throwaway CA and a server certificate for localhost
(DNS:localhost and IP:127.0.0.1) into its build tree; only the build's
private Wine prefix is told to trust that CA. Nothing here is ever
committed or trusted anywhere else.
"""

import datetime
import ipaddress
import os
import secrets
import ssl
import tempfile
import threading
from collections.abc import Sequence
from typing import Any

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_PEM = "ca.pem"
CA_DER = "ca.der"
CA_KEY = "ca.key"
SERVER_PEM = "server.pem"
SERVER_KEY = "server.key"

DEFAULT_DNS_NAMES = ("localhost",)
DEFAULT_IP_ADDRESSES = ("127.0.0.1",)

CA_LIFETIME = datetime.timedelta(days=3650)
SERVER_LIFETIME = datetime.timedelta(days=730)
# Certificates this close to their end are made again.
RENEW_MARGIN = datetime.timedelta(days=30)
_BACKDATE = datetime.timedelta(days=1)


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _new_key() -> rsa.RSAPrivateKey:
    # RSA, because every TLS stack we meet (Wine's included) validates it.
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def generate_ca() -> tuple[x509.Certificate, rsa.RSAPrivateKey]:
    """A new self-signed CA certificate and its key.

    The name carries a random tag, so that a CA made again (after its
    files were removed) never shares a name with one a prefix already
    trusts, which would confuse the chain search.
    """
    key = _new_key()
    name = x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Corvel build tree"),
        x509.NameAttribute(NameOID.COMMON_NAME, "Corvel test CA %s" % secrets.token_hex(4)),
    ])
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - _BACKDATE)
        .not_valid_after(now + CA_LIFETIME)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                     key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=True, crl_sign=True,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return cert, key


def issue_server_cert(ca_cert: x509.Certificate, ca_key: rsa.RSAPrivateKey,
                      dns_names: Sequence[str] = DEFAULT_DNS_NAMES,
                      ip_addresses: Sequence[str] = DEFAULT_IP_ADDRESSES
                      ) -> tuple[x509.Certificate, rsa.RSAPrivateKey]:
    """A server certificate signed by the CA for the given names."""
    key = _new_key()
    common_name = dns_names[0] if dns_names else ip_addresses[0]
    alt_names: list[x509.GeneralName] = [x509.DNSName(n) for n in dns_names]
    alt_names += [x509.IPAddress(ipaddress.ip_address(a)) for a in ip_addresses]
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - _BACKDATE)
        .not_valid_after(now + SERVER_LIFETIME)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                     key_encipherment=True, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=False, crl_sign=False,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return cert, key


def _key_pem(key: rsa.RSAPrivateKey) -> bytes:
    # Debian's mypy 1.0 loses the methods cryptography 38 declares after
    # an abstractproperty, private_bytes among them; the method is there.
    return key.private_bytes(  # type: ignore[attr-defined]
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())


def _cert_pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def _write(path: str, data: bytes, private: bool = False) -> None:
    """Writes through a temporary file and a rename, so that a reader
    never sees half a file and an interrupted run leaves the old one."""
    directory = os.path.dirname(path) or "."
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    try:
        # By name: Python on Windows has no fchmod before 3.13.
        os.chmod(temp, 0o600 if private else 0o644)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def write_server_pair(directory: str, cert: x509.Certificate, key: rsa.RSAPrivateKey,
                      cert_name: str = SERVER_PEM, key_name: str = SERVER_KEY) -> None:
    os.makedirs(directory, exist_ok=True)
    _write(os.path.join(directory, key_name), _key_pem(key), private=True)
    _write(os.path.join(directory, cert_name), _cert_pem(cert))


def load_ca(directory: str) -> tuple[x509.Certificate, Any]:
    """The CA certificate and its private key (RSA when made here)."""
    with open(os.path.join(directory, CA_PEM), "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(directory, CA_KEY), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return cert, key


def _not_after(cert: x509.Certificate) -> datetime.datetime:
    """End of validity as a naive UTC time, on old and new cryptography."""
    value = getattr(cert, "not_valid_after_utc", None)
    return cert.not_valid_after if value is None else value.replace(tzinfo=None)


def _usable(directory: str, dns_names: Sequence[str], ip_addresses: Sequence[str]) -> bool:
    """True when the directory holds a consistent, current set for the names."""
    try:
        ca_cert, ca_key = load_ca(directory)
        with open(os.path.join(directory, CA_DER), "rb") as f:
            ca_der = f.read()
        with open(os.path.join(directory, SERVER_PEM), "rb") as f:
            server = x509.load_pem_x509_certificate(f.read())
        with open(os.path.join(directory, SERVER_KEY), "rb") as f:
            server_key = serialization.load_pem_private_key(f.read(), password=None)
    except (OSError, ValueError):
        return False
    if ca_der != ca_cert.public_bytes(serialization.Encoding.DER):
        return False
    # Keys made here are RSA; any other kind is a set made elsewhere.
    ca_public, server_public = ca_cert.public_key(), server.public_key()
    if not (isinstance(ca_public, rsa.RSAPublicKey) and isinstance(server_public, rsa.RSAPublicKey)
            and isinstance(ca_key, rsa.RSAPrivateKey)
            and isinstance(server_key, rsa.RSAPrivateKey)):
        return False
    if ca_key.public_key().public_numbers() != ca_public.public_numbers():
        return False
    if server_key.public_key().public_numbers() != server_public.public_numbers():
        return False
    if server.issuer != ca_cert.subject or server.signature_hash_algorithm is None:
        return False
    try:
        ca_public.verify(server.signature, server.tbs_certificate_bytes, padding.PKCS1v15(),
                         server.signature_hash_algorithm)
    except InvalidSignature:
        return False
    deadline = _now() + RENEW_MARGIN
    if _not_after(ca_cert) < deadline or _not_after(server) < deadline:
        return False
    try:
        san = server.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        return False
    have_dns = sorted(san.get_values_for_type(x509.DNSName))
    have_ips = sorted(str(a) for a in san.get_values_for_type(x509.IPAddress))
    return have_dns == sorted(dns_names) and have_ips == sorted(ip_addresses)


def make_test_certs(directory: str, dns_names: Sequence[str] = DEFAULT_DNS_NAMES,
                    ip_addresses: Sequence[str] = DEFAULT_IP_ADDRESSES) -> bool:
    """Makes ca.pem, ca.der, ca.key, server.pem and server.key in directory.

    Idempotent: a consistent, current set for the same names is kept as it
    is (a prefix that trusts the CA keeps trusting it); anything else is
    made again from scratch. Returns True when files were written.
    """
    if _usable(directory, dns_names, ip_addresses):
        return False
    os.makedirs(directory, exist_ok=True)
    ca_cert, ca_key = generate_ca()
    server_cert, server_key = issue_server_cert(ca_cert, ca_key, dns_names, ip_addresses)
    _write(os.path.join(directory, CA_KEY), _key_pem(ca_key), private=True)
    _write(os.path.join(directory, CA_PEM), _cert_pem(ca_cert))
    _write(os.path.join(directory, CA_DER), ca_cert.public_bytes(serialization.Encoding.DER))
    write_server_pair(directory, server_cert, server_key)
    return True


def server_context(cert_path: str, key_path: str) -> ssl.SSLContext:
    """TLS context of the HTTPS port; raises OSError or ssl.SSLError with
    a readable message when the files are missing or do not match."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_path, key_path)
    return context


def untrusted_context() -> ssl.SSLContext:
    """A TLS context with a localhost certificate from a CA made on the spot
    and trusted nowhere, so tests can see a client refuse the server."""
    ca_cert, ca_key = generate_ca()
    cert, key = issue_server_cert(ca_cert, ca_key)
    with tempfile.TemporaryDirectory(prefix="corvel-untrusted-") as directory:
        write_server_pair(directory, cert, key)
        return server_context(os.path.join(directory, SERVER_PEM), os.path.join(directory, SERVER_KEY))


class CertificateChoice:
    """The certificate new HTTPS connections get: the configured one, or,
    set through the admin endpoint until a reset, one that no client
    trusts."""

    def __init__(self) -> None:
        self.untrusted = False
        self._untrusted_context: ssl.SSLContext | None = None
        self._lock = threading.Lock()

    def context(self, trusted: ssl.SSLContext) -> ssl.SSLContext:
        """The context for a new HTTPS connection."""
        if not self.untrusted:
            return trusted
        with self._lock:
            if self._untrusted_context is None:
                self._untrusted_context = untrusted_context()
            return self._untrusted_context
