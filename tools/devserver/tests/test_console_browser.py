"""The console in a real browser: headless Chromium against a running
server, doing what a developer does. The log shows the test's own
requests with the server's checks, a fault added on the page shapes the
next answer, a push sent from the page reaches a connected client, a site
on another origin cannot steer the server, and markup a client sends is
shown as text."""

import http.server
import json
import socket
import subprocess
import threading
import unittest

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from tests import browser, support
from tests.support import sign
from corvel_devserver.lifecycle import DevServer

# Limits for waiting on the page; reaching one is a failure, never a measurement.
WAIT_SECONDS = 10

ROWS_SCRIPT = """
return [...document.querySelectorAll("#log-table tr.row")].map((r) => ({
  key: r.dataset.key, classes: r.className,
  badges: [...r.querySelectorAll(".checks .badge")].map((b) => b.innerText),
  cells: [...r.children].map((c) => c.innerText)}));
"""
COLUMNS = ("id", "time", "service", "request", "user", "status", "result", "verify", "bytes",
           "checks", "fault")


class ConsolePageCase(support.ServerTestCase):
    """A browser for the class; each test has its own server and page."""

    @classmethod
    def setUpClass(cls):
        # One browser for the class; each test has its own server and page.
        cls.browser, stop = browser.start()
        cls.addClassCleanup(stop)

    def setUp(self):
        super().setUp()
        self.browser.get("http://localhost:%d/console/" % self.server.http_port)
        self.wait_for(lambda: self.find("#connection").text == "live", "the event stream")

    # -- the page ----------------------------------------------------------

    def find(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def wait_for(self, condition, what):
        # The page draws again as news arrives; an element found just
        # before that is looked up again.
        try:
            return WebDriverWait(self.browser, WAIT_SECONDS, poll_frequency=0.05,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda _: condition())
        except TimeoutException:
            self.fail("waited in vain for " + what)

    def click(self, selector):
        def clicked():
            self.find(selector).click()
            return True
        self.wait_for(clicked, "a click on " + selector)

    def rows(self):
        return [dict(row, cells=dict(zip(COLUMNS, row["cells"])))
                for row in self.browser.execute_script(ROWS_SCRIPT)]

    def wait_row(self, test, what):
        return self.wait_for(lambda: next((r for r in self.rows() if test(r)), None), what)

    def open_row(self, key):
        self.click('#log-table tr.row[data-key="%s"]' % key)
        return self.wait_for(lambda: self.browser.find_elements(
            By.CSS_SELECTOR, 'tr.detail[data-key="%s"]' % key), "the row to open")[0]

    def tab(self, name):
        self.click("#tab-button-" + name)


class ConsoleBrowserTest(ConsolePageCase):
    def test_the_log_shows_a_request_made_by_the_test(self):
        self.data_get(self.stamp(), token=b"browser-user", app=b"notes")
        row = self.wait_row(lambda r: r["cells"]["user"] == "browser-user", "the request's row")
        cells = row["cells"]
        self.assertEqual(("data API", "200", "1"), (cells["service"], cells["status"], cells["result"]))
        self.assertIn("dataGet", cells["request"])
        self.assertIn("notes", cells["request"], "the decoded query")
        self.assertEqual(["\u2713 parameters", "\u2713 stamp", "\u2713 signature"], row["badges"])
        self.assertNotIn("failed", row["classes"].split())

    def test_a_signature_that_does_not_match_is_shown_as_failed(self):
        stamp = self.stamp()
        self.data_get(stamp, token=b"mallory", signature=b"0" * 32)
        row = self.wait_row(lambda r: r["cells"]["user"] == "mallory", "the request's row")
        self.assertIn("failed", row["classes"].split())
        self.assertEqual(["\u2713 parameters", "\u2713 stamp", "\u2717 signature"], row["badges"])
        detail = self.open_row(row["key"])
        failed = detail.find_element(By.CSS_SELECTOR, "tr.failed-check")
        self.assertEqual(["signature", "FAILED"], [td.text for td in failed.find_elements(By.CSS_SELECTOR, "td")][:2])
        self.assertEqual(["0" * 32, sign(stamp, b"mallory").decode()],
                         [dd.text for dd in failed.find_elements(By.CSS_SELECTOR, "dd.mismatch")])
        self.assertIn(stamp.decode(), failed.text, "the stamp it was weighed against")

    def test_a_fault_added_on_the_page_changes_the_next_answer(self):
        self.tab("faults")
        self.wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#fault-match-m"), "the form")
        self.find("#fault-match-m").send_keys("stamp")
        self.find("#fault-status").send_keys("503")
        self.click("#fault-add")
        self.wait_for(lambda: self.find("#fault-message").text.startswith("fault #1 added"),
                      "the server to take the fault")
        self.wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#faults-table tr[data-id="1"]'),
                      "the pending fault listed")
        self.assertEqual(503, self.call("/api.php?a=common&m=stamp").status)
        self.assertEqual(200, self.call("/api.php?a=common&m=stamp").status, "one use only")
        self.tab("log")
        row = self.wait_row(lambda r: r["cells"]["status"] == "503", "the faulted row")
        self.assertEqual("fault #1", row["cells"]["fault"])

    def test_a_change_made_while_the_page_reads_the_faults_is_shown(self):
        # Hold the page's reads of the fault list, so that the second fault
        # is added while the first read is on its way back.
        self.browser.execute_script("""
          const fetchNow = window.fetch;
          window.faultReads = 0;
          window.fetch = async (path, options) => {
            if (path === "/admin/faults" && options.method === "GET" && window.faultReads++ === 0) {
              const answer = await fetchNow(path, options);
              await new Promise((done) => { window.releaseFaultRead = done; });
              return answer;
            }
            return fetchNow(path, options);
          };""")
        self.admin_ok("/admin/faults", {"status": 503})
        self.wait_for(lambda: self.browser.execute_script("return Boolean(window.releaseFaultRead);"),
                      "the page to read the faults")
        self.admin_ok("/admin/faults", {"status": 502})
        self.browser.execute_script("window.releaseFaultRead();")
        self.tab("faults")
        self.wait_for(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#faults-table tr[data-id]")) == 2,
                      "both faults listed")

    def test_a_push_sent_from_the_page_reaches_the_client(self):
        sid = json.loads(self.call("/api.php?qt=pushed-user").body)["sid"]
        client = socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS)
        self.addCleanup(client.close)
        client.sendall(b"Get /%s\r\n" % sid.encode())
        self.tab("push")
        self.wait_for(lambda: sid in [o.get_attribute("value") for o in
                                      self.browser.find_elements(By.CSS_SELECTOR, "#push-session option")],
                      "the session to be offered")
        self.wait_for(lambda: Select(self.find("#push-session")).select_by_value(sid) or True,
                      "the session chosen")
        self.find("#push-ids").send_keys("7001, 8000-8002")
        self.click("#push-send")
        wire = b""
        while len(wire) < 24:
            chunk = client.recv(24 - len(wire))
            self.assertTrue(chunk, "the session ended after %d bytes" % len(wire))
            wire += chunk
        self.assertEqual([7001, 8000, 8001, 8002],
                         [int.from_bytes(wire[i + 2:i + 6], "little") for i in range(0, 24, 6)])
        self.wait_for(lambda: "wrote 24 bytes" in self.find("#push-result").text, "what was written")
        self.wait_for(lambda: "24" in self.find("#sessions-table tbody tr").text.split(), "the bytes sent")
        self.click("#sessions-table button.close-session")
        self.assertEqual(b"", client.recv(10), "closed from the server's side")
        self.wait_for(lambda: "closed by admin" in self.find("#sessions-table").text, "the closed session")
        self.tab("log")
        row = self.wait_row(lambda r: r["cells"]["service"] == "message server", "the session's row")
        self.assertEqual("pushed-user", row["cells"]["user"], "the user whose lookup issued the sid")

    def test_a_post_from_another_origin_is_refused(self):
        self.call("/proxyerr.php")
        target = "http://localhost:%d" % self.server.http_port
        page = ("<!doctype html><title>other site</title><script>"
                "Promise.allSettled(["
                "fetch('%s/admin/faults', {method: 'POST', mode: 'no-cors', body: '{\"status\": 503}'}),"
                "fetch('%s/admin/reset', {method: 'POST', mode: 'no-cors', body: '{}'})"
                "]).then(() => { document.title = 'sent'; });</script>" % (target, target)).encode()

        class OtherSite(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherSite)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        self.addCleanup(other.server_close)
        self.addCleanup(other.shutdown)
        self.browser.get("http://127.0.0.1:%d/" % other.server_address[1])
        self.wait_for(lambda: self.browser.title == "sent", "the other site's requests")
        # They reached the server, which refused them.
        self.wait_for(lambda: all(any("POST /admin/%s -> 403" % route in line for line in self.log_lines)
                                  for route in ("faults", "reset")), "the refusals")
        self.assertEqual([], self.admin_ok("/admin/faults")["faults"])
        self.assertEqual(["/proxyerr.php"], [e["path"] for e in self.admin_ok("/admin/log")["entries"]],
                         "nothing was reset")

    def test_a_body_with_markup_is_shown_as_text(self):
        markup = b'<img src=x onerror="window.pwned=1"><b id="injected">bold</b>'
        self.upload(self.stamp(), markup, token=b"%3Ci%20id%3Dq%3Eeve")
        row = self.wait_row(lambda r: r["cells"]["user"] == "<i id=q>eve", "the upload's row")
        detail = self.open_row(row["key"])
        texts = [pre.text for pre in detail.find_elements(By.CSS_SELECTOR, "pre.text")]
        self.assertIn(markup.decode(), texts, "the body, as text")
        self.assertEqual([None, None, None], self.browser.execute_script(
            "return [document.getElementById('injected'), document.getElementById('q'),"
            " window.pwned === undefined ? null : window.pwned];"))


