#!/usr/bin/env bash
# mmpOS: mmp-run.sh -o POOL_URL -u WALLET[.WORKER] [-p PASSWORD] [miner options]
# Checks the profile's settings, then runs the miner with the password in its environment
# (never on its command line) and the statistics API on loopback for mmp-stats.sh. A bad
# setting is one line on standard error (the miner log) and exit status 1; nothing starts.

cd "$(dirname "${BASH_SOURCE[0]}")" || exit 1
. ./vantorick-settings.sh
port=$(sed -n 's/^API_PORT=\([0-9]\{1,5\}\)[[:space:]]*$/\1/p' mmp-external.conf)

fail() {
  echo "vantorick: $*; the miner is not started" >&2
  exit 1
}

urls="" template="" password="" extra=()
while (($# > 0)); do
  case $1 in
    -o | --url) (($# >= 2)) || fail "$1 needs a value"; urls+=" $2"; shift 2 ;;
    -u | --user) (($# >= 2)) || fail "$1 needs a value"; template=$2; shift 2 ;;
    -p | --pass) (($# >= 2)) || fail "$1 needs a value"; password=$2; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done
[[ -n $port ]] && ((port >= 1 && port <= 65535)) || fail "API_PORT in mmp-external.conf is not a port"
message=$(vantorick_settings "$urls" "$template" "$password" "${extra[*]}" 2>&1) || fail "${message#vantorick: }"
vantorick_settings "$urls" "$template" "$password" "${extra[*]}"
[[ -n $password ]] && export VANTORICK_POOL_PASSWORD=$password
unset password
exec ./vantorick "${VANTORICK_ARGS[@]}" --api-bind "127.0.0.1:$port"
