"""Test certificates: the names a client checks, the chain, idempotence."""

import os
import socket
import ssl
import subprocess
import sys
import threading
import unittest

from cryptography import x509

from tests import support
from corvel_devserver import tls

FILES = (tls.CA_PEM, tls.CA_DER, tls.CA_KEY, tls.SERVER_PEM, tls.SERVER_KEY)


def contents(directory):
    result = {}
    for name in FILES:
        with open(os.path.join(directory, name), "rb") as f:
            result[name] = f.read()
    return result


class TestCertsTest(unittest.TestCase):
    def setUp(self):
        self.directory = os.path.join(support.temporary_directory(self, "devserver-tls-"), "certs")

    def test_server_certificate_names_localhost_and_loopback(self):
        tls.make_test_certs(self.directory)
        with open(os.path.join(self.directory, tls.SERVER_PEM), "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(["localhost"], san.get_values_for_type(x509.DNSName))
        self.assertEqual(["127.0.0.1"], [str(a) for a in san.get_values_for_type(x509.IPAddress)])
        usage = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        self.assertIn(x509.oid.ExtendedKeyUsageOID.SERVER_AUTH, list(usage))

    def test_ca_der_is_the_ca_pem(self):
        tls.make_test_certs(self.directory)
        files = contents(self.directory)
        self.assertEqual(ssl.PEM_cert_to_DER_cert(files[tls.CA_PEM].decode()), files[tls.CA_DER])

    def test_keys_are_private_to_the_owner(self):
        tls.make_test_certs(self.directory)
        for name in (tls.CA_KEY, tls.SERVER_KEY):
            self.assertEqual(0o600, os.stat(os.path.join(self.directory, name)).st_mode & 0o777)

    def test_second_run_keeps_a_consistent_set(self):
        self.assertTrue(tls.make_test_certs(self.directory))
        before = contents(self.directory)
        self.assertFalse(tls.make_test_certs(self.directory))
        self.assertEqual(before, contents(self.directory))

    def test_broken_or_mismatched_set_is_made_again(self):
        other = os.path.join(os.path.dirname(self.directory), "other")
        tls.make_test_certs(other)
        cases = [
            ("missing file", lambda: os.unlink(os.path.join(self.directory, tls.SERVER_KEY))),
            ("garbage certificate", lambda: open(os.path.join(self.directory, tls.SERVER_PEM), "wb")
             .close()),
            ("server from another CA", lambda: os.replace(os.path.join(other, tls.SERVER_PEM),
                                                          os.path.join(self.directory, tls.SERVER_PEM))),
        ]
        for name, damage in cases:
            with self.subTest(name):
                tls.make_test_certs(self.directory)
                damage()
                self.assertTrue(tls.make_test_certs(self.directory))
                self.assertFalse(tls.make_test_certs(self.directory), "consistent again")

    def test_other_names_make_a_new_set(self):
        tls.make_test_certs(self.directory)
        self.assertTrue(tls.make_test_certs(self.directory, dns_names=("example.test",)))

    def test_handshake_verifies_against_the_ca_for_localhost_only(self):
        tls.make_test_certs(self.directory)
        context = ssl.create_default_context(cafile=os.path.join(self.directory, tls.CA_PEM))
        server_context = tls.server_context(os.path.join(self.directory, tls.SERVER_PEM),
                                            os.path.join(self.directory, tls.SERVER_KEY))
        for name, host, ok in [("localhost", "localhost", True), ("loopback address", "127.0.0.1", True),
                               ("other name", "example.test", False)]:
            with self.subTest(name):
                client, server = socket.socketpair()
                with client, server:
                    outcome = _handshake(context, server_context, client, server, host)
                self.assertEqual(ok, outcome is None, outcome)

    def test_command_line_tool(self):
        command = [sys.executable, os.path.join(support.DEVSERVER_DIR, "make-test-certs"), self.directory]
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        first = subprocess.run(command, capture_output=True, env=env, timeout=60)
        second = subprocess.run(command, capture_output=True, env=env, timeout=60)
        self.assertEqual((0, 0), (first.returncode, second.returncode))
        self.assertIn(b"made", first.stdout)
        self.assertIn(b"kept", second.stdout)


def _handshake(client_context, server_context, client, server, host):
    """Runs both sides of a handshake; None on success, else the client's error."""
    errors = []

    def serve():
        try:
            with server_context.wrap_socket(server, server_side=True):
                pass
        except (ssl.SSLError, OSError):
            pass

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        with client_context.wrap_socket(client, server_hostname=host):
            pass
    except ssl.SSLError as problem:
        errors.append(problem)
    finally:
        client.close()
        thread.join(30)
    return errors[0] if errors else None


if __name__ == "__main__":
    unittest.main()
