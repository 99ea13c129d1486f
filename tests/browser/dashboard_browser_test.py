#!/usr/bin/env python3
"""The dashboard page in a real browser (headless Chromium).

Against a live miner (two PoCL devices, the test pool rejecting every share with a text that
holds markup) the rendered page must show the figures that /v1/status gives, and the pool's
text as text. Against fixture documents served beside the miner's own page files (with the
miner's headers), it must render per-device rows, the chart's series, and survive garbage.
Screenshots are kept in the output folder.

usage: dashboard_browser_test.py VANTORICK TESTPOOL OUTPUT_DIR
"""

import calendar
import html.parser
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

GUARD_SECONDS = 300  # only a guard against a hang: every wait ends on what it waits for
TABLE_SIZE = 65536
TARGET = "441711766194596082395824375185729628956870974218904739530401550323154944"
WALLET = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA"
POOL_TEXT = '<script>document.title="injected"</script><b>low</b> & "odd" share'
PAGE_FILES = ("/", "/index.html", "/dashboard.js", "/dashboard.css")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def eventually(condition, what):
    deadline = time.monotonic() + GUARD_SECONDS
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("gave up waiting for " + what)
        time.sleep(0.2)


def get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as response:
        return response.status, dict(response.headers), response.read()


def status_of(port):
    return json.loads(get(port, "/v1/status")[2])


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("chromium is not installed (scripts/install-deps installs it)")


def browse(url, work, screenshot=None):
    """Runs headless Chromium on the page; only loopback names resolve."""
    profile = tempfile.mkdtemp(dir=work, prefix="chromium-")
    command = [
        chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-extensions", "--disable-default-apps", "--no-pings",
        "--disable-domain-reliability", "--dns-prefetch-disable", "--no-proxy-server",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--window-size=1280,1300", "--virtual-time-budget=10000",
    ]
    if screenshot:
        command.append("--screenshot=" + screenshot)
        if os.path.exists(screenshot):
            os.remove(screenshot)
    else:
        command.append("--dump-dom")
    # Its own session: the browser's signals to its process group stay among its processes.
    result = subprocess.run(command + [url], capture_output=True, text=True,
                            timeout=GUARD_SECONDS, cwd=work, start_new_session=True)
    if result.returncode != 0:
        raise RuntimeError("chromium failed (%d): %s" % (result.returncode, result.stderr[-2000:]))
    if screenshot:
        with open(screenshot, "rb") as picture:
            check(picture.read(8) == b"\x89PNG\r\n\x1a\n", "a screenshot in " + screenshot)
    return result.stdout


class Node:
    def __init__(self, tag, attributes, parent):
        self.tag = tag
        self.attributes = dict(attributes)
        self.parent = parent
        self.children = []
        self.parts = []  # text and child nodes in order

    def text(self):
        return "".join(p if isinstance(p, str) else p.text() for p in self.parts)

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


class DOM(html.parser.HTMLParser):
    VOID = {"meta", "link", "br", "img", "input", "hr", "col", "area", "base", "source", "wbr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", [], None)
        self.current = self.root
        self.feed(text)

    def handle_starttag(self, tag, attributes):
        node = Node(tag, attributes, self.current)
        self.current.children.append(node)
        self.current.parts.append(node)
        if tag not in self.VOID:
            self.current = node

    def handle_startendtag(self, tag, attributes):
        node = Node(tag, attributes, self.current)
        self.current.children.append(node)
        self.current.parts.append(node)

    def handle_endtag(self, tag):
        node = self.current
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.current = node.parent

    def handle_data(self, data):
        self.current.parts.append(data)

    def all(self, predicate):
        return [n for n in self.root.walk() if predicate(n)]

    def by_id(self, ident):
        found = self.all(lambda n: n.attributes.get("id") == ident)
        if not found:
            raise AssertionError("no element #" + ident + " in the rendered page")
        return found[0]


def format_rate(rate):
    units = ["H/s", "kH/s", "MH/s", "GH/s", "TH/s"]
    unit = 0
    while abs(rate) >= 1000 and unit < len(units) - 1:
        rate /= 1000
        unit += 1
    return "%.2f %s" % (rate, units[unit])


def between(value, first, second):
    return min(first, second) <= value <= max(first, second)


def uptime(status):
    def seconds(text):
        return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))
    return seconds(status["sampledAt"]) - seconds(status["startedAt"])


def value_of(node):
    return float(node.attributes["data-value"])


