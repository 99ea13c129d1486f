#!/usr/bin/env python3
"""The mining-OS packages and the Debian package, as a rig would use them.

Usage: packages_test.py --packages DIR --version X.Y.Z --testpool PATH [unittest options]

- the stats scripts against a fake API on loopback (a two-device fixture, garbage, no answer)
  and against a live miner started by the HiveOS scripts (two PoCL devices, the test pool);
- the launch scripts on good and bad settings;
- the tarballs' and the .deb's contents, the .deb's binary and lintian.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.request

ARGS = None
WALLET = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA"
PASSWORD = "s3cret pass&word"
# Only a guard against a hang: every wait ends on what it waits for.
GUARD_SECONDS = 240

TWO_DEVICE_STATUS = {
    "startedAt": "2026-12-17T06:00:00Z",
    "sampledAt": "2026-12-17T06:02:05Z",
    "state": "searching",
    "mode": "mining",
    "hashrate": 2468.5,
    "averageHashrate": 2400.0,
    "rejectedCandidates": 2,
    "shares": {"expected": 9, "found": 9, "submitted": 8, "accepted": 6, "rejected": 2,
               "stale": 1, "unanswered": 0, "pending": 0},
    "poolConnected": True,
    "devices": [
        {"index": 0, "name": "gpu <b>zero</b>", "pciBusID": "0000:1a:00.0", "state": "mining",
         "hashrate": 1234.5, "averageHashrate": 1200.0, "nonces": 123456, "searchSeconds": 12.5,
         "gpuSeconds": 11.0, "verifiedCandidates": 3, "rejectedCandidates": 0,
         "shares": {"found": 3, "accepted": 2, "rejected": 1, "stale": 0},
         "temperatureCelsius": 61.0, "fanPercent": 40.0, "powerWatts": 150.2, "restarts": 0,
         "lastError": None},
        {"index": 1, "name": "gpu one", "pciBusID": None, "state": "starting",
         "hashrate": 1234.0, "averageHashrate": 1200.0, "nonces": 1, "searchSeconds": 1,
         "gpuSeconds": 1, "verifiedCandidates": 0, "rejectedCandidates": 2,
         "shares": {"found": 0, "accepted": 0, "rejected": 0, "stale": 0},
         "temperatureCelsius": None, "fanPercent": None, "powerWatts": None, "restarts": 1,
         "lastError": "device lost"},
    ],
}


# --- What the scripts must print, worked out here independently of their jq -----------------

def _number(value):
    ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    return value if ok and value == value and abs(value) != float("inf") else None


def _count(value):
    number = _number(value)
    return 0 if number is None or number < 0 else number


def _bus(text):
    if not isinstance(text, str):
        return None
    match = re.fullmatch(r"(?:[0-9A-Fa-f]{4}:)?([0-9A-Fa-f]{2}):[0-9A-Fa-f]{2}\.[0-7]", text)
    return int(match.group(1), 16) if match else None


def _epoch(text):
    if not isinstance(text, str) or not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", text):
        return None
    return time.mktime(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def rig_view(status):
    """The figures of a status document that the scripts report; zeros for what is unusable."""
    status = status if isinstance(status, dict) else {}
    shares = status.get("shares") if isinstance(status.get("shares"), dict) else {}
    devices = status.get("devices") if isinstance(status.get("devices"), list) else []
    devices = [d if isinstance(d, dict) else {} for d in devices]
    started, sampled = _epoch(status.get("startedAt")), _epoch(status.get("sampledAt"))
    uptime = 0 if started is None or sampled is None else max(sampled - started, 0)
    return {
        "hashrate": _count(status.get("hashrate")),
        "accepted": _count(shares.get("accepted")),
        "rejected": _count(shares.get("rejected")),
        "invalid": _count(status.get("rejectedCandidates")),
        "uptime": int(uptime),
        "hs": [_count(d.get("hashrate")) / 1000 for d in devices],
        "temp": [_number(d.get("temperatureCelsius")) or 0 for d in devices],
        "fan": [_number(d.get("fanPercent")) or 0 for d in devices],
        "bus": [_bus(d.get("pciBusID")) for d in devices],
    }


def expected_hive(status, version):
    view = rig_view(status)
    return view["hashrate"] / 1000, {
        "hs": view["hs"], "hs_units": "khs", "temp": view["temp"], "fan": view["fan"],
        "uptime": view["uptime"], "ver": version, "ar": [view["accepted"], view["rejected"]],
        "algo": "autolykos2", "bus_numbers": view["bus"]}


def expected_mmp(status, version):
    view = rig_view(status)
    return {"busid": view["bus"], "hash": view["hs"], "units": "khs",
            "air": [view["accepted"], view["invalid"], view["rejected"]],
            "miner_name": "vantorick", "miner_version": version}


# jq checks of the printed shapes: types of every field, one entry per GPU in every array.
HIVE_SHAPE = r'''
  (.hs | type == "array" and all(type == "number"))
  and .hs_units == "khs" and .algo == "autolykos2" and (.ver | type == "string")
  and (.temp | type == "array" and all(type == "number"))
  and (.fan | type == "array" and all(type == "number"))
  and (.bus_numbers | type == "array" and all(type == "number" or type == "null"))
  and ([.hs, .temp, .fan, .bus_numbers] | map(length) | unique | length == 1)
  and (.uptime | type == "number" and . >= 0)
  and (.ar | type == "array" and length == 2 and all(type == "number"))
'''
MMP_SHAPE = r'''
  (.busid | type == "array") and (.hash | type == "array" and all(type == "number"))
  and (.busid | length) == (.hash | length) and .units == "khs"
  and (.air | type == "array" and length == 3 and all(type == "number"))
  and .miner_name == "vantorick" and (.miner_version | type == "string")
'''


def jq_accepts(shape, text):
    result = subprocess.run(["jq", "-e", shape], input=text, capture_output=True, text=True)
    return result.returncode == 0


# --- Helpers ------------------------------------------------------------------------------------

def unpack(tarball, into):
    with tarfile.open(tarball) as archive:
        archive.extractall(into)
    return os.path.join(into, "vantorick")


def set_key(path, key, value):
    with open(path) as f:
        text = f.read()
    text, n = re.subn(r"(?m)^%s=.*$" % key, "%s=%s" % (key, value), text)
    assert n == 1, (path, key)
    with open(path, "w") as f:
        f.write(text)


def read_text(path):
    with open(path) as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_hive_stats(package):
    """Sources h-stats.sh as the HiveOS agent does and returns (khs, stats) as printed."""
    result = subprocess.run(
        ["bash", "-c", '. "$1/h-stats.sh"; printf "%s\\n%s\\n" "$khs" "$stats"', "_", package],
        capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    return lines[0], lines[1]


def run_mmp_stats(package):
    result = subprocess.run([os.path.join(package, "mmp-stats.sh")], capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout


def read_status(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/v1/status" % port, timeout=10) as reply:
        return json.load(reply)


def eventually(condition, what):
    deadline = time.monotonic() + GUARD_SECONDS
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def session_members(session):
    """The processes of a session, by pid text."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = read_text("/proc/%s/stat" % entry).rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == session:
                members.append(entry)
    return members


