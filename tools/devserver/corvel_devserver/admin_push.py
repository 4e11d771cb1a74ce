"""Admin routes of the locator and the message server; Admin lists them
after its own. Handlers take (query, data) like Admin's and raise
PushError or LocatorError, which carry their HTTP status."""

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from .admin_routes import AdminRoute, JsonObject, Method
from .locator import LocatorError
from .push_frames import PushError, SendPlan
from .push_server import MessageServer

if TYPE_CHECKING:
    from .server_state import ServerState

GET, POST = Method.GET, Method.POST
# An hour: longer is a refusal until told otherwise.
MAX_REFUSE_MS = 3600000


def _only(data: JsonObject, allowed: Iterable[str]) -> None:
    unknown = sorted(set(data) - set(allowed))
    if unknown:
        raise PushError("unknown field(s): %s" % ", ".join(unknown))


class PushAdmin:
    def __init__(self, state: "ServerState") -> None:
        self.state = state

    def routes(self) -> list[AdminRoute]:
        route = AdminRoute
        return [
            route(GET, "/admin/locator", "lookups so far, issued sids, pending overrides",
                  self._locator),
            route(POST, "/admin/locator", "{\"body_text\", \"status\", \"count\"} for the next "
                                          "lookups, or {\"clear\": true}", self._locator_override),
            route(GET, "/admin/push/sessions", "message server sessions: sid, connected, "
                                               "handshake; ?since=REVISION: those changed after it",
                  self._sessions),
            route(POST, "/admin/push/send", "{\"sid\", \"frames\": [{\"id\", \"payload_b64\", "
                                            "\"lead\", \"length_byte\"}] | \"raw_b64\", \"split\", "
                                            "\"write_gap_ms\", \"repeat\", \"interval_us\"}",
                  self._send),
            route(POST, "/admin/push/close", "{\"sid\": ...} or {\"all\": true}: close session "
                                             "connections", self._close),
            route(POST, "/admin/push/refuse", "{\"refuse\": true|false, \"for_ms\"}: close or "
                                              "reopen the push port; for_ms reopens it by itself",
                  self._refuse),
        ]

    def _push(self) -> MessageServer:
        if self.state.push is None:
            raise PushError("this server runs no message server", status=409)
        return self.state.push

    def _locator(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        return self.state.locator.describe()

    def _locator_override(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        if not data:
            raise LocatorError("give body_text, status or both, or clear")
        return self.state.locator.override(data)

    def _sessions(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        since = query.get("since")
        if since is not None and not (since.isascii() and since.isdigit()):
            raise PushError("since is a revision, a whole number")
        return self._push().sessions(None if since is None else int(since))

    def _send(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        plan = SendPlan(data)
        return self._push().send(plan)

    def _close(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        _only(data, ("sid", "all"))
        every: Any = data.get("all", False)
        sid: Any = data.get("sid")
        if not isinstance(every, bool) or (sid is not None and not isinstance(sid, str)):
            raise PushError("all is true or false, sid is text")
        if every and sid is not None:
            raise PushError("give sid or all, not both")
        return self._push().close(sid, every)

    def _refuse(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        _only(data, ("refuse", "for_ms"))
        refusing = data.get("refuse")
        if not isinstance(refusing, bool):
            raise PushError("refuse is true or false")
        for_ms: Any = data.get("for_ms")
        if for_ms is not None:
            if not refusing:
                raise PushError("for_ms goes with refuse true")
            if isinstance(for_ms, bool) or not isinstance(for_ms, int) or \
                    not 1 <= for_ms <= MAX_REFUSE_MS:
                raise PushError("for_ms is a whole number from 1 to %d" % MAX_REFUSE_MS)
        return self._push().refuse(refusing, for_ms)
