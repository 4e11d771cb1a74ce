"""The server as a whole: its three ports bound at construction (a port
that cannot be had is one PortInUse naming it), then start and stop."""

import errno
import socket
import ssl
import threading

from . import defaults
from .changes import Topic
from .defaults import Port
from .listeners import HttpListener
from .push_server import MessageServer
from .routing import Scheme, listener_routes
from .server_state import ServerState

_PORT_OF = {Scheme.HTTP: Port.HTTP, Scheme.HTTPS: Port.HTTPS}


def url_host(host: str) -> str:
    """The host as a URL or an address with a port writes it."""
    return "[%s]" % host if ":" in host else host


def reachable_address(host: str) -> str:
    """The address a lookup names: the listening one, loopback for a
    wildcard."""
    return {"0.0.0.0": "127.0.0.1", "::": "::1", "": "127.0.0.1"}.get(host, host)


class PortInUse(Exception):
    """A port that cannot be listened on; the message names it."""

    def __init__(self, port: Port, host: str, number: int, problem: OSError) -> None:
        reason = "address already in use" if problem.errno == errno.EADDRINUSE else \
            (problem.strerror or str(problem))
        super().__init__("cannot listen on %s:%d for %s (%s): %s" % (
            url_host(host), number, port.purpose, port.option, reason))


class DevServer:
    """The HTTP and HTTPS listeners and the message server over one shared
    state.

    Port 0 picks a free port (the message server's default here, so that
    tests never meet on one); http_port, https_port and push_port tell the
    ports really used once the server is constructed. Without ssl_context
    there is no HTTPS port.
    """

    def __init__(self, host: str = defaults.HOST, http_port: int = Port.HTTP.default,
                 https_port: int = Port.HTTPS.default, ssl_context: ssl.SSLContext | None = None,
                 state: ServerState | None = None, push_port: int = defaults.ANY_PORT) -> None:
        self.state = state or ServerState()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listeners: list[HttpListener] = []
        self._push: MessageServer | None = None
        self._threads: list[threading.Thread] = []
        try:
            self._listeners.append(self._listen(host, http_port, family, Scheme.HTTP, None))
            if ssl_context is not None:
                self._listeners.append(self._listen(host, https_port, family, Scheme.HTTPS,
                                                    ssl_context))
            try:
                self._push = MessageServer(host, push_port, family, self.state.locator)
            except OSError as problem:
                raise PortInUse(Port.PUSH, host, push_port, problem) from None
        except PortInUse:
            self.close()
            raise
        self.state.push = self._push
        self._push.on_change = self.state.changes.hook(Topic.PUSH)
        self.state.locator.ip = reachable_address(host)
        self.state.locator.port = self._push.port
        self.state.ports = {"http": self.http_port, "https": self.https_port, "push": self._push.port}

    def _listen(self, host: str, port: int, family: socket.AddressFamily, scheme: Scheme,
                context: ssl.SSLContext | None) -> HttpListener:
        try:
            return HttpListener((host, port), family, scheme, listener_routes(scheme, self.state),
                                context, self.state.certificate)
        except OSError as problem:
            raise PortInUse(_PORT_OF[scheme], host, port, problem) from None

    def port(self, scheme: Scheme) -> int | None:
        for listener in self._listeners:
            if listener.scheme is scheme:
                return listener.port
        return None

    @property
    def http_port(self) -> int | None:
        return self.port(Scheme.HTTP)

    @property
    def https_port(self) -> int | None:
        return self.port(Scheme.HTTPS)

    @property
    def push_port(self) -> int | None:
        return None if self._push is None else self._push.port

    def start(self) -> "DevServer":
        for listener in self._listeners:
            thread = threading.Thread(target=listener.serve_forever, kwargs={"poll_interval": 0.1},
                                      name="devserver-" + listener.scheme, daemon=True)
            thread.start()
            self._threads.append(thread)
        assert self._push is not None
        self._push.start()
        return self

    def stop(self) -> None:
        # Console event streams end first, so their threads are not left waiting.
        self.state.changes.close()
        for listener in self._listeners:
            if self._threads:
                listener.shutdown()
        for thread in self._threads:
            thread.join()
        self._threads = []
        self.close()

    def close(self) -> None:
        """Frees every port at once; stop ends the threads first."""
        for listener in self._listeners:
            listener.server_close()
        self._listeners = []
        if self._push is not None:
            self._push.stop()
            self._push = None
            self.state.push = None
