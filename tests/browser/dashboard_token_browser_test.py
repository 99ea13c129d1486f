#!/usr/bin/env python3
"""The dashboard page on the LAN path in a real browser (headless Chromium).

A miner bound to 0.0.0.0 with an API token (reached through 127.0.0.1): the page must ask for
the token in its own field, send it as an Authorization header, keep it in the tab's session
storage only, and never put it in a URL or in the document. A refused token is asked for again.
The browser is driven like a person: the token is typed into the field and Enter pressed,
through the DevTools protocol over a pipe (no extra package).

usage: dashboard_token_browser_test.py VANTORICK TESTPOOL OUTPUT_DIR
"""

import base64
import fcntl
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_browser_test as base  # noqa: E402

TOKEN = "LanT0ken-only.For_This-Test"
WRONG = "not-the-token"
check = base.check


class Browser:
    """Headless Chromium driven through --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self, work):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        profile = tempfile.mkdtemp(dir=work, prefix="chromium-")

        def descriptors():
            # Moved out of the way first: either end may already have the number 3 or 4.
            read_end = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD, 10)
            write_end = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD, 10)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)
        self.process = subprocess.Popen(
            [base.chromium(), "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--no-first-run",
             "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-extensions",
             "--disable-default-apps", "--no-pings", "--disable-domain-reliability",
             "--dns-prefetch-disable", "--no-proxy-server",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             "--window-size=1280,900", "--remote-debugging-pipe", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "chromium.txt"), "w"),
            preexec_fn=descriptors, close_fds=False, cwd=work, start_new_session=True)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _message(self):
        deadline = time.monotonic() + base.GUARD_SECONDS
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the browser stopped answering")
            ready, _, _ = select.select([self.from_browser], [], [], 1)
            if ready:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        if session:
            request["sessionId"] = session
        os.write(self.to_browser, json.dumps(request).encode() + b"\0")
        while True:
            message = self._message()
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def tab(self, url):
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Network.enable", session)
        self.call("Page.enable", session)
        self.call("Page.navigate", session, url=url)
        return session

    def evaluate(self, session, expression):
        result = self.call("Runtime.evaluate", session, expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    def wait_for(self, session, expression, what):
        return base.eventually(lambda: self.evaluate(session, expression), what)

    def type_and_enter(self, session, text):
        self.evaluate(session, "document.getElementById('token-input').focus(); true")
        self.call("Input.insertText", session, text=text)
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", session, type=kind, key="Enter", code="Enter",
                      windowsVirtualKeyCode=13, text="\r" if kind == "keyDown" else "")

    def screenshot(self, session, path):
        data = self.call("Page.captureScreenshot", session, format="png")["data"]
        with open(path, "wb") as picture:
            picture.write(base64.b64decode(data))

    def requests(self):
        """Every request the pages sent: (url, headers)."""
        return [(e["params"]["request"]["url"], e["params"]["request"].get("headers", {}))
                for e in self.events if e.get("method") == "Network.requestWillBeSent"]

    def close(self):
        if self.process.poll() is None:
            try:
                self.call("Browser.close")
            except RuntimeError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_miner(work, pool_port):
    environment = dict(os.environ, POCL_DEVICES="pthread", VANTORICK_POOL_PASSWORD="x",
                       VANTORICK_TABLE_SIZE=str(base.TABLE_SIZE), VANTORICK_API_TOKEN=TOKEN)
    err_path = os.path.join(work, "miner-err.txt")
    out_path = os.path.join(work, "miner-out.txt")
    miner = subprocess.Popen(
        [base.VANTORICK, "mine", "--pool", "stratum+tcp://127.0.0.1:%d" % pool_port, "--wallet",
         base.WALLET, "--autotune", "off", "--api-bind", "0.0.0.0:0",
         "--stats-file", os.path.join(work, "events.jsonl")],
        stdout=open(out_path, "w"), stderr=open(err_path, "w"), env=environment)

    def port():
        if miner.poll() is not None:
            raise RuntimeError("the miner ended: " + open(err_path).read()[-2000:])
        found = re.search(r"statistics API listening on 0\.0\.0\.0:(\d+)", open(err_path).read())
        return int(found.group(1)) if found else None
    return miner, base.eventually(port, "the miner's API port")


def status_code(port, path, token=None):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path))
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def check_no_token_in_urls(browser, session, where):
    urls = [url for url, _ in browser.requests()]
    urls += browser.evaluate(session, "[location.href].concat("
                                      "performance.getEntries().map((e) => e.name))") or []
    check(len(urls) > 3, where + ": requests were seen")
    for url in urls:
        check(TOKEN not in url and WRONG not in url, where + ": no token in the URL " + url)


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vantorick-dashboard-token-")
    processes = []
    browser = None
    try:
        pool, pool_port = base.start_pool(work)
        processes.append(pool)
        miner, port = start_miner(work, pool_port)
        processes.append(miner)
        # The rule at the door, as curl or Prometheus meets it.
        check(status_code(port, "/healthz") in (200, 503), "/healthz is open")
        check(status_code(port, "/v1/status") == 401, "no token: 401")
        check(status_code(port, "/v1/status", TOKEN) == 200, "the token: 200")
        base.eventually(lambda: status_code(port, "/v1/status", TOKEN) == 200 and json.loads(
            urllib.request.urlopen(urllib.request.Request(
                "http://127.0.0.1:%d/v1/status" % port,
                headers={"Authorization": "Bearer " + TOKEN}), timeout=30).read())["hashrate"] > 0,
            "hashing")

        url = "http://127.0.0.1:%d/" % port
        browser = Browser(work)
        session = browser.tab(url)
        browser.wait_for(session, "!document.getElementById('token-form').hidden",
                         "the page asking for the token")
        check(browser.evaluate(session, "document.activeElement.id") == "token-input",
              "the token field has the focus")
        check(browser.evaluate(session, "document.getElementById('link').textContent")
              == "token needed", "the page says a token is needed")
        browser.screenshot(session, os.path.join(OUTPUT, "dashboard-token.png"))
        browser.type_and_enter(session, TOKEN)
        browser.wait_for(session, "document.getElementById('link').textContent === 'live' && "
                         "document.getElementById('total-hashrate').textContent !== '-'",
                         "the page live with the token")
        check(browser.evaluate(session, "document.getElementById('token-form').hidden"),
              "the token field is gone once accepted")
        check(browser.evaluate(session, "sessionStorage.getItem('vantorick.apiToken')") == TOKEN,
              "the token is kept in the tab's session storage")
        check(browser.evaluate(session, "localStorage.length") == 0, "nothing in local storage")
        check(browser.evaluate(session, "document.cookie") == "", "no cookie")
        browser.screenshot(session, os.path.join(OUTPUT, "dashboard-lan.png"))
        carried = [headers for url_, headers in browser.requests() if "/v1/" in url_]
        check(any(headers.get("Authorization") == "Bearer " + TOKEN for headers in carried),
              "the data requests carry the token as a header")
        dom = browser.evaluate(session, "document.documentElement.outerHTML")
        check(TOKEN not in dom, "the token is not in the document")
        check(browser.evaluate(session, "document.getElementById('token-input').value") == "",
              "the field is emptied")
        check_no_token_in_urls(browser, session, "the accepted token")

        # A new tab starts without the token (session storage is per tab); a wrong one is
        # refused and asked for again.
        other = browser.tab(url)
        browser.wait_for(other, "!document.getElementById('token-form').hidden",
                         "the new tab asking for the token")
        browser.type_and_enter(other, WRONG)
        browser.wait_for(other, "!document.getElementById('token-form').hidden && "
                         "!document.getElementById('token-note').hidden",
                         "the page asking again after a refused token")
        check(browser.evaluate(other, "sessionStorage.getItem('vantorick.apiToken')") is None,
              "a refused token is not kept")
        check(WRONG not in browser.evaluate(other, "document.documentElement.outerHTML"),
              "the refused token is not in the document")
        check_no_token_in_urls(browser, other, "the refused token")
        browser.close()
        browser = None
        for name in ("miner-err.txt", "miner-out.txt", "events.jsonl"):
            with open(os.path.join(work, name), errors="replace") as text:
                check(TOKEN not in text.read(), "the token is not in " + name)
    finally:
        if browser:
            browser.close()
        for process in reversed(processes):
            base.stop(process)
        if base.failures:
            for name in ("miner-err.txt", "pool.txt", "chromium.txt"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("--- " + name + "\n" + open(path).read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    print("screenshots: " + os.path.join(OUTPUT, "dashboard-token.png") + ", " +
          os.path.join(OUTPUT, "dashboard-lan.png"))
    failed = 1 if base.failures else 0
    print("%d passed, %d failed" % (1 - failed, failed))
    return failed


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    VANTORICK, TESTPOOL, OUTPUT = (os.path.abspath(a) for a in sys.argv[1:4])
    base.VANTORICK, base.TESTPOOL, base.OUTPUT = VANTORICK, TESTPOOL, OUTPUT
    sys.exit(main())
