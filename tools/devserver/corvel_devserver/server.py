"""HTTP and HTTPS listeners, request handling and the per-request log line;
the message server's TCP port beside them (push_server).

The handler writes answers itself instead of through send_response, so
that a scripted fault can lie about Content-Length or cut the connection
part way through the body. Nothing a client sends may stop the server: a
broken request gets an HTTP error, a failing handshake or a vanished peer
one log line.
"""

import errno
import json
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import protocol, tls
from .admin import Admin
from .data_api import ApiRequest, DataApi
from .faults import FaultPlan
from .key_api import KeyApi
from .locator import Locator, is_lookup
from .push_server import MessageServer
from .reply import Reply
from .request_log import RequestLog
from .stamps import StampBook
from .store import Store
from .switch_api import SwitchApi

API_PATH = "/api.php"
PROXY_CHECK_PATH = "/proxyerr.php"
ADMIN_PREFIX = "/admin"
MAX_REQUEST_BODY = 64 * 1024 * 1024
# A client that stops talking is dropped after this long.
SOCKET_TIMEOUT_SECONDS = 60
DEFAULT_IDENTITY_KEY = "corvel-development-identity-key!"

_PEER_GONE = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, socket.timeout,
              ssl.SSLError)

# A request target may carry control bytes (ESC, say); escaped, they cannot
# drive the terminal that shows the log. The request log keeps them exactly.
_CONTROL_ESCAPES = {c: "\\x%02x" % c for c in list(range(0x20)) + list(range(0x7f, 0xa0))}


def printable(text):
    """Client text for a log line, control characters escaped."""
    return text.translate(_CONTROL_ESCAPES)


class LineLog:
    """One line per event, to stderr or a file, whole lines only."""

    def __init__(self, stream=None):
        self._stream = stream if stream is not None else sys.stderr
        self._lock = threading.Lock()

    def line(self, text):
        now = time.time()
        stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (now % 1 * 1000)
        with self._lock:
            try:
                self._stream.write("%s %s\n" % (stamp, text))
                self._stream.flush()
            except (OSError, ValueError):
                pass


class ServerState:
    """Everything the listeners share."""

    def __init__(self, db_path=":memory:", identity_key=DEFAULT_IDENTITY_KEY, log=None):
        self.stamps = StampBook()
        self.store = Store(db_path)
        self.faults = FaultPlan()
        self.log = RequestLog()
        self.data_api = DataApi(self.stamps, self.store)
        # The key text for the identity blobs that switch requests carry.
        self.identity_key = identity_key
        SwitchApi(self.data_api, self.store, identity_key).register()
        KeyApi(self.data_api, self.store).register()
        self.locator = Locator()
        # The MessageServer, once DevServer has bound its port.
        self.push = None
        self.admin = Admin(self)
        self.lines = log or LineLog()
        # Set through the admin endpoint: the HTTPS port then presents a
        # certificate that no client trusts, until reset.
        self.untrusted_tls = False
        self._untrusted_context = None
        self._tls_lock = threading.Lock()

    def reset(self):
        self.store.reset()
        self.stamps.reset()
        self.faults.clear()
        self.log.clear()
        self.untrusted_tls = False
        self.locator.reset()
        if self.push is not None:
            self.push.reset()

    def tls_context(self, trusted_context):
        """The context for a new HTTPS connection."""
        if not self.untrusted_tls:
            return trusted_context
        with self._tls_lock:
            if self._untrusted_context is None:
                self._untrusted_context = tls.untrusted_context()
            return self._untrusted_context

    def close(self):
        self.store.close()


class _LineRecorder:
    """Wraps the request stream and keeps the lines read through readline,
    which http.server uses for the request line and the headers only; the
    parsed headers lose the blanks after the colon, the log must not."""

    def __init__(self, stream):
        self._stream = stream
        self.lines = []

    def readline(self, limit=-1):
        line = self._stream.readline(limit)
        self.lines.append(line)
        return line

    def read(self, size=-1):
        return self._stream.read(size)

    def close(self):
        self._stream.close()


