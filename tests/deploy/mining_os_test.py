#!/usr/bin/env python3
"""The mining-OS packages installed and run the way each OS does it, step by step, from the
built tarballs, mining against the test pool on two PoCL devices.

Usage: mining_os_test.py --packages DIR --version X.Y.Z --testpool PATH [unittest options]

The steps follow each OS's documented custom-miner rules (HiveOS's "custom miner" package
format: archive name, h-manifest.conf, h-config.sh, h-run.sh, h-stats.sh; mmpOS's "external
miner" format: mmp-external.conf, mmp-launch.sh with the profile's arguments, mmp-stats.sh), as
gathered in the project's notes on outside conventions (docs shared with the team as
conventions.md, "HiveOS custom miners" and "mmpOS external miners"). The OS's absolute folders
(/hive, /hive-config, /var/log) are moved under a folder of the test's own, and the API ports
are free ones, so that nothing depends on the machine.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from os_support import (GUARD_SECONDS, HIVE_SHAPE, MMP_SHAPE, PASSWORD, WALLET,  # noqa: E402
                        eventually, expected_hive, expected_mmp, free_port, hive_tarball_name,
                        http_get, jq_accepts, mmp_tarball_name, read_status, read_text, rig_view,
                        run_hive_stats, run_mmp_stats, session_members, set_key,
                        start_test_pool, stop_process)

ARGS = None
MINER_ENVIRONMENT = {"POCL_DEVICES": "pthread pthread", "VANTORICK_TABLE_SIZE": "65536"}

# A library that ends any process loading it: stands for a libssl of another version in the
# OS's /hive/lib.
FOREIGN_LIBRARY = r"""
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void refuse(void) {
  fputs("foreign library loaded\n", stderr);
  _exit(97);
}
"""
FOREIGN_NAMES = ["libssl.so.3", "libcrypto.so.3", "libssl.so.1.1", "libcrypto.so.1.1"]


def shell_value(text):
    """A value as the OS's generated .conf files quote it."""
    return '"%s"' % re.sub(r'(["\\$`])', r"\\\1", text)


def write_conf(path, values):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        for key, value in values.items():
            f.write("%s=%s\n" % (key, shell_value(value)))


def miner_processes(session):
    """(pid, command words) of the miners in a session."""
    found = []
    for pid in session_members(session):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().split(b"\0")
        except OSError:
            continue
        if command and command[0].endswith(b"vantorick"):
            found.append((pid, command))
    return found


def links_libssl(binary):
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True,
                             check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(libssl[^\]]*)\]", dynamic)


class LiveRig:
    """Waits on a miner's API and checks its stats scripts against /v1/status."""

    def status_or_none(self, port, launcher, log):
        try:
            return read_status(port)
        except OSError:
            if launcher.poll() is not None:
                raise AssertionError("the launcher ended with %s:\n%s" % (
                    launcher.returncode, read_text(log) if os.path.exists(log) else ""))
            return None

    def mining(self, port, launcher, log):
        """The status once the rig hashes on both devices and the pool accepted a share."""
        status = self.status_or_none(port, launcher, log)
        ok = (status and status["hashrate"] > 0 and status["shares"]["accepted"] >= 1 and
              len(status["devices"]) == 2 and all(d["nonces"] > 0 for d in status["devices"]))
        return status if ok else None

    def read_around(self, port, read):
        """Runs `read` between two status reads in which the hash rates held still.

        Rates change at every search batch and go either way, so only a pair of reads that
        agree on them pins what `read` must have seen; counters only grow, so they must lie
        between the two reads."""
        for _ in range(100):
            before = read_status(port)
            output = read()
            after = read_status(port)
            low, high = rig_view(before), rig_view(after)
            if (low["hashrate"], low["hs"]) == (high["hashrate"], high["hs"]):
                low["document"] = before
                return low, output, high
        self.fail("the hash rates changed between every pair of reads")

    def check_between(self, low, high, pairs):
        for name, value in pairs:
            if isinstance(value, list):
                self.assertEqual(len(value), len(low[name]), name)
                for i, one in enumerate(value):
                    self.assertLessEqual(low[name][i], one, name)
                    self.assertLessEqual(one, high[name][i], name)
            else:
                self.assertLessEqual(low[name], value, name)
                self.assertLessEqual(value, high[name], name)

    def check_mmp_document(self, text, low, high):
        """An mmpOS document (mmp-stats.sh or /mmpos) against the status read around it."""
        self.assertEqual(text.count("\n"), 1, text)
        self.assertTrue(jq_accepts(MMP_SHAPE, text), text)
        document = json.loads(text)
        self.check_between(low, high, [
            ("accepted", document["air"][0]), ("invalid", document["air"][1]),
            ("rejected", document["air"][2]),
            ("device_accepted", document["shares"]["accepted"]),
            ("device_rejected", document["shares"]["rejected"]),
            ("device_invalid", document["shares"]["invalid"])])
        # The counts pinned between the reads, the rest must equal the reference as a whole.
        want = expected_mmp(low["document"], ARGS.version)
        want["air"], want["shares"] = document["air"], document["shares"]
        self.assertEqual(document, want)
        return document


