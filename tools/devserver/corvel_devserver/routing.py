"""What each listener serves: its route table, and what its routes do with
a request that has been read whole, faults and the request log included.

Both listeners serve the data API (with the locator's lookups) and the
proxy check; the admin endpoint and the console are served on plain HTTP
only, behind the admin guard, and the HTTPS table answers their paths with
a 404, so that port stays the data API alone. Every request to a route but
those two is an entry in the request log, and takes a scripted fault
unless it is a lookup (lookups are scripted through /admin/locator
instead).
"""

import enum
import json
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from . import console, protocol
from .console import Stream
from .data_api import ApiRequest
from .faults import Fault
from .key_api import ACTION as KEY_ACTION
from .locator import is_lookup
from .raw_headers import RawHeaders, find_header
from .reply import Reply
from .server_state import ServerState

API_PATH = "/api.php"
PROXY_CHECK_PATH = "/proxyerr.php"
ADMIN_PREFIX = "/admin"


class Scheme(enum.StrEnum):
    HTTP = "http"
    HTTPS = "https"


class Service(enum.StrEnum):
    """What a request log entry was for (its "service")."""

    DATA_API = "data API"
    KEY_SERVICE = "key service"
    LOCATOR = "locator"
    PROXY_CHECK = "proxy check"
    OTHER = "other path"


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
    # Writes the body after the head, for as long as it runs (the
    # console's events); reply.body is then empty.
    stream: Stream | None = None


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
    service: Service = Service.DATA_API


_Respond = Callable[[ApiRequest], _Handled]


def _no_body(result: object) -> bytes:
    return b""


class _Services:
    """The routes' work over the shared state."""

    def __init__(self, state: ServerState) -> None:
        self.state = state

    def admin(self, exchange: Exchange) -> Answer:
        refusal = self._refusal(exchange)
        if refusal is not None:
            status, payload = 403, {"error": refusal}
        else:
            status, payload = self.state.admin.handle(exchange.method, exchange.path,
                                                      exchange.raw_query, exchange.body)
        data = json.dumps(payload, separators=(",", ":")).encode("utf-8")
        return Answer(Reply(status=status, body=data, content_type="application/json"))

    def console(self, exchange: Exchange) -> Answer:
        refusal = self._refusal(exchange)
        if refusal is not None:
            return Answer(Reply(status=403, body=refusal.encode("latin-1", "replace") + b"\n"))
        if exchange.method not in ("GET", "HEAD"):
            return Answer(Reply(status=405, body=b"the console's files are read with GET\n"))
        if exchange.path != console.EVENTS:
            return Answer(console.static_file(exchange.path))
        # A browser that reconnects names the last entry it had.
        query = dict(protocol.parse_query(exchange.raw_query))
        since = console.last_event_id(find_header(exchange.headers, "Last-Event-ID"),
                                      self.state.changes.instance)
        if since is None and "since" in query:
            since = console.last_event_id(query["since"].decode("latin-1"))
        events = console.EventStream(self.state.log, self.state.changes, since, self.state.ports,
                                     cut_bodies=query.get("cut") == b"1")
        return Answer(events.reply(), stream=events.run)

    def _refusal(self, exchange: Exchange) -> str | None:
        return self.state.guard.refusal(exchange.method, exchange.headers, exchange.peer)

    @staticmethod
    def elsewhere(exchange: Exchange) -> Answer:
        what = "the console" if exchange.path.startswith(console.PREFIX) else "the admin endpoint"
        return Answer(Reply(status=404, body=b"%s is on the plain HTTP port\n" % what.encode()))

    def api(self, exchange: Exchange) -> Answer:
        return self._logged(exchange, self._api, form_allowed=True)

    def proxy_check(self, exchange: Exchange) -> Answer:
        return self._logged(exchange, lambda request: self._fixed(
            request, Reply(body=b"proxy check ok\n"), Service.PROXY_CHECK))

    def not_found(self, exchange: Exchange) -> Answer:
        return self._logged(exchange, lambda request: self._fixed(
            request, Reply(status=404, body=b"not found\n"), Service.OTHER))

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
        entry["service"] = handled.service.value
        entry["response"] = {
            "status": reply.status,
            "api_result": reply.api_result,
            "headers": [[n, v] for n, v in reply.header_lines()],
            "body_length": len(reply.body),
            "fault": None if fault is None else fault.id,
            **self._answer_body(reply),
        }
        self.state.log.append(entry)
        return Answer(reply, fault)

    def _answer_body(self, reply: Reply) -> dict[str, Any]:
        """The answer's body as the log keeps it, a record stream's layout
        with it; a user key never."""
        if reply.secret:
            return {"body_b64": None, "body_truncated": False,
                    "body_withheld": "the answer carries the user key"}
        kept, truncated = self.state.log.kept_body(reply.body)
        fields: dict[str, Any] = {"body_b64": kept, "body_truncated": truncated}
        if reply.content_type == protocol.RECORD_STREAM_TYPE:
            try:
                fields["records"] = protocol.record_layout(reply.body)
            except ValueError as problem:
                fields["records_error"] = str(problem)
        return fields

    def _take_fault(self, request: ApiRequest) -> Fault | None:
        a, m = request.action()
        return self.state.faults.take({"a": a, "m": m, "path": request.path,
                                       "scheme": request.scheme, "method": request.method})

    def _fixed(self, request: ApiRequest, reply: Reply, service: Service) -> _Handled:
        """A fixed answer, bent by a fault when one matches."""
        fault = self._take_fault(request)
        if fault is not None:
            fault.apply(reply, _no_body)
        return _Handled(reply, {}, fault, service)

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
        service = Service.KEY_SERVICE if request.action() == KEY_ACTION else Service.DATA_API
        return _Handled(reply, fields, fault, service)

    def _lookup(self, request: ApiRequest) -> _Handled:
        token = request.decoded("qt")
        assert token is not None, "a lookup has one qt"
        status, body, sid, override = self.state.locator.answer(token)
        fields = {"lookup": True, "token": token.decode("latin-1"), "sid": sid,
                  "override": override, "reply": body.decode("latin-1")}
        return _Handled(Reply(status=status, body=body, content_type="application/json"), fields,
                        service=Service.LOCATOR)


def listener_routes(scheme: Scheme, state: ServerState) -> RouteTable:
    """The route table of the listener for scheme."""
    services = _Services(state)
    plain = scheme is Scheme.HTTP
    return RouteTable([Route(ADMIN_PREFIX, services.admin if plain else services.elsewhere,
                             subtree=True),
                       Route(console.PREFIX, services.console if plain else services.elsewhere,
                             subtree=True),
                       Route(API_PATH, services.api),
                       Route(PROXY_CHECK_PATH, services.proxy_check)],
                      fallback=services.not_found)