def check_no_injection(dom, where):
    scripts = dom.all(lambda n: n.tag == "script")
    check([s.attributes.get("src") for s in scripts] == ["/dashboard.js"],
          where + ": the page's only script is its own: %r" % [s.attributes for s in scripts])
    check(dom.by_id("state").text() != "" and dom.all(lambda n: n.tag == "title")[0].text() ==
          "vantorick", where + ": a pool or device text ran as a script")
    check(not dom.all(lambda n: n.tag == "b"), where + ": markup from the miner became elements")


def check_live(dom, before, after):
    where = "live miner"
    check(dom.by_id("link").text() == "live", where + ": the page reached /v1/status")
    check(dom.by_id("state").text() == after["state"], where + ": state")
    total = dom.by_id("total-hashrate")
    rate = value_of(total)
    low = min(before["hashrate"], after["hashrate"])
    high = max(before["hashrate"], after["hashrate"])
    # The rate moves both ways between reads: a wide bound still catches a wrong unit.
    check(rate > 0 and low / 10 <= rate <= high * 10,
          where + ": total rate %g against reads %g and %g" % (rate, before["hashrate"],
                                                                after["hashrate"]))
    check(total.text() == format_rate(rate), where + ": shown rate " + total.text())
    pending = dom.by_id("shares-pending")
    check(value_of(pending) >= 0 and pending.text() == str(int(value_of(pending))),
          where + ": shares waiting " + pending.text())
    # Counts that only grow lie between the two reads.
    for key in ("accepted", "rejected", "stale", "found"):
        node = dom.by_id("shares-" + key)
        check(between(value_of(node), before["shares"][key], after["shares"][key]) and
              node.text() == str(int(value_of(node))),
              where + ": shares %s %s against %d and %d" % (key, node.text(),
                                                          before["shares"][key],
                                                          after["shares"][key]))
    check(dom.by_id("pool-host").text() == after["poolHost"], where + ": pool host")
    check(dom.by_id("pool-status").text().startswith(
        "connected" if after["poolConnected"] else "not connected"), where + ": pool state")
    check(between(value_of(dom.by_id("uptime")), uptime(before), uptime(after)),
          where + ": uptime %s" % dom.by_id("uptime").attributes.get("data-value"))
    reasons = {row.attributes["data-reason"]: row
               for row in dom.all(lambda n: n.tag == "tr" and "data-reason" in n.attributes)}
    check(sorted(reasons) == sorted(after["sharesRejectedByReason"]),
          where + ": rejection kinds %r" % sorted(reasons))
    for label, row in reasons.items():
        count = [c for c in row.children if "count" in c.attributes.get("class", "")][0]
        check(between(value_of(count), before["sharesRejectedByReason"].get(label, 0),
                      after["sharesRejectedByReason"][label]), where + ": count of " + label)
    shown = dom.by_id("last-reject-reason").text()
    check(shown == after["lastRejectReason"] and "<script>" in shown,
          where + ": the pool's text shows as text: %r" % shown)
    devices = after.get("devices", [])
    rows = dom.all(lambda n: n.tag == "tr" and n.attributes.get("id", "").startswith("device-"))
    check(len(rows) == len(devices), where + ": %d device rows for %d devices" %
          (len(rows), len(devices)))
    check(("hidden" in dom.by_id("no-devices").attributes) == bool(devices) and
          ("hidden" in dom.by_id("devices").attributes) == (not devices),
          where + ": the device table or the no-devices note")
    for row, device in zip(rows, devices):
        cells = {c.attributes["class"].split()[0]: c for c in row.children}
        check(cells["name"].text() == device["name"], where + ": device name")
    chart = dom.by_id("chart")
    check(int(chart.attributes["data-points"]) >= 1, where + ": the chart has points")
    check(dom.all(lambda n: n.tag == "polyline" and n.attributes.get("data-series") == "total"),
          where + ": the chart draws the total")
    check_no_injection(dom, where)


