"""App switches and strings over real sockets: what is stored per user and
app, the list replies byte for byte in Windows-1252, the checks every
request goes through, and what the request log keeps of them."""

import hashlib
import unittest

from tests import support
from tests.support import sign, verify

BLOB = None


def blob():
    """One identity blob for the run (openssl is started once)."""
    global BLOB
    if BLOB is None:
        BLOB = support.openssl_blob(support.identity_document())
    return BLOB


class SwitchTestCase(support.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.stamp_value = self.stamp()

    def request(self, query, secure=False):
        return self.call("/api.php?" + query.decode("latin-1"), secure=secure)

    def head(self, operation, token=b"user", app=b"app.a", stamp=None, signature=None):
        stamp = self.stamp_value if stamp is None else stamp
        signature = sign(stamp, token) if signature is None else signature
        return b"a=switch&m=%s&stamp=%s&sign=%s&qt=%s&app=%s" % (operation, stamp, signature, token, app)

    def switch_set(self, status, data=None, secure=False, **head):
        data = blob() if data is None else data
        return self.request(self.head(b"set", **head) + b"&status=" + status + b"&data=" + data, secure)

    def string_set(self, value, md5=b"f1", secure=False, **head):
        return self.request(self.head(b"set", **head) + b"&status=" + value + b"&md5=" + md5, secure)

    def switch_get(self, data=None, secure=False, **head):
        data = blob() if data is None else data
        return self.request(self.head(b"get", **head) + b"&data=" + data, secure)

    def string_get(self, secure=False, **head):
        return self.request(self.head(b"get", **head), secure)

    def assert_verified(self, answer, body):
        self.assertEqual(("1", body), (answer.header("API-RESULT"), answer.body), answer.raw[:300])
        self.assertEqual(verify(self.stamp_value, body), answer.header("API-VERIFY"))

    def last_entry(self):
        return self.admin_ok("/admin/log")["entries"][-1]


class SwitchListTest(SwitchTestCase):
    def test_sets_are_kept_per_app_and_listed_in_name_order(self):
        for app, status in ((b"app.b", b"0"), (b"app.a", b"1"), (b"app.c", b"-5"), (b"app.a", b"7")):
            self.assert_verified(self.switch_set(status, app=app), b'{"%s":"%s"}' % (app, status))
        for secure in (False, True):
            with self.subTest(secure=secure):
                self.assert_verified(self.switch_get(secure=secure),
                                     b'{"app.a":"7","app.b":"0","app.c":"-5"}')

    def test_lists_belong_to_one_user_and_one_kind(self):
        self.switch_set(b"1", app=b"app.a")
        self.string_set(b"hello", app=b"app.s")
        self.switch_set(b"2", app=b"app.a", token=b"other")
        self.assert_verified(self.switch_get(), b'{"app.a":"1"}')
        self.assert_verified(self.string_get(), b'{"app.s":"hello"}')
        self.assert_verified(self.switch_get(token=b"other"), b'{"app.a":"2"}')
        self.assert_verified(self.string_get(token=b"other"), b"{}")

    def test_nothing_stored_is_an_empty_verified_object(self):
        self.assert_verified(self.switch_get(), b"{}")
        self.assert_verified(self.string_get(), b"{}")

    def test_token_spellings_of_one_user_meet(self):
        self.switch_set(b"3", token=b"a%2Eb")
        self.assert_verified(self.switch_get(token=b"a.b"), b'{"app.a":"3"}')
        self.assertEqual([{"app": "app.a", "status": 3}],
                         self.admin_ok("/admin/switches?user=a.b")["switches"])


class StringListTest(SwitchTestCase):
    def test_value_and_fingerprint_are_stored_decoded_once(self):
        self.assert_verified(self.string_set(b"hello%20world", md5=b"ab%2Bc", app=b"app.a"),
                             b'{"app.a":"hello world"}')
        self.assertEqual([{"app": "app.a", "value": "hello world", "md5": "ab+c"}],
                         self.admin_ok("/admin/strings?user=user")["strings"])
        self.string_set(b"again", md5=b"", app=b"app.a")
        self.assert_verified(self.string_get(), b'{"app.a":"again"}')

    def test_reply_is_windows_1252(self):
        cases = [
            # name, value as sent, value bytes in the reply
            ("ASCII", b"plain", b"plain"),
            ("UTF-8 euro sign", b"%E2%82%AC5", b"\x805"),
            ("UTF-8 e acute", b"caf%C3%A9", b"caf\xe9"),
            ("not in the code page", b"%CE%A9", b"?"),
            ("already single-byte", b"caf%E9", b"caf\xe9"),
            ("quote and backslash escaped", b"a%22b%5Cc", b'a\\"b\\\\c'),
            ("control byte escaped", b"a%01b", b"a\\u0001b"),
            ("comma kept as it is", b"a,b", b"a,b"),
        ]
        for name, sent, expected in cases:
            with self.subTest(name):
                self.string_set(sent, app=b"app.a")
                self.assert_verified(self.string_get(), b'{"app.a":"%s"}' % expected)

    def test_app_ids_are_converted_too(self):
        self.string_set(b"v", app=b"%E2%82%AC.app")
        self.assert_verified(self.string_get(), b'{"\x80.app":"v"}')

    def test_admin_seeds_what_the_api_lists(self):
        self.admin_ok("/admin/strings", {"user": "user", "app": "z", "value": "", "md5": "m"})
        self.admin_ok("/admin/strings", {"user": "user", "app": "y", "value_escaped": "%E2%82%AC"})
        self.admin_ok("/admin/switches", {"user": "user", "app": "x", "status": -1})
        self.assert_verified(self.string_get(), b'{"y":"\x80","z":""}')
        self.assert_verified(self.switch_get(), b'{"x":"-1"}')
        for path, payload in [("/admin/switches", {"user": "u", "app": "x", "status": "1"}),
                              ("/admin/switches", {"user": "u", "app": "x", "status": 2 ** 31}),
                              ("/admin/strings", {"user": "u", "app": "x"})]:
            with self.subTest(path=path, payload=payload):
                self.assertEqual(400, self.admin(path, payload)[0])


class CheckTest(SwitchTestCase):
    def test_bad_parameters_get_4_and_store_nothing(self):
        wrong_key = support.openssl_blob(support.identity_document(), "K" * 32)
        not_identity = support.openssl_blob(support.identity_document().replace(b'"kb"', b'"xx"'))
        bad_query = b"a=switch&m=set&stamp=%s&sign=%s&qt=user&app=app.a&status=1" % (
            self.stamp_value, sign(self.stamp_value, b"user"))
        cases = [
            ("switch set without data", bad_query),
            ("switch set, data repeated", bad_query + b"&data=" + blob() + b"&data=" + blob()),
            ("switch set, data not Base64", bad_query + b"&data=%21"),
            ("switch set, wrong key", bad_query + b"&data=" + wrong_key),
            ("switch set, not an identity", bad_query + b"&data=" + not_identity),
            ("switch set, status not a number", self.head(b"set") + b"&status=on&data=" + blob()),
            ("switch set, status empty", self.head(b"set") + b"&status=&data=" + blob()),
            ("switch set, status too large", self.head(b"set") + b"&status=2147483648&data=" + blob()),
            ("switch set, status missing", self.head(b"set") + b"&data=" + blob()),
            ("switch get, wrong key", self.head(b"get") + b"&data=" + wrong_key),
            ("string set, status missing", self.head(b"set") + b"&md5=f"),
            ("string set, md5 repeated", self.head(b"set") + b"&status=v&md5=f&md5=g"),
            ("app empty", self.head(b"set", app=b"") + b"&status=v&md5=f"),
            ("qt missing", b"a=switch&m=get&stamp=%s&sign=x&app=a" % self.stamp_value),
            ("unknown m", self.head(b"list")),
        ]
        for name, query in cases:
            with self.subTest(name):
                answer = self.request(query)
                self.assertEqual((200, "4", None), (answer.status, answer.header("API-RESULT"),
                                                    answer.header("API-VERIFY")), answer.body)
        self.assertEqual({"switches": 0, "strings": 0},
                         {k: v for k, v in self.admin_ok("/admin/state").items()
                          if k in ("switches", "strings")})

    def test_stamp_and_signature_are_checked_after_the_parameters(self):
        expired = b"NeverIssued"
        bad_sign = hashlib.md5(b"x").hexdigest().encode()
        cases = [
            ("switch set, unknown stamp", lambda: self.switch_set(b"1", stamp=expired), "1002"),
            ("string get, unknown stamp", lambda: self.string_get(stamp=expired), "1002"),
            ("switch get, bad sign", lambda: self.switch_get(signature=bad_sign), "3"),
            ("string set, bad sign", lambda: self.string_set(b"v", signature=bad_sign), "3"),
            ("bad data before an unknown stamp", lambda: self.switch_set(b"1", stamp=expired,
                                                                        data=b"%21"), "4"),
        ]
        for name, send, expected in cases:
            with self.subTest(name):
                answer = send()
                self.assertEqual(expected, answer.header("API-RESULT"), answer.body)
                self.assertIsNone(answer.header("API-VERIFY"))
                if expected == "1002":
                    self.assertEqual(b'{"stamp":"%s"}' % self.stamp_value, answer.body)
        self.assertEqual([], self.admin_ok("/admin/switches?user=user")["switches"])
        self.assertEqual([], self.admin_ok("/admin/strings?user=user")["strings"])

    def test_reset_forgets_switches_and_strings(self):
        self.switch_set(b"1")
        self.string_set(b"v")
        self.admin_ok("/admin/reset", {})
        state = self.admin_ok("/admin/state")
        self.assertEqual((0, 0), (state["switches"], state["strings"]))


class SwitchLogTest(SwitchTestCase):
    def test_switch_entry_keeps_the_query_and_the_identity_document(self):
        self.switch_set(b"-5", app=b"my.app", token=b"a%2Eb")
        entry = self.last_entry()
        expected_query = b"a=switch&m=set&stamp=%s&sign=%s&qt=a%%2Eb&app=my.app&status=-5&data=%s" % (
            self.stamp_value, sign(self.stamp_value, b"a%2Eb"), blob())
        self.assertEqual(expected_query.decode(), entry["query"])
        parsed = entry["parsed"]
        self.assertEqual(("switch", "set", "a.b", "my.app", -5),
                         (parsed["kind"], parsed["operation"], parsed["user"], parsed["app"],
                          parsed["status"]))
        self.assertEqual(support.identity_document().decode(), parsed["identity"])
        self.assertNotIn("identity_error", parsed)

    def test_refused_blob_is_logged_with_its_reason_and_text(self):
        document = support.identity_document().replace(b'"win"', b'"mac"')
        self.switch_get(data=support.openssl_blob(document))
        parsed = self.last_entry()["parsed"]
        self.assertEqual(document.decode(), parsed["identity"])
        self.assertIn("member os", parsed["identity_error"])

    def test_string_requests_log_value_fingerprint_and_list(self):
        self.string_set(b"hi", md5=b"0cc1", app=b"app.a")
        parsed = self.last_entry()["parsed"]
        self.assertEqual(("string", "set", "hi", "0cc1"),
                         (parsed["kind"], parsed["operation"], parsed["value"], parsed["fingerprint"]))
        self.assertNotIn("identity", parsed)
        self.assertNotIn("unexpected_data", parsed)
        self.string_get()
        parsed = self.last_entry()["parsed"]
        self.assertEqual(("string", "get", [["app.a", "hi"]], '{"app.a":"hi"}'),
                         (parsed["kind"], parsed["operation"], parsed["entries"], parsed["reply"]))

    def test_data_on_a_string_set_is_answered_and_noted(self):
        answer = self.request(self.head(b"set") + b"&status=v&md5=f&data=" + blob())
        self.assertEqual("1", answer.header("API-RESULT"))
        parsed = self.last_entry()["parsed"]
        self.assertEqual(("string", [blob().decode()]), (parsed["kind"], parsed["unexpected_data"]))


if __name__ == "__main__":
    unittest.main()
