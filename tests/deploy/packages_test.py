#!/usr/bin/env python3
"""The mining-OS packages and the Debian package, as a rig would use them.

Usage: packages_test.py --packages DIR --version X.Y.Z [unittest options]

- the stats scripts against a fake API on loopback (two-device fixtures, garbage, no answer);
- the launch scripts on good and bad settings, with a stand-in miner;
- the tarballs' and the .deb's contents, the .deb's binary and lintian.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from os_support import (HIVE_SHAPE, MMP_SHAPE, PASSWORD, WALLET, expected_hive,  # noqa: E402
                        expected_mmp, free_port, hive_tarball_name, jq_accepts,
                        mmp_tarball_name, read_text, run_hive_stats, run_mmp_stats, set_key,
                        unpack)

ARGS = None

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
         "shares": {"found": 0, "accepted": 4, "rejected": 0, "stale": 0},
         "temperatureCelsius": None, "fanPercent": None, "powerWatts": None, "restarts": 1,
         "lastError": "device lost"},
    ],
}
# Every device on a PCI bus: mmpOS gets `busid`, not `index`.
BUSED_STATUS = dict(TWO_DEVICE_STATUS, devices=[
    dict(TWO_DEVICE_STATUS["devices"][0]),
    dict(TWO_DEVICE_STATUS["devices"][1], pciBusID="0000:03:00.0", temperatureCelsius=70.5,
         fanPercent=0)])


class FakeAPI:
    """/v1/status on loopback with a body the test chooses; `hang` accepts and never answers.
    With `token` set it answers as the miner does with an API token: 401 without the header."""

    def __init__(self):
        api = self
        self.body = b"{}"
        self.status = 200
        self.token = None

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, body = api.status, api.body
                if api.token and self.headers.get("Authorization") != "Bearer " + api.token:
                    status, body = 401, b"unauthorized\n"
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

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
        cls.hive_tarball = os.path.join(ARGS.packages, hive_tarball_name(version))
        cls.mmp_tarball = os.path.join(ARGS.packages, mmp_tarball_name(version))
        cls.hive = unpack(cls.hive_tarball, os.path.join(cls.work, "hive"))
        cls.mmp = unpack(cls.mmp_tarball, os.path.join(cls.work, "mmp"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def point_scripts_at(self, port):
        set_key(os.path.join(self.hive, "h-manifest.conf"), "WEB_PORT", port)
        set_key(os.path.join(self.mmp, "mmp-external.conf"), "CUSTOM_API_PORT", port, add=True)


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
        # Figures checked by hand too, so that the reference above cannot hide a shared mistake:
        # unknown readings and bus ids are null, never a made-up 0.
        khs, stats = run_hive_stats(self.hive)
        stats = json.loads(stats)
        self.assertEqual(float(khs), 2.4685)
        self.assertEqual(stats["hs"], [1.2345, 1.234])
        self.assertEqual(stats["bus_numbers"], [26, None])
        self.assertEqual(stats["temp"], [61, None])
        self.assertEqual(stats["fan"], [40, None])
        self.assertEqual(stats["uptime"], 125)
        self.assertEqual(stats["ar"], [6, 2, 2, "0;2"])
        mmp = json.loads(run_mmp_stats(self.mmp))
        self.assertEqual(mmp["air"], [6, 2, 2])
        self.assertNotIn("busid", mmp)  # one device has no bus id: indexes instead
        self.assertEqual(mmp["index"], [0, 1])
        self.assertEqual(mmp["shares"], {"accepted": [2, 4], "rejected": [1, 0], "invalid": [0, 2]})

        self.api.body = json.dumps(BUSED_STATUS).encode()
        self.check_both(BUSED_STATUS)
        khs, stats = run_hive_stats(self.hive)
        stats = json.loads(stats)
        self.assertEqual((stats["bus_numbers"], stats["temp"], stats["fan"]),
                         ([26, 3], [61, 70.5], [40, 0]))
        mmp = json.loads(run_mmp_stats(self.mmp))
        self.assertEqual(mmp["busid"], [26, 3])
        self.assertNotIn("index", mmp)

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

    def test_the_token_goes_along_when_the_extra_options_name_its_file(self):
        token = "rig-T0ken_42"
        token_file = os.path.join(self.work, "api-token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        os.chmod(token_file, 0o600)
        config = os.path.join(self.work, "vantorick.conf")
        manifest = os.path.join(self.hive, "h-manifest.conf")
        external = os.path.join(self.mmp, "mmp-external.conf")
        log = os.path.join(self.work, "miner.log")
        set_key(manifest, "CUSTOM_CONFIG_FILENAME", config)
        self.point_scripts_at(self.api.port)
        self.api.status, self.api.body = 200, json.dumps(TWO_DEVICE_STATUS).encode()
        self.api.token = token
        try:
            # h-config.sh's arguments and mmp-launch.sh's log line name the file.
            with open(config, "w") as f:
                f.write("\n".join(["mine", "--pool", "stratum+tcp://p:1", "--api-token-file",
                                   token_file]) + "\n")
            with open(log, "w") as f:
                f.write("vantorick: statistics API on 127.0.0.1:%d\n" % self.api.port)
                f.write("vantorick: API token file %s\n" % token_file)
            khs, _ = run_hive_stats(self.hive)
            self.assertEqual(float(khs), 2.4685)
            mmp = json.loads(run_mmp_stats(self.mmp, log=log))
            self.assertEqual(mmp["air"], [6, 2, 2])
            # mmp-external.conf names it when the log does not.
            set_key(external, "CUSTOM_API_TOKEN_FILE", token_file, add=True)
            self.assertEqual(json.loads(run_mmp_stats(self.mmp))["air"], [6, 2, 2])
            # No token configured: the miner's 401 gives zeros.
            set_key(external, "CUSTOM_API_TOKEN_FILE", "")
            with open(config, "w") as f:
                f.write("mine\n--pool\nstratum+tcp://p:1\n")
            self.check_both({})
        finally:
            self.api.token = None
            set_key(manifest, "CUSTOM_CONFIG_FILENAME",
                    "/hive/miners/custom/vantorick/vantorick.conf")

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
    ("password line break", "pool.example:3333", WALLET, "a\nb", "", "line break"),
    ("extra api-bind", "pool.example:3333", WALLET, "", "--api-bind 0.0.0.0:1", "--api-bind"),
    ("extra pool", "pool.example:3333", WALLET, "", "--pool=x", "--pool"),
]

MINE = ["mine", "--pool", "stratum+tcp://pool.example:3333", "--wallet", WALLET]

# HiveOS flight sheets: CUSTOM_* as wallet.conf holds them (the server has put the wallet in for
# %WAL%), WORKER_NAME as rig.conf holds it.
HIVE_GOOD_SETTINGS = [
    dict(what="bare host and worker", template=WALLET + ".rig1", password=PASSWORD,
         args=MINE + ["--worker", "rig1"]),
    dict(what="%WORKER_NAME% from rig.conf, with a dot", template=WALLET + ".%WORKER_NAME%",
         worker_name="rig.one", args=MINE + ["--worker", "rig_one"],
         note="the worker name 'rig.one' is used as 'rig_one'"),
    dict(what="%WORKER_NAME% in the password too", template=WALLET + ".%WORKER_NAME%",
         worker_name="rig 7/&b", password="x,%WORKER_NAME%", expected_password="x,rig 7/&b",
         args=MINE + ["--worker", "rig_7__b"]),
    dict(what="a long worker name", template=WALLET + "." + "w" * 70,
         args=MINE + ["--worker", "w" * 64]),
    dict(what="empty worker: the miner's default", template=WALLET + ".", args=MINE,
         note="the worker name is empty"),
    dict(what="no WORKER_NAME in rig.conf", template=WALLET + ".%WORKER_NAME%", args=MINE),
    dict(what="two pools, no worker, extras",
         url="stratum+tls://A.example:443,\nstratum+ssl://[::1]:0443", template=WALLET,
         extra="--profile peak  --devices 0,1",
         args=["mine", "--pool", "stratum+tls://A.example:443,stratum+ssl://[::1]:443",
               "--wallet", WALLET, "--profile", "peak", "--devices", "0,1"]),
]

# mmpOS profiles: the launcher's arguments as the OS builds them, and what must come of them.
MMP_PROFILE = ["--coin", "ERG", "--pool", "pool.example:3333", "--user", WALLET + ".rig.name3",
               "--password", PASSWORD, "--api-port", "4321"]
MMP_BAD = [
    # (what, arguments, words of the message)
    ("no --pool", ["--coin", "ERG", "--user", WALLET, "--api-port", "4321"], "pool URL is empty"),
    ("--pool without a value", ["--user", WALLET, "--pool"], "--pool needs a value"),
    ("another coin", ["--coin", "ETC", "--pool", "p.example:1", "--user", WALLET],
     "Ergo (ERG) only"),
    ("API port 0", MMP_PROFILE[:-1] + ["0"], "not a port"),
    ("API port text", MMP_PROFILE[:-1] + ["%api_port%"], "not a port"),
    ("unknown protocol", MMP_PROFILE + ["--pool-protocol", "quic"], "neither tcp nor ssl"),
    ("scheme against protocol",
     ["--pool", "stratum+tcp://p.example:1", "--pool-protocol", "ssl", "--user", WALLET],
     "contradicts"),
    ("unexpanded user", ["--pool", "p.example:1", "--user", "%user%"], "not an Ergo address"),
    ("port in the pool", ["--pool", "p.example", "--user", WALLET], "HOST:PORT"),
    ("extra api-bind", MMP_PROFILE + ["--api-bind", "127.0.0.1:1"], "--api-bind"),
]
MMP_GOOD = [
    # (what, arguments, miner arguments, password, port)
    ("the profile's defaults", MMP_PROFILE,
     MINE + ["--worker", "rig_name3", "--api-bind", "127.0.0.1:4321"], PASSWORD, 4321),
    ("TLS chosen, extras as they are",
     MMP_PROFILE + ["--pool-protocol", "ssl", "--pool-ca", "/a folder/ca.pem", "--devices", "0,1"],
     ["mine", "--pool", "stratum+tls://pool.example:3333", "--wallet", WALLET, "--worker",
      "rig_name3", "--pool-ca", "/a folder/ca.pem", "--devices", "0,1",
      "--api-bind", "127.0.0.1:4321"], PASSWORD, 4321),
    ("a scheme given, the protocol agreeing, no worker, no password",
     ["--coin", "erg", "--pool", "stratum+ssl://pool.example:3333", "--pool-protocol", "tls",
      "--user", WALLET, "--api-port", "04078"],
     ["mine", "--pool", "stratum+ssl://pool.example:3333", "--wallet", WALLET,
      "--api-bind", "127.0.0.1:4078"], "", 4078),
    ("two pools", ["--pool", "a.example:1", "--pool", "b.example:2", "--user", WALLET,
                   "--api-port", "9"],
     ["mine", "--pool", "stratum+tcp://a.example:1,stratum+tcp://b.example:2", "--wallet",
      WALLET, "--api-bind", "127.0.0.1:9"], "", 9),
    ("an API token file among the extras",
     MMP_PROFILE + ["--api-token-file", "/etc/vantorick/api token"],
     MINE + ["--worker", "rig_name3", "--api-token-file", "/etc/vantorick/api token",
             "--api-bind", "127.0.0.1:4321"], PASSWORD, 4321),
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

    def hive_config(self, package, url, template, password, extra, sourced, worker_name=None):
        environment = dict(os.environ, CUSTOM_URL=url, CUSTOM_TEMPLATE=template,
                           CUSTOM_PASS=password, CUSTOM_USER_CONFIG=extra)
        environment.pop("WORKER_NAME", None)
        if worker_name is not None:
            environment["WORKER_NAME"] = worker_name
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
        for case in HIVE_GOOD_SETTINGS:
            password = case.get("password", "")
            with self.subTest(case["what"]):
                result = self.hive_config(package, case.get("url", "pool.example:3333"),
                                          case["template"], password, case.get("extra", ""),
                                          False, case.get("worker_name"))
                self.assertEqual(result.returncode, 0, result.stderr)
                if "note" in case:
                    self.assertIn(case["note"], result.stdout)
                    self.assertIn(case["note"], self.hive_log())
                self.assertEqual(stat.S_IMODE(os.stat(self.password_file).st_mode), 0o600)
                run = subprocess.run([os.path.join(package, "h-run.sh")],
                                     capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(package, "arguments")) as f:
                    arguments = f.read().splitlines()
                self.assertEqual(arguments, case["args"] + ["--api-bind", "127.0.0.1:4078"])
                expected_password = case.get("expected_password", password)
                with open(os.path.join(package, "password")) as f:
                    self.assertEqual(f.read(), expected_password or "<unset>")
                if password:
                    self.assertNotIn(expected_password, " ".join(arguments))

    def test_mmp_launcher_takes_the_profile_arguments(self):
        package = self.fake_package(self.mmp)
        arguments = os.path.join(package, "arguments")
        conf = os.path.join(package, "mmp-external.conf")
        launcher = os.path.join(package, "mmp-launch.sh")
        for what, command, words in MMP_BAD:
            with self.subTest(what):
                result = subprocess.run([launcher] + command, capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertIn(words, result.stderr)
                self.assertIn("the miner is not started", result.stderr)
                self.assertFalse(os.path.exists(arguments))
                self.assertNotIn("CUSTOM_API_PORT", read_text(conf))
        for what, command, expected, password, port in MMP_GOOD:
            with self.subTest(what):
                # mmpOS starts it from elsewhere, its output to the miner's log.
                result = subprocess.run([launcher] + command, capture_output=True, text=True,
                                        timeout=30, cwd=self.run_dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(arguments) as f:
                    self.assertEqual(f.read().splitlines(), expected)
                with open(os.path.join(package, "password")) as f:
                    self.assertEqual(f.read(), password or "<unset>")
                self.assertIn("vantorick: statistics API on 127.0.0.1:%d\n" % port,
                              result.stdout)
                self.assertEqual(re.findall(r"(?m)^CUSTOM_API_PORT=(.*)$", read_text(conf)),
                                 [str(port)])
                # The token file's name (never the token) for mmp-stats.sh, this run's only.
                token_file = ([expected[i + 1] for i, word in enumerate(expected)
                               if word == "--api-token-file"] or [None])[0]
                self.assertEqual(re.findall(r"(?m)^CUSTOM_API_TOKEN_FILE=(.*)$", read_text(conf)),
                                 [token_file] if token_file else [])
                self.assertEqual(re.findall(r"(?m)^vantorick: API token file (.*)$",
                                            result.stdout), [token_file] if token_file else [])


# --- The packages' contents --------------------------------------------------------------------

HIVE_FILES = {"h-manifest.conf": 0o644, "h-config.sh": 0o755, "h-run.sh": 0o755,
              "h-stats.sh": 0o755, "vantorick": 0o755, "vantorick-settings.sh": 0o644,
              "vantorick-status.jq": 0o644}
MMP_FILES = {"mmp-external.conf": 0o644, "mmp-launch.sh": 0o755, "mmp-stats.sh": 0o755,
             "vantorick": 0o755, "vantorick-settings.sh": 0o644, "vantorick-status.jq": 0o644}
DEB_FILES = {"./usr/bin/vantorick": 0o755, "./lib/systemd/system/vantorick.service": 0o644,
             "./etc/default/vantorick": 0o600,
             "./usr/share/doc/vantorick/README.md": 0o644,
             "./usr/share/doc/vantorick/grafana-dashboard.json": 0o644,
             "./usr/share/doc/vantorick/prometheus.yml": 0o644,
             "./usr/share/doc/vantorick/prometheus/alerts.yml": 0o644,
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
                (self.mmp, ["mmp-launch.sh", "mmp-stats.sh"])):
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
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