def raw_header_lines(lines):
    """(name, value) pairs from the recorded lines, values exactly as sent
    after the colon (leading blanks kept); folded lines join their header."""
    headers = []
    for line in lines[1:]:
        text = line.decode("latin-1").rstrip("\r\n")
        if not text:
            break
        if text[0] in " \t" and headers:
            headers[-1] = (headers[-1][0], headers[-1][1] + "\r\n" + text)
            continue
        name, _, value = text.partition(":")
        headers.append((name, value))
    return headers


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "corvel-devserver"
    sys_version = ""
    timeout = SOCKET_TIMEOUT_SECONDS
    # Even an unreadable request line gets a status line and headers back.
    default_request_version = "HTTP/1.0"

    def setup(self):
        super().setup()
        self.rfile = _LineRecorder(self.rfile)

    def do_GET(self):
        self._dispatch()

    do_POST = do_GET
    do_PUT = do_GET
    do_DELETE = do_GET

    # -- dispatch ------------------------------------------------------

    def _dispatch(self):
        try:
            self._route()
        except _PEER_GONE:
            raise
        except Exception:
            # A bug in this server: the client gets a plain 500, the log the
            # whole story, and the server keeps serving.
            self.server.state.lines.line("%s %s internal error on %s %s\n%s" % (
                self.server.scheme, self.client_address[0], self.command,
                printable(self.path[:200]), traceback.format_exc().rstrip()))
            try:
                self._write(Reply(status=500, body=b"internal error\n"))
            except OSError:
                pass

    def _route(self):
        state = self.server.state
        scheme = self.server.scheme
        path, _, query_text = self.path.partition("?")
        # http.server decodes the request line as Latin-1, so this gives
        # back the bytes exactly as they came.
        raw_query = query_text.encode("latin-1")
        body = self._read_body()
        if body is None:
            return
        if path == ADMIN_PREFIX or path.startswith(ADMIN_PREFIX + "/"):
            if scheme != "http":
                self._plain(404, b"the admin endpoint is on the plain HTTP port\n")
                return
            status, payload = state.admin.handle(self.command, path, raw_query, body)
            data = json.dumps(payload, separators=(",", ":")).encode("utf-8")
            reply = Reply(status=status, body=data, content_type="application/json")
            self._log_request(reply, None)
            self._write(reply)
            return

        headers = raw_header_lines(self.rfile.lines)
        entry = state.log.new_entry(scheme, self.command, path, raw_query, self.request_version,
                                    headers, body, self.client_address[0])
        request = ApiRequest(scheme, self.command, path, raw_query, headers, body,
                             form_allowed=path == API_PATH)
        a, m = request.action()
        lookup = path == API_PATH and is_lookup(self.command, request.params)
        # Lookups are scripted through /admin/locator, not by faults.
        fault = None if lookup else state.faults.take({"a": a, "m": m, "path": path,
                                                       "scheme": scheme, "method": self.command})
        if lookup:
            reply, fields = self._lookup(request)
        elif path == API_PATH:
            reply, fields = self._api(request, fault)
        elif path == PROXY_CHECK_PATH:
            reply, fields = Reply(body=b"proxy check ok\n"), {}
            if fault is not None:
                fault.apply(reply, lambda result: b"")
        else:
            reply, fields = Reply(status=404, body=b"not found\n"), {}
            if fault is not None:
                fault.apply(reply, lambda result: b"")

        entry["parsed"] = {
            "a": a,
            "m": m,
            "params": {name: protocol.url_decode(value).decode("latin-1")
                       for name, value in request.params},
            "form": request.form,
            **fields,
        }
        entry["response"] = {
            "status": reply.status,
            "api_result": reply.api_result,
            "headers": [[n, v] for n, v in reply.header_lines()],
            "body_length": len(reply.body),
            "fault": None if fault is None else fault.id,
        }
        state.log.append(entry)
        self._log_request(reply, fault)
        self._write(reply)

    def _lookup(self, request):
        token = request.decoded("qt")
        status, body, sid, override = self.server.state.locator.answer(token)
        fields = {"lookup": True, "token": token.decode("latin-1"), "sid": sid,
                  "override": override, "reply": body.decode("latin-1")}
        return Reply(status=status, body=body, content_type="application/json"), fields

    def _api(self, request, fault):
        api = self.server.state.data_api
        if fault is None or fault.process:
            reply, fields = api.handle(request)
        else:
            reply, fields = api.scripted_reply(request), {"processed": False}
        if fault is not None:
            fault.apply(reply, lambda result: api.default_body(request, result))
        return reply, fields

    # -- reading and writing -------------------------------------------

    def _read_body(self):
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
            self.server.state.lines.line("%s %s %s: body ended after %d of %d bytes" % (
                self.server.scheme, self.client_address[0], self.command, len(body), length))
            return None
        return body

    def _plain(self, status, text):
        reply = Reply(status=status, body=text)
        self._log_request(reply, None)
        self._write(reply)

    def _write(self, reply):
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        self.close_connection = True
        self.wfile.write(reply.head_bytes())
        if reply.drop_after is None:
            self.wfile.write(reply.body)
            return
        self.wfile.write(reply.body[:reply.drop_after])
        self.wfile.flush()
        self._cut(reply.drop_mode)

    def _cut(self, mode):
        """Ends the connection abruptly, as a failing network would."""
        connection = self.connection
        try:
            if mode == "reset":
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

    def _log_request(self, reply, fault):
        text = "%s %s %s %s -> %d" % (self.server.scheme, self.client_address[0], self.command,
                                       printable(self.path[:200]), reply.status)
        if reply.api_result is not None:
            text += " API-RESULT %s" % reply.api_result
        text += " (%d bytes)" % len(reply.body)
        if fault is not None:
            text += " [fault %d]" % fault.id
        self.server.state.lines.line(text)

    def log_message(self, format, *args):
        # Malformed requests that http.server answers itself end up here.
        self.server.state.lines.line("%s %s %s" % (self.server.scheme, self.client_address[0],
                                                   printable(format % args)))

    def log_request(self, code="-", size="-"):
        # _log_request writes the one line per request instead.
        pass


