"""The HTTP and HTTPS listeners: a socket each, the TLS handshake, reading
a request and writing its answer, one log line per request.

The handler writes answers itself instead of through send_response, so
that a scripted fault can lie about Content-Length or cut the connection
part way through the body. Nothing a client sends may stop the server: a
broken request gets an HTTP error, a failing handshake or a vanished peer
one log line.
"""

import logging
import socket
import socketserver
import ssl
import struct
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

from .console_log import printable, shown
from .faults import Fault
from .raw_headers import LineRecorder, raw_header_lines
from .reply import Cut, DropMode, Reply
from .console import Stream
from .routing import Exchange, RouteTable, Scheme
from .tls import CertificateChoice

MAX_REQUEST_BODY = 64 * 1024 * 1024
# A client that stops talking is dropped after this long.
SOCKET_TIMEOUT_SECONDS = 60

PEER_GONE = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, socket.timeout,
             ssl.SSLError)

log = logging.getLogger(__name__)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "corvel-devserver"
    sys_version = ""
    timeout = SOCKET_TIMEOUT_SECONDS
    # Even an unreadable request line gets a status line and headers back.
    default_request_version = "HTTP/1.0"
    server: "HttpListener"
    rfile: Any

    def setup(self) -> None:
        super().setup()
        self.rfile = LineRecorder(self.rfile)

    def do_GET(self) -> None:
        self._serve()

    do_POST = do_GET
    do_PUT = do_GET
    do_DELETE = do_GET

    def _serve(self) -> None:
        try:
            body = self._read_body()
            if body is None:
                return
            exchange = Exchange(self.server.scheme, self.command, self.path, self.request_version,
                                raw_header_lines(self.rfile.lines), body, self.client_address[0])
            answer = self.server.routes.serve(exchange)
            self._log_request(answer.reply, answer.fault, streamed=answer.stream is not None)
            self._write(answer.reply)
            if answer.stream is not None:
                self._stream(answer.stream)
        except PEER_GONE:
            raise
        except Exception:
            # A bug in this server: the client gets a plain 500, the log the
            # whole story, and the server keeps serving.
            log.error("%s %s internal error on %s %s", self.server.scheme, self.client_address[0],
                      self.command, shown(self.path), exc_info=True)
            try:
                self._write(Reply(status=500, body=b"internal error\n"))
            except OSError:
                pass

    # -- reading and writing -------------------------------------------

    def _read_body(self) -> bytes | None:
        """The request body, or None after an error answer was sent."""
        length_text = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding"):
            self._plain(411, b"send a Content-Length, not a transfer encoding\n")
            return None
        if length_text is None:
            return b""
        try:
            length = int(length_text)
        except ValueError:
            length = -1
        if length < 0:
            self._plain(400, b"bad Content-Length\n")
            return None
        if length > MAX_REQUEST_BODY:
            self._plain(413, b"request body too large\n")
            return None
        body = self.rfile.read(length)
        if len(body) != length:
            self.close_connection = True
            log.info("%s %s %s: body ended after %d of %d bytes", self.server.scheme,
                     self.client_address[0], self.command, len(body), length)
            return None
        return body

    def _plain(self, status: int, text: bytes) -> None:
        reply = Reply(status=status, body=text)
        self._log_request(reply, None)
        self._write(reply)

    def _write(self, reply: Reply) -> None:
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        self.close_connection = True
        self.wfile.write(reply.head_bytes())
        body = reply.body if reply.cut is None else reply.body[:reply.cut.after]
        if reply.trickle_ms and not self._trickle(body, reply.trickle_ms):
            return
        if not reply.trickle_ms:
            self.wfile.write(body)
        if reply.cut is None:
            return
        self.wfile.flush()
        self._cut(reply.cut)

    def _trickle(self, body: bytes, gap_ms: int) -> bool:
        """Sends body a byte at a time; False when the reader went away,
        which is what a client with a time limit does."""
        try:
            for index in range(len(body)):
                self.wfile.write(body[index:index + 1])
                self.wfile.flush()
                time.sleep(gap_ms / 1000.0)
        except (OSError, ssl.SSLError):
            self.close_connection = True
            return False
        return True

    def _stream(self, stream: Stream) -> None:
        """Runs a streamed body until it ends; a reader that goes away
        ends it quietly, as closing a browser tab does."""
        def write(data: bytes) -> None:
            self.wfile.write(data)
            self.wfile.flush()
        try:
            stream(write)
        except (OSError, ssl.SSLError):
            pass

    def _cut(self, cut: Cut) -> None:
        """Ends the connection abruptly, as a failing network would."""
        connection = self.connection
        try:
            if cut.mode is DropMode.RESET:
                # Linger on with a zero time: close sends RST.
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            connection.close()
        except OSError:
            pass

    def _log_request(self, reply: Reply, fault: Fault | None, streamed: bool = False) -> None:
        text = "%s %s %s %s -> %d" % (self.server.scheme, self.client_address[0], self.command,
                                       shown(self.path), reply.status)
        if reply.api_result is not None:
            text += " API-RESULT %s" % reply.api_result
        text += " (event stream)" if streamed else " (%d bytes)" % len(reply.body)
        if fault is not None:
            text += " [fault %d]" % fault.id
        log.info("%s", text)

    def log_message(self, format: str, *args: Any) -> None:
        # Malformed requests that http.server answers itself end up here.
        log.info("%s %s %s", self.server.scheme, self.client_address[0], printable(format % args))

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        # _log_request writes the one line per request instead.
        pass


