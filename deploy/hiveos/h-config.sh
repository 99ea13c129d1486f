#!/usr/bin/env bash
# HiveOS: turns the flight sheet's custom-miner settings (CUSTOM_URL, CUSTOM_TEMPLATE =
# WALLET.WORKER, CUSTOM_PASS, CUSTOM_USER_CONFIG) into the miner's arguments, one per line in
# CUSTOM_CONFIG_FILENAME, and the password into CUSTOM_PASSWORD_FILENAME (mode 0600), which
# h-run.sh exports to the miner's environment. HiveOS hands %WORKER_NAME% over unexpanded: it
# becomes WORKER_NAME of rig.conf here, as in the OS's own miner integrations. A bad setting
# removes both files, so h-run.sh refuses to start, and says why in the miner log. Works sourced
# or run.

vantorick_hive_config() {
  local dir log
  dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  local config password_file log_base
  config=$(. "$dir/h-manifest.conf" && echo "$CUSTOM_CONFIG_FILENAME")
  password_file=$(. "$dir/h-manifest.conf" && echo "$CUSTOM_PASSWORD_FILENAME")
  log_base=$(. "$dir/h-manifest.conf" && echo "$CUSTOM_LOG_BASENAME")
  if [[ -z $config || -z $password_file || -z $log_base ]]; then
    echo "vantorick: h-manifest.conf names no configuration, password or log file" >&2
    return 1
  fi
  log=$log_base.log
  mkdir -p "$(dirname "$log")" "$(dirname "$config")" "$(dirname "$password_file")" 2>/dev/null

  # The rig's name replaces the OS's placeholder wherever the flight sheet has it.
  local worker_name=${WORKER_NAME:-}
  local urls=${CUSTOM_URL:-} template=${CUSTOM_TEMPLATE:-} pass=${CUSTOM_PASS:-}
  local extra=${CUSTOM_USER_CONFIG:-}
  urls=${urls//%WORKER_NAME%/"$worker_name"}
  template=${template//%WORKER_NAME%/"$worker_name"}
  pass=${pass//%WORKER_NAME%/"$worker_name"}
  extra=${extra//%WORKER_NAME%/"$worker_name"}

  . "$dir/vantorick-settings.sh"
  local message note
  if ! message=$(vantorick_settings "$urls" "$template" "$pass" "$extra" 2>&1 >/dev/null); then
    rm -f "$config" "$password_file"
    echo "$message" >&2
    echo "$(date '+%F %T') $message; the miner is not started" >>"$log" 2>/dev/null
    return 1
  fi
  vantorick_settings "$urls" "$template" "$pass" "$extra"
  for note in "${VANTORICK_NOTES[@]}"; do
    echo "vantorick: $note"
    echo "$(date '+%F %T') vantorick: $note" >>"$log" 2>/dev/null
  done
  printf '%s\n' "${VANTORICK_ARGS[@]}" >"$config"
  rm -f "$password_file"
  (umask 077 && printf '%s' "$pass" >"$password_file")
  chmod 600 "$password_file"
  echo "vantorick: $config written"
}

vantorick_hive_config
__vantorick_status=$?
unset -f vantorick_hive_config
(return 0 2>/dev/null) && return $__vantorick_status
exit $__vantorick_status
