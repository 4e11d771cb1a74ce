"""The data API behind /api.php: the stamp, data upload and data download,
and the methods that other modules add (switch_api: switches and strings;
key_api: the user keys).

Every request is checked the way a strict server would: parameters present
and not repeated, the stamp known, the signature recomputed here from the
stamp and the decoded token, the upload digest recomputed from the body.
The checks run in a fixed order (parameters, stamp, signature, digest) so
that a test can predict which failure a broken request gets, and each one
that runs is recorded with the values it compared (checks.py).

Room for later methods: add an entry to DataApi._methods keyed by the a=
and m= values. The shared checks (required, check_signature, success,
error) are public so that method groups in other modules use them too.
"""

import json
import re
from collections.abc import Callable, Sequence
from typing import Any

from . import protocol
from .checks import Check, record
from .protocol import (RESULT_BAD_DIGEST, RESULT_BAD_REQUEST, RESULT_BAD_SIGN, RESULT_OK,
                       RESULT_STAMP_EXPIRED)
from .raw_headers import find_header
from .reply import ApiResult, Reply
from .stamps import StampBook
from .store import Store

_DECIMAL = re.compile(rb"\A[0-9]{1,18}\Z")
FORM_CONTENT_TYPE = "application/x-www-form-urlencoded"

# What a method adds to the request log entry's "parsed".
Fields = dict[str, Any]


class ApiRequest:
    """What the data API needs from one HTTP request.

    The parameters come from the query, or from the body of a form POST:
    a POST without a query whose Content-Type is a form (form_allowed
    limits that to the API path). An upload has a query, so its body is
    never read as a form, whatever bytes it holds.
    """

    def __init__(self, scheme: str, method: str, path: str, raw_query: bytes,
                 headers: Sequence[tuple[str, str]], body: bytes, form_allowed: bool = False) -> None:
        self.scheme = scheme
        self.method = method
        self.path = path
        self.raw_query = raw_query          # bytes exactly as received
        self.headers = headers              # [(name, value)] in received order
        self.body = body
        self.form = (form_allowed and method == "POST" and not raw_query and
                     _media_type(self.header("Content-Type")) == FORM_CONTENT_TYPE)
        self.params = protocol.parse_query(body if self.form else raw_query)

    def raw_values(self, name: str) -> list[bytes]:
        return [value for key, value in self.params if key == name]

    def decoded(self, name: str) -> bytes | None:
        """The value decoded once, None when absent or repeated."""
        values = self.raw_values(name)
        return protocol.url_decode(values[0]) if len(values) == 1 else None

    def header(self, name: str) -> str | None:
        """A header's value as HTTP means it, blanks around it removed."""
        value = self.raw_header(name)
        return None if value is None else value.strip(" \t")

    def raw_header(self, name: str) -> str | None:
        """A header's value exactly as it followed the colon."""
        return find_header(self.headers, name)

    def action(self) -> tuple[str | None, str | None]:
        return self._text("a"), self._text("m")

    def stamp(self) -> bytes:
        """The stamp the request carried (bytes), empty when none."""
        values = self.raw_values("stamp")
        return protocol.url_decode(values[0]) if values else b""

    def _text(self, name: str) -> str | None:
        value = self.decoded(name)
        return None if value is None else value.decode("latin-1")


def _media_type(content_type: str | None) -> str | None:
    if content_type is None:
        return None
    return content_type.partition(";")[0].strip(" \t").lower()


class BadRequest(Exception):
    """A parameter is missing, repeated or malformed."""


# A method: the answer to a request, or BadRequest.
ApiMethod = Callable[[ApiRequest, Fields], Reply]