def fixture_status():
    def device(index, name, bus, state, rate, temperature, fan, power, error, shares):
        return {"index": index, "name": name, "pciBusID": bus, "state": state,
                "hashrate": rate, "averageHashrate": rate * 0.9, "nonces": 1000 * (index + 1),
                "searchSeconds": 12.5, "gpuSeconds": 11.0, "verifiedCandidates": 3,
                "rejectedCandidates": 0,
                "shares": {"found": sum(shares), "accepted": shares[0], "rejected": shares[1],
                           "stale": shares[2]},
                "temperatureCelsius": temperature, "fanPercent": fan, "powerWatts": power,
                "restarts": 0, "lastError": error}
    return {
        "state": "searching", "mode": "mining", "sessionID": "FIXTURE",
        "startedAt": "2027-01-15T08:00:00Z", "sampledAt": "2027-01-15T09:01:05Z",
        "hashrate": 123456789.0, "averageHashrate": 120000000.0,
        "shares": {"expected": 10, "found": 9, "submitted": 9, "accepted": 7, "rejected": 1,
                   "stale": 1, "unanswered": 0, "pending": 0},
        "sharesRejectedByReason": {"low_difficulty": 1},
        "lastRejectReason": "Low difficulty share",
        "lastError": "<img src=x> pool said </td><td>no",
        "poolHost": "pool.example:9999", "poolConnected": True, "poolPosition": 2,
        "poolCount": 3,
        "devices": [
            device(0, "gfx1030 <i>Navi</i>", "0000:03:00.0", "mining", 61728394.5, 61.0, 40.0,
                   150.2, None, (4, 1, 0)),
            device(1, 'rig "b" & <script>document.title="injected"</script>', None, "failed",
                   61728394.5, None, None, None, "out of memory <b>here</b>", (3, 0, 1)),
        ],
    }


def fixture_history():
    samples = []
    # Twelve samples inside the hour before the live reading at 09:01:05.
    start = calendar.timegm(time.strptime("2027-01-15T08:01:10Z", "%Y-%m-%dT%H:%M:%SZ"))
    for k in range(0, 360, 30):
        at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start + 10 * k))
        samples.append({"at": at, "hashrate": 1.2e8 + 1e5 * k,
                        "devices": [{"index": 0, "hashrate": 5.5e7},
                                    {"index": 1, "hashrate": 6.5e7 + 1e5 * k}]})
    return {"intervalSeconds": 10, "capacity": 360, "samples": samples}