class HttpListener(ThreadingHTTPServer):
    """One port. The TLS handshake runs on the connection's own thread, so
    a slow or failing client never holds up the accept loop."""

    daemon_threads = True
    # socketserver's 5 overflows under a few dozen clients at once: the kernel
    # then drops handshakes, and each costs the client a retransmission of a
    # second or more.
    request_queue_size = 128

    def __init__(self, address: tuple[str, int], family: socket.AddressFamily, scheme: Scheme,
                 routes: RouteTable, ssl_context: ssl.SSLContext | None = None,
                 certificate: CertificateChoice | None = None) -> None:
        self.address_family = family
        self.scheme = scheme
        self.routes = routes
        self.ssl_context = ssl_context
        self.certificate = certificate or CertificateChoice()
        super().__init__(address, Handler)

    def server_bind(self) -> None:
        # HTTPServer would look the host's full name up in DNS, which can
        # stall start-up for seconds on a machine without a resolver.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        # An address of an IP family: the host is text.
        self.server_name = host if isinstance(host, str) else bytes(host).decode("ascii")
        self.server_port = port

    @property
    def port(self) -> int:
        return self.server_address[1]

    def finish_request(self, request: Any, client_address: Any) -> None:
        if self.ssl_context is None:
            self.RequestHandlerClass(request, client_address, self)
            return
        request.settimeout(SOCKET_TIMEOUT_SECONDS)
        try:
            secured = self.certificate.context(self.ssl_context).wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as problem:
            log.info("https %s TLS handshake failed: %s", client_address[0],
                     getattr(problem, "reason", None) or problem)
            return
        try:
            handler = self.RequestHandlerClass(secured, client_address, self)
            if getattr(handler, "raw_requestline", None) == b"":
                # WinINet under Wine checks the certificate only once the
                # handshake is done, and hangs up when it does not trust it:
                # this is all the server sees of that.
                log.info("https %s TLS connection closed after the handshake without a request "
                         "(did the client refuse the certificate?)", client_address[0])
        finally:
            try:
                secured.close()
            except OSError:
                pass

    def handle_error(self, request: Any, client_address: Any) -> None:
        problem = sys.exc_info()[1]
        if isinstance(problem, PEER_GONE):
            log.info("%s %s connection lost: %s", self.scheme, client_address[0],
                     type(problem).__name__)
            return
        # A bug in this server: say so in full, keep serving.
        log.error("%s %s internal error: %s", self.scheme, client_address[0], problem, exc_info=True)
