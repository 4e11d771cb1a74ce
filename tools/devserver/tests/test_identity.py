"""Reading the identity blob: the cipher against the FIPS-197 example and
against blobs the openssl command made, and every layer that can be wrong."""

import base64
import unittest
import urllib.parse

from tests import support
from corvel_devserver import identity

KEY = support.DEVELOPMENT_KEY


def escaped(text_b64):
    return urllib.parse.quote(text_b64, safe="").encode("ascii")


class CipherTest(unittest.TestCase):
    def test_fips_197_example_block(self):
        # Appendix C.1: key 00 01 .. 0f; the key text's last 16 characters
        # take no part, so any will do.
        key_text = bytes(range(16)).decode("ascii") + "x" * 16
        ciphertext = bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a")
        self.assertEqual(bytes.fromhex("00112233445566778899aabbccddeeff"),
                         identity.decrypt(ciphertext, key_text))

    def test_only_the_first_16_key_characters_count(self):
        document = support.identity_document()
        blob = support.openssl_blob(document, KEY)
        other_tail = KEY[:16] + "0123456789abcdef"
        self.assertEqual(document.decode(), identity.read_blob(blob, other_tail))
        other_head = "X" + KEY[1:]
        with self.assertRaises(identity.IdentityError):
            identity.read_blob(blob, other_head)

    def test_server_side_encrypt_matches_openssl(self):
        for plain in (b"a", b"0123456789abcdef", b"0123456789abcdefg"):
            with self.subTest(length=len(plain)):
                self.assertEqual(support.openssl_blob(plain),
                                 escaped(identity.encrypt(plain, KEY).decode()))


def _blob_with_plus():
    """The escaped blob of a valid document whose Base64 text holds a +."""
    for number in range(1000):
        blob = support.openssl_blob(support.identity_document(mid=str(number)))
        if b"%2B" in blob:
            return blob
    raise AssertionError("no blob with a + in its Base64 text")


class ReadBlobTest(unittest.TestCase):
    def test_documents_read_back_exactly(self):
        cases = [
            ("empty values", support.identity_document(osver="", browserver="", mid="")),
            ("non-ASCII machine id", support.identity_document(mid="Stra\u00dfe-\u20ac")),
            # Whole blocks, so no padding byte at all.
            ("whole blocks", support.identity_document(
                mid="m" * (-len(support.identity_document()) % 16))),
            ("members in another order", support.identity_document(
                order=["os", "osver", "browser", "browserver", "mid"])),
        ]
        self.assertEqual(0, len(cases[2][1]) % 16, "the whole-blocks case must stay whole")
        for name, document in cases:
            with self.subTest(name):
                text = identity.read_blob(support.openssl_blob(document), KEY)
                self.assertEqual(document.decode("utf-8"), text)
                self.assertTrue(text.endswith("}\n"))

    def test_value_is_decoded_once_so_escaped_plus_is_a_plus(self):
        blob = _blob_with_plus()
        self.assertTrue(identity.read_blob(blob, KEY).startswith('{"browser":"kb"'))
        # Slash and equals sign mean the same escaped or not.
        plain_tail = blob.replace(b"%2F", b"/").replace(b"%3D", b"=")
        self.assertEqual(identity.read_blob(blob, KEY), identity.read_blob(plain_tail, KEY))

    def test_unreadable_blobs_are_refused_with_the_reason(self):
        good = support.identity_document()
        cases = [
            # name, data value as it travels, words in the reason
            ("empty", b"", "not a positive multiple"),
            ("not Base64", b"%21%21%21%21", "not Base64"),
            ("plus left unescaped (a blank after decoding)", _blob_with_plus().replace(b"%2B", b"+"),
             "not Base64"),
            ("half a block", escaped(base64.b64encode(b"x" * 15).decode()), "multiple of 16"),
            ("wrong key", support.openssl_blob(good, "Y" * 32), "UTF-8"),
            ("not JSON", support.openssl_blob(b"os=win\n"), "not JSON"),
            ("an array", support.openssl_blob(b'["win"]\n'), "not a JSON object"),
            ("member missing", support.openssl_blob(b'{"browser":"kb","browserver":"","mid":"",'
                                                    b'"os":"win"}\n'), "members are"),
            ("member added", support.openssl_blob(good.replace(b"}", b',"x":""}')), "members are"),
            ("member repeated", support.openssl_blob(good.replace(b'"mid":""', b'"mid":"","mid":""')),
             "repeated"),
            ("number value", support.openssl_blob(good.replace(b'"osver":"10.0"', b'"osver":10.0')),
             "not a string"),
            ("other os", support.openssl_blob(good.replace(b'"win"', b'"linux"')), "member os"),
            ("other browser", support.openssl_blob(good.replace(b'"kb"', b'"ie"')), "member browser"),
        ]
        for name, value, words in cases:
            with self.subTest(name):
                with self.assertRaises(identity.IdentityError) as caught:
                    identity.read_blob(value, KEY)
                self.assertIn(words, str(caught.exception))

    def test_refusal_after_decryption_keeps_the_text(self):
        document = support.identity_document().replace(b'"win"', b'"mac"')
        with self.assertRaises(identity.IdentityError) as caught:
            identity.read_blob(support.openssl_blob(document), KEY)
        self.assertEqual(document.decode(), caught.exception.document)


if __name__ == "__main__":
    unittest.main()
