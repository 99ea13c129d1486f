#!/usr/bin/env bash
# mmpOS stats: prints one JSON object (busid, hash in kH/s, units, air = [accepted, invalid,
# rejected], miner_name, miner_version) from the miner's /v1/status. Needs only curl and jq;
# a miner that is down or answers garbage gives zeros.

dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
port=$(sed -n 's/^API_PORT=\([0-9]\{1,5\}\)[[:space:]]*$/\1/p' "$dir/mmp-external.conf" 2>/dev/null)
version=$(sed -n 's/^EXTERNAL_VERSION=\([0-9A-Za-z.+~-]*\)[[:space:]]*$/\1/p' "$dir/mmp-external.conf" 2>/dev/null)
reply=$(curl --silent --connect-timeout 0.3 --max-time 0.5 --max-filesize 1048576 \
  "http://127.0.0.1:${port:-4078}/v1/status" 2>/dev/null)
if ! printf '%s' "$reply" | jq -R -s -c -L "$dir" --arg ver "$version" '
    include "vantorick-status";
    reply | rig
    | {busid: [.devices[].bus], hash: [.devices[].hashrate / 1000], units: "khs",
       air: [.accepted, .invalid, .rejected], miner_name: "vantorick", miner_version: $ver}' \
    2>/dev/null; then
  printf '{"busid":[],"hash":[],"units":"khs","air":[0,0,0],"miner_name":"vantorick","miner_version":"%s"}\n' "$version"
fi
