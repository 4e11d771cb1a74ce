"""The admin endpoint: JSON over plain HTTP under /admin/ on the HTTP port.

Tests use it to reset the server, read and clear the request log, script
faults, expire stamps, seed data units, switches and strings, read and set
user keys (the only place a key is shown), and (routes in admin_push)
script the locator and drive the message server. docs/devserver.md
lists every route. It is served only over plain HTTP, so the HTTPS port
stays the data API alone.
"""

import base64
import binascii
import json
import urllib.parse
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from . import admin_push, protocol
from .admin_routes import AdminError, AdminRoute, AdminRoutes, JsonObject, Method
from .faults import FIELD_SPECS, MATCH_KEYS, FaultError, match_values
from .locator import LocatorError
from .push_frames import PushError
from .store import Unit

if TYPE_CHECKING:
    from .server_state import ServerState

GET, POST = Method.GET, Method.POST


def _bytes_field(body: Mapping[str, Any], text_key: str, raw_key: str, what: str) -> bytes:
    """A user or app as bytes: text_key holds Latin-1 text (one character
    per byte), raw_key the escaped form as the client would send it."""
    if text_key in body and raw_key in body:
        raise AdminError(400, "give %s or %s, not both" % (text_key, raw_key))
    if raw_key in body:
        value = body[raw_key]
        if not isinstance(value, str):
            raise AdminError(400, "%s is text" % raw_key)
        try:
            return protocol.url_decode(value.encode("latin-1"))
        except UnicodeEncodeError:
            raise AdminError(400, "%s must be ASCII with %%XX escapes" % raw_key) from None
    if text_key in body:
        value = body[text_key]
        if not isinstance(value, str):
            raise AdminError(400, "%s is text" % text_key)
        try:
            return value.encode("latin-1")
        except UnicodeEncodeError:
            raise AdminError(400, "%s must be Latin-1 text; use %s with %%XX escapes for other bytes"
                             % (text_key, raw_key)) from None
    raise AdminError(400, "%s is missing (give %s or %s)" % (what, text_key, raw_key))


def _base64_field(body: dict[str, Any], key: str) -> bytes:
    try:
        return base64.b64decode(body[key], validate=True)
    except (binascii.Error, TypeError, ValueError):
        raise AdminError(400, "%s is not valid Base64" % key) from None


def _key_field(body: dict[str, Any]) -> bytes:
    """A user key as bytes: key_text is Latin-1 text (one character per
    byte), key_b64 any bytes."""
    if "key_text" in body and "key_b64" in body:
        raise AdminError(400, "give key_text or key_b64, not both")
    if "key_b64" in body:
        return _base64_field(body, "key_b64")
    if "key_text" in body:
        value = body["key_text"]
        if not isinstance(value, str):
            raise AdminError(400, "key_text is text")
        try:
            return value.encode("latin-1")
        except UnicodeEncodeError:
            raise AdminError(400, "key_text must be Latin-1 text; use key_b64 for other bytes") \
                from None
    raise AdminError(400, "the key is missing (give key_text or key_b64)")


def _describe_key(user: bytes, key: bytes) -> JsonObject:
    return {"user": user.decode("latin-1"), "key_text": key.decode("latin-1"),
            "key_b64": base64.b64encode(key).decode("ascii"), "length": len(key)}


def _escaped(raw: bytes) -> str:
    """Bytes in the escaped form the qt= and app_escaped= fields take."""
    return urllib.parse.quote_from_bytes(raw, safe="")


# A user's view shows this much of each unit's data.
SHOWN_UNIT_BYTES = 64 * 1024


def _unit_record(unit: Unit) -> JsonObject:
    """A unit for the console: its fields, the record a download carries
    it in, and the start of its data."""
    header = protocol.record_header_lines(unit.type, unit.version)
    return {
        "version": unit.version, "type": unit.type, "length": len(unit.data),
        "md5": protocol.md5_hex(unit.data),
        "record": {"header": [line.decode("latin-1") for line in header],
                   "length": len(protocol.encode_record(unit.type, unit.version, b"")) +
                   len(unit.data)},
        "data_b64": base64.b64encode(unit.data[:SHOWN_UNIT_BYTES]).decode("ascii"),
        "data_truncated": len(unit.data) > SHOWN_UNIT_BYTES,
        "ext_data": None if unit.ext_data is None else unit.ext_data.decode("latin-1"),
        "created": unit.created,
    }


