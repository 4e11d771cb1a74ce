"""Shared pieces of the server tests: a server on free ports over real
sockets, a raw HTTP client that shows the bytes as they arrive, and the
client-side signing rules written out again here (not imported from the
server), so that a mistake in the server's own helpers cannot hide."""

import atexit
import base64
import hashlib
import json
import logging
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSERVER_DIR = os.path.dirname(HERE)
DEVSERVER = os.path.join(DEVSERVER_DIR, "corvel-devserver")

from corvel_devserver import console_log, tls  # noqa: E402
from corvel_devserver.lifecycle import DevServer  # noqa: E402

_CERTS = None


def test_certs():
    """One certificate set for the whole test run (RSA keys take a moment)."""
    global _CERTS
    if _CERTS is None:
        directory = tempfile.mkdtemp(prefix="devserver-test-certs-")
        atexit.register(shutil.rmtree, directory, True)
        tls.make_test_certs(directory)
        _CERTS = directory
    return _CERTS


def temporary_directory(test, prefix):
    """A directory that goes away with the test."""
    holder = tempfile.TemporaryDirectory(prefix=prefix)
    test.addCleanup(holder.cleanup)
    return holder.name


def client_context():
    """Verifies the server like any careful client: the test CA, the name."""
    context = ssl.create_default_context(cafile=os.path.join(test_certs(), tls.CA_PEM))
    return context


def sign(stamp, token_escaped):
    """The client's signature: md5 of stamp + token decoded once + stamp,
    without its last byte."""
    token = urllib.parse.unquote_to_bytes(token_escaped.replace(b"+", b" "))
    return hashlib.md5((stamp + token + stamp)[:-1]).hexdigest().encode("ascii")


def verify(stamp, body):
    return hashlib.md5(stamp + body + stamp[:-1]).hexdigest()


DEVELOPMENT_KEY = "corvel-development-identity-key!"


def identity_document(osver="10.0", browserver="1.2.3.4", mid="", order=None):
    """An identity document as the client writes it: compact, members in
    name order, one newline after the brace."""
    members = {"browser": "kb", "browserver": browserver, "mid": mid, "os": "win", "osver": osver}
    names = sorted(members) if order is None else order
    return ("{" + ",".join('"%s":"%s"' % (n, members[n]) for n in names) + "}\n").encode("utf-8")


def openssl_blob(plain, key_text=DEVELOPMENT_KEY):
    """The data= value for plain bytes, made with the openssl command
    instead of the server's code: zero padding, AES-128-ECB under the first
    16 key bytes, Base64, then + / = escaped."""
    padded = plain + b"\0" * (-len(plain) % 16)
    key_hex = key_text.encode("ascii")[:16].hex()
    ciphertext = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key_hex],
                                input=padded, capture_output=True, check=True).stdout
    return urllib.parse.quote(base64.b64encode(ciphertext).decode("ascii"), safe="").encode("ascii")


class Answer:
    """An HTTP answer exactly as the bytes arrived."""

    def __init__(self, raw, reset=False):
        self.raw = raw
        self.reset = reset
        head, separator, self.body = raw.partition(b"\r\n\r\n")
        self.complete_head = bool(separator)
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ", 2) if lines and lines[0] else [b"", b"0"]
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            self.headers.append((name.decode("latin-1"), value.strip().decode("latin-1")))

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key for key, _ in self.headers]


def request_bytes(target, method="GET", body=b"", headers=(), content_length=True):
    lines = ["%s %s HTTP/1.0" % (method, target), "Host: localhost", "Connection:close"]
    lines.extend(headers)
    if content_length and (body or method == "POST"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange_raw(port, data, secure=False, host="localhost"):
    sock = socket.create_connection(("127.0.0.1", port), timeout=15)
    if secure:
        sock = client_context().wrap_socket(sock, server_hostname=host)
    chunks = []
    reset = False
    try:
        sock.sendall(data)
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                reset = True
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        sock.close()
    return Answer(b"".join(chunks), reset)


class _LineList(logging.Handler):
    def __init__(self, lines):
        super().__init__()
        self.lines = lines

    def emit(self, record):
        self.lines.append(self.format(record))


def capture_log_lines(test):
    """The server's log lines (the text after the time) from now until the
    test ends, kept off the console."""
    lines = []
    logger = logging.getLogger(console_log.LOGGER_NAME)
    handler = _LineList(lines)
    saved = logger.level, logger.propagate
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.addHandler(handler)

    def restore():
        logger.removeHandler(handler)
        logger.setLevel(saved[0])
        logger.propagate = saved[1]
    test.addCleanup(restore)
    return lines


class ServerTestCase(unittest.TestCase):
    """A fresh server on free ports for each test, HTTP and HTTPS."""

    def setUp(self):
        self.server = DevServer("127.0.0.1", 0, 0, tls.server_context(
            os.path.join(test_certs(), tls.SERVER_PEM), os.path.join(test_certs(), tls.SERVER_KEY)))
        self.log_lines = capture_log_lines(self)  # and so keep the test output readable
        self.server.start()
        self.addCleanup(self.server.stop)

    def call(self, target, method="GET", body=b"", headers=(), secure=False, content_length=True):
        port = self.server.https_port if secure else self.server.http_port
        return exchange_raw(port, request_bytes(target, method, body, headers, content_length), secure)

    def admin(self, path, payload=None):
        """Admin call; returns (status, decoded JSON)."""
        body = b"" if payload is None else json.dumps(payload).encode("utf-8")
        answer = self.call(path, "GET" if payload is None else "POST", body)
        return answer.status, json.loads(answer.body.decode("utf-8"))

    def admin_ok(self, path, payload=None):
        status, data = self.admin(path, payload)
        self.assertEqual(200, status, data)
        return data

    def stamp(self):
        answer = self.call("/api.php?a=common&m=stamp")
        self.assertEqual(200, answer.status)
        return json.loads(answer.body)["stamp"].encode("ascii")

    def data_get(self, stamp, token=b"user", app=b"app", current=b"", target=b"", vt=b"7",
                 signature=None, secure=False):
        signature = sign(stamp, token) if signature is None else signature
        query = b"a=increment&m=dataGet&stamp=%s&sign=%s&qt=%s&app=%s&current_version=%s" \
                b"&target_version=%s&vt=%s" % (stamp, signature, token, app, current, target, vt)
        return self.call("/api.php?" + query.decode("latin-1"), secure=secure)

    def upload(self, stamp, data, full=True, token=b"user", app=b"app", current=b"", force=False,
               supply=b"0", vt=b"9", digest=None, signature=None, ext_data=" upload_by=PC1",
               sid=None, secure=False, headers=()):
        signature = sign(stamp, token) if signature is None else signature
        digest = hashlib.md5(data).hexdigest().encode("ascii") if digest is None else digest
        query = b"a=increment&m=%s&stamp=%s&sign=%s&qt=%s&app=%s&src=1&current_version=%s%s" \
                b"&md5=%s&supply=%s&vt=%s" % (b"dataUpload" if full else b"dataAdd", stamp, signature,
                                              token, app, current, b"&force=1" if force else b"",
                                              digest, supply, vt)
        if sid is not None:
            query += b"&sid=" + sid
        headers = tuple(headers) + (() if ext_data is None else ("Ext-Data: " + ext_data,))
        return self.call("/api.php?" + query.decode("latin-1"), "POST", data, headers, secure=secure)
