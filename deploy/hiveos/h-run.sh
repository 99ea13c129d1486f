#!/usr/bin/env bash
# HiveOS: starts the miner with the arguments h-config.sh wrote, the password in its
# environment and the statistics API on loopback for h-stats.sh; its output goes to the
# screen and to the miner log. Without a valid configuration nothing is started.

cd "$(dirname "${BASH_SOURCE[0]}")" || exit 1
. ./h-manifest.conf
config=${CUSTOM_CONFIG_FILENAME:?}
password_file=${CUSTOM_PASSWORD_FILENAME:?}
log=${CUSTOM_LOG_BASENAME:?}.log
mkdir -p "$(dirname "$log")"

fail() {
  echo "vantorick: $*" >&2
  echo "$(date '+%F %T') vantorick: $*; the miner is not started" >>"$log"
  exit 1
}

[[ -s $config ]] || fail "no configuration in $config: h-config.sh did not accept the flight sheet (see the lines above)"
mapfile -t args <"$config"
[[ ${args[0]:-} == mine ]] || fail "$config is not a vantorick configuration; apply the flight sheet again"
[[ $WEB_PORT =~ ^[0-9]{1,5}$ ]] && ((WEB_PORT >= 1 && WEB_PORT <= 65535)) ||
  fail "WEB_PORT '$WEB_PORT' in h-manifest.conf is not a port"
# The password goes to the miner's environment alone (not to tee's); none set keeps the
# miner's placeholder.
password=""
[[ -f $password_file ]] && IFS= read -r -d '' password <"$password_file"
environment=()
[[ -n $password ]] && environment=("VANTORICK_POOL_PASSWORD=$password")
unset password

# The screen session's SIGHUP (a HiveOS "miner stop") stops the miner: the miner itself takes
# SIGHUP as "reopen the event log".
env "${environment[@]}" ./vantorick "${args[@]}" --api-bind "127.0.0.1:$WEB_PORT" \
  > >(trap '' HUP INT TERM; exec tee -a "$log") 2>&1 &
miner=$!
trap 'kill -INT "$miner" 2>/dev/null' HUP INT TERM
status=0
while :; do
  wait "$miner"
  status=$?
  # wait returns early when a trapped signal arrives; the miner is still stopping then.
  kill -0 "$miner" 2>/dev/null || break
done
exit "$status"