class _Listener(ThreadingHTTPServer):
    """One port. The TLS handshake runs on the connection's own thread, so
    a slow or failing client never holds up the accept loop."""

    daemon_threads = True

    def __init__(self, address, family, scheme, state, ssl_context=None):
        self.address_family = family
        self.scheme = scheme
        self.state = state
        self.ssl_context = ssl_context
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer would look the host's full name up in DNS, which can
        # stall start-up for seconds on a machine without a resolver.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name = host
        self.server_port = port

    def finish_request(self, request, client_address):
        if self.ssl_context is None:
            self.RequestHandlerClass(request, client_address, self)
            return
        request.settimeout(SOCKET_TIMEOUT_SECONDS)
        try:
            secured = self.state.tls_context(self.ssl_context).wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as problem:
            self.state.lines.line("https %s TLS handshake failed: %s" % (
                client_address[0], getattr(problem, "reason", None) or problem))
            return
        try:
            self.RequestHandlerClass(secured, client_address, self)
        finally:
            try:
                secured.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        kind, problem, _ = sys.exc_info()
        if isinstance(problem, _PEER_GONE):
            self.state.lines.line("%s %s connection lost: %s" % (self.scheme, client_address[0],
                                                                 kind.__name__))
            return
        # A bug in this server: say so in full, keep serving.
        self.state.lines.line("%s %s internal error: %s\n%s" % (
            self.scheme, client_address[0], problem, traceback.format_exc().rstrip()))


# What each port is for, as a start-up error names it.
_PORT_PURPOSES = {"http": "plain HTTP (--http-port)", "https": "HTTPS (--https-port)",
                  "push": "the message server (--push-port)"}


class PortInUse(Exception):
    def __init__(self, scheme, host, port, reason):
        address = "[%s]" % host if ":" in host else host
        super().__init__("cannot listen on %s:%d for %s: %s" % (
            address, port, _PORT_PURPOSES[scheme], reason))


class DevServer:
    """The HTTP and HTTPS listeners and the message server over one shared
    state.

    Port 0 picks a free port (the message server's default, so that tests
    never meet on one); http_port, https_port and push_port tell the ports
    really used once the server is constructed.
    """

    def __init__(self, host="127.0.0.1", http_port=18080, https_port=18443, ssl_context=None,
                 state=None, push_port=0):
        self.state = state or ServerState()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listeners = []
        self._push = None
        try:
            self._listeners.append(self._listen(host, http_port, family, "http", None))
            if ssl_context is not None:
                self._listeners.append(self._listen(host, https_port, family, "https", ssl_context))
            self._push = self._listen_push(host, push_port, family)
        except PortInUse:
            self.close()
            raise
        self.state.push = self._push
        self.state.locator.ip = _reachable_address(host)
        self.state.locator.port = self._push.port
        self._threads = []

    def _listen_push(self, host, port, family):
        try:
            return MessageServer(host, port, family, self.state.locator, self.state.lines)
        except OSError as problem:
            reason = "address already in use" if problem.errno == errno.EADDRINUSE else \
                (problem.strerror or str(problem))
            raise PortInUse("push", host, port, reason) from None

    def _listen(self, host, port, family, scheme, context):
        try:
            return _Listener((host, port), family, scheme, self.state, context)
        except OSError as problem:
            reason = "address already in use" if problem.errno == errno.EADDRINUSE else \
                (problem.strerror or str(problem))
            raise PortInUse(scheme, host, port, reason) from None

    def port(self, scheme):
        for listener in self._listeners:
            if listener.scheme == scheme:
                return listener.server_address[1]
        return None

    @property
    def http_port(self):
        return self.port("http")

    @property
    def https_port(self):
        return self.port("https")

    @property
    def push_port(self):
        return None if self._push is None else self._push.port

    def start(self):
        for listener in self._listeners:
            thread = threading.Thread(target=listener.serve_forever, kwargs={"poll_interval": 0.1},
                                      name="devserver-" + listener.scheme, daemon=True)
            thread.start()
            self._threads.append(thread)
        self._push.start()
        return self

    def stop(self):
        for listener in self._listeners:
            if self._threads:
                listener.shutdown()
        for thread in self._threads:
            thread.join()
        self._threads = []
        self.close()

    def close(self):
        for listener in self._listeners:
            listener.server_close()
        self._listeners = []
        if self._push is not None:
            self._push.stop()
            self._push = None
            self.state.push = None


def _reachable_address(host):
    """The address a lookup names: the listening one, loopback for a
    wildcard."""
    return {"0.0.0.0": "127.0.0.1", "::": "::1", "": "127.0.0.1"}.get(host, host)
