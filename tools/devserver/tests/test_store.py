"""The data store: versions, whole-set replacement, additions, ranges."""

import os
import unittest

from tests import support
from corvel_devserver.store import Store


def summary(units):
    return [(u.version, u.type, u.data) for u in units]


class StoreTest(unittest.TestCase):
    def setUp(self):
        self.store = Store()
        self.addCleanup(self.store.close)

    def test_versions_count_up_per_user_and_app_from_one(self):
        self.assertEqual(1, self.store.upload(b"u", b"app", True, b"a"))
        self.assertEqual(2, self.store.upload(b"u", b"app", False, b"b"))
        self.assertEqual(1, self.store.upload(b"u", b"other", False, b"c"))
        self.assertEqual(1, self.store.upload(b"v", b"app", True, b"d"))
        self.assertEqual(3, self.store.upload(b"u", b"app", False, b"e"))

    def test_whole_set_replaces_earlier_units_and_versions_go_on(self):
        self.store.upload(b"u", b"app", True, b"one")
        self.store.upload(b"u", b"app", False, b"two")
        self.assertEqual(3, self.store.upload(b"u", b"app", True, b"three"))
        self.store.upload(b"u", b"app", False, b"four")
        self.assertEqual([(3, 1, b"three"), (4, 2, b"four")], summary(self.store.units(b"u", b"app")))

    def test_addition_appends(self):
        self.store.upload(b"u", b"app", True, b"base")
        self.store.upload(b"u", b"app", False, b"more")
        self.assertEqual([(1, 1, b"base"), (2, 2, b"more")], summary(self.store.units(b"u", b"app")))

    def test_range_is_after_current_up_to_target(self):
        for i in range(5):
            self.store.upload(b"u", b"app", i == 0, b"%d" % i)
        cases = [
            ("everything", None, None, [1, 2, 3, 4, 5]),
            ("after 2", 2, None, [3, 4, 5]),
            ("up to 3", None, 3, [1, 2, 3]),
            ("after 1 up to 4", 1, 4, [2, 3, 4]),
            ("nothing newer", 5, None, []),
            ("empty range", 3, 3, []),
        ]
        for name, after, upto, versions in cases:
            with self.subTest(name):
                self.assertEqual(versions, [u.version for u in self.store.units(b"u", b"app", after, upto)])

    def test_upload_keeps_what_the_client_said(self):
        self.store.upload(b"u", b"app", False, b"x", ext_data=b" upload_by=PC1;tag",
                          client_version=b"7", supply=1)
        unit = self.store.units(b"u", b"app")[0]
        self.assertEqual((b" upload_by=PC1;tag", b"7", 1), (unit.ext_data, unit.client_version, unit.supply))

    def test_seed_inserts_as_given_and_raises_the_counter(self):
        self.assertEqual(5, self.store.seed(b"u", b"app", 1, b"", version=5))
        self.assertEqual(6, self.store.seed(b"u", b"app", 2, b"x"))
        self.assertEqual(7, self.store.upload(b"u", b"app", False, b"y"))
        self.assertEqual([(5, 1, b""), (6, 2, b"x"), (7, 2, b"y")], summary(self.store.units(b"u", b"app")))

    def test_seed_refuses_a_taken_or_impossible_version(self):
        self.store.seed(b"u", b"app", 1, b"", version=2)
        for name, version in [("taken", 2), ("zero", 0)]:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    self.store.seed(b"u", b"app", 1, b"", version=version)
        self.assertEqual(1, len(self.store.units(b"u", b"app")))

    def test_reset_forgets_units_and_counters(self):
        self.store.upload(b"u", b"app", True, b"a")
        self.store.reset()
        self.assertEqual([], self.store.units(b"u", b"app"))
        self.assertEqual(1, self.store.upload(b"u", b"app", True, b"a"))

    def test_switches_and_strings_one_per_app_in_byte_order(self):
        for app, status in ((b"b", 1), (b"\x80", 2), (b"B", 3), (b"b", 4)):
            self.store.set_switch(b"u", app, status)
        self.store.set_switch(b"v", b"a", 9)
        self.assertEqual([(b"B", 3), (b"b", 4), (b"\x80", 2)], self.store.switches(b"u"))
        self.store.set_string(b"u", b"s", b"one", b"m1")
        self.store.set_string(b"u", b"s", b"two", b"m2")
        self.store.set_string(b"u", b"a", b"", b"")
        self.assertEqual([(b"a", b"", b""), (b"s", b"two", b"m2")], self.store.strings(b"u"))
        self.assertEqual([], self.store.strings(b"v"))
        self.assertEqual((4, 2), self.store.count_settings())
        self.store.reset()
        self.assertEqual(([], [], (0, 0)), (self.store.switches(b"u"), self.store.strings(b"u"),
                                             self.store.count_settings()))

    def test_file_database_keeps_data_across_opens(self):
        directory = support.temporary_directory(self, "devserver-store-")
        path = os.path.join(directory, "data.sqlite")
        first = Store(path)
        first.upload(b"u", b"app", True, b"kept")
        first.close()
        second = Store(path)
        self.addCleanup(second.close)
        self.assertEqual([(1, 1, b"kept")], summary(second.units(b"u", b"app")))


if __name__ == "__main__":
    unittest.main()