def stop_process(process, output=None, group=False):
    """Ends a process this test started (its process group when it leads one: the group can
    outlive its leader, as a miner orphaned by a launcher that died would)."""
    try:
        if group:
            os.killpg(process.pid, signal.SIGKILL)
        elif process.poll() is None:
            process.kill()
    except ProcessLookupError:
        pass
    process.wait()
    if output:
        output.close()


class FakeAPI:
    """/v1/status on loopback with a body the test chooses; `hang` accepts and never answers."""

    def __init__(self):
        api = self
        self.body = b"{}"
        self.status = 200

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(api.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(api.body)))
                self.end_headers()
                self.wfile.write(api.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PackagesFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vantorick-packages-")
        version = ARGS.version
        cls.hive_tarball = os.path.join(ARGS.packages, "vantorick-%s-hiveos.tar.gz" % version)
        cls.mmp_tarball = os.path.join(ARGS.packages, "vantorick-%s-mmpos.tar.gz" % version)
        cls.hive = unpack(cls.hive_tarball, os.path.join(cls.work, "hive"))
        cls.mmp = unpack(cls.mmp_tarball, os.path.join(cls.work, "mmp"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def point_scripts_at(self, port):
        set_key(os.path.join(self.hive, "h-manifest.conf"), "WEB_PORT", port)
        set_key(os.path.join(self.mmp, "mmp-external.conf"), "API_PORT", port)


# --- The stats scripts against a fake API ------------------------------------------------------

class StatsScriptsOnFakeAPI(PackagesFixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.api = FakeAPI()

    @classmethod
    def tearDownClass(cls):
        cls.api.close()
        super().tearDownClass()

    def check_both(self, status_for_expectation):
        khs, stats = run_hive_stats(self.hive)
        self.assertTrue(jq_accepts(HIVE_SHAPE, stats), stats)
        want_khs, want_stats = expected_hive(status_for_expectation, ARGS.version)
        self.assertAlmostEqual(float(khs), want_khs, places=9)
        self.assertEqual(json.loads(stats), want_stats)
        mmp = run_mmp_stats(self.mmp)
        self.assertEqual(mmp.count("\n"), 1, mmp)
        self.assertTrue(jq_accepts(MMP_SHAPE, mmp), mmp)
        self.assertEqual(json.loads(mmp), expected_mmp(status_for_expectation, ARGS.version))

    def test_two_device_rig(self):
        self.point_scripts_at(self.api.port)
        self.api.status, self.api.body = 200, json.dumps(TWO_DEVICE_STATUS).encode()
        self.check_both(TWO_DEVICE_STATUS)
        # Figures checked by hand too, so that the reference above cannot hide a shared mistake.
        khs, stats = run_hive_stats(self.hive)
        stats = json.loads(stats)
        self.assertEqual(float(khs), 2.4685)
        self.assertEqual(stats["hs"], [1.2345, 1.234])
        self.assertEqual(stats["bus_numbers"], [26, None])
        self.assertEqual(stats["temp"], [61, 0])
        self.assertEqual(stats["fan"], [40, 0])
        self.assertEqual(stats["uptime"], 125)
        self.assertEqual(stats["ar"], [6, 2])
        self.assertEqual(json.loads(run_mmp_stats(self.mmp))["air"], [6, 2, 2])

    def test_bad_answers_give_zeros_or_the_usable_part(self):
        no_devices = dict(TWO_DEVICE_STATUS)
        del no_devices["devices"]
        wrong_types = {"hashrate": "fast", "shares": [1], "devices": "two",
                       "startedAt": 17, "sampledAt": "yesterday", "rejectedCandidates": -4}
        odd_devices = {"hashrate": 5e3, "devices": [7, None, {"hashrate": -1, "pciBusID": "zz"},
                                                     {"pciBusID": "ff:1f.7", "fanPercent": "x"}]}
        cases = [
            ("no devices array: totals only", 200, json.dumps(no_devices), no_devices),
            ("wrong types", 200, json.dumps(wrong_types), wrong_types),
            ("odd devices", 200, json.dumps(odd_devices), odd_devices),
            ("not JSON", 200, "<html>oops</html>", {}),
            ("truncated", 200, json.dumps(TWO_DEVICE_STATUS)[:80], {}),
            ("empty body", 200, "", {}),
            ("an array", 200, "[1, 2, 3]", {}),
            ("a string", 200, '"mining"', {}),
            ("server error", 500, '{"error":"boom"}', {"error": "boom"}),
        ]
        self.point_scripts_at(self.api.port)
        for name, code, body, expectation in cases:
            with self.subTest(name):
                self.api.status, self.api.body = code, body.encode()
                self.check_both(expectation)

    def test_no_miner_gives_zeros(self):
        self.point_scripts_at(free_port())
        self.check_both({})

    def test_a_silent_miner_gives_zeros_and_the_scripts_end(self):
        # Accepts connections and never answers: the scripts' own time limit must end them.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            self.point_scripts_at(silent.getsockname()[1])
            started = time.monotonic()
            self.check_both({})
            print("\nstats scripts against a silent API: %.2f s for both" %
                  (time.monotonic() - started), file=sys.stderr)


# --- The launch scripts on good and bad settings ----------------------------------------------

FAKE_MINER = """#!/usr/bin/env bash
# Stands in for the miner: records its arguments and password, one per line.
printf '%s\\n' "$@" > "$(dirname "$0")/arguments"
printf '%s' "${VANTORICK_POOL_PASSWORD-<unset>}" > "$(dirname "$0")/password"
"""

BAD_SETTINGS = [
    # (what, url, template, password, extra, words of the message)
    ("empty URL", "", WALLET + ".rig1", "", "", "pool URL is empty"),
    ("blank URL", "  \n ", WALLET, "", "", "pool URL is empty"),
    ("URL scheme", "http://pool.example:3333", WALLET, "", "", "scheme"),
    ("URL without port", "stratum+tcp://pool.example", WALLET, "", "", "HOST:PORT"),
    ("URL port range", "pool.example:70000", WALLET, "", "", "outside 1-65535"),
    ("URL user info", "stratum+tcp://me:pw@pool.example:3333", WALLET, "", "", "user name"),
    ("nine URLs", " ".join("p%d.example:1" % i for i in range(9)), WALLET, "", "", "at most 8"),
    ("empty template", "pool.example:3333", "", "", "", "template is empty"),
    ("unexpanded wallet", "pool.example:3333", "%WAL%.rig1", "", "", "not an Ergo address"),
    ("bad worker", "pool.example:3333", WALLET + ".rig one", "", "", "worker name"),
    ("empty worker", "pool.example:3333", WALLET + ".", "", "", "worker name"),
    ("password line break", "pool.example:3333", WALLET, "a\nb", "", "line break"),
    ("extra api-bind", "pool.example:3333", WALLET, "", "--api-bind 0.0.0.0:1", "--api-bind"),
    ("extra pool", "pool.example:3333", WALLET, "", "--pool=x", "--pool"),
]

GOOD_SETTINGS = [
    # (what, url, template, password, extra, expected arguments before --api-bind)
    ("bare host and worker", "pool.example:3333", WALLET + ".rig1", PASSWORD, "",
     ["mine", "--pool", "stratum+tcp://pool.example:3333", "--wallet", WALLET,
      "--worker", "rig1"]),
    ("two pools, no worker, extras", "stratum+tls://A.example:443,\nstratum+ssl://[::1]:0443",
     WALLET, "", "--profile peak  --devices 0,1",
     ["mine", "--pool", "stratum+tls://A.example:443,stratum+ssl://[::1]:443", "--wallet",
      WALLET, "--profile", "peak", "--devices", "0,1"]),
]


class LaunchScripts(PackagesFixture):
    def setUp(self):
        self.run_dir = tempfile.mkdtemp(dir=self.work)
        self.config = os.path.join(self.run_dir, "conf", "vantorick.conf")
        self.password_file = os.path.join(self.run_dir, "conf", "vantorick.password")
        self.log = os.path.join(self.run_dir, "log", "vantorick.log")

    def fake_package(self, package):
        """A copy of the package whose miner records how it was started."""
        copy = os.path.join(self.run_dir, os.path.basename(os.path.dirname(package)))
        shutil.copytree(package, copy)
        with open(os.path.join(copy, "vantorick"), "w") as f:
            f.write(FAKE_MINER)
        os.chmod(os.path.join(copy, "vantorick"), 0o755)
        manifest = os.path.join(copy, "h-manifest.conf")
        if os.path.exists(manifest):
            set_key(manifest, "CUSTOM_CONFIG_FILENAME", self.config)
            set_key(manifest, "CUSTOM_PASSWORD_FILENAME", self.password_file)
            set_key(manifest, "CUSTOM_LOG_BASENAME", self.log[:-len(".log")])
        return copy

    def hive_config(self, package, url, template, password, extra, sourced):
        environment = dict(os.environ, CUSTOM_URL=url, CUSTOM_TEMPLATE=template,
                           CUSTOM_PASS=password, CUSTOM_USER_CONFIG=extra)
        script = os.path.join(package, "h-config.sh")
        command = ["bash", "-c", '. "$1"; echo "status $?"', "_", script] if sourced else [script]
        return subprocess.run(command, env=environment, capture_output=True, text=True,
                              timeout=30)

    def hive_log(self):
        return read_text(self.log) if os.path.exists(self.log) else ""

    def test_hive_bad_settings_leave_no_configuration_and_say_why(self):
        package = self.fake_package(self.hive)
        config = self.config
        for what, url, template, password, extra, words in BAD_SETTINGS:
            for sourced in (False, True):
                with self.subTest(what, sourced=sourced):
                    # A configuration from an earlier, good flight sheet must not survive.
                    os.makedirs(os.path.dirname(config), exist_ok=True)
                    with open(config, "w") as f:
                        f.write("mine\n--pool\nstratum+tcp://old.example:1\n")
                    result = self.hive_config(package, url, template, password, extra, sourced)
                    if sourced:
                        self.assertIn("status 1", result.stdout)
                    else:
                        self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(words, result.stderr)
                    self.assertIn(words, self.hive_log().splitlines()[-1])
                    self.assertFalse(os.path.exists(config))
                    run = subprocess.run([os.path.join(package, "h-run.sh")],
                                         capture_output=True,
                                         text=True, timeout=30)
                    self.assertEqual(run.returncode, 1)
                    self.assertIn("the miner is not started", self.hive_log().splitlines()[-1])
                    self.assertFalse(os.path.exists(os.path.join(package, "arguments")))

    def test_hive_good_settings_start_the_miner_with_the_password_outside_its_arguments(self):
        package = self.fake_package(self.hive)
        for what, url, template, password, extra, expected in GOOD_SETTINGS:
            with self.subTest(what):
                result = self.hive_config(package, url, template, password, extra, False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(self.password_file).st_mode), 0o600)
                run = subprocess.run([os.path.join(package, "h-run.sh")],
                                     capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(package, "arguments")) as f:
                    arguments = f.read().splitlines()
                self.assertEqual(arguments, expected + ["--api-bind", "127.0.0.1:4078"])
                with open(os.path.join(package, "password")) as f:
                    self.assertEqual(f.read(), password or "<unset>")
                if password:
                    self.assertNotIn(password, " ".join(arguments))

    def mmp_run(self, package, url, template, password, extra):
        command = [os.path.join(package, "mmp-run.sh")]
        if url is not None:
            command += ["-o", url]
        if template is not None:
            command += ["-u", template]
        if password:
            command += ["-p", password]
        command += extra.split()
        return subprocess.run(command, capture_output=True, text=True, timeout=30)

    def test_mmp_settings(self):
        package = self.fake_package(self.mmp)
        arguments = os.path.join(package, "arguments")
        for what, url, template, password, extra, words in BAD_SETTINGS + [
                ("no -o at all", None, WALLET, "", "", "pool URL is empty"),
                ("-u without a value", "pool.example:3333", None, "", "-u", "-u needs a value")]:
            with self.subTest(what):
                result = self.mmp_run(package, url, template, password, extra)
                self.assertEqual(result.returncode, 1)
                self.assertIn(words, result.stderr)
                self.assertIn("the miner is not started", result.stderr)
                self.assertFalse(os.path.exists(arguments))
        for what, url, template, password, extra, expected in GOOD_SETTINGS:
            with self.subTest(what):
                result = self.mmp_run(package, url, template, password, extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(arguments) as f:
                    self.assertEqual(f.read().splitlines(),
                                     expected + ["--api-bind", "127.0.0.1:4078"])
                with open(os.path.join(package, "password")) as f:
                    self.assertEqual(f.read(), password or "<unset>")


# --- The stats scripts against a live two-device miner started by the HiveOS scripts ----------

class LiveMiner(PackagesFixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        pool_out = open(os.path.join(cls.work, "pool.out"), "w+")
        pool = subprocess.Popen(
            [ARGS.testpool, "--port", "0", "--table-size", "65536", "--target", str(2 ** 238)],
            stdout=pool_out, stderr=subprocess.STDOUT)
        cls.addClassCleanup(stop_process, pool, pool_out)

        def pool_port():
            pool_out.seek(0)
            match = re.search(r"^listening .*:(\d+)$", pool_out.read(), re.M)
            return match and int(match.group(1))
        cls.pool_port = eventually(pool_port, "the test pool to listen")

        cls.api_port = free_port()
        set_key(os.path.join(cls.hive, "h-manifest.conf"), "WEB_PORT", cls.api_port)
        set_key(os.path.join(cls.mmp, "mmp-external.conf"), "API_PORT", cls.api_port)
        manifest = os.path.join(cls.hive, "h-manifest.conf")
        set_key(manifest, "CUSTOM_CONFIG_FILENAME", os.path.join(cls.work, "run/vantorick.conf"))
        set_key(manifest, "CUSTOM_PASSWORD_FILENAME",
                os.path.join(cls.work, "run/vantorick.password"))
        set_key(manifest, "CUSTOM_LOG_BASENAME", os.path.join(cls.work, "log/vantorick"))
        cls.log = os.path.join(cls.work, "log", "vantorick.log")

        # The flight sheet: a bare host:port, WALLET.WORKER, a password, extra options.
        environment = dict(os.environ, CUSTOM_URL="127.0.0.1:%d" % cls.pool_port,
                           CUSTOM_TEMPLATE=WALLET + ".rig1", CUSTOM_PASS=PASSWORD,
                           CUSTOM_USER_CONFIG="--autotune off --devices all")
        subprocess.run([os.path.join(cls.hive, "h-config.sh")], env=environment, check=True,
                       capture_output=True, timeout=30)
        miner_environment = dict(os.environ, POCL_DEVICES="pthread pthread",
                                 VANTORICK_TABLE_SIZE="65536")
        miner_environment.pop("VANTORICK_POOL_PASSWORD", None)
        # Its own session, as HiveOS's screen gives it: a stop is a SIGHUP to the group.
        cls.launcher = subprocess.Popen([os.path.join(cls.hive, "h-run.sh")], env=miner_environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        cls.addClassCleanup(stop_process, cls.launcher, group=True)

    def miner_status(self):
        try:
            return read_status(self.api_port)
        except OSError:
            if self.launcher.poll() is not None:
                log = read_text(self.log) if os.path.exists(self.log) else ""
                raise AssertionError("h-run.sh ended with %s:\n%s" % (self.launcher.returncode, log))
            return None

    def mining_with_shares(self):
        status = self.miner_status()
        ok = status and status["hashrate"] > 0 and status["shares"]["accepted"] >= 1
        return status if ok else None

    def read_around(self, script):
        """Runs a stats script between two status reads in which the hash rates held still.

        Rates change at every search batch and go either way, so only a pair of reads that
        agree on them pins what the script must have seen; counters only grow, so they must lie
        between the two reads."""
        for _ in range(100):
            before = read_status(self.api_port)
            output = script()
            after = read_status(self.api_port)
            low, high = rig_view(before), rig_view(after)
            if (low["hashrate"], low["hs"]) == (high["hashrate"], high["hs"]):
                return low, output, high
        self.fail("the hash rates changed between every pair of reads")

    def check_between(self, low, high, pairs):
        for name, value in pairs:
            self.assertLessEqual(low[name], value, name)
            self.assertLessEqual(value, high[name], name)

    def test_1_stats_equal_the_status_document(self):
        eventually(self.mining_with_shares, "hash rate and an accepted share")
        low, (khs, stats), high = self.read_around(lambda: run_hive_stats(self.hive))
        self.assertTrue(jq_accepts(HIVE_SHAPE, stats), stats)
        stats = json.loads(stats)
        self.assertGreater(float(khs), 0)
        self.assertAlmostEqual(float(khs), low["hashrate"] / 1000, places=9)
        self.check_between(low, high, [("accepted", stats["ar"][0]),
                                       ("rejected", stats["ar"][1]),
                                       ("uptime", stats["uptime"])])
        self.assertEqual(stats["ver"], ARGS.version)
        # Per GPU: one entry per device of the document (none until it lists them).
        self.assertEqual(stats["hs"], low["hs"])
        self.assertEqual(stats["bus_numbers"], low["bus"])
        self.assertEqual(len(stats["temp"]), len(low["hs"]))

        low, mmp, high = self.read_around(lambda: run_mmp_stats(self.mmp))
        self.assertTrue(jq_accepts(MMP_SHAPE, mmp), mmp)
        mmp = json.loads(mmp)
        self.check_between(low, high, [("accepted", mmp["air"][0]), ("invalid", mmp["air"][1]),
                                       ("rejected", mmp["air"][2])])
        self.assertEqual(mmp["hash"], low["hs"])
        self.assertEqual(mmp["busid"], low["bus"])
        self.assertEqual(mmp["miner_version"], ARGS.version)
        print("\nlive: khs=%s ar=%s uptime=%s devices=%d; mmp air=%s" % (
            khs, stats["ar"], stats["uptime"], len(stats["hs"]), mmp["air"]), file=sys.stderr)

    def test_1_password_reaches_the_miner_through_its_environment_only(self):
        eventually(self.mining_with_shares, "hash rate and an accepted share")
        children = "/proc/%d/task/%d/children" % (self.launcher.pid, self.launcher.pid)
        miners = []
        for pid in read_text(children).split():
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().split(b"\0")
            if command and command[0].endswith(b"vantorick"):
                miners.append((pid, command))
        self.assertEqual(len(miners), 1)
        pid, command = miners[0]
        self.assertNotIn(PASSWORD.encode(), b" ".join(command))
        self.assertIn(b"--api-bind", command)
        with open("/proc/%s/environ" % pid, "rb") as f:
            environment = f.read().split(b"\0")
        self.assertIn(b"VANTORICK_POOL_PASSWORD=" + PASSWORD.encode(), environment)
        # Nothing else of the launch (its session: h-run.sh, the log's tee) holds it.
        others = [p for p in session_members(self.launcher.pid) if p != pid]
        self.assertGreaterEqual(len(others), 2, others)
        for other in others:
            with open("/proc/%s/environ" % other, "rb") as f:
                self.assertNotIn(PASSWORD.encode(), f.read(), read_text(
                    "/proc/%s/cmdline" % other))

    def test_2_a_screen_hangup_stops_the_miner(self):
        eventually(self.mining_with_shares, "hash rate and an accepted share")
        os.killpg(self.launcher.pid, signal.SIGHUP)
        self.assertEqual(self.launcher.wait(timeout=GUARD_SECONDS), 0)
        log = eventually(lambda: (lambda t: "Stopped" in t and t)(read_text(self.log)),
                         "Stopped in the miner log")
        self.assertIn("mining on 127.0.0.1:%d" % self.pool_port, log)
        # Nothing is left listening: the miner is gone, not orphaned.
        with self.assertRaises(OSError):
            read_status(self.api_port)


# --- The packages' contents --------------------------------------------------------------------

HIVE_FILES = {"h-manifest.conf": 0o644, "h-config.sh": 0o755, "h-run.sh": 0o755,
              "h-stats.sh": 0o755, "vantorick": 0o755, "vantorick-settings.sh": 0o644,
              "vantorick-status.jq": 0o644}
MMP_FILES = {"mmp-external.conf": 0o644, "mmp-run.sh": 0o755, "mmp-stats.sh": 0o755,
             "vantorick": 0o755, "vantorick-settings.sh": 0o644, "vantorick-status.jq": 0o644}
DEB_FILES = {"./usr/bin/vantorick": 0o755, "./lib/systemd/system/vantorick.service": 0o644,
             "./etc/default/vantorick": 0o600,
             "./usr/share/doc/vantorick/README.md": 0o644,
             "./usr/share/doc/vantorick/grafana-dashboard.json": 0o644,
             "./usr/share/doc/vantorick/prometheus.yml": 0o644,
             "./usr/share/doc/vantorick/changelog.gz": 0o644,
             "./usr/share/doc/vantorick/copyright": 0o644}


class PackageContents(PackagesFixture):
    def test_tarballs_hold_one_vantorick_folder(self):
        for tarball, files, manifest, version_key in (
                (self.hive_tarball, HIVE_FILES, "h-manifest.conf", "CUSTOM_VERSION"),
                (self.mmp_tarball, MMP_FILES, "mmp-external.conf", "EXTERNAL_VERSION")):
            with self.subTest(os.path.basename(tarball)), tarfile.open(tarball) as archive:
                members = {m.name: m for m in archive.getmembers()}
                print("\n%s:\n  %s" % (os.path.basename(tarball), "\n  ".join(
                    "%o %s" % (m.mode, n) for n, m in sorted(members.items()))),
                    file=sys.stderr)
                self.assertEqual(set(members),
                                 {"vantorick"} | {"vantorick/" + f for f in files})
                self.assertTrue(members["vantorick"].isdir())
                for name, mode in files.items():
                    member = members["vantorick/" + name]
                    self.assertEqual((member.mode, member.uid, member.gid), (mode, 0, 0), name)
                text = archive.extractfile("vantorick/" + manifest).read().decode()
                self.assertIn("%s=%s\n" % (version_key, ARGS.version), text)
                self.assertNotIn("@", text)
        # Every script as packaged: no warning from shellcheck, following what each sources.
        for package, scripts in (
                (self.hive, ["h-config.sh", "h-run.sh", "h-stats.sh", "vantorick-settings.sh"]),
                (self.mmp, ["mmp-run.sh", "mmp-stats.sh"])):
            check = subprocess.run(["shellcheck", "--external-sources", "--severity=warning"] +
                                   scripts, cwd=package, capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_maintainer_scripts_pass_shellcheck(self):
        control = tempfile.mkdtemp(dir=self.work)
        subprocess.run(["dpkg-deb", "--control", self.deb(), control], check=True)
        check = subprocess.run(["shellcheck", "--severity=warning", "postinst", "prerm", "postrm"],
                               cwd=control, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_postinst_creates_the_user_in_the_gpu_groups(self):
        # The system commands stubbed: each logs its call; getent knows what the case says.
        control = tempfile.mkdtemp(dir=self.work)
        subprocess.run(["dpkg-deb", "--control", self.deb(), control], check=True)
        cases = [
            # (what exists already, calls expected)
            ("a bare system: user and render group missing", "group video\n",
             ["adduser --system --group --home /var/lib/vantorick --no-create-home vantorick",
              "adduser --quiet vantorick video", "addgroup --system render",
              "adduser --quiet vantorick render", "chmod 0600 /etc/default/vantorick"]),
            ("an upgrade: all present", "passwd vantorick\ngroup video\ngroup render\n",
             ["adduser --quiet vantorick video", "adduser --quiet vantorick render",
              "chmod 0600 /etc/default/vantorick"]),
        ]
        for what, known, expected in cases:
            with self.subTest(what):
                stubs = tempfile.mkdtemp(dir=self.work)
                log = os.path.join(stubs, "calls")
                with open(os.path.join(stubs, "known"), "w") as f:
                    f.write(known)
                for command in ("adduser", "addgroup", "chmod", "systemctl"):
                    with open(os.path.join(stubs, command), "w") as f:
                        f.write('#!/bin/sh\necho "%s $*" >> "%s"\n' % (command, log))
                with open(os.path.join(stubs, "getent"), "w") as f:
                    f.write('#!/bin/sh\ngrep -qx "$1 $2" "%s"\n' % os.path.join(stubs, "known"))
                for command in os.listdir(stubs):
                    os.chmod(os.path.join(stubs, command), 0o755)
                environment = dict(os.environ, PATH=stubs + ":/usr/bin:/bin")
                result = subprocess.run(["sh", os.path.join(control, "postinst"), "configure"],
                                        env=environment, capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                calls = read_text(log).splitlines() if os.path.exists(log) else []
                self.assertEqual([c for c in calls if not c.startswith("systemctl")], expected)

    def deb(self):
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                      text=True, check=True).stdout.strip()
        deb = os.path.join(ARGS.packages, "vantorick_%s_%s.deb" % (ARGS.version, architecture))
        self.assertTrue(os.path.isfile(deb), deb)
        return deb

    def test_deb_contents_and_control(self):
        deb = self.deb()
        listing = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True,
                                 text=True, check=True).stdout
        print("\n" + listing, file=sys.stderr)
        entries = {}
        for line in listing.splitlines():
            fields = line.split()
            mode, owner, path = fields[0], fields[1], fields[5]
            entries[path] = (mode, owner)
        modes = {"rwx": 7, "rw-": 6, "r-x": 5, "r--": 4, "---": 0}
        for path, mode in DEB_FILES.items():
            with self.subTest(path):
                self.assertIn(path, entries)
                text, owner = entries[path]
                self.assertEqual(text[0], "-")
                self.assertEqual(int("".join(str(modes[text[i:i + 3]]) for i in (1, 4, 7)), 8),
                                 mode)
                self.assertEqual(owner, "root/root")
        files = {p for p, (m, _) in entries.items() if m[0] == "-"}
        self.assertEqual(files, set(DEB_FILES))

        control = tempfile.mkdtemp(dir=self.work)
        subprocess.run(["dpkg-deb", "--control", deb, control], check=True)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/vantorick"])
        with open(os.path.join(control, "control")) as f:
            fields = dict(re.findall(r"(?m)^([A-Za-z-]+): (.*)$", f.read()))
        self.assertEqual(fields["Package"], "vantorick")
        self.assertEqual(fields["Version"], ARGS.version)
        depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
        for wanted in ("ocl-icd-libopencl1", "adduser", "libc6", "libstdc++6", "libssl3"):
            self.assertIn(wanted, depends)

    def test_deb_binary_runs_and_unit_reads_the_environment_file(self):
        root = tempfile.mkdtemp(dir=self.work)
        subprocess.run(["dpkg-deb", "-x", self.deb(), root], check=True)
        result = subprocess.run([os.path.join(root, "usr/bin/vantorick"), "help"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("vantorick mine --pool", result.stdout)

        with open(os.path.join(root, "lib/systemd/system/vantorick.service")) as f:
            unit = f.read()
        for line in ("User=vantorick", "Restart=on-failure", "NoNewPrivileges=yes",
                     "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                     "EnvironmentFile=/etc/default/vantorick", "KillSignal=SIGINT",
                     "ExecStart=/usr/bin/vantorick mine --pool ${VANTORICK_POOL} "
                     "--wallet ${VANTORICK_WALLET}"):
            self.assertIn(line, unit)
        # What the hand-made unit does, the packaged one does too.
        source = os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "vantorick.service")
        for line in read_text(source).splitlines():
            if line.startswith(("KillSignal=", "ExecReload=", "TimeoutStopSec=", "Restart",
                                "NoNewPrivileges=", "ProtectSystem=", "PrivateTmp=",
                                "StateDirectory=", "WorkingDirectory=", "WantedBy=")):
                self.assertIn(line + "\n", unit)
        # The device nodes must stay reachable.
        for line in ("PrivateDevices=yes", "DevicePolicy=closed", "DevicePolicy=strict",
                     "PASSWORD"):
            self.assertNotIn(line, unit.split("[Service]")[1].replace("(VANTORICK_POOL_PASSWORD)",
                                                                      ""))
        with open(os.path.join(root, "etc/default/vantorick")) as f:
            settings = f.read()
        for key in ("VANTORICK_POOL=", "VANTORICK_WALLET=", "#VANTORICK_WORKER=",
                    "#VANTORICK_POOL_PASSWORD="):
            self.assertIn("\n" + key, settings)
        if shutil.which("systemd-analyze"):
            # Offline check of the unit's syntax against the unpacked tree.
            verify = subprocess.run(
                ["systemd-analyze", "verify", "--root=" + root,
                 "/lib/systemd/system/vantorick.service"],
                capture_output=True, text=True, timeout=60)
            # Diagnostics about the file's own lines (unknown keys, bad values); the missing
            # targets and commands of a bare root are not the unit's fault.
            problems = [l for l in verify.stderr.splitlines()
                        if re.search(r"vantorick\.service:\d+:", l)]
            self.assertEqual(problems, [], verify.stderr)

    def test_lintian_reports_no_errors(self):
        result = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb()],
                                capture_output=True, text=True, timeout=600)
        print("\nlintian:\n" + (result.stdout or "(nothing)"), file=sys.stderr)
        errors = [l for l in result.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--testpool", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
