"""Wire rules of the data API that both the server and its tests need:
query parsing, the request signature, the response digest and the record
stream of a download.

Everything works on bytes. The request target arrives as raw bytes and the
client signs raw bytes, so decoding to text early would hide the very
escaping differences these rules exist to check.
"""

import hashlib
import re
import struct
import urllib.parse
from collections.abc import Iterable
from typing import Any

# API-RESULT codes this server answers with. 1 and 1002 are fixed by the
# client's protocol; the others are this server's choice, picked so that a
# test can tell the failures apart.
RESULT_OK = 1
RESULT_BAD_DIGEST = 2      # md5 parameter does not match the upload body
RESULT_BAD_SIGN = 3        # sign parameter does not match stamp and token
RESULT_BAD_REQUEST = 4     # missing, repeated or malformed parameter; unknown method
RESULT_STAMP_EXPIRED = 1002

# The upload and download answers carry the request number back, raised by
# this amount.
VT_OFFSET = 360

_STAMP_ALPHABET = re.compile(rb"\A[A-Za-z0-9]+\Z")


def url_decode(raw: bytes) -> bytes:
    """Undoes one level of form escaping: '+' becomes a blank, %XX a byte.

    A '%' that is not followed by two hexadecimal digits stays as it is,
    which is what common server frameworks do as well.
    """
    return urllib.parse.unquote_to_bytes(raw.replace(b"+", b" "))


def parse_query(raw_query: bytes) -> list[tuple[str, bytes]]:
    """Splits a raw query string into (name, raw value) pairs, in order.

    Names are decoded (they are plain words on this API); values are kept
    raw so that the caller can both log them exactly and decode them once.
    An item without '=' has an empty value; empty items are skipped.
    """
    pairs = []
    for item in raw_query.split(b"&"):
        if not item:
            continue
        name, _, value = item.partition(b"=")
        pairs.append((url_decode(name).decode("latin-1"), value))
    return pairs


def md5_hex(data: bytes) -> str:
    """Lower-case hexadecimal MD5 digest of bytes."""
    return hashlib.md5(data).hexdigest()


def request_sign(stamp: bytes, token: bytes) -> str:
    """The sign parameter the client must send.

    stamp is the server stamp, token the qt value decoded once; the digest
    covers stamp + token + stamp without the very last byte.
    """
    signed = stamp + token + stamp
    return md5_hex(signed[:-1])


def response_verify(stamp: bytes, body: bytes) -> str:
    """The API-VERIFY value of a success answer: digest of stamp, body and
    stamp without its last byte, for the stamp the request carried."""
    return md5_hex(stamp + body + stamp[:-1])


def is_valid_stamp_text(stamp: bytes) -> bool:
    """Stamps are letters and digits only, so they travel unescaped."""
    return bool(_STAMP_ALPHABET.match(stamp))


def json_member(key: str, value: str) -> bytes:
    """A one-member JSON object written without blanks, the only reply form
    the client's strict reader accepts. Both arguments are ASCII text."""
    return ('{"%s":"%s"}' % (key, value)).encode("ascii")


def ansi_bytes(raw: bytes) -> bytes:
    """Stored bytes as the client's ANSI code page (Windows-1252) has them.

    Text that is valid UTF-8 (what a host escapes non-ASCII text as) is
    re-encoded, with "?" for characters the code page lacks; other bytes
    are taken to be Windows-1252 already and pass unchanged.
    """
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw
    return text.encode("cp1252", errors="replace")


def _json_string_bytes(raw: bytes) -> bytes:
    """A quoted JSON string of single-byte text: quote, backslash and
    control bytes escaped, every other byte as it is."""
    out = bytearray(b'"')
    for byte in raw:
        if byte in (0x22, 0x5C):
            out += b"\\" + bytes([byte])
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    out += b'"'
    return bytes(out)


def flat_object(pairs: Iterable[tuple[bytes, bytes]]) -> bytes:
    """A flat JSON object of quoted strings without blanks, in the order
    given, in Windows-1252: the list form of the switch and string replies.
    No pairs give "{}". pairs: (name bytes, value bytes)."""
    members = [_json_string_bytes(ansi_bytes(name)) + b":" + _json_string_bytes(ansi_bytes(value))
               for name, value in pairs]
    return b"{" + b",".join(members) + b"}"


# The Content-Type of a download's answer.
RECORD_STREAM_TYPE = "application/octet-stream"
RECORD_FULL = 1      # the unit is the whole data set
RECORD_ADDITION = 2  # the unit adds to the set


def record_header_lines(record_type: int, version: int) -> list[bytes]:
    """The header lines of a unit's record."""
    return [b"type:%d" % record_type, b"version:" + str(version).encode("ascii")]


def encode_record(record_type: int, version: int, data: bytes,
                  extra_lines: Iterable[bytes] = ()) -> bytes:
    """One record of a download stream.

    Layout: a 32-bit little-endian zero, the record's total length L (also
    little-endian, counting these eight bytes), the header lines joined by
    CR LF, CR LF CR LF, then the data bytes.
    """
    lines = record_header_lines(record_type, version)
    lines.extend(extra_lines)
    header = b"\r\n".join(lines) + b"\r\n\r\n"
    length = 8 + len(header) + len(data)
    return struct.pack("<II", 0, length) + header + data


def encode_record_stream(units: Iterable[tuple[int, int, bytes]]) -> bytes:
    """The whole download body: records back to back, no trailer; no units
    give an empty body. units: iterables of (type, version, data)."""
    return b"".join(encode_record(t, v, d) for t, v, d in units)


def record_layout(body: bytes) -> list[dict[str, Any]]:
    """Where each record of a download body lies: its offset, length L,
    header lines (Latin-1 text), and the offset and length of its data.

    The one reader of the stream here (decode_record_stream and the
    console's view both use it); raises ValueError on a malformed stream.
    """
    records = []
    position = 0
    while position < len(body):
        if len(body) - position < 8:
            raise ValueError("truncated record prefix at offset %d" % position)
        zero, length = struct.unpack_from("<II", body, position)
        if zero != 0 or length < 12 or position + length > len(body):
            raise ValueError("bad record prefix at offset %d" % position)
        record = body[position + 8:position + length]
        header, separator, data = record.partition(b"\r\n\r\n")
        if not separator:
            raise ValueError("record at offset %d has no header end" % position)
        records.append({"offset": position, "length": length,
                        "header": [line.decode("latin-1") for line in header.split(b"\r\n")],
                        "data_offset": position + length - len(data), "data_length": len(data)})
        position += length
    return records


def decode_record_stream(body: bytes) -> list[tuple[list[bytes], bytes]]:
    """Reads a download body back into (header lines, data) pairs.

    For tests and log readers; raises ValueError on a malformed stream.
    """
    return [([line.encode("latin-1") for line in r["header"]],
             body[r["data_offset"]:r["data_offset"] + r["data_length"]]) for r in record_layout(body)]
