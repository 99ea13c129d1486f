#!/usr/bin/env bash
# mmpOS: mmp-launch.sh --coin C --pool HOST:PORT --user WALLET.RIG --password P --api-port N
#                      [--pool-protocol tcp|ssl|tls] [mine options, passed on as they are]
# The profile's arguments as mmpOS hands them: --pool carries no scheme (stratum+tcp, or TLS when
# --pool-protocol says so), --user is WALLET.RIGNAME<id> (the rig name part is cleaned to what
# pools take as a worker). The API port goes to the miner (--api-bind) and, for mmp-stats.sh, to
# CUSTOM_API_PORT in mmp-external.conf and to this instance's log. A bad setting is one line on
# standard error (the miner log) and exit status 1; nothing starts. The miner replaces this
# script, the password in its environment only.

cd "$(dirname "${BASH_SOURCE[0]}")" || exit 1
. ./vantorick-settings.sh

fail() {
  echo "vantorick: $*; the miner is not started" >&2
  exit 1
}

coin="" urls=() user="" password="" port=4078 protocol="" extra=()
while (($# > 0)); do
  case $1 in
    --coin | --pool | --user | --password | --api-port | --pool-protocol)
      (($# >= 2)) || fail "$1 needs a value"
      case $1 in
        --coin) coin=$2 ;;
        --pool) urls+=("$2") ;;
        --user) user=$2 ;;
        --password) password=$2 ;;
        --api-port) port=$2 ;;
        --pool-protocol) protocol=$2 ;;
      esac
      shift 2
      ;;
    *) extra+=("$1"); shift ;;
  esac
done

case ${coin,,} in
  "" | erg | ergo) ;;
  *) fail "the profile's coin is '$coin'; vantorick mines Ergo (ERG) only" ;;
esac
[[ $port =~ ^[0-9]{1,5}$ ]] && ((10#$port >= 1 && 10#$port <= 65535)) ||
  fail "--api-port '$port' is not a port (1-65535)"
port=$((10#$port))

# The profile's protocol choice applies to pools given without a scheme.
case ${protocol,,} in
  "" | tcp | stratum | stratum+tcp) scheme=stratum+tcp ;;
  ssl | tls | stratum+ssl | stratum+tls) scheme=stratum+tls ;;
  *) fail "--pool-protocol '$protocol' is neither tcp nor ssl/tls" ;;
esac
list=""
for url in "${urls[@]}"; do
  if [[ $url == *://* ]]; then
    if [[ -n $protocol && ${url%%://*} != "$scheme" && ${url%%://*} != "${scheme/tls/ssl}" ]]; then
      fail "the pool '$url' contradicts --pool-protocol $protocol"
    fi
    list+=" $url"
  elif [[ -n $url ]]; then
    list+=" $scheme://$url"
  fi
done

message=$(vantorick_settings "$list" "$user" "$password" "" 2>&1) || fail "${message#vantorick: }"
message=$(vantorick_extra_words "${extra[@]}" 2>&1) || fail "${message#vantorick: }"
vantorick_settings "$list" "$user" "$password" ""
for note in "${VANTORICK_NOTES[@]}"; do echo "vantorick: $note"; done

# Two instances on one rig each keep their own port in their own log; the file holds the latest.
if grep -q '^CUSTOM_API_PORT=' mmp-external.conf 2>/dev/null; then
  sed -i "s/^CUSTOM_API_PORT=.*/CUSTOM_API_PORT=$port/" mmp-external.conf
else
  echo "CUSTOM_API_PORT=$port" >>mmp-external.conf
fi || echo "vantorick: mmp-external.conf could not be written; mmp-stats.sh reads the port from the log"
echo "vantorick: statistics API on 127.0.0.1:$port"
# mmp-stats.sh sends the token in the file named here (a previous run's name goes); the token
# itself is never written.
token_file=$(vantorick_token_file "${extra[@]}")
if grep -q '^CUSTOM_API_TOKEN_FILE=' mmp-external.conf 2>/dev/null; then
  sed -i '/^CUSTOM_API_TOKEN_FILE=/d' mmp-external.conf
fi
if [[ -n $token_file ]]; then
  [[ $token_file == /* ]] || token_file=$PWD/$token_file
  printf 'CUSTOM_API_TOKEN_FILE=%s\n' "$token_file" >>mmp-external.conf 2>/dev/null
  echo "vantorick: API token file $token_file"
fi

[[ -n $password ]] && export VANTORICK_POOL_PASSWORD=$password
unset password
exec ./vantorick "${VANTORICK_ARGS[@]}" "${extra[@]}" --api-bind "127.0.0.1:$port"
