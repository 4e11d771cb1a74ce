"""Headless Chromium driven through its WebDriver (Debian's chromium,
chromium-driver and python3-selenium, installed by scripts/bootstrap), for
the console's browser tests and for make-screenshots."""

import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

# Flags that keep the browser to the page under test: no first-run work,
# nothing fetched in the background, a profile of its own.
FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync")


class BrowserMissing(RuntimeError):
    pass


def start(width=1280, height=900):
    """A new headless Chromium and a callable that quits it and removes
    its profile."""
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if chromium is None or driver is None:
        raise BrowserMissing("chromium and chromedriver must be on PATH; scripts/bootstrap "
                             "installs Debian's chromium and chromium-driver")
    profile = tempfile.mkdtemp(prefix="devserver-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in FLAGS:
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + profile)
    options.add_argument("--window-size=%d,%d" % (width, height))
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root.
        options.add_argument("--no-sandbox")
    try:
        browser = webdriver.Chrome(service=Service(driver), options=options)
    except Exception:
        shutil.rmtree(profile, ignore_errors=True)
        raise

    def stop():
        try:
            browser.quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)
    return browser, stop
