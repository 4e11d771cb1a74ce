"""The identity blob that switch requests carry in data=: the client's
compact JSON document about its system, host and machine, encrypted with
AES-128 in ECB mode (zero padding, no IV) under the first 16 bytes of the
shared key text, then Base64 and URL-escaped.

Decrypted here with the `cryptography` package, not with anything shared
with the client, so a cipher mistake on either side shows as a refusal.
"""

import base64
import binascii
import json
from typing import Any

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import protocol

BLOCK = 16
KEY_BYTES = 16
MEMBERS = ("browser", "browserver", "mid", "os", "osver")
FIXED_VALUES = {"os": "win", "browser": "kb"}


class IdentityError(ValueError):
    """The data value is not a blob this server can read; says why, and
    holds the decrypted text when it got that far."""

    def __init__(self, message: str, document: str | None = None) -> None:
        super().__init__(message)
        self.document = document


def key_bytes(key_text: str) -> bytes:
    """The AES key: the first 16 bytes of the 32-character key text; the
    other 16 characters take no part."""
    return key_text.encode("ascii")[:KEY_BYTES]


def decrypt(ciphertext: bytes, key_text: str) -> bytes:
    """Plain bytes of whole ECB blocks, zero padding removed."""
    if not ciphertext or len(ciphertext) % BLOCK:
        raise IdentityError("the ciphertext is %d bytes, not a positive multiple of %d"
                            % (len(ciphertext), BLOCK))
    decryptor = Cipher(algorithms.AES(key_bytes(key_text)), modes.ECB()).decryptor()
    plain = decryptor.update(ciphertext) + decryptor.finalize()
    # A JSON text holds no NUL byte, so every trailing zero is padding.
    return plain.rstrip(b"\0")


def encrypt(plain: bytes, key_text: str) -> bytes:
    """The client's side, for tests and for seeding: zero padding to whole
    blocks (none when already whole), ECB, Base64."""
    padded = plain + b"\0" * (-len(plain) % BLOCK)
    encryptor = Cipher(algorithms.AES(key_bytes(key_text)), modes.ECB()).encryptor()
    return base64.b64encode(encryptor.update(padded) + encryptor.finalize())


def _pairs_without_repeats(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    names = [name for name, _ in pairs]
    if len(set(names)) != len(names):
        raise IdentityError("a member is repeated")
    return dict(pairs)


def read_blob(raw_value: bytes, key_text: str) -> str:
    """The document text of a data= value as it travelled (escaped).

    Returns the decoded text, newline included. Raises IdentityError when
    any layer is wrong: escaping, Base64, cipher, UTF-8, JSON, members.
    """
    text_b64 = protocol.url_decode(raw_value)
    try:
        ciphertext = base64.b64decode(text_b64, validate=True)
    except (binascii.Error, ValueError):
        raise IdentityError("data is not Base64 after one URL decoding") from None
    plain = decrypt(ciphertext, key_text)
    try:
        document = plain.decode("utf-8")
    except UnicodeDecodeError:
        raise IdentityError("the decrypted bytes are not UTF-8 (wrong key?)") from None
    problem = _document_problem(document)
    if problem is not None:
        raise IdentityError(problem, document)
    return document


def _document_problem(document: str) -> str | None:
    """None for a well-formed identity document, else what is wrong."""
    try:
        members = json.loads(document, object_pairs_hook=_pairs_without_repeats)
    except IdentityError as repeated:
        return str(repeated)
    except ValueError:
        return "the decrypted text is not JSON"
    if not isinstance(members, dict):
        return "the document is not a JSON object"
    if sorted(members) != sorted(MEMBERS):
        return "the members are %s, not %s" % (", ".join(sorted(members)) or "none",
                                               ", ".join(MEMBERS))
    for name in MEMBERS:
        if not isinstance(members[name], str):
            return "member %s is not a string" % name
    for name, value in FIXED_VALUES.items():
        if members[name] != value:
            return "member %s is %r, not %r" % (name, members[name], value)
    return None