def _describe_unit(unit: Unit) -> JsonObject:
    return {
        "version": unit.version,
        "type": unit.type,
        "length": len(unit.data),
        "md5": protocol.md5_hex(unit.data),
        "data_b64": base64.b64encode(unit.data).decode("ascii"),
        "ext_data": None if unit.ext_data is None else unit.ext_data.decode("latin-1"),
        "client_version": None if unit.client_version is None else unit.client_version.decode("latin-1"),
        "supply": unit.supply,
        "created": unit.created,
    }


class Admin:
    def __init__(self, state: "ServerState") -> None:
        self.state = state
        route = AdminRoute
        self.routes = AdminRoutes([
            route(GET, "/admin/", "this list", self._index),
            route(GET, "/admin/state", "current stamp; counts of stamps, units, switches, strings, "
                                       "keys, faults, log entries, lookups, push sessions",
                  self._summary),
            route(POST, "/admin/reset", "forget units, switches, strings, keys, stamps, faults and "
                                        "the log", self._reset),
            route(GET, "/admin/log", "request log entries; ?since=ID&limit=N", self._log),
            route(POST, "/admin/log/clear", "empty the request log", self._log_clear),
            route(GET, "/admin/faults", "pending faults", self._faults),
            route(POST, "/admin/faults", "add a fault object, or {\"faults\": [...]}", self._faults_add),
            route(GET, "/admin/faults/fields", "the fields a fault may have, with their kinds and "
                                               "bounds", self._fault_fields),
            route(POST, "/admin/faults/remove", "{\"id\": n}: drop one pending fault",
                  self._faults_remove),
            route(POST, "/admin/faults/clear", "drop every pending fault", self._faults_clear),
            route(GET, "/admin/stamp", "current stamp (issued when none is yet) and valid stamps",
                  self._stamp),
            route(POST, "/admin/stamp", "{\"action\": expire|expire_all|rotate|set, \"stamp\": ...}",
                  self._stamp_action),
            route(GET, "/admin/units", "units of a series; ?user=TEXT or ?qt=ESCAPED, and &app=TEXT",
                  self._units),
            route(POST, "/admin/units", "seed a unit: user|qt, app, type, data_text|data_b64, "
                                        "[version]", self._units_seed),
            route(POST, "/admin/tls", "{\"certificate\": trusted|untrusted} for new HTTPS "
                                      "connections", self._tls),
            route(GET, "/admin/switches", "switches of a user; ?user=TEXT or ?qt=ESCAPED",
                  self._switches),
            route(POST, "/admin/switches", "set a switch: user|qt, app|app_escaped, status",
                  self._switch_set),
            route(GET, "/admin/strings", "strings of a user; ?user=TEXT or ?qt=ESCAPED", self._strings),
            route(POST, "/admin/strings", "set a string: user|qt, app|app_escaped, "
                                          "value|value_escaped, [md5]", self._string_set),
            route(GET, "/admin/users", "every user with stored data: counts, and whether a key is "
                                       "stored", self._users),
            route(GET, "/admin/user", "one user's units, switches, strings, key presence and "
                                      "push sessions; ?user=TEXT or ?qt=ESCAPED", self._user),
            route(POST, "/admin/delete", "delete one item: {\"what\": unit|switch|string|key, "
                                         "user|qt, app|app_escaped, version (a unit's)}",
                  self._delete),
            route(GET, "/admin/keys", "the key of a user; ?user=TEXT or ?qt=ESCAPED", self._key),
            route(POST, "/admin/keys", "set a user's key: user|qt, key_text|key_b64", self._key_set),
            *admin_push.PushAdmin(state).routes(),
        ])

    def handle(self, method: str, path: str, raw_query: bytes, body: bytes) -> tuple[int, JsonObject]:
        """Returns (HTTP status, JSON-ready object)."""
        if path == "/admin":
            path = "/admin/"
        try:
            handler = self.routes.find(method, path).handler
            query = urllib.parse.parse_qs(raw_query.decode("latin-1"), keep_blank_values=True,
                                          encoding="latin-1")
            last_values = {key: values[-1] for key, values in query.items()}
            data = self._json_body(body) if method == Method.POST else {}
            return 200, handler(last_values, data)
        except AdminError as problem:
            return problem.status, dict(problem.extra, error=str(problem))
        except FaultError as problem:
            return 400, dict(problem.details(), error=str(problem))
        except LocatorError as problem:
            return 400, {"error": str(problem)}
        except PushError as problem:
            return problem.status, dict(problem.extra, error=str(problem))

    @staticmethod
    def _json_body(body: bytes) -> JsonObject:
        if not body.strip():
            return {}
        try:
            data = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as problem:
            raise AdminError(400, "the body is not JSON: %s" % problem) from None
        if not isinstance(data, dict):
            raise AdminError(400, "the body is a JSON object")
        return data

    def _index(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        return {"service": "corvel-devserver", "routes": self.routes.listing()}

    def _summary(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        current, valid = self.state.stamps.snapshot()
        switches, strings = self.state.store.count_settings()
        return {
            "stamp": None if current is None else current.decode("ascii"),
            "valid_stamps": len(valid),
            "units": self.state.store.count_units(),
            "switches": switches,
            "strings": strings,
            "user_keys": self.state.store.count_user_keys(),
            "faults": len(self.state.faults.pending()),
            "log_entries": len(self.state.log),
            "lookups": self.state.locator.lookup_count(),
            "push_sessions": 0 if self.state.push is None else self.state.push.connected_count(),
        }

    def _reset(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        self.state.reset()
        return {"reset": True}

    def _log(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        since = self._int_query(query, "since")
        limit = self._int_query(query, "limit")
        entries, next_id = self.state.log.entries(since=since or 0, limit=limit)
        return {"entries": entries, "next_id": next_id, "counts": self.state.log.counts()}

    def _log_clear(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        return {"cleared": self.state.log.clear()}

    def _faults(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        return {"faults": self.state.faults.pending()}

    def _faults_add(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        field_sets = data["faults"] if set(data) == {"faults"} else [data]
        if not isinstance(field_sets, list) or not field_sets:
            raise AdminError(400, "faults is a non-empty list of fault objects")
        # All or nothing: check every fault before adding any.
        for index, fields in enumerate(field_sets):
            try:
                self.state.faults.check(fields)
            except FaultError as problem:
                raise AdminError(400, "fault %d: %s" % (index, problem), problem.details()) from None
        return {"ids": [self.state.faults.add(fields) for fields in field_sets]}

    def _fault_fields(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        return {"fields": [spec.describe() for spec in FIELD_SPECS], "match_keys": list(MATCH_KEYS),
                "match_values": match_values(self.state.faults.actions)}

    def _faults_remove(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        fault_id = data.get("id")
        if isinstance(fault_id, bool) or not isinstance(fault_id, int):
            raise AdminError(400, "id is the number of a pending fault")
        if not self.state.faults.remove(fault_id):
            raise AdminError(404, "no pending fault %d" % fault_id)
        return {"removed": fault_id}

    def _faults_clear(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        return {"cleared": self.state.faults.clear()}

    def _tls(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        choice = data.get("certificate")
        if choice not in ("trusted", "untrusted"):
            raise AdminError(400, "certificate is trusted or untrusted")
        self.state.certificate.untrusted = choice == "untrusted"
        return {"certificate": choice}

    def _stamp(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        # Issued here when none is yet, so a test knows the stamp the next
        # stamp request hands out.
        current = self.state.stamps.current()
        _, valid = self.state.stamps.snapshot()
        return {"current": current.decode("ascii"), "valid": [s.decode("ascii") for s in valid]}

    def _stamp_action(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        action = data.get("action")
        stamps = self.state.stamps
        if action == "expire":
            stamps.expire_current()
        elif action == "expire_all":
            stamps.expire_all()
        elif action == "rotate":
            stamps.rotate()
        elif action == "set":
            value = data.get("stamp")
            if not isinstance(value, str):
                raise AdminError(400, "set needs stamp, a text of letters and digits")
            try:
                stamps.set_current(value.encode("ascii"))
            except (UnicodeEncodeError, ValueError):
                raise AdminError(400, "a stamp is one or more ASCII letters or digits") from None
        else:
            raise AdminError(400, "action is one of expire, expire_all, rotate, set")
        return self._stamp(query, data)

    def _units(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        user = _bytes_field(query, "user", "qt", "the user")
        app = _bytes_field(query, "app", "app_escaped", "the app")
        units = self.state.store.units(user, app)
        return {"last_version": self.state.store.last_version(user, app),
                "units": [_describe_unit(u) for u in units]}

    def _units_seed(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        user = _bytes_field(data, "user", "qt", "the user")
        app = _bytes_field(data, "app", "app_escaped", "the app")
        record_type = data.get("type", protocol.RECORD_FULL)
        if isinstance(record_type, bool) or not isinstance(record_type, int):
            raise AdminError(400, "type is a whole number (1 whole set, 2 addition)")
        if "data_text" in data and "data_b64" in data:
            raise AdminError(400, "give data_text or data_b64, not both")
        if "data_b64" in data:
            payload = _base64_field(data, "data_b64")
        else:
            text = data.get("data_text", "")
            if not isinstance(text, str):
                raise AdminError(400, "data_text is text")
            payload = text.encode("utf-8")
        version = data.get("version")
        if version is not None and (isinstance(version, bool) or not isinstance(version, int)):
            raise AdminError(400, "version is a whole number")
        try:
            version = self.state.store.seed(user, app, record_type, payload, version)
        except ValueError as problem:
            raise AdminError(409 if "exists" in str(problem) else 400, str(problem)) from None
        return {"version": version}

    def _switches(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        user = _bytes_field(query, "user", "qt", "the user")
        return {"switches": [{"app": app.decode("latin-1"), "status": status}
                             for app, status in self.state.store.switches(user)]}

    def _switch_set(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        user = _bytes_field(data, "user", "qt", "the user")
        app = _bytes_field(data, "app", "app_escaped", "the app")
        status = data.get("status")
        if isinstance(status, bool) or not isinstance(status, int) or not -2 ** 31 <= status < 2 ** 31:
            raise AdminError(400, "status is a 32-bit signed whole number")
        self.state.store.set_switch(user, app, status)
        return {"app": app.decode("latin-1"), "status": status}

    def _strings(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        user = _bytes_field(query, "user", "qt", "the user")
        return {"strings": [{"app": app.decode("latin-1"), "value": value.decode("latin-1"),
                             "md5": md5.decode("latin-1")}
                            for app, value, md5 in self.state.store.strings(user)]}

    def _string_set(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        user = _bytes_field(data, "user", "qt", "the user")
        app = _bytes_field(data, "app", "app_escaped", "the app")
        value = _bytes_field(data, "value", "value_escaped", "the value")
        md5 = b""
        if "md5" in data or "md5_escaped" in data:
            md5 = _bytes_field(data, "md5", "md5_escaped", "the fingerprint")
        self.state.store.set_string(user, app, value, md5)
        return {"app": app.decode("latin-1"), "value": value.decode("latin-1"),
                "md5": md5.decode("latin-1")}

    def _users(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        return {"users": [{"user": user.decode("latin-1"), "qt": _escaped(user), "series": series,
                           "switches": switches, "strings": strings, "has_key": has_key}
                          for user, series, switches, strings, has_key in self.state.store.users()]}

    def _user(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        """Everything about one user except the key itself."""
        user = _bytes_field(query, "user", "qt", "the user")
        store = self.state.store
        sids = set(self.state.locator.sids_of(user))
        sessions = [] if self.state.push is None else \
            [s for s in self.state.push.sessions()["sessions"] if s["sid"] in sids]
        return {
            "user": user.decode("latin-1"), "qt": _escaped(user),
            "series": [{"app": app.decode("latin-1"), "app_escaped": _escaped(app),
                        "last_version": store.last_version(user, app),
                        "units": [_unit_record(u) for u in store.units(user, app)]}
                       for app in store.apps(user)],
            "switches": self._switches({"qt": _escaped(user)}, {})["switches"],
            "strings": self._strings({"qt": _escaped(user)}, {})["strings"],
            "has_key": store.find_user_key(user) is not None,
            "push_sessions": sessions,
        }

    def _delete(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        what = data.get("what")
        if what not in ("unit", "switch", "string", "key"):
            raise AdminError(400, "what is one of unit, switch, string, key",
                             {"field": "what", "allowed": ["unit", "switch", "string", "key"]})
        user = _bytes_field(data, "user", "qt", "the user")
        app, version = b"", 0
        if what != "key":
            app = _bytes_field(data, "app", "app_escaped", "the app")
        if what == "unit":
            given = data.get("version")
            if isinstance(given, bool) or not isinstance(given, int):
                raise AdminError(400, "version is the whole number of the unit to delete")
            version = given
        if not self.state.store.delete(what, user, app, version):
            raise AdminError(404, "no such %s is stored" % what)
        return {"deleted": what}

    def _key(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        user = _bytes_field(query, "user", "qt", "the user")
        key = self.state.store.find_user_key(user)
        if key is None:
            raise AdminError(404, "no key is stored for this user")
        return _describe_key(user, key)

    def _key_set(self, query: dict[str, str], data: JsonObject) -> JsonObject:
        user = _bytes_field(data, "user", "qt", "the user")
        key = _key_field(data)
        self.state.store.set_user_key(user, key)
        return _describe_key(user, key)

    @staticmethod
    def _int_query(query: dict[str, str], name: str) -> int | None:
        if name not in query:
            return None
        try:
            value = int(query[name])
        except ValueError:
            raise AdminError(400, "%s must be a whole number" % name) from None
        if value < 0:
            raise AdminError(400, "%s must not be negative" % name)
        return value
