"""The user-key service: a=thirdkey&m=get, a form POST to /api.php.

Each user (the decoded qt) has one key, made on the first request and
kept until a reset; the answer carries it as Base64. The key is a secret:
it goes into the answer body and nowhere else, neither into the request
log nor into a log line; the admin endpoint alone shows it.

The client sends its token as UTF-8 but signs it as its ANSI code page
(Windows-1252) has it, so the signature is checked over that conversion.
"""

import base64
import secrets
from typing import Final

from . import protocol
from .data_api import ApiRequest, BadRequest, DataApi, Fields
from .reply import Reply
from .store import Store


# The a= and m= of the key request.
ACTION: Final = ("thirdkey", "get")


def new_key() -> bytes:
    """32 hexadecimal digits: printable, and free of the zero byte at which
    the client cuts a decoded key."""
    return secrets.token_hex(16).encode("ascii")


class KeyApi:
    def __init__(self, api: DataApi, store: Store) -> None:
        self.api = api
        self.store = store

    def register(self) -> "KeyApi":
        self.api.add_method(*ACTION, self.get)
        return self

    def get(self, request: ApiRequest, fields: Fields) -> Reply:
        fields["kind"] = "user_key"
        values = self.api.required(request, fields, "qt", "sign", "stamp")
        if not request.form:
            raise BadRequest("the key request is a form POST without a query")
        if values["qt"] == b"":
            raise BadRequest("qt is empty")
        failure = self.api.check_signature(request, values, fields,
                                           signed_token=protocol.ansi_bytes(values["qt"]))
        if failure is not None:
            return failure
        key, made = self.store.user_key(values["qt"], new_key)
        fields["key_issued"] = True
        fields["key_made"] = made
        body = protocol.json_member("key", base64.b64encode(key).decode("ascii"))
        reply = self.api.success(request, body, "application/json", fields)
        reply.secret = True
        return reply