class DataApi:
    def __init__(self, stamps: StampBook, store: Store) -> None:
        self.stamps = stamps
        self.store = store
        self._methods: dict[tuple[str | None, str | None], ApiMethod] = {
            ("common", "stamp"): self._stamp,
            ("increment", "dataGet"): self._data_get,
            ("increment", "dataUpload"): self._data_upload,
            ("increment", "dataAdd"): self._data_upload,
        }

    def add_method(self, a: str, m: str, handler: ApiMethod) -> None:
        """A method kept in another module: handler(request, fields) gives
        a Reply or raises BadRequest, like the methods here."""
        self._methods[(a, m)] = handler

    def actions(self) -> list[tuple[str | None, str | None]]:
        """The (a, m) pairs of every method, in the order added."""
        return list(self._methods)

    def handle(self, request: ApiRequest) -> tuple[Reply, Fields]:
        """Answers one request; returns (Reply, fields for the request log)."""
        fields: Fields = {}
        action = request.action()
        handler = self._methods.get(action)
        if handler is None:
            message = "unknown method a=%s m=%s" % action
            record(fields, Check.PARAMETERS, False, message)
            return self.error(request, RESULT_BAD_REQUEST, message, None), fields
        try:
            return handler(request, fields), fields
        except BadRequest as problem:
            record(fields, Check.PARAMETERS, False, str(problem))
            return self.error(request, RESULT_BAD_REQUEST, str(problem), fields.get("vt")), fields

    def default_body(self, request: ApiRequest, result: ApiResult | None) -> bytes:
        """The body a real answer with this result carries; used when a
        fault scripts a result without giving a body."""
        if result == RESULT_STAMP_EXPIRED:
            return protocol.json_member("stamp", self.stamps.current().decode("ascii"))
        return b""

    def scripted_reply(self, request: ApiRequest) -> Reply:
        """The bare answer for a request that a fault keeps from being
        processed: same headers a real answer of that method would carry."""
        reply = Reply(content_type="application/json", verify_stamp=request.stamp())
        if request.action()[0] == "increment":
            vt = request.decoded("vt")
            if vt is not None and _DECIMAL.match(vt):
                reply.vt = int(vt)
        return reply

    # -- methods -------------------------------------------------------

    def _stamp(self, request: ApiRequest, fields: Fields) -> Reply:
        stamp = self.stamps.current()
        fields["issued_stamp"] = stamp.decode("ascii")
        # No stamp is held yet, so the digest covers the bare body: the data
        # calls ignore it, the key exchange's stamp step checks exactly that.
        return Reply(body=protocol.json_member("stamp", stamp.decode("ascii")),
                     content_type="application/json", api_result=RESULT_OK, verify_stamp=b"")

    def _data_get(self, request: ApiRequest, fields: Fields) -> Reply:
        values = self.required(request, fields, "stamp", "sign", "qt", "app", "current_version",
                                "target_version", "vt")
        current = self._version(values["current_version"], "current_version")
        target = self._version(values["target_version"], "target_version")
        failure = self.check_signature(request, values, fields)
        if failure is not None:
            return failure
        units = self.store.units(values["qt"], values["app"], after=current, upto=target)
        fields["units"] = [{"version": u.version, "type": u.type, "length": len(u.data)} for u in units]
        body = protocol.encode_record_stream((u.type, u.version, u.data) for u in units)
        return self.success(request, body, protocol.RECORD_STREAM_TYPE, fields)

    def _data_upload(self, request: ApiRequest, fields: Fields) -> Reply:
        full = request.action()[1] == "dataUpload"
        values = self.required(request, fields, "stamp", "sign", "qt", "app", "src",
                                "current_version", "md5", "supply", "vt")
        if values["supply"] not in (b"0", b"1"):
            raise BadRequest("supply must be 0 or 1")
        fields["supply"] = int(values["supply"])
        force = request.raw_values("force")
        if force and (not full or force != [b"1"]):
            raise BadRequest("force=1 may appear once, and only with m=dataUpload")
        fields["force"] = bool(force)
        sid = request.raw_values("sid")
        if len(sid) > 1:
            raise BadRequest("sid is repeated")
        fields["sid"] = protocol.url_decode(sid[0]).decode("latin-1") if sid else None
        fields["ext_data"] = _header_text(request.raw_header("Ext-Data"))
        if request.method != "POST":
            raise BadRequest("an upload is a POST with the data as its body")
        failure = self.check_signature(request, values, fields)
        if failure is not None:
            return failure
        body_md5 = protocol.md5_hex(request.body)
        if not record(fields, Check.DIGEST, values["md5"] == body_md5.encode("ascii"),
                      "the md5 parameter against the md5 of the body", sent=values["md5"],
                      expected=body_md5, body_length=len(request.body)):
            fields["body_md5"] = body_md5
            return self.error(request, RESULT_BAD_DIGEST,
                               "md5 parameter does not match the body", fields["vt"])
        ext_data = request.header("Ext-Data")
        version = self.store.upload(
            values["qt"], values["app"], full, request.body,
            ext_data=None if ext_data is None else ext_data.encode("latin-1"),
            client_version=values["current_version"], supply=int(values["supply"]))
        fields["stored_version"] = version
        body = protocol.json_member("version", str(version))
        return self.success(request, body, "application/json", fields)

    # -- shared checks -------------------------------------------------

    def required(self, request: ApiRequest, fields: Fields, *names: str) -> dict[str, bytes]:
        values = {}
        for name in names:
            raw = request.raw_values(name)
            if not raw:
                raise BadRequest("%s is missing" % name)
            if len(raw) > 1:
                raise BadRequest("%s is repeated" % name)
            values[name] = protocol.url_decode(raw[0])
        if "qt" in values:
            fields["user"] = values["qt"].decode("latin-1")
        if "app" in values:
            fields["app"] = values["app"].decode("latin-1")
        if "vt" in values:
            if not _DECIMAL.match(values["vt"]):
                raise BadRequest("vt must be a decimal number")
            fields["vt"] = int(values["vt"])
        return values

    @staticmethod
    def _version(value: bytes, name: str) -> int | None:
        if value == b"":
            return None
        if not _DECIMAL.match(value):
            raise BadRequest("%s must be empty or a decimal number" % name)
        return int(value)

    def check_signature(self, request: ApiRequest, values: dict[str, bytes], fields: Fields,
                        signed_token: bytes | None = None) -> Reply | None:
        """None when stamp and signature hold, else the answer to send.

        The signature covers the decoded qt, or signed_token when the
        client signs other bytes than it sends. Every parameter check has
        passed by the time a method calls this."""
        record(fields, Check.PARAMETERS, True, "every parameter present once and well-formed")
        stamp = values["stamp"]
        valid, current = self.stamps.check(stamp)
        if not record(fields, Check.STAMP, valid, "issued by this server and not expired" if valid
                      else "unknown to this server, or expired", sent=stamp, current=current):
            fields["stamp_state"] = "expired or unknown"
            fresh = current.decode("ascii")
            return Reply(body=protocol.json_member("stamp", fresh), content_type="application/json",
                         api_result=RESULT_STAMP_EXPIRED, verify_stamp=stamp, vt=fields.get("vt"))
        token = values["qt"] if signed_token is None else signed_token
        expected = protocol.request_sign(stamp, token)
        if not record(fields, Check.SIGNATURE, values["sign"] == expected.encode("ascii"),
                      "md5 of stamp + token + stamp, less the last byte", sent=values["sign"],
                      expected=expected, stamp=stamp, token=token):
            fields["expected_sign"] = expected
            return self.error(request, RESULT_BAD_SIGN, "sign does not match stamp and qt",
                               fields.get("vt"))
        return None

    @staticmethod
    def success(request: ApiRequest, body: bytes, content_type: str, fields: Fields) -> Reply:
        return Reply(body=body, content_type=content_type, api_result=RESULT_OK,
                     verify_stamp=request.stamp(), vt=fields.get("vt"))

    @staticmethod
    def error(request: ApiRequest, code: int, message: str, vt: int | None) -> Reply:
        body = json.dumps({"error": message}, separators=(",", ":")).encode("ascii")
        return Reply(body=body, content_type="application/json", api_result=code,
                     verify_stamp=request.stamp(), vt=vt)


def _header_text(raw: str | None) -> str | None:
    """A header value as the client wrote it: what followed the colon less
    the one blank that separates it from the name, so a blank of the
    value's own shows."""
    if raw is None:
        return None
    return raw[1:] if raw.startswith(" ") else raw
