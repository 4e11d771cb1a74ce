"""What each listener serves: its route table, and what its routes do with
a request that has been read whole, faults and the request log included.

Both listeners serve the data API (with the locator's lookups) and the
proxy check; the admin endpoint is served on plain HTTP only, and the
HTTPS table answers its paths with a 404, so that port stays the data API
alone. Every request to a route but the admin's is an entry in the
request log, and takes a scripted fault unless it is a lookup (lookups are
scripted through /admin/locator instead).
"""

import enum
import json
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from . import protocol
from .data_api import ApiRequest
from .faults import Fault
from .locator import is_lookup
from .raw_headers import RawHeaders
from .reply import Reply
from .server_state import ServerState

API_PATH = "/api.php"
PROXY_CHECK_PATH = "/proxyerr.php"
ADMIN_PREFIX = "/admin"


class Scheme(enum.StrEnum):
    HTTP = "http"
    HTTPS = "https"


@dataclass(frozen=True)
class Exchange:
    """One request as it arrived, body read whole."""

    scheme: Scheme
    method: str
    # The path and query of the request line, decoded as Latin-1 (so one
    # character per byte received).
    target: str
    version: str
    headers: RawHeaders
    body: bytes
    peer: str

    @property
    def path(self) -> str:
        return self.target.partition("?")[0]

    @property
    def raw_query(self) -> bytes:
        return self.target.partition("?")[2].encode("latin-1")


@dataclass(frozen=True)
class Answer:
    reply: Reply
    # The fault that shaped the reply.
    fault: Fault | None = None


Serve = Callable[[Exchange], Answer]


@dataclass(frozen=True)
class Route:
    path: str
    serve: Serve
    # Also every path below: path + "/...".
    subtree: bool = False

    def matches(self, path: str) -> bool:
        return path == self.path or (self.subtree and path.startswith(self.path + "/"))


class RouteTable:
    """A listener's routes, tried in order; fallback serves any other path."""

    def __init__(self, routes: Sequence[Route], fallback: Serve) -> None:
        self.routes = tuple(routes)
        self.fallback = fallback

    def serve(self, exchange: Exchange) -> Answer:
        path = exchange.path
        for route in self.routes:
            if route.matches(path):
                return route.serve(exchange)
        return self.fallback(exchange)


@dataclass(frozen=True)
class _Handled:
    """What a logged route made of a request."""

    reply: Reply
    # What it adds to the log entry's "parsed".
    fields: dict[str, Any]
    fault: Fault | None = None


_Respond = Callable[[ApiRequest], _Handled]


def _no_body(result: object) -> bytes:
    return b""


class _Services:
    """The routes' work over the shared state."""

    def __init__(self, state: ServerState) -> None:
        self.state = state

    def admin(self, exchange: Exchange) -> Answer:
        status, payload = self.state.admin.handle(exchange.method, exchange.path,
                                                  exchange.raw_query, exchange.body)
        data = json.dumps(payload, separators=(",", ":")).encode("utf-8")
        return Answer(Reply(status=status, body=data, content_type="application/json"))

    @staticmethod
    def admin_elsewhere(exchange: Exchange) -> Answer:
        return Answer(Reply(status=404, body=b"the admin endpoint is on the plain HTTP port\n"))

    def api(self, exchange: Exchange) -> Answer:
        return self._logged(exchange, self._api, form_allowed=True)

    def proxy_check(self, exchange: Exchange) -> Answer:
        return self._logged(exchange, lambda request: self._fixed(
            request, Reply(body=b"proxy check ok\n")))

    def not_found(self, exchange: Exchange) -> Answer:
        return self._logged(exchange, lambda request: self._fixed(
            request, Reply(status=404, body=b"not found\n")))

    # -- the logged routes ---------------------------------------------

    def _logged(self, exchange: Exchange, respond: _Respond, form_allowed: bool = False) -> Answer:
        """Answers through respond and records the request, what was made
        of it and the answer in the request log, before the answer goes."""
        path, raw_query = exchange.path, exchange.raw_query
        entry = self.state.log.new_entry(exchange.scheme, exchange.method, path, raw_query,
                                         exchange.version, exchange.headers, exchange.body,
                                         exchange.peer)
        request = ApiRequest(exchange.scheme, exchange.method, path, raw_query, exchange.headers,
                             exchange.body, form_allowed=form_allowed)
        a, m = request.action()
        handled = respond(request)
        reply, fault = handled.reply, handled.fault
        entry["parsed"] = {
            "a": a,
            "m": m,
            "params": {name: protocol.url_decode(value).decode("latin-1")
                       for name, value in request.params},
            "form": request.form,
            **handled.fields,
        }
        entry["response"] = {
            "status": reply.status,
            "api_result": reply.api_result,
            "headers": [[n, v] for n, v in reply.header_lines()],
            "body_length": len(reply.body),
            "fault": None if fault is None else fault.id,
        }
        self.state.log.append(entry)
        return Answer(reply, fault)

    def _take_fault(self, request: ApiRequest) -> Fault | None:
        a, m = request.action()
        return self.state.faults.take({"a": a, "m": m, "path": request.path,
                                       "scheme": request.scheme, "method": request.method})

    def _fixed(self, request: ApiRequest, reply: Reply) -> _Handled:
        """A fixed answer, bent by a fault when one matches."""
        fault = self._take_fault(request)
        if fault is not None:
            fault.apply(reply, _no_body)
        return _Handled(reply, {}, fault)

    def _api(self, request: ApiRequest) -> _Handled:
        if is_lookup(request.method, request.params):
            return self._lookup(request)
        api = self.state.data_api
        fault = self._take_fault(request)
        if fault is None or fault.process:
            reply, fields = api.handle(request)
        else:
            reply, fields = api.scripted_reply(request), {"processed": False}
        if fault is not None:
            fault.apply(reply, lambda result: api.default_body(request, result))
        return _Handled(reply, fields, fault)

    def _lookup(self, request: ApiRequest) -> _Handled:
        token = request.decoded("qt")
        assert token is not None, "a lookup has one qt"
        status, body, sid, override = self.state.locator.answer(token)
        fields = {"lookup": True, "token": token.decode("latin-1"), "sid": sid,
                  "override": override, "reply": body.decode("latin-1")}
        return _Handled(Reply(status=status, body=body, content_type="application/json"), fields)


def listener_routes(scheme: Scheme, state: ServerState) -> RouteTable:
    """The route table of the listener for scheme."""
    services = _Services(state)
    admin = services.admin if scheme is Scheme.HTTP else services.admin_elsewhere
    return RouteTable([Route(ADMIN_PREFIX, admin, subtree=True),
                       Route(API_PATH, services.api),
                       Route(PROXY_CHECK_PATH, services.proxy_check)],
                      fallback=services.not_found)
