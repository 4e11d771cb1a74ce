"""Wire rules: signature, response digest, query parsing, record stream.

Expected digests were computed with `openssl md5`, not with hashlib, so the
server's helpers are checked against an outside implementation."""

import struct
import unittest

from corvel_devserver import protocol


class SignatureTest(unittest.TestCase):
    # stamp, qt as it travels, expected md5 of (stamp + decoded qt + stamp)[:-1]
    CASES = [
        ("plain full stop", b"Stamp9", b"a.b", "5f0f6879150d7ccb51bf99ab98dfc13b"),
        ("escaped full stop", b"Stamp9", b"a%2Eb", "5f0f6879150d7ccb51bf99ab98dfc13b"),
        ("escaped plus is a plus", b"Stamp9", b"a%2Bb", "55f40c757da0bd64506f4bd6a8f2d546"),
        ("plus is a blank", b"Stamp9", b"a+b", "98c53d698708a8b6c8b6e810ae6b12cb"),
        ("empty token", b"Stamp9", b"", "c909b2fe107667ee02028877b8fa82d2"),
        ("escaped high byte stays one byte", b"Stamp9", b"%E4", "8cceb5c541e6e649e526df11cc1badb9"),
    ]

    def test_signature_of_decoded_token(self):
        for name, stamp, qt, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(expected, protocol.request_sign(stamp, protocol.url_decode(qt)))

    def test_verify_digest_covers_stamp_body_and_shortened_stamp(self):
        self.assertEqual("7585abc89782d528fe40c69db63abb6e",
                         protocol.response_verify(b"Stamp9", b'{"version":"1"}'))

    def test_upload_digest_is_lower_case_md5(self):
        self.assertEqual("900150983cd24fb0d6963f7d28e17f72", protocol.md5_hex(b"abc"))


class QueryTest(unittest.TestCase):
    def test_pairs_keep_raw_values_in_order(self):
        self.assertEqual(
            [("a", b"increment"), ("qt", b"a%2Eb+c"), ("empty", b""), ("bare", b""), ("a", b"x=y")],
            protocol.parse_query(b"a=increment&qt=a%2Eb+c&empty=&&bare&a=x=y"))

    def test_decode_once(self):
        cases = [
            (b"a%2Eb", b"a.b"),
            (b"a+b", b"a b"),
            (b"a%2Bb", b"a+b"),
            (b"%252E", b"%2E"),            # once only
            (b"100%", b"100%"),            # a lone percent stays
            (b"%zz", b"%zz"),
            (b"%e4", b"\xe4"),
        ]
        for raw, decoded in cases:
            with self.subTest(raw=raw):
                self.assertEqual(decoded, protocol.url_decode(raw))


class RecordStreamTest(unittest.TestCase):
    def test_the_29_byte_record(self):
        record = protocol.encode_record(protocol.RECORD_FULL, 5, b"")
        self.assertEqual(b"\x00\x00\x00\x00\x1d\x00\x00\x00type:1\r\nversion:5\r\n\r\n", record)
        self.assertEqual(29, len(record))

    def test_data_bytes_follow_the_header_and_count_in_the_length(self):
        record = protocol.encode_record(protocol.RECORD_ADDITION, 12, b"a\0c")
        self.assertEqual(b"\x00\x00\x00\x00\x21\x00\x00\x00type:2\r\nversion:12\r\n\r\na\0c", record)

    def test_stream_is_records_back_to_back(self):
        body = protocol.encode_record_stream([(1, 5, b""), (2, 6, b"xyz")])
        self.assertEqual(29 + 32, len(body))
        self.assertEqual((0, 29), struct.unpack_from("<II", body, 0))
        self.assertEqual((0, 32), struct.unpack_from("<II", body, 29))
        self.assertEqual([([b"type:1", b"version:5"], b""), ([b"type:2", b"version:6"], b"xyz")],
                         protocol.decode_record_stream(body))

    def test_no_units_is_an_empty_body(self):
        self.assertEqual(b"", protocol.encode_record_stream([]))

    def test_decoder_refuses_broken_streams(self):
        good = protocol.encode_record(1, 5, b"")
        cases = [
            ("short prefix", good[:4]),
            ("nonzero first word", b"\x01" + good[1:]),
            ("length beyond the body", good[:8].replace(b"\x1d", b"\x1e") + good[8:]),
            ("no header end", struct.pack("<II", 0, 14) + b"type"),
        ]
        for name, body in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    protocol.decode_record_stream(body)


class JsonMemberTest(unittest.TestCase):
    def test_written_without_blanks(self):
        self.assertEqual(b'{"stamp":"x"}', protocol.json_member("stamp", "x"))
        self.assertEqual(b'{"version":"17"}', protocol.json_member("version", "17"))


if __name__ == "__main__":
    unittest.main()
