"""App switches and app strings: a=switch with m=set or m=get.

One interface serves both kinds, told apart by their parameters:

  switch set  ...&status=<integer>&data=<identity blob>
  string set  ...&status=<text>&md5=<fingerprint>        (no data)
  switch get  ...&data=<identity blob>
  string get  ...                                          (no data)

Each user holds one switch and one string per app. A get answers all of
the user's entries of its kind as a flat object keyed by app id, in byte
order of the ids. Every switch request must carry a readable identity
blob; a string request should carry none, and one that does is answered
all the same with the blob noted in the log.
"""

import re
from collections.abc import Sequence

from . import identity, protocol
from .data_api import ApiRequest, BadRequest, DataApi, Fields
from .reply import Reply
from .store import Store

_INTEGER = re.compile(rb"\A-?[0-9]{1,10}\Z")
_INT32 = (-2 ** 31, 2 ** 31 - 1)


class SwitchApi:
    def __init__(self, api: DataApi, store: Store, identity_key: str) -> None:
        self.api = api
        self.store = store
        self.identity_key = identity_key

    def register(self) -> "SwitchApi":
        self.api.add_method("switch", "set", self.set)
        self.api.add_method("switch", "get", self.get)
        return self

    def set(self, request: ApiRequest, fields: Fields) -> Reply:
        kind = "string" if request.raw_values("md5") else "switch"
        names = ("stamp", "sign", "qt", "app", "status") + (("md5",) if kind == "string" else ())
        values = self._start(request, fields, kind, "set", names)
        if kind == "switch":
            status = self._status(values["status"])
            fields["status"] = status
        else:
            fields["value"] = values["status"].decode("latin-1")
            fields["fingerprint"] = values["md5"].decode("latin-1")
        failure = self.api.check_signature(request, values, fields)
        if failure is not None:
            return failure
        if kind == "switch":
            self.store.set_switch(values["qt"], values["app"], status)
            body = protocol.flat_object([(values["app"], str(status).encode("ascii"))])
        else:
            self.store.set_string(values["qt"], values["app"], values["status"], values["md5"])
            body = protocol.flat_object([(values["app"], values["status"])])
        return self.api.success(request, body, "application/json", fields)

    def get(self, request: ApiRequest, fields: Fields) -> Reply:
        kind = "switch" if request.raw_values("data") else "string"
        values = self._start(request, fields, kind, "get", ("stamp", "sign", "qt", "app"))
        failure = self.api.check_signature(request, values, fields)
        if failure is not None:
            return failure
        if kind == "switch":
            entries = [(app, str(status).encode("ascii")) for app, status in self.store.switches(values["qt"])]
        else:
            entries = [(app, value) for app, value, _ in self.store.strings(values["qt"])]
        body = protocol.flat_object(entries)
        fields["entries"] = [[app.decode("latin-1"), value.decode("latin-1")] for app, value in entries]
        fields["reply"] = body.decode("latin-1")
        return self.api.success(request, body, "application/json", fields)

    # -- checks --------------------------------------------------------

    def _start(self, request: ApiRequest, fields: Fields, kind: str, operation: str,
               names: Sequence[str]) -> dict[str, bytes]:
        """The parameter checks of every request of this interface."""
        fields["kind"] = kind
        fields["operation"] = operation
        values = self.api.required(request, fields, *names)
        if values["app"] == b"":
            raise BadRequest("app is empty")
        data = request.raw_values("data")
        if kind == "switch":
            self._identity(data, fields)
        elif data:
            # Recorded, not refused: the client's string requests send none,
            # and a test should see it if they ever do.
            fields["unexpected_data"] = [value.decode("latin-1") for value in data]
        return values

    def _identity(self, data: list[bytes], fields: Fields) -> None:
        if not data:
            raise BadRequest("data (the identity blob) is missing")
        if len(data) > 1:
            raise BadRequest("data is repeated")
        try:
            fields["identity"] = identity.read_blob(data[0], self.identity_key)
        except identity.IdentityError as problem:
            fields["identity_error"] = str(problem)
            if problem.document is not None:
                fields["identity"] = problem.document
            raise BadRequest("data is not a readable identity blob: %s" % problem) from None

    @staticmethod
    def _status(raw: bytes) -> int:
        if not _INTEGER.match(raw):
            raise BadRequest("status of a switch is a decimal integer")
        value = int(raw)
        if not _INT32[0] <= value <= _INT32[1]:
            raise BadRequest("status is outside the 32-bit signed range")
        return value
