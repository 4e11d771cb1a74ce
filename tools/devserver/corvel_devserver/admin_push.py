"""Admin routes of the locator and the message server; Admin merges them
into its own table. Handlers take (query, data) like Admin's and raise
PushError or LocatorError, which carry their HTTP status."""

from .locator import LocatorError
from .push_frames import PushError, SendPlan

ROUTES = [
    ("GET", "/admin/locator", "lookups so far, issued sids, pending overrides"),
    ("POST", "/admin/locator", "{\"body_text\", \"status\", \"count\"} for the next lookups, or "
                               "{\"clear\": true}"),
    ("GET", "/admin/push/sessions", "message server sessions: sid, connected, handshake"),
    ("POST", "/admin/push/send", "{\"sid\", \"frames\": [{\"id\", \"payload_b64\", \"lead\", "
                                 "\"length_byte\"}] | \"raw_b64\", \"split\", \"write_gap_ms\", "
                                 "\"repeat\", \"interval_us\"}"),
    ("POST", "/admin/push/close", "{\"sid\": ...} or {\"all\": true}: close session connections"),
    ("POST", "/admin/push/refuse", "{\"refuse\": true|false}: close or reopen the push port"),
]


def _only(data, allowed):
    unknown = sorted(set(data) - set(allowed))
    if unknown:
        raise PushError("unknown field(s): %s" % ", ".join(unknown))


class PushAdmin:
    def __init__(self, state):
        self.state = state

    def routes(self):
        return {
            ("GET", "/admin/locator"): self._locator,
            ("POST", "/admin/locator"): self._locator_override,
            ("GET", "/admin/push/sessions"): self._sessions,
            ("POST", "/admin/push/send"): self._send,
            ("POST", "/admin/push/close"): self._close,
            ("POST", "/admin/push/refuse"): self._refuse,
        }

    def _push(self):
        if self.state.push is None:
            raise PushError("this server runs no message server", status=409)
        return self.state.push

    def _locator(self, query, data):
        return self.state.locator.describe()

    def _locator_override(self, query, data):
        if not data:
            raise LocatorError("give body_text, status or both, or clear")
        return self.state.locator.override(data)

    def _sessions(self, query, data):
        return self._push().sessions()

    def _send(self, query, data):
        plan = SendPlan(data)
        return self._push().send(plan)

    def _close(self, query, data):
        _only(data, ("sid", "all"))
        every = data.get("all", False)
        sid = data.get("sid")
        if not isinstance(every, bool) or (sid is not None and not isinstance(sid, str)):
            raise PushError("all is true or false, sid is text")
        if every and sid is not None:
            raise PushError("give sid or all, not both")
        return self._push().close(sid, every)

    def _refuse(self, query, data):
        _only(data, ("refuse",))
        refusing = data.get("refuse")
        if not isinstance(refusing, bool):
            raise PushError("refuse is true or false")
        return self._push().refuse(refusing)

