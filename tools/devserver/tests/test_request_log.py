"""The request log's bounds: the part of a body an entry keeps, and the
oldest entries going once the log holds too many or too many bytes."""

import base64
import hashlib
import json
import unittest

from corvel_devserver.request_log import RequestLog


def entry(log, body=b"", scheme="http"):
    return log.new_entry(scheme, "POST", "/api.php", b"a=b", "HTTP/1.0", [("Host", " x")], body,
                         "127.0.0.1")


def kept_ids(log):
    return [e["id"] for e in log.entries()[0]]


def json_size(entries):
    return sum(len(json.dumps(e, separators=(",", ":"))) for e in entries)


class BodyTest(unittest.TestCase):
    def test_an_entry_keeps_the_first_bytes_and_describes_the_whole_body(self):
        cases = [
            # name, body, bytes kept, truncated
            ("empty", b"", b"", False),
            ("shorter than the limit", b"ab\0", b"ab\0", False),
            ("exactly the limit", b"abcd", b"abcd", False),
            ("longer than the limit", b"abcd\xffgh", b"abcd", True),
        ]
        log = RequestLog(body_kept=4)
        for name, body, kept, truncated in cases:
            with self.subTest(name):
                made = entry(log, body)
                self.assertEqual((kept, truncated, len(body), hashlib.md5(body).hexdigest()),
                                 (base64.b64decode(made["body_b64"]), made["body_truncated"],
                                  made["body_length"], made["body_md5"]))


class BoundsTest(unittest.TestCase):
    def test_the_oldest_entries_go_beyond_the_entry_limit(self):
        log = RequestLog(max_entries=3)
        for _ in range(5):
            log.append(entry(log))
        self.assertEqual([3, 4, 5], kept_ids(log))
        self.assertEqual(6, log.entries()[1], "ids go on counting")

    def test_the_oldest_entries_go_beyond_the_byte_budget(self):
        budget = 10000
        log = RequestLog(max_bytes=budget, body_kept=1000)
        for _ in range(30):
            log.append(entry(log, b"x" * 1000))
            entries = log.entries()[0]
            self.assertLessEqual(json_size(entries), budget)
        ids = kept_ids(log)
        self.assertEqual(list(range(ids[0], 31)), ids, "the newest stay, without a gap")
        self.assertGreater(len(ids), 3, "no more goes than the budget needs")
        self.assertGreater(json_size(entries) + json_size(entries[:1]), budget)

    def test_an_entry_over_the_budget_stays_until_the_next_one(self):
        log = RequestLog(max_bytes=100)
        log.append(entry(log, b"y" * 500))
        self.assertEqual([1], kept_ids(log), "a client always finds its own request")
        log.append(entry(log))
        self.assertEqual([2], kept_ids(log))

    def test_reads_after_a_number_find_it_by_place_across_drops_and_clears(self):
        log = RequestLog(max_entries=4)
        for _ in range(6):
            log.append(entry(log))
        log.clear()
        for _ in range(6):
            log.append(entry(log))
        # Kept: 9 to 12.
        cases = [
            # since, limit, ids
            (0, None, [9, 10, 11, 12]),
            (8, None, [9, 10, 11, 12]),
            (10, None, [11, 12]),
            (12, None, []),
            (40, None, []),
            (9, 2, [10, 11]),
            (9, 0, []),
        ]
        for since, limit, ids in cases:
            with self.subTest(since=since, limit=limit):
                self.assertEqual(ids, [e["id"] for e in log.entries(since, limit)[0]])
                texts, next_id = log.texts(since, limit)
                self.assertEqual((ids, 13), ([number for number, _ in texts], next_id))
                self.assertEqual(log.entries(since, limit)[0], [json.loads(t) for _, t in texts],
                                 "the text is the entry's JSON")

    def test_the_live_view_gets_large_bodies_cut(self):
        log = RequestLog(body_kept=100000)
        small, large = b"s" * 4098, bytes(range(256)) * 40
        for body in (small, large):
            made = entry(log, body)
            made["response"] = {"status": 200, "body_b64": base64.b64encode(body).decode()}
            log.append(made)
        whole = [json.loads(text) for _, text in log.texts()[0]]
        cut = [json.loads(text) for _, text in log.texts(cut=True)[0]]
        self.assertEqual(whole, log.entries()[0], "without cut, the entries as they are")
        self.assertEqual(whole[0], cut[0], "a body of 4098 bytes is not cut")
        self.assertTrue(cut[1]["bodies_cut"])
        for side in (cut[1], cut[1]["response"]):
            self.assertEqual(large[:4098], base64.b64decode(side["body_b64"], validate=True))
        self.assertEqual((len(large), hashlib.md5(large).hexdigest()),
                         (cut[1]["body_length"], cut[1]["body_md5"]), "the whole body's figures")
        self.assertNotIn("bodies_cut", log.entries()[0][1])

    def test_a_clear_gives_the_whole_budget_back(self):
        log = RequestLog(max_bytes=10000, body_kept=1000)
        for _ in range(20):
            log.append(entry(log, b"z" * 1000))
        self.assertEqual(len(kept_ids(log)), log.clear())
        for _ in range(3):
            log.append(entry(log, b"z" * 1000))
        self.assertEqual([21, 22, 23], kept_ids(log))


if __name__ == "__main__":
    unittest.main()


class CountsTest(unittest.TestCase):
    def test_requests_are_counted_by_scheme_past_bounds_and_clears(self):
        log = RequestLog(max_entries=2)
        for scheme in ["http", "https", "https", "http", "https"]:
            log.append(entry(log, scheme=scheme))
        log.clear()
        log.append(entry(log, scheme="https"))
        self.assertEqual({"http": 2, "https": 4}, log.counts())
