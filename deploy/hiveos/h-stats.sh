#!/usr/bin/env bash
# HiveOS stats: sourced by the agent, sets `khs` (total kH/s) and `stats` (JSON) from the
# miner's /v1/status. Unknown temperatures, fans and bus numbers are null (the agent keeps
# them), every per-GPU array as long as `hs`; `ar` is [accepted, rejected, invalid, "i0;i1;..."].
# Needs only curl and jq; a miner that is down or answers garbage gives zeros. With
# --api-token-file FILE in the extra config, the token in FILE goes along. Run directly, it
# prints both.

vantorick_hive_stats() {
  local dir port version reply
  dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  port=$(sed -n 's/^WEB_PORT=\([0-9]\{1,5\}\)[[:space:]]*$/\1/p' "$dir/h-manifest.conf" 2>/dev/null)
  version=$(sed -n 's/^CUSTOM_VERSION=\([0-9A-Za-z.+~-]*\)[[:space:]]*$/\1/p' "$dir/h-manifest.conf" 2>/dev/null)
  # A token file among the miner's arguments (h-config.sh wrote them) holds the API token.
  # In a subshell: the agent that sources this file gets no helper functions.
  local config
  config=$(. "$dir/h-manifest.conf" 2>/dev/null && echo "$CUSTOM_CONFIG_FILENAME")
  reply=$(
    . "$dir/vantorick-settings.sh" || exit
    token_file="" args=()
    if [[ -n $config && -r $config ]]; then
      mapfile -t args <"$config"
      token_file=$(vantorick_token_file "${args[@]}")
    fi
    vantorick_status_reply "${port:-4078}" "$token_file"
  )
  # The first line is khs, the second the stats object; zeros if jq itself fails.
  local out
  out=$(printf '%s' "$reply" | jq -R -s -r -L "$dir" --arg ver "$version" '
    include "vantorick-status";
    reply | rig
    | (.hashrate / 1000),
      ({hs: [.devices[].hashrate / 1000], hs_units: "khs",
        temp: [.devices[].temperature], fan: [.devices[].fan],
        uptime: (.uptime | floor), ver: $ver,
        ar: [.accepted, .rejected, .invalid, ([.devices[].invalid | tostring] | join(";"))],
        algo: "autolykos2", bus_numbers: [.devices[].bus]} | tojson)' 2>/dev/null)
  if [[ $out != *$'\n'* ]]; then
    out=$'0\n{"hs":[],"hs_units":"khs","temp":[],"fan":[],"uptime":0,"ver":"'"$version"$'","ar":[0,0,0,""],"algo":"autolykos2","bus_numbers":[]}'
  fi
  khs=${out%%$'\n'*}
  stats=${out#*$'\n'}
}

vantorick_hive_stats
unset -f vantorick_hive_stats
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  printf '%s\n%s\n' "$khs" "$stats"
fi
