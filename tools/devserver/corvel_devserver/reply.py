"""One answer on its way to the wire.

The data API fills a Reply with what a correct server says; a scripted
fault then bends it (other result, broken digest, wrong length, cut
connection). Headers are rendered last, so that the digest always covers
the body that is really sent unless a fault asks otherwise.
"""

import http

from . import protocol

VERIFY_MODES = ("correct", "wrong", "upper", "missing")


class Reply:
    def __init__(self, status=200, body=b"", content_type="text/plain", api_result=None,
                 verify_stamp=None, vt=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        # int, a verbatim header text, or None for no API-RESULT header.
        self.api_result = api_result
        # The stamp the request carried; the digest of a success covers it.
        self.verify_stamp = verify_stamp
        # None: a digest only on success. Otherwise one of VERIFY_MODES,
        # also on answers that would not carry one.
        self.verify_mode = None
        self.vt = vt
        # "auto" for the body's length, an int to lie, None to leave it out.
        self.content_length = "auto"
        self.extra_headers = []
        self.drop_after = None     # body bytes sent before the connection is cut
        self.drop_mode = "close"   # "close" (FIN) or "reset" (RST)
        self.delay_ms = 0

    def header_lines(self):
        """(name, value) pairs in sending order, Content-Length included."""
        headers = [("Content-Type", self.content_type)]
        if self.api_result is not None:
            headers.append(("API-RESULT", str(self.api_result)))
        digest = self._digest()
        if digest is not None:
            headers.append(("API-VERIFY", digest))
        if self.vt is not None:
            headers.append(("vt", str(self.vt + protocol.VT_OFFSET)))
        headers.extend(self.extra_headers)
        if self.content_length == "auto":
            headers.append(("Content-Length", str(len(self.body))))
        elif self.content_length is not None:
            headers.append(("Content-Length", str(self.content_length)))
        headers.append(("Connection", "close"))
        return headers

    def head_bytes(self):
        try:
            reason = http.HTTPStatus(self.status).phrase
        except ValueError:
            reason = "Scripted"
        lines = ["HTTP/1.0 %d %s" % (self.status, reason)]
        lines.extend("%s: %s" % pair for pair in self.header_lines())
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _digest(self):
        mode = self.verify_mode
        if mode is None:
            mode = "correct" if self.api_result == protocol.RESULT_OK else "missing"
        if mode == "missing":
            return None
        stamp = self.verify_stamp or b""
        correct = protocol.response_verify(stamp, self.body)
        if mode == "correct":
            return correct
        if mode == "upper":
            return correct.upper()
        # "wrong": a well-formed digest of something else.
        wrong = protocol.response_verify(stamp, self.body + b"\0")
        return wrong if wrong != correct else "0" * 32
