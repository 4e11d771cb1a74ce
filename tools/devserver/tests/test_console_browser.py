"""The console in a real browser: headless Chromium against a running
server, doing what a developer does. The log shows the test's own
requests with the server's checks, a fault added on the page shapes the
next answer, a push sent from the page reaches a connected client, a site
on another origin cannot steer the server, and markup a client sends is
shown as text."""

import http.server
import json
import socket
import threading
import unittest

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from tests import browser, support
from tests.support import sign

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


class ConsoleBrowserTest(support.ServerTestCase):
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

    # -- the tests ---------------------------------------------------------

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


if __name__ == "__main__":
    unittest.main()
