#!/usr/bin/env bash
# mmpOS stats: mmp-stats.sh DEVICES LOG prints one JSON object from the miner's /v1/status:
# busid (decimal PCI bus per device; `index` in its place unless every device has one), hash in
# kH/s, units, air = [accepted, invalid, rejected], shares = per-device accepted, rejected and
# invalid, miner_name, miner_version; every array as long as `hash`. The miner's /mmpos route
# serves the same. The API port is the one mmp-launch.sh wrote to LOG (so two instances on one
# rig each read their own), else CUSTOM_API_PORT of mmp-external.conf; the API token file
# (--api-token-file among the extra options) likewise. Needs only curl and jq; a miner that is
# down or answers garbage gives zeros.

dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
port=""
if [[ -n ${2:-} && -r $2 ]]; then
  port=$(grep -a -o 'vantorick: statistics API on 127\.0\.0\.1:[0-9]\{1,5\}' "$2" 2>/dev/null |
    tail -n 1)
  port=${port##*:}
fi
[[ -n $port ]] ||
  port=$(sed -n 's/^CUSTOM_API_PORT=\([0-9]\{1,5\}\)[[:space:]]*$/\1/p' "$dir/mmp-external.conf" 2>/dev/null | tail -n 1)
version=$(sed -n 's/^EXTERNAL_VERSION=\([0-9A-Za-z.+~-]*\)[[:space:]]*$/\1/p' "$dir/mmp-external.conf" 2>/dev/null)
# The token file mmp-launch.sh found among the extra options, the same way as the port.
token_file=""
if [[ -n ${2:-} && -r $2 ]]; then
  token_file=$(grep -a '^vantorick: API token file ' "$2" 2>/dev/null | tail -n 1)
  token_file=${token_file#vantorick: API token file }
fi
[[ -n $token_file ]] ||
  token_file=$(sed -n 's/^CUSTOM_API_TOKEN_FILE=\(.*\)$/\1/p' "$dir/mmp-external.conf" 2>/dev/null | tail -n 1)
. "$dir/vantorick-settings.sh"
reply=$(vantorick_status_reply "${port:-4078}" "$token_file")
if ! printf '%s' "$reply" | jq -R -s -c -L "$dir" --arg ver "$version" '
    include "vantorick-status";
    reply | rig
    | (if all(.devices[]; .bus != null) then {busid: [.devices[].bus]}
       else {index: [.devices[].index]} end)
      + {hash: [.devices[].hashrate / 1000], units: "khs",
         air: [.accepted, .invalid, .rejected],
         shares: {accepted: [.devices[].accepted], rejected: [.devices[].rejected],
                  invalid: [.devices[].invalid]},
         miner_name: "vantorick", miner_version: $ver}' \
    2>/dev/null; then
  printf '{"busid":[],"hash":[],"units":"khs","air":[0,0,0],"shares":{"accepted":[],"rejected":[],"invalid":[]},"miner_name":"vantorick","miner_version":"%s"}\n' "$version"
fi
