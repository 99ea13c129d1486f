"""What the mining-OS package tests share: the figures the stats scripts must print, worked out
independently of their jq, and helpers to unpack, run and wait on the packages.

The OSes' rules followed here are their documented custom-miner conventions (HiveOS: custom
miner packages, h-manifest.conf / h-config.sh / h-run.sh / h-stats.sh; mmpOS: external miners,
mmp-external.conf / mmp-launch.sh / mmp-stats.sh), as summed up in the project's notes on
outside conventions.
"""

import json
import os
import re
import signal
import socket
import subprocess
import tarfile
import time
import urllib.request

WALLET = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA"
PASSWORD = "s3cret pass&word"
# Only a guard against a hang: every wait ends on what it waits for.
GUARD_SECONDS = 240


def hive_tarball_name(version):
    return "vantorick-%s.tar.gz" % version


def mmp_tarball_name(version):
    return "vantorick-%s_mmpos.tar.gz" % version


# --- What the scripts must print ---------------------------------------------------------------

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


def _index(value, place):
    ok = isinstance(value, int) and not isinstance(value, bool) and value >= 0
    return value if ok else place


def rig_view(status):
    """The figures of a status document that the scripts report: zeros for unusable counts,
    None for unknown readings."""
    status = status if isinstance(status, dict) else {}
    shares = status.get("shares") if isinstance(status.get("shares"), dict) else {}
    devices = status.get("devices") if isinstance(status.get("devices"), list) else []
    devices = [d if isinstance(d, dict) else {} for d in devices]
    own = [d.get("shares") if isinstance(d.get("shares"), dict) else {} for d in devices]
    started, sampled = _epoch(status.get("startedAt")), _epoch(status.get("sampledAt"))
    uptime = 0 if started is None or sampled is None else max(sampled - started, 0)
    return {
        "hashrate": _count(status.get("hashrate")),
        "accepted": _count(shares.get("accepted")),
        "rejected": _count(shares.get("rejected")),
        "invalid": _count(status.get("rejectedCandidates")),
        "uptime": int(uptime),
        "hs": [_count(d.get("hashrate")) / 1000 for d in devices],
        "temp": [_number(d.get("temperatureCelsius")) for d in devices],
        "fan": [_number(d.get("fanPercent")) for d in devices],
        "bus": [_bus(d.get("pciBusID")) for d in devices],
        "index": [_index(d.get("index"), place) for place, d in enumerate(devices)],
        "device_accepted": [_count(s.get("accepted")) for s in own],
        "device_rejected": [_count(s.get("rejected")) for s in own],
        "device_invalid": [_count(d.get("rejectedCandidates")) for d in devices],
    }


def expected_hive(status, version):
    view = rig_view(status)
    per_gpu_invalid = ";".join(_text(n) for n in view["device_invalid"])
    return view["hashrate"] / 1000, {
        "hs": view["hs"], "hs_units": "khs", "temp": view["temp"], "fan": view["fan"],
        "uptime": view["uptime"], "ver": version,
        "ar": [view["accepted"], view["rejected"], view["invalid"], per_gpu_invalid],
        "algo": "autolykos2", "bus_numbers": view["bus"]}


def _text(number):
    return str(int(number)) if float(number).is_integer() else repr(number)


def expected_mmp(status, version):
    view = rig_view(status)
    document = {"busid": view["bus"]} if None not in view["bus"] else {"index": view["index"]}
    document.update({
        "hash": view["hs"], "units": "khs",
        "air": [view["accepted"], view["invalid"], view["rejected"]],
        "shares": {"accepted": view["device_accepted"], "rejected": view["device_rejected"],
                   "invalid": view["device_invalid"]},
        "miner_name": "vantorick", "miner_version": version})
    return document


# jq checks of the printed shapes: types of every field, one entry per GPU in every array.
HIVE_SHAPE = r'''
  (.hs | type == "array" and all(type == "number"))
  and .hs_units == "khs" and .algo == "autolykos2" and (.ver | type == "string")
  and (.temp | type == "array" and all(type == "number" or type == "null"))
  and (.fan | type == "array" and all(type == "number" or type == "null"))
  and (.bus_numbers | type == "array" and all(type == "number" or type == "null"))
  and ([.hs, .temp, .fan, .bus_numbers] | map(length) | unique | length == 1)
  and (.uptime | type == "number" and . >= 0)
  and (.ar | type == "array" and length == 4 and (.[0:3] | all(type == "number"))
       and (.[3] | type == "string"))
  and ((.ar[3] | if . == "" then [] else split(";") end | length) == (.hs | length))
'''
MMP_SHAPE = r'''
  ((.busid | type == "array" and all(type == "number")) != (.index | type == "array"))
  and (.hash | type == "array" and all(type == "number"))
  and ((.busid // .index | length) == (.hash | length)) and .units == "khs"
  and (.air | type == "array" and length == 3 and all(type == "number"))
  and (.shares | type == "object" and keys == ["accepted", "invalid", "rejected"])
  and (.shares | [.[] | length] | all(. == ($hash | length)))
  and .miner_name == "vantorick" and (.miner_version | type == "string")
'''


def jq_accepts(shape, text):
    if shape is MMP_SHAPE:
        shape = "(.hash) as $hash | " + shape
    result = subprocess.run(["jq", "-e", shape], input=text, capture_output=True, text=True)
    return result.returncode == 0


# --- Helpers ------------------------------------------------------------------------------------

def unpack(tarball, into):
    with tarfile.open(tarball) as archive:
        archive.extractall(into)
    return os.path.join(into, "vantorick")


def set_key(path, key, value, add=False):
    """Sets KEY=value in a shell-style file; `add` appends it when the file has none."""
    with open(path) as f:
        text = f.read()
    text, n = re.subn(r"(?m)^%s=.*$" % key, "%s=%s" % (key, value), text)
    if n == 0 and add:
        text += "%s=%s\n" % (key, value)
        n = 1
    assert n == 1, (path, key)
    with open(path, "w") as f:
        f.write(text)


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_hive_stats(package):
    """Sources h-stats.sh in the miner's folder as the HiveOS agent does; (khs, stats) as set."""
    result = subprocess.run(
        ["bash", "-c", '. h-manifest.conf; . h-stats.sh; printf "%s\\n%s\\n" "$khs" "$stats"'],
        cwd=package, capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    return lines[0], lines[1]


def run_mmp_stats(package, devices=2, log="/nonexistent/miner.log"):
    """Runs mmp-stats.sh as the mmpOS agent does: $1 the device count, $2 the miner's log."""
    result = subprocess.run([os.path.join(package, "mmp-stats.sh"), str(devices), log],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout


def http_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as reply:
        return reply.read().decode()


def read_status(port):
    return json.loads(http_get(port, "/v1/status"))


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


def start_test_pool(testpool, work, name, extra=()):
    """Starts the test pool (an easy share target, a small table); returns (process, port)."""
    out = open(os.path.join(work, name + ".out"), "w+")
    pool = subprocess.Popen(
        [testpool, "--port", "0", "--table-size", "65536", "--target", str(2 ** 238)] +
        list(extra), stdout=out, stderr=subprocess.STDOUT)

    def port():
        out.seek(0)
        match = re.search(r"^listening .*:(\d+)$", out.read(), re.M)
        if not match and pool.poll() is not None:
            out.seek(0)
            raise AssertionError("the test pool ended: " + out.read())
        return match and int(match.group(1))
    return pool, out, eventually(port, "the test pool to listen")