# --- HiveOS -------------------------------------------------------------------------------------

class HiveOSRig(LiveRig):
    """A HiveOS rig: the custom miner installed from the archive, the flight sheet's wallet.conf
    and the rig's rig.conf written, h-config.sh then h-run.sh run from the miner's folder."""

    FLIGHT_SHEET_TEMPLATE = "%WAL%.%WORKER_NAME%"
    RIG_WORKER_NAME = "rig.one"  # a rig name the miner's worker rule does not take as it is

    @classmethod
    def install(cls, root):
        """Unpacks the archive as HiveOS does; returns the miner's folder."""
        tarball = os.path.join(ARGS.packages, hive_tarball_name(ARGS.version))
        base = os.path.basename(tarball)
        # HiveOS: NAME-VERSION.tar.gz, the version after the last '-'.
        assert base.endswith(".tar.gz"), base
        cls.miner_name, cls.miner_version = base[:-len(".tar.gz")].rsplit("-", 1)
        with tarfile.open(tarball) as archive:
            tops = {m.name.split("/")[0] for m in archive.getmembers()}
            custom = os.path.join(root, "hive/miners/custom")
            archive.extractall(custom)
        cls.tops = tops
        # HiveOS looks for /hive/miners/custom/NAME/h-manifest.conf: NAME must be the only top
        # folder.
        assert tops == {cls.miner_name}, "%s holds %s, not one folder %s" % (
            base, sorted(tops), cls.miner_name)
        miner_dir = os.path.join(custom, cls.miner_name)
        # The OS's absolute folders, moved under the test's own.
        manifest = os.path.join(miner_dir, "h-manifest.conf")
        text = read_text(manifest).replace("/hive/", root + "/hive/").replace(
            "/var/log/", root + "/var/log/")
        with open(manifest, "w") as f:
            f.write(text)
        set_key(manifest, "WEB_PORT", free_port())
        return miner_dir

    @classmethod
    def start(cls, root, pool_port, lib_dir):
        """Writes the flight sheet and the rig's settings, runs h-config.sh and h-run.sh."""
        cls.root = root
        cls.miner_dir = cls.install(root)
        manifest = os.path.join(cls.miner_dir, "h-manifest.conf")
        cls.manifest = dict(re.findall(r"(?m)^([A-Z_]+)=(.*)$", read_text(manifest)))
        cls.api_port = int(cls.manifest["WEB_PORT"])
        cls.log = cls.manifest["CUSTOM_LOG_BASENAME"] + ".log"
        # The server fills %WAL% from the flight sheet's wallet; %WORKER_NAME% stays for the rig.
        write_conf(os.path.join(root, "hive-config/wallet.conf"), {
            "CUSTOM_MINER": cls.miner_name,
            "CUSTOM_INSTALL_URL": "file://" + os.path.join(ARGS.packages,
                                                           hive_tarball_name(ARGS.version)),
            "CUSTOM_ALGO": "autolykos2",
            "CUSTOM_TEMPLATE": cls.FLIGHT_SHEET_TEMPLATE.replace("%WAL%", WALLET),
            "CUSTOM_URL": "127.0.0.1:%d" % pool_port,
            "CUSTOM_PASS": PASSWORD,
            "CUSTOM_USER_CONFIG": "--autotune off --devices all",
        })
        write_conf(os.path.join(root, "hive-config/rig.conf"), {
            "HIVE_HOST_URL": "http://api.hiveos.invalid", "RIG_ID": "1",
            "WORKER_NAME": cls.RIG_WORKER_NAME, "MINER": "custom"})
        # The miner start: the settings in scope, the manifest over them, the config built,
        # then h-run.sh from the miner's folder with /hive/lib first in the library path.
        steps = ('. "$ROOT/hive-config/rig.conf" && . "$ROOT/hive-config/wallet.conf" && '
                 'cd "$ROOT/hive/miners/custom/$CUSTOM_MINER" && . ./h-manifest.conf && '
                 '. ./h-config.sh && export LD_LIBRARY_PATH="$LIBS" && exec ./h-run.sh')
        environment = dict(os.environ, ROOT=root, LIBS=lib_dir, **MINER_ENVIRONMENT)
        for key in ("VANTORICK_POOL_PASSWORD", "WORKER_NAME", "LD_LIBRARY_PATH"):
            environment.pop(key, None)
        cls.screen_output = open(os.path.join(root, "screen.out"), "w+")
        # Its own session, as HiveOS's screen gives it: a stop is a SIGHUP to the group.
        cls.launcher = subprocess.Popen(["bash", "-c", steps], env=environment,
                                        stdout=cls.screen_output, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        cls.addClassCleanup(stop_process, cls.launcher, cls.screen_output, group=True)

    def wait_until_mining(self):
        return eventually(lambda: self.mining(self.api_port, self.launcher, self.log),
                          "hash rate on two devices and an accepted share")


class HiveOSMinerFromTheFlightSheet(HiveOSRig, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vantorick-hiveos-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        pool, pool_out, cls.pool_port = start_test_pool(ARGS.testpool, cls.work, "pool")
        cls.addClassCleanup(stop_process, pool, pool_out)
        # /hive/lib of the test's own: only what HiveOS would put there for other miners.
        lib_dir = os.path.join(cls.work, "hive/lib")
        os.makedirs(lib_dir)
        cls.start(cls.work, cls.pool_port, lib_dir)

    def test_1_the_archive_names_the_miner_as_hiveos_reads_it(self):
        self.assertEqual(self.miner_name, "vantorick")
        self.assertEqual(self.miner_version, ARGS.version)
        self.assertNotIn("-", self.miner_version)
        self.assertEqual(self.tops, {self.miner_name})
        self.assertEqual(self.manifest["CUSTOM_NAME"], self.miner_name)
        self.assertEqual(self.manifest["CUSTOM_VERSION"], self.miner_version)

    def test_1_the_rig_mines_for_the_cleaned_worker(self):
        self.wait_until_mining()
        config = read_text(self.manifest["CUSTOM_CONFIG_FILENAME"]).splitlines()
        self.assertEqual(config[:7], ["mine", "--pool", "stratum+tcp://127.0.0.1:%d" %
                                      self.pool_port, "--wallet", WALLET, "--worker", "rig_one"])
        log = read_text(self.log)
        self.assertIn("the worker name 'rig.one' is used as 'rig_one'", log)
        self.assertIn("mining on 127.0.0.1:%d" % self.pool_port, log)
        self.assertIn("worker rig_one", log)
        # The miner ran with the OS's library path.
        (pid, _), = miner_processes(self.launcher.pid)
        with open("/proc/%s/environ" % pid, "rb") as f:
            environment = f.read().split(b"\0")
        self.assertIn(("LD_LIBRARY_PATH=" + os.path.join(self.work, "hive/lib")).encode(),
                      environment)

    def test_1_stats_equal_the_status_document(self):
        self.wait_until_mining()
        low, (khs, stats), high = self.read_around(self.api_port,
                                                   lambda: run_hive_stats(self.miner_dir))
        self.assertTrue(jq_accepts(HIVE_SHAPE, stats), stats)
        stats = json.loads(stats)
        self.assertGreater(float(khs), 0)
        self.assertAlmostEqual(float(khs), low["hashrate"] / 1000, places=9)
        self.check_between(low, high, [("accepted", stats["ar"][0]),
                                       ("rejected", stats["ar"][1]),
                                       ("invalid", stats["ar"][2]),
                                       ("device_invalid",
                                        [int(n) for n in stats["ar"][3].split(";")]),
                                       ("uptime", stats["uptime"])])
        _, want = expected_hive(low["document"], ARGS.version)
        want["ar"], want["uptime"] = stats["ar"], stats["uptime"]
        self.assertEqual(stats, want)
        # PoCL devices: no bus ids, no sensors; null for each, never a made-up 0.
        self.assertEqual(stats["bus_numbers"], [None, None])
        self.assertEqual((stats["temp"], stats["fan"]), ([None, None], [None, None]))
        print("\nHiveOS live: khs=%s ar=%s uptime=%s" % (khs, stats["ar"], stats["uptime"]),
              file=sys.stderr)

    def test_1_password_reaches_the_miner_through_its_environment_only(self):
        self.wait_until_mining()
        (pid, command), = miner_processes(self.launcher.pid)
        self.assertNotIn(PASSWORD.encode(), b" ".join(command))
        self.assertIn(b"--api-bind", command)
        with open("/proc/%s/environ" % pid, "rb") as f:
            environment = f.read().split(b"\0")
        self.assertIn(b"VANTORICK_POOL_PASSWORD=" + PASSWORD.encode(), environment)
        # Nothing else of the launch (h-run.sh, the log's tee) holds it; the shell that sourced
        # wallet.conf has become h-run.sh, which keeps the flight sheet's CUSTOM_PASS out of its
        # environment because the settings were sourced, not exported.
        others = [p for p in session_members(self.launcher.pid) if p != pid]
        self.assertGreaterEqual(len(others), 2, others)
        for other in others:
            with open("/proc/%s/environ" % other, "rb") as f:
                self.assertNotIn(PASSWORD.encode(), f.read(), read_text(
                    "/proc/%s/cmdline" % other))

    def test_2_a_screen_hangup_stops_the_miner(self):
        self.wait_until_mining()
        os.killpg(self.launcher.pid, signal.SIGHUP)
        self.assertEqual(self.launcher.wait(timeout=GUARD_SECONDS), 0)
        log = eventually(lambda: (lambda t: "Stopped" in t and t)(read_text(self.log)),
                         "Stopped in the miner log")
        self.assertIn("mining on 127.0.0.1:%d" % self.pool_port, log)
        # Nothing is left listening: the miner is gone, not orphaned.
        with self.assertRaises(OSError):
            read_status(self.api_port)


class HiveOSMinerBesideAForeignLibssl(HiveOSRig, unittest.TestCase):
    """/hive/lib holding a libssl of another version: only an executable that carries its own
    TLS library mines then."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vantorick-hiveos-libs-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        lib_dir = os.path.join(cls.work, "hive/lib")
        os.makedirs(lib_dir)
        source = os.path.join(cls.work, "foreign.c")
        with open(source, "w") as f:
            f.write(FOREIGN_LIBRARY)
        for name in FOREIGN_NAMES:
            subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname," + name, "-o",
                            os.path.join(lib_dir, name), source], check=True)
        # The fixture bites: a program linking the system's libssl fails by it (its symbols
        # are missing, or the library's start ends the process).
        probe = subprocess.run(["openssl", "version"], capture_output=True, text=True,
                               env=dict(os.environ, LD_LIBRARY_PATH=lib_dir))
        assert probe.returncode != 0 and (lib_dir in probe.stderr or
                                          "foreign library loaded" in probe.stderr), probe
        with tempfile.TemporaryDirectory() as look:
            with tarfile.open(os.path.join(ARGS.packages, hive_tarball_name(ARGS.version))) as t:
                t.extractall(look, members=[t.getmember("vantorick/vantorick")])
            needed = links_libssl(os.path.join(look, "vantorick/vantorick"))
        if needed:
            raise unittest.SkipTest(
                "the package's executable links %s dynamically (readelf -d), so it cannot run "
                "beside HiveOS's /hive/lib; this passes with the portable executable" %
                ", ".join(needed))
        pool, pool_out, cls.pool_port = start_test_pool(ARGS.testpool, cls.work, "pool")
        cls.addClassCleanup(stop_process, pool, pool_out)
        cls.start(cls.work, cls.pool_port, lib_dir)

    def test_the_rig_mines(self):
        status = self.wait_until_mining()
        self.assertNotIn("foreign library loaded", read_text(self.log))
        print("\nHiveOS with a foreign libssl: accepted %d" % status["shares"]["accepted"],
              file=sys.stderr)


# --- mmpOS --------------------------------------------------------------------------------------

def make_certificates(folder):
    """A CA and a certificate for 127.0.0.1 signed by it: (ca, certificate, key)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, request = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    certificate, extensions = os.path.join(folder, "server.pem"), os.path.join(folder, "ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    quiet = dict(check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    ca_key, "-out", ca, "-days", "2", "-subj", "/CN=vantorick test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    request, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", certificate, "-days", "2", "-extfile",
                    extensions], **quiet)
    return ca, certificate, key


class MmpOSTwoInstancesFromTheProfiles(LiveRig, unittest.TestCase):
    """Two instances of the external miner from one installed folder, each started by
    mmp-launch.sh with its profile's arguments and its own log: one for a pool given without a
    scheme with the profile's protocol set to ssl, one for a plain pool; rig names with dots."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vantorick-mmpos-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        tarball = os.path.join(ARGS.packages, mmp_tarball_name(ARGS.version))
        with tarfile.open(tarball) as archive:
            cls.tops = {m.name.split("/")[0] for m in archive.getmembers()}
            archive.extractall(os.path.join(cls.work, "miners"))
        (top,) = cls.tops
        cls.folder = os.path.join(cls.work, "miners", top)
        cls.conf = os.path.join(cls.folder, "mmp-external.conf")
        ca, certificate, key = make_certificates(cls.work)
        tls_pool, out, tls_port = start_test_pool(ARGS.testpool, cls.work, "tls-pool",
                                                  ["--cert", certificate, "--key", key])
        cls.addClassCleanup(stop_process, tls_pool, out)
        tcp_pool, out, tcp_port = start_test_pool(ARGS.testpool, cls.work, "tcp-pool")
        cls.addClassCleanup(stop_process, tcp_pool, out)
        cls.instances = []
        for name, pool, extra, rig, scheme in (
                ("tls", "127.0.0.1:%d" % tls_port, ["--pool-protocol", "ssl", "--pool-ca", ca],
                 "rig.name1", "stratum+tls"),
                ("tcp", "127.0.0.1:%d" % tcp_port, [], "rig.name2", "stratum+tcp")):
            port = free_port()
            log = os.path.join(cls.work, "log", name + ".log")
            os.makedirs(os.path.dirname(log), exist_ok=True)
            output = open(log, "w")
            # The profile: --coin %coin% --pool %pool_server%:%pool_port% --user %user%
            # --password %password% --api-port %api_port%, then the extra arguments.
            arguments = ["--coin", "ERG", "--pool", pool, "--user", WALLET + "." + rig,
                         "--password", PASSWORD, "--api-port", str(port)] + extra + [
                         "--autotune", "off", "--devices", "all"]
            environment = dict(os.environ, **MINER_ENVIRONMENT)
            environment.pop("VANTORICK_POOL_PASSWORD", None)
            launcher = subprocess.Popen([os.path.join(cls.folder, "mmp-launch.sh")] + arguments,
                                        cwd=cls.folder, env=environment, stdout=output,
                                        stderr=subprocess.STDOUT, start_new_session=True)
            cls.addClassCleanup(stop_process, launcher, output, group=True)
            cls.instances.append(dict(name=name, port=port, log=log, launcher=launcher,
                                      pool=pool, url=scheme + "://" + pool,
                                      worker=rig.replace(".", "_")))
            # The next instance starts once this one has taken its port, as an agent does.
            eventually(lambda: "statistics API on" in read_text(log), name + " launched")

    def wait_until_mining(self, instance):
        return eventually(lambda: self.mining(instance["port"], instance["launcher"],
                                              instance["log"]),
                          "hash rate on two devices and an accepted share (%s)" % instance["name"])

    def test_the_package_is_one_folder_naming_the_miner(self):
        self.assertEqual(len(self.tops), 1)
        conf = dict(re.findall(r"(?m)^([A-Z_]+)=(.*)$", read_text(self.conf)))
        self.assertEqual((conf["EXTERNAL_NAME"], conf["EXTERNAL_VERSION"]),
                         ("vantorick", ARGS.version))

    def test_both_instances_mine_for_their_cleaned_workers(self):
        for instance in self.instances:
            with self.subTest(instance["name"]):
                self.wait_until_mining(instance)
                log = read_text(instance["log"])
                self.assertIn("mining on %s" % instance["pool"], log)
                self.assertIn("worker " + instance["worker"], log)
                # The launcher became the miner: the password left the process list with it.
                (pid, command), = miner_processes(instance["launcher"].pid)
                self.assertEqual(pid, str(instance["launcher"].pid))
                self.assertEqual(command[1:4], [b"mine", b"--pool", instance["url"].encode()])
                self.assertIn(b"127.0.0.1:%d" % instance["port"], command)
                self.assertNotIn(PASSWORD.encode(), b" ".join(command))

    def test_each_instance_stats_follow_its_own_miner(self):
        # mmp-external.conf holds the port of the instance launched last; each instance's
        # stats follow its own log all the same.
        ports = re.findall(r"(?m)^CUSTOM_API_PORT=(\d+)$", read_text(self.conf))
        self.assertEqual(ports, [str(self.instances[-1]["port"])])
        for instance in self.instances:
            with self.subTest(instance["name"]):
                self.wait_until_mining(instance)
                low, text, high = self.read_around(
                    instance["port"], lambda: run_mmp_stats(self.folder, 2, instance["log"]))
                stats = self.check_mmp_document(text, low, high)
                # PoCL devices have no bus ids: indexes in their place.
                self.assertEqual(stats["index"], [0, 1])
                self.assertGreater(sum(stats["hash"]), 0)
                self.assertGreaterEqual(stats["air"][0], 1)
                # The miner's own route serves the same document.
                low, text, high = self.read_around(instance["port"],
                                                   lambda: http_get(instance["port"], "/mmpos"))
                route = self.check_mmp_document(text, low, high)
                self.assertEqual(set(route), set(stats))
                print("\nmmpOS %s: air=%s shares=%s" % (instance["name"], stats["air"],
                                                        stats["shares"]), file=sys.stderr)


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