class FixtureServer:
    """The miner's page files as the miner serves them (headers too), beside fixture documents."""

    def __init__(self, miner_port):
        self.documents = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path in PAGE_FILES:
                    status, headers, body = get(miner_port, self.path)
                elif self.path in outer.documents:
                    status, body = outer.documents[self.path]
                    headers = {"Content-Type": "application/json"}
                else:
                    status, headers, body = 404, {"Content-Type": "text/plain"}, b"not found\n"
                self.send_response(status)
                for name, value in headers.items():
                    if name.lower() not in ("content-length", "connection", "date", "server"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def serve(self, status, history, status_code=200):
        self.documents = {"/v1/status": (status_code, status), "/v1/history": (200, history)}


def check_fixture(dom, status):
    where = "fixture rig"
    check(dom.by_id("total-hashrate").text() == "123.46 MH/s", where + ": total rate")
    check(dom.by_id("average-hashrate").text() == "120.00 MH/s", where + ": average rate")
    check(dom.by_id("shares-accepted").text() == "7", where + ": accepted")
    check(dom.by_id("pool-host").text() == "pool.example:9999", where + ": pool host")
    check(dom.by_id("pool-status").text() == "connected, pool 2 of 3", where + ": pool status")
    check(dom.by_id("uptime").text() == "01:01:05", where + ": uptime")
    check(dom.by_id("last-error").text() == status["lastError"], where + ": last error as text")
    check("hidden" not in dom.by_id("error-section").attributes, where + ": error shown")
    rows = dom.all(lambda n: n.tag == "tr" and n.attributes.get("id", "").startswith("device-"))
    expected = [
        ["0", "gfx1030 <i>Navi</i>", "0000:03:00.0", "mining", "61.73 MH/s", "55.56 MH/s", "4",
         "1", "0", "61 °C", "40 %", "150 W", "-"],
        ["1", 'rig "b" & <script>document.title="injected"</script>', "-", "failed",
         "61.73 MH/s", "55.56 MH/s", "3", "0", "1", "-", "-", "-", "out of memory <b>here</b>"],
    ]
    check([[c.text() for c in row.children] for row in rows] == expected,
          where + ": device rows %r" % [[c.text() for c in row.children] for row in rows])
    check("hidden" in dom.by_id("no-devices").attributes, where + ": no-devices note hidden")
    series = sorted(n.attributes.get("data-series") for n in dom.all(lambda n: n.tag == "polyline"))
    check(series == ["device 0", "device 1", "total"], where + ": chart series %r" % series)
    # The history's twelve samples and the live reading after them.
    check(dom.by_id("chart").attributes.get("data-points") == "13",
          where + ": chart points " + str(dom.by_id("chart").attributes.get("data-points")))
    check_no_injection(dom, where)


def check_garbage(dom):
    where = "garbage document"
    check(dom.by_id("total-hashrate").text() == "-", where + ": rate")
    check(dom.by_id("shares-accepted").text() == "-", where + ": shares")
    check(dom.by_id("pool-host").text() == "no pool", where + ": pool")
    check("hidden" not in dom.by_id("no-devices").attributes, where + ": no devices")
    check(dom.by_id("state").text() == "unknown", where + ": state")


def check_unreachable(dom):
    check(dom.by_id("link").text() == "miner not answering", "no answer: the page says so")


def start_pool(work):
    output = open(os.path.join(work, "pool.txt"), "w")
    pool = subprocess.Popen([TESTPOOL, "--table-size", str(TABLE_SIZE), "--target", TARGET,
                             "--misbehave", "reject-shares", "--reject-text", POOL_TEXT],
                            stdout=output, stderr=subprocess.STDOUT)

    def port():
        text = open(os.path.join(work, "pool.txt")).read()
        found = re.search(r"listening 127\.0\.0\.1:(\d+)", text)
        return int(found.group(1)) if found else None
    return pool, eventually(port, "the test pool's port")


def start_miner(work, pool_port):
    environment = dict(os.environ, POCL_DEVICES="pthread pthread",
                       VANTORICK_TABLE_SIZE=str(TABLE_SIZE),
                       VANTORICK_POOL_PASSWORD="x")
    err_path = os.path.join(work, "miner-err.txt")
    miner = subprocess.Popen(
        [VANTORICK, "mine", "--pool", "stratum+tcp://127.0.0.1:%d" % pool_port, "--wallet",
         WALLET, "--autotune", "off", "--devices", "all", "--api-bind", "127.0.0.1:0",
         "--stats-file", os.path.join(work, "events.jsonl")],
        stdout=open(os.path.join(work, "miner-out.txt"), "w"), stderr=open(err_path, "w"),
        env=environment)

    def port():
        if miner.poll() is not None:
            raise RuntimeError("the miner ended: " + open(err_path).read()[-2000:])
        found = re.search(r"statistics API listening on 127\.0\.0\.1:(\d+)", open(err_path).read())
        return int(found.group(1)) if found else None
    return miner, eventually(port, "the miner's API port")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vantorick-dashboard-")
    processes = []
    try:
        pool, pool_port = start_pool(work)
        processes.append(pool)
        miner, port = start_miner(work, pool_port)
        processes.append(miner)

        # Hashing, and the pool's rejection text already in the figures.
        def ready():
            s = status_of(port)
            return s["hashrate"] > 0 and s["shares"]["rejected"] >= 1 and "lastRejectReason" in s
        eventually(ready, "hashing and a rejected share")
        before = status_of(port)
        dom = DOM(browse("http://127.0.0.1:%d/" % port, work))
        after = status_of(port)
        check_live(dom, before, after)
        browse("http://127.0.0.1:%d/" % port, work,
               screenshot=os.path.join(OUTPUT, "dashboard.png"))

        fixtures = FixtureServer(port)
        status = fixture_status()
        fixtures.serve(json.dumps(status).encode(), json.dumps(fixture_history()).encode())
        url = "http://127.0.0.1:%d/" % fixtures.port
        check_fixture(DOM(browse(url, work)), status)
        browse(url, work, screenshot=os.path.join(OUTPUT, "dashboard-rig.png"))
        fixtures.serve(b'{"hashrate": "fast", "shares": [], "devices": "two", "state": 5}',
                       b'{"samples": "none"}')
        check_garbage(DOM(browse(url, work)))
        fixtures.serve(b"statistics could not be encoded\n", b"[]", status_code=500)
        check_unreachable(DOM(browse(url, work)))
        fixtures.server.shutdown()
    finally:
        for process in reversed(processes):
            stop(process)
        if failures:
            for name in ("miner-err.txt", "pool.txt"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("--- " + name + "\n" + open(path).read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    print("screenshots: " + os.path.join(OUTPUT, "dashboard.png") + ", " +
          os.path.join(OUTPUT, "dashboard-rig.png"))
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    VANTORICK, TESTPOOL, OUTPUT = (os.path.abspath(a) for a in sys.argv[1:4])
    sys.exit(main())