class ConsoleToolsTest(ConsolePageCase):
    """What a developer reaches for beyond the rows: the keyboard, a search,
    a pause, a request again from the shell, presets, deletes, a theme, and
    a server that stops or starts again."""

    def row_keys(self):
        return [r["key"] for r in self.rows()]

    def focused_key(self):
        return self.browser.execute_script("return document.activeElement.dataset.key || null;")

    def test_rows_and_tabs_work_from_the_keyboard(self):
        for n in range(3):
            self.call("/proxyerr.php?n=%d" % n)
        self.wait_for(lambda: len(self.rows()) == 3, "three rows")
        focusable = self.browser.execute_script(
            "return [...document.querySelectorAll('#log-table tr.row')].map((r) => r.tabIndex);")
        self.assertEqual([0, 0, 0], focusable, "every row takes the focus")
        first, second = self.row_keys()[:2]
        self.browser.execute_script("document.querySelector('#log-table tr.row').focus();")
        self.assertEqual(first, self.focused_key())
        self.browser.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, 'tr.detail[data-key="%s"]' % first),
                      "Enter to open the row")
        self.assertEqual("true", self.find('tr.row[data-key="%s"]' % first).get_attribute("aria-expanded"))
        self.browser.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
        self.assertEqual(second, self.focused_key(), "the arrow skips the opened detail")
        self.browser.switch_to.active_element.send_keys(Keys.ARROW_UP, Keys.SPACE)
        self.wait_for(lambda: not self.browser.find_elements(By.CSS_SELECTOR, "tr.detail"), "Space to close it")
        roles = self.browser.execute_script("""
          return [document.querySelector('nav').getAttribute('role'),
                  ...[...document.querySelectorAll('nav button')].map((b) =>
                    [b.getAttribute('role'), b.getAttribute('aria-selected'), b.getAttribute('aria-controls')].join(' '))];""")
        self.assertEqual(["tablist", "tab true tab-log", "tab false tab-data", "tab false tab-faults",
                          "tab false tab-push"], roles)
        self.find("#tab-button-log").send_keys(Keys.ARROW_RIGHT)
        self.wait_for(lambda: self.find("#tab-button-data").get_attribute("aria-selected") == "true", "the next tab")
        self.assertEqual(("tab-button-data", False, True), (
            self.browser.switch_to.active_element.get_attribute("id"),
            self.find("#tab-data").get_attribute("hidden") is not None,
            self.find("#tab-log").get_attribute("hidden") is not None))
        self.assertEqual("tabpanel", self.find("#tab-data").get_attribute("role"))

    def test_the_dark_theme_follows_the_system_setting(self):
        def paper():
            return self.browser.execute_script("return getComputedStyle(document.body).backgroundColor;")
        self.assertEqual("rgb(255, 255, 255)", paper())
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.setEmulatedMedia", {"features": []})
        self.assertEqual("rgb(21, 25, 30)", paper())

    def test_a_search_narrows_the_log_to_rows_holding_the_text(self):
        self.data_get(self.stamp(), token=b"alice", app=b"notes")
        self.upload(self.stamp(), b"a note about Zebras", token=b"bob")
        self.call("/proxyerr.php")
        self.wait_for(lambda: len(self.rows()) == 5, "every row")
        cases = [
            # typed, what the rows must be
            ("alice", lambda rows: [r["cells"]["user"] for r in rows] == ["alice"]),
            ("zebras", lambda rows: [r["cells"]["user"] for r in rows] == ["bob"]),   # the body, any case
            ("proxyerr", lambda rows: [r["cells"]["service"] for r in rows] == ["proxy check"]),
            ("dataGet notes", lambda rows: len(rows) == 1),
            ("nothing-like-this", lambda rows: rows == []),
            ("", lambda rows: len(rows) == 5),
        ]
        for typed, test in cases:
            with self.subTest(typed):
                field = self.find("#log-search")
                field.send_keys(Keys.CONTROL, "a")
                field.send_keys(Keys.BACKSPACE, typed)
                self.wait_for(lambda: test(self.rows()), "the rows for %r" % typed)
        self.find("#log-search").send_keys("nothing-like-this")
        self.wait_for(lambda: self.find("#log-none").is_displayed(), "a word that no row matches")

    def test_a_large_body_comes_cut_and_an_opened_row_shows_it_whole(self):
        body = ("".join("line %05d of a long note\n" % n for n in range(2000))).encode()
        self.upload(self.stamp(), body, token=b"big-user")
        row = self.wait_row(lambda r: r["cells"]["user"] == "big-user", "the upload's row")
        self.open_row(row["key"])
        self.wait_for(lambda: body.decode() in [pre.get_attribute("textContent") for pre in
                                                 self.browser.find_elements(By.CSS_SELECTOR, "tr.detail pre.text")],
                      "the whole body")
        command = self.browser.execute_script(
            "return document.querySelector('tr.detail pre.curl-command').textContent;")
        self.assertIn("line 01999 of a long note", command, "the curl command has the whole body")

    def test_new_rows_go_on_top_and_drawn_rows_stay_as_they_are(self):
        self.call("/proxyerr.php?q=first")
        self.wait_for(lambda: len(self.rows()) == 1, "the first row")
        self.browser.execute_script("document.querySelector('#log-table tr.row').benchMark = 'kept';")
        self.open_row(self.rows()[0]["key"])
        self.browser.execute_script("""
          window.removedRows = 0;
          new MutationObserver((changes) => {
            for (const change of changes) window.removedRows += change.removedNodes.length;
          }).observe(document.querySelector('#log-table tbody'), { childList: true });""")
        for n in range(3):
            self.call("/proxyerr.php?q=next%d" % n)
        self.wait_for(lambda: len(self.rows()) == 4, "the new rows")
        self.assertEqual(["qnext2", "qnext1", "qnext0", "qfirst"],
                         [r["cells"]["request"].split("\n")[-1] for r in self.rows()])
        self.assertEqual(["kept", True], self.browser.execute_script("""
          const rows = document.querySelectorAll('#log-table tr.row');
          const last = rows[rows.length - 1];
          return [last.benchMark, last.nextElementSibling.classList.contains('detail')];"""),
                         "the first row's element, still open, not drawn again")
        self.assertEqual(0, self.browser.execute_script("return window.removedRows;"),
                         "rows added on top, none taken out and put back")

    def test_older_rows_are_drawn_on_request(self):
        for n in range(105):
            self.call("/proxyerr.php?n=%d" % n)
        self.wait_for(lambda: self.find("#log-more").is_displayed(), "the button for older rows")
        self.assertEqual(100, len(self.rows()), "the newest hundred drawn first")
        self.assertIn("(100 of 105 drawn)", self.find("#log-more").text)
        self.click("#log-more")
        self.wait_for(lambda: len(self.rows()) == 105, "every row")
        self.assertFalse(self.find("#log-more").is_displayed())

    def test_a_paused_log_keeps_new_rows_until_it_follows_again(self):
        self.call("/proxyerr.php?first")
        self.wait_for(lambda: len(self.rows()) == 1, "the first row")
        self.click("#log-follow")
        self.assertEqual("false", self.find("#log-follow").get_attribute("aria-pressed"))
        self.call("/proxyerr.php?second")
        self.call("/proxyerr.php?third")
        self.wait_for(lambda: "2 new" in self.find("#log-follow").text, "the count of waiting rows")
        self.assertEqual(1, len(self.rows()), "nothing moved")
        self.click("#log-follow")
        self.wait_for(lambda: len(self.rows()) == 3, "the waiting rows drawn")
        self.assertEqual("Following", self.find("#log-follow").text)

    def test_a_request_copied_as_curl_is_sent_again_the_same(self):
        cases = [
            # name, how the request is made, where curl runs (ca.pem is there)
            ("an HTTPS upload with a text body", lambda: self.upload(
                self.stamp(), b"it's a \"note\"\n", token=b"curl-text", secure=True), support.test_certs()),
            ("an upload with a binary body", lambda: self.upload(
                self.stamp(), bytes(range(256)), token=b"curl-bytes"), support.test_certs()),
            ("a GET", lambda: self.call("/api.php?qt=curl%20get"), None),
        ]
        for name, request, where in cases:
            with self.subTest(name):
                request()
                entry = self.admin_ok("/admin/log")["entries"][-1]
                self.wait_row(lambda r: r["key"] == "entry-%d" % entry["id"], "the row")
                detail = self.open_row("entry-%d" % entry["id"])
                command = self.browser.execute_script(
                    "return arguments[0].querySelector('pre.curl-command').textContent;", detail)
                self.assertTrue(detail.find_element(By.CSS_SELECTOR, "button.copy-curl").is_displayed())
                run = subprocess.run(["bash", "-c", command], cwd=where, capture_output=True, timeout=30)
                self.assertEqual(0, run.returncode, run.stderr)
                again = self.admin_ok("/admin/log")["entries"][-1]
                self.assertEqual(entry["id"] + 1, again["id"], "curl made the request")
                same = ("scheme", "method", "path", "query", "body_md5", "body_length")
                self.assertEqual({k: entry[k] for k in same}, {k: again[k] for k in same})
                self.assertEqual([h for h in entry["headers"] if h[0] == "Ext-Data"],
                                 [h for h in again["headers"] if h[0] == "Ext-Data"])

    def test_presets_fill_the_fault_form(self):
        self.tab("faults")
        cases = [
            # preset, the fault the server then holds
            ("stamp-expired", {"match": {"a": "increment"}, "result": 1002}),
            ("server-error", {"status": 500}),
            ("slow-answer", {"delay_ms": 5000}),
            ("cut-body", {"drop_after": 5}),
        ]
        for preset, fields in cases:
            with self.subTest(preset):
                self.admin_ok("/admin/faults/clear", {})
                self.click("#preset-" + preset)
                self.click("#fault-add")
                self.wait_for(lambda: len(self.admin_ok("/admin/faults")["faults"]) == 1, "the fault added")
                self.assertEqual(fields, self.admin_ok("/admin/faults")["faults"][0]["fields"])

    def test_one_item_is_deleted_in_the_data_view(self):
        for text in ("first", "second"):
            self.admin_ok("/admin/units", {"user": "dora", "app": "notes", "type": 2, "data_text": text})
        self.admin_ok("/admin/switches", {"user": "dora", "app": "notes", "status": 3})
        self.admin_ok("/admin/keys", {"user": "dora", "key_text": "k"})
        self.tab("data")
        self.click('#users-table tr[data-qt="dora"]')
        self.wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#user-detail tr[data-version="1"]'),
                      "the units")
        self.click('#user-detail tr[data-version="1"] button.delete')
        self.wait_for(lambda: not self.browser.find_elements(By.CSS_SELECTOR, '#user-detail tr[data-version="1"]'),
                      "the unit gone from the page")
        view = self.admin_ok("/admin/user?user=dora")
        self.assertEqual([2], [u["version"] for u in view["series"][0]["units"]])
        self.click('#user-detail button.delete[data-what="switch"]')
        self.click('#user-detail button.delete[data-what="key"]')
        self.wait_for(lambda: self.find("#user-key-state").text == "none", "the key gone")
        view = self.admin_ok("/admin/user?user=dora")
        self.assertEqual(([], False), (view["switches"], view["has_key"]))

    def test_a_server_gone_is_shown_and_every_action_says_it_failed(self):
        self.admin_ok("/admin/faults", {"match": {"path": "/never"}, "status": 503})
        self.call("/proxyerr.php")
        self.wait_for(lambda: "1 fault pending" in self.find("#summary").text, "the summary")
        self.tab("faults")
        self.wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#faults-table button.remove"), "the fault")
        self.server.stop()
        self.wait_for(lambda: self.find("#offline").is_displayed(), "the page to see the server gone")
        self.assertIn("not answering", self.find("#offline").text)
        self.assertIn("what it last said", self.find("#offline").text)
        self.assertEqual("server gone", self.find("#connection").text)
        self.assertIn("server-gone", self.find("body").get_attribute("class"))
        self.assertIn("1 fault pending", self.find("#summary").text, "what it last knew stays")
        actions = [
            # tab, what is clicked, the failure told
            ("faults", "#faults-table button.remove", "removing fault #1 failed"),
            ("faults", "#faults-clear", "clearing every fault failed"),
            ("faults", "#fault-add", "adding the fault failed"),
            ("log", "#log-clear", "clearing the log failed"),
            ("push", "#push-send", "sending failed"),
            ("data", "#reset-server", "resetting the server failed"),
        ]
        self.browser.execute_script("window.confirm = () => true;")
        for tab, selector, told in actions:
            with self.subTest(selector):
                self.browser.execute_script("document.getElementById('notice').hidden = true;")
                self.tab(tab)
                if selector == "#push-send":
                    self.find("#push-ids").send_keys("1")
                self.click(selector)
                self.wait_for(lambda: self.find("#notice").is_displayed(), "the failure told")
                self.assertIn(told, self.find("#notice-text").text)
                self.assertIn("did not answer", self.find("#notice-text").text)

    def test_a_restarted_server_is_followed_from_its_first_entry(self):
        for n in range(2):
            self.call("/proxyerr.php?q=old%d" % n)
        self.wait_for(lambda: len(self.rows()) == 2, "the old server's rows")
        port = self.server.http_port
        self.server.stop()
        self.wait_for(lambda: self.find("#offline").is_displayed(), "the server gone")
        # Entries 1 to 4 of a new server on the same port, before the page is back.
        self.server = DevServer("127.0.0.1", port, 0, None).start()
        self.addCleanup(self.server.stop)
        for n in range(4):
            self.call("/proxyerr.php?q=new%d" % n)
        self.wait_for(lambda: sorted(r["cells"]["id"] for r in self.rows()) == ["1", "2", "3", "4"],
                      "every entry of the new server, its first ones too")
        self.assertEqual(["qnew%d" % n for n in range(3, -1, -1)],
                         [r["cells"]["request"].split("\n")[-1] for r in self.rows()],
                         "nothing of the old server stays")
        self.wait_for(lambda: not self.find("#offline").is_displayed(), "the banner gone")
        self.assertEqual("live", self.find("#connection").text)

    def test_the_page_reads_only_what_changed_and_is_shown(self):
        self.browser.execute_script("""
          const fetchNow = window.fetch;
          window.sessionReads = [];
          window.userReads = 0;
          window.fetch = (path, options) => {
            if (String(path).startsWith("/admin/push/sessions")) window.sessionReads.push(String(path));
            if (String(path) === "/admin/users") window.userReads++;
            return fetchNow(path, options);
          };""")
        for n in range(3):
            self.admin_ok("/admin/units", {"user": "u%d" % n, "app": "a", "data_text": "x"})
        # The summary is read a second after a change, the data view (were
        # it read) sooner.
        self.wait_for(lambda: "3 units" in self.find("#summary").text, "the news of the uploads")
        self.assertEqual(0, self.browser.execute_script("return window.userReads;"),
                         "no data read while the data tab is hidden")
        self.tab("data")
        self.wait_for(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#users-table tr[data-qt]")) == 3,
                      "the users once the tab is shown")
        self.tab("log")
        socks = []
        for n in range(2):
            sock = socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS)
            self.addCleanup(sock.close)
            sock.sendall(b"Get /s%d\r\n" % n)
            socks.append(sock)
            self.wait_for(lambda: len([r for r in self.rows() if r["cells"]["service"] == "message server"]) == n + 1,
                          "session %d in the log" % n)
        reads = self.browser.execute_script("return window.sessionReads;")
        # The first read takes them all, every later one what changed.
        self.assertTrue(len(reads) >= 2 and all("?since=" in path for path in reads[1:]), reads)
        socks[0].close()
        self.wait_for(lambda: any("closed by client" in r["cells"]["status"] for r in self.rows()),
                      "the closed session's row changed where it is")


