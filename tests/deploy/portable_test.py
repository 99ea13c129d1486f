#!/usr/bin/env python3
"""The portable release executable, as a rig's older base would run it.

Usage: portable_test.py --binary PATH --release DIR --testpool PATH --fixture PATH
                        [unittest options]

- its ELF dependencies: no GLIBC_ symbol version above 2.27, no library beyond glibc's own and
  the OpenCL loader, no run path (the checker is first shown to catch a binary that breaks
  each rule);
- `help`, `replay` and `mine` against the test pool with LD_LIBRARY_PATH naming a folder of
  foreign libraries that end any process loading them (HiveOS's runner exports
  LD_LIBRARY_PATH=/hive/lib); while it mines, none of them is mapped;
- pool certificates checked against the trust store that OpenSSL's environment names;
- the release tarballs carry this executable.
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
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from os_support import eventually  # noqa: E402

ARGS = None
WALLET = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA"
# Only a guard against a hang: every wait ends on what it waits for.
GUARD_SECONDS = 240
HIGHEST_GLIBC = (2, 27)
# glibc's own libraries (the dynamic loader is the program's interpreter) and the OpenCL ICD
# loader, which the GPU driver's ICDs need.
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
                  "ld-linux-x86-64.so.2", "libOpenCL.so.1"}
# Stand-ins for what an older base or /hive/lib holds under the names a dynamically linked
# miner would load. The C++ runtime and zlib are left out when mining: the OpenCL driver
# (PoCL here, a vendor's on a rig) loads its own.
DRIVER_LIBRARIES = ["libstdc++.so.6", "libgcc_s.so.1", "libz.so.1"]
FOREIGN_LIBRARIES = ["libssl.so.3", "libcrypto.so.3", "libssl.so.1.1", "libcrypto.so.1.1",
                     "libcurl.so.4", "libc++.so.1", "libc++abi.so.1", "libnghttp2.so.14"]
FOREIGN_EXIT = 97


def elf_report(path):
    """(highest GLIBC_ version needed, NEEDED names, run paths), from readelf."""
    versions = subprocess.run(["readelf", "--version-info", "--wide", path], check=True,
                              capture_output=True, text=True).stdout
    glibc = [tuple(int(p) for p in v.split("."))
             for v in re.findall(r"Name: GLIBC_([0-9.]+)\b", versions)]
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", path], check=True,
                             capture_output=True, text=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    paths = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", dynamic)
    return max(glibc, default=(0, 0)), needed, paths


def portability_faults(path):
    highest, needed, paths = elf_report(path)
    faults = []
    if highest > HIGHEST_GLIBC:
        faults.append("needs GLIBC_%s" % ".".join(map(str, highest)))
    faults += ["needs %s" % name for name in sorted(needed - ALLOWED_NEEDED)]
    faults += ["run path %s" % p for p in paths]
    return faults


def compile_library(source, output, *flags):
    subprocess.run(["cc", "-shared", "-fPIC", "-o", output, source, *flags], check=True)


def read_records(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        lines = f.read().split("\n")
    # The last line may still be being written.
    return [json.loads(line) for line in lines[:-1] if line]


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vantorick-portable-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        # Each stand-in ends the process that loads it, and leaves a mark saying so.
        cls.foreign = os.path.join(cls.work, "foreign")
        cls.all_foreign = os.path.join(cls.work, "all-foreign")
        cls.marks = os.path.join(cls.work, "marks")
        for folder in (cls.foreign, cls.all_foreign, cls.marks):
            os.makedirs(folder)
        source = os.path.join(cls.work, "foreign.c")
        with open(source, "w") as f:
            f.write("#include <stdio.h>\n#include <unistd.h>\n"
                    "__attribute__((constructor)) static void loaded(void) {\n"
                    "  FILE* mark = fopen(MARK, \"w\");\n"
                    "  if (mark) fclose(mark);\n"
                    "  _exit(%d);\n}\n" % FOREIGN_EXIT)
        for name in FOREIGN_LIBRARIES + DRIVER_LIBRARIES:
            mark = '-DMARK="%s"' % os.path.join(cls.marks, name)
            library = os.path.join(cls.all_foreign, name)
            compile_library(source, library, "-Wl,-soname," + name, mark)
            if name in FOREIGN_LIBRARIES:
                os.symlink(library, os.path.join(cls.foreign, name))

    def environment(self, folder=None, **extra):
        environment = dict(os.environ, LD_LIBRARY_PATH=folder or self.foreign,
                           POCL_DEVICES="pthread", VANTORICK_TABLE_SIZE="65536", **extra)
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            if name not in extra:
                environment.pop(name, None)
        return environment

    def assertNoForeignLoaded(self):
        self.assertEqual(os.listdir(self.marks), [])


class ExecutableFile(unittest.TestCase):
    def test_the_checker_catches_each_fault(self):
        """Shown on binaries the machine builds here: each breaks one rule the checker must
        name, so a checker that reads nothing cannot pass the executable."""
        work = tempfile.mkdtemp(prefix="vantorick-elf-")
        self.addCleanup(shutil.rmtree, work, True)
        program = os.path.join(work, "program.c")
        with open(program, "w") as f:
            # fstatat is versioned GLIBC_2.33 on the newer glibc this machine builds with.
            f.write("#include <fcntl.h>\n#include <sys/stat.h>\n#include <zlib.h>\n"
                    "int main(void) { struct stat s;\n"
                    "  return fstatat(AT_FDCWD, \"/\", &s, 0) + (zlibVersion() == 0); }\n")
        cases = [
            ("a newer glibc symbol", [], r"needs GLIBC_2\.(2[89]|[3-9][0-9])"),
            ("a library beyond glibc", ["-lz"], r"needs libz\.so\.1"),
            ("a run path", ["-Wl,-rpath," + work, "-Wl,--disable-new-dtags"], r"run path " + work),
            ("a run path", ["-Wl,-rpath," + work, "-Wl,--enable-new-dtags"], r"run path " + work),
        ]
        for what, flags, fault in cases:
            with self.subTest(what):
                output = os.path.join(work, "program")
                subprocess.run(["cc", "-o", output, program, "-lz", *flags], check=True)
                self.assertRegex("; ".join(portability_faults(output)), fault)

    def test_glibc_2_27_and_the_allowed_libraries_only(self):
        highest, needed, paths = elf_report(ARGS.binary)
        print("\nportable executable: %d bytes, highest GLIBC_%s, NEEDED %s" % (
            os.path.getsize(ARGS.binary), ".".join(map(str, highest)), " ".join(sorted(needed))),
            file=sys.stderr)
        self.assertEqual(portability_faults(ARGS.binary), [])
        self.assertIn("libOpenCL.so.1", needed)
        self.assertIn("libc.so.6", needed)

    def test_release_tarballs_carry_it(self):
        with open(ARGS.binary, "rb") as f:
            built = f.read()
        tarballs = sorted(t for t in os.listdir(ARGS.release) if t.endswith(".tar.gz"))
        self.assertGreaterEqual(len(tarballs), 2, tarballs)
        for tarball in tarballs:
            with self.subTest(tarball), tarfile.open(os.path.join(ARGS.release, tarball)) as t:
                member = t.getmember("vantorick/vantorick")
                self.assertTrue(member.mode & 0o111)
                self.assertEqual(t.extractfile(member).read(), built)


class ForeignLibraries(Fixture):
    def test_the_stand_ins_stop_programs_linked_to_those_libraries(self):
        """The trap works: the machine's own dynamically linked programs do not get past
        loading, each stopped by a stand-in (its loading error names the folder, or its
        constructor left a mark)."""
        program = os.path.join(self.work, "cxx.cpp")
        with open(program, "w") as f:
            f.write("#include <iostream>\n#include <string>\n"
                    "int main(int argc, char** argv) { std::cout << std::string(argv[0]); }\n")
        cxx = os.path.join(self.work, "cxx")
        subprocess.run(["c++", "-o", cxx, program], check=True)
        cases = [("openssl (libssl.so.3)", [shutil.which("openssl"), "version"]),
                 ("curl (libcurl.so.4)", [shutil.which("curl"), "--version"]),
                 ("a C++ program (libstdc++.so.6)", [cxx])]
        for what, command in cases:
            with self.subTest(what):
                result = subprocess.run(command, env=self.environment(self.all_foreign),
                                        capture_output=True, text=True, timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assertTrue(self.all_foreign in result.stderr or os.listdir(self.marks),
                                result.stderr)
                for mark in os.listdir(self.marks):
                    os.remove(os.path.join(self.marks, mark))

    def test_help_and_replay(self):
        """With every stand-in, the C++ runtime's too: neither command touches OpenCL."""
        environment = self.environment(self.all_foreign)
        help_ = subprocess.run([ARGS.binary, "help"], env=environment, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(help_.returncode, 0, help_.stderr)
        self.assertIn("vantorick mine", help_.stdout)
        replay = subprocess.run([ARGS.binary, "replay", "--fixture", ARGS.fixture],
                                env=environment, capture_output=True, text=True, timeout=120)
        self.assertEqual(replay.returncode, 0, replay.stderr)
        with open(ARGS.fixture) as f:
            fixture = json.load(f)
        self.assertIn("Replay valid: height=%d nonce=%s hit=%s" % (
            fixture["height"], fixture["nonceHex"], fixture["expectedHitHex"]), replay.stdout)
        self.assertNoForeignLoaded()


class Mining(Fixture):
    """Mines against the test pool, over TCP and over TLS, from the portable executable."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A pool certificate from an authority of the test's own, for localhost.
        pki = os.path.join(cls.work, "pki")
        os.makedirs(pki)
        cls.ca = os.path.join(pki, "ca.pem")
        cls.certificate = os.path.join(pki, "server.pem")
        cls.key = os.path.join(pki, "server.key")
        ca_key = os.path.join(pki, "ca.key")
        request = os.path.join(pki, "server.csr")
        extensions = os.path.join(pki, "server.ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl = ["openssl"]
        steps = [
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", cls.ca,
             "-days", "2", "-subj", "/CN=vantorick test authority"],
            ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key, "-out", request,
             "-subj", "/CN=localhost"],
            ["x509", "-req", "-in", request, "-CA", cls.ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cls.certificate, "-days", "2", "-extfile", extensions],
        ]
        for step in steps:
            subprocess.run(openssl + step, check=True, capture_output=True)
        # A hashed folder holding the authority, the SSL_CERT_DIR form.
        cls.ca_dir = os.path.join(pki, "certs")
        os.makedirs(cls.ca_dir)
        shutil.copy(cls.ca, cls.ca_dir)
        subprocess.run(openssl + ["rehash", cls.ca_dir], check=True, capture_output=True)

    def start_pool(self, tls):
        output = open(os.path.join(self.run_dir, "pool.out"), "w+")
        command = [ARGS.testpool, "--port", "0", "--table-size", "65536",
                   "--target", str(2 ** 238)]
        if tls:
            command += ["--cert", self.certificate, "--key", self.key]
        pool = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop, pool, output)

        def port():
            output.seek(0)
            match = re.search(r"^listening .*:(\d+)$", output.read(), re.M)
            return match and int(match.group(1))
        return eventually(port, "the test pool to listen")

    @staticmethod
    def stop(process, output=None):
        if process.poll() is None:
            process.kill()
        process.wait()
        if output:
            output.close()

    def start_miner(self, url, environment):
        events = os.path.join(self.run_dir, "events.jsonl")
        out = open(os.path.join(self.run_dir, "miner.out"), "w")
        miner = subprocess.Popen(
            [ARGS.binary, "mine", "--pool", url, "--wallet", WALLET, "--autotune", "off",
             "--api-bind", "127.0.0.1:0", "--stats-file", events],
            env=environment, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop, miner, out)
        return miner, events

    def wait_for(self, miner, events, record_type):
        def seen():
            if miner.poll() is not None:
                with open(os.path.join(self.run_dir, "miner.out")) as f:
                    raise AssertionError("the miner ended with %s:\n%s" % (miner.returncode,
                                                                        f.read()))
            return [r for r in read_records(events) if r["type"] == record_type]
        return eventually(seen, record_type)

    def stop_cleanly(self, miner, events):
        miner.send_signal(signal.SIGINT)
        self.assertEqual(miner.wait(timeout=GUARD_SECONDS), 0)
        return [r for r in read_records(events) if r["type"] == "session_ended"]

    def mapped_libraries(self, miner):
        with open("/proc/%d/maps" % miner.pid) as f:
            return {line.split()[-1] for line in f if len(line.split()) >= 6
                    and ".so" in line.split()[-1]}

    def test_mines_with_foreign_libraries_on_the_path(self):
        cases = [
            ("tcp", False, {}),
            ("tls, authority in SSL_CERT_FILE", True, {"SSL_CERT_FILE": None}),
            ("tls, authority in SSL_CERT_DIR", True, {"SSL_CERT_DIR": None}),
        ]
        for what, tls, trust in cases:
            with self.subTest(what):
                self.run_dir = tempfile.mkdtemp(dir=self.work)
                port = self.start_pool(tls)
                trust = {name: self.ca if name == "SSL_CERT_FILE" else self.ca_dir
                         for name in trust}
                url = "stratum+%s://localhost:%d" % ("tls" if tls else "tcp", port)
                miner, events = self.start_miner(url, self.environment(**trust))
                self.wait_for(miner, events, "share_accepted")
                libraries = self.mapped_libraries(miner)
                self.assertEqual([l for l in libraries if l.startswith(self.foreign)], [])
                for name in ("libssl", "libcrypto", "libcurl", "libc++"):
                    self.assertEqual([l for l in libraries if name + "." in l], [], name)
                ended = self.stop_cleanly(miner, events)
                self.assertEqual(len(ended), 1)
                self.assertGreaterEqual(int(ended[0]["fields"]["shares_accepted"]), 1)
                self.assertNoForeignLoaded()

    def test_the_system_trust_store_is_read_and_an_unknown_authority_refused(self):
        """Without the authority in the environment: OpenSSL inside the executable opens the
        system's store where Debian's and Ubuntu's OpenSSL keep it (/usr/lib/ssl/cert.pem, a
        link to the ca-certificates bundle), which does not know the test's authority."""
        self.run_dir = tempfile.mkdtemp(dir=self.work)
        port = self.start_pool(True)
        trace = os.path.join(self.run_dir, "trace")
        events = os.path.join(self.run_dir, "events.jsonl")
        out = open(os.path.join(self.run_dir, "miner.out"), "w")
        self.addCleanup(out.close)
        tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-e", "trace=openat,open", "-o", trace, "--",
             ARGS.binary, "mine", "--pool", "stratum+tls://localhost:%d" % port,
             "--wallet", WALLET, "--autotune", "off", "--api-bind", "127.0.0.1:0",
             "--stats-file", events],
            env=self.environment(), stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop, tracer)
        disconnected = self.wait_for(tracer, events, "pool_disconnected")
        self.assertIn("certificate verify failed", disconnected[0]["fields"]["message"])
        with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
            miner = int(f.read().split()[0])
        os.kill(miner, signal.SIGINT)
        self.assertEqual(tracer.wait(timeout=GUARD_SECONDS), 0)
        ended = [r for r in read_records(events) if r["type"] == "session_ended"]
        self.assertEqual(len(ended), 1)
        with open(trace) as f:
            opened = re.findall(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]+)".*\) = \d+$', f.read(), re.M)
        self.assertIn("/usr/lib/ssl/cert.pem", opened)
        self.assertNoForeignLoaded()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--testpool", required=True)
    parser.add_argument("--fixture", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