class NarrowWindowTest(support.ServerTestCase):
    """At 800 by 600 every tab fits the window and nothing covers anything."""

    @classmethod
    def setUpClass(cls):
        cls.browser, stop = browser.start(800, 600)
        cls.addClassCleanup(stop)

    def test_every_tab_fits_800_by_600(self):
        self.call("/api.php?a=increment&m=dataGet&stamp=x&sign=y&qt=narrow-user&app=some.long.app.name&"
                  "current_version=&target_version=&vt=1")
        self.admin_ok("/admin/faults", {"match": {"m": "dataGet", "scheme": "https", "method": "GET"},
                                        "result": 1002, "body_text": "a rather long body text", "count": 3,
                                        "headers": [["X-One", "1"]], "verify": "upper"})
        self.admin_ok("/admin/units", {"user": "narrow-user", "app": "notes", "data_text": "x" * 300})
        self.browser.get("http://localhost:%d/console/" % self.server.http_port)
        wait = WebDriverWait(self.browser, WAIT_SECONDS, poll_frequency=0.05)
        wait.until(lambda b: b.find_elements(By.CSS_SELECTOR, "#log-table tr.row"))
        fits = "return document.documentElement.scrollWidth <= window.innerWidth;"
        self.assertTrue(self.browser.execute_script(fits), "the log is no wider than the window")
        right = self.browser.execute_script(
            "return [document.querySelector('#log-table tr.row td.checks').getBoundingClientRect().right,"
            " window.innerWidth];")
        self.assertLessEqual(right[0], right[1], "the checks column is on screen")
        for tab in ("data", "push", "faults"):
            self.browser.find_element(By.ID, "tab-button-" + tab).click()
            if tab == "faults":
                wait.until(lambda b: b.find_elements(By.CSS_SELECTOR, "#faults-table button.remove"))
            with self.subTest(tab):
                self.assertTrue(self.browser.execute_script(fits), "the %s tab fits" % tab)
        boxes = self.browser.execute_script("""
          const box = (node) => node.getBoundingClientRect();
          const remove = box(document.querySelector('#faults-table button.remove'));
          const form = box(document.getElementById('fault-form'));
          const cells = [...document.querySelectorAll('#faults-table tbody td')].map((td) => box(td).width);
          return {overlap: !(remove.bottom <= form.top || remove.top >= form.bottom ||
                             remove.right <= form.left || remove.left >= form.right),
                  narrowest: Math.min(...cells.slice(1, 3))};""")
        self.assertFalse(boxes["overlap"], "the Remove button stays off the form")
        self.assertGreater(boxes["narrowest"], 80, "a fault's fields are not one letter a line")


if __name__ == "__main__":
    unittest.main()
