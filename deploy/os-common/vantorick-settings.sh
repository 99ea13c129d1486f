# shellcheck shell=bash
# Shared by the mining-OS launch scripts: turns the OS's custom-miner settings into the miner's
# arguments. Sourced; defines functions only.
#
# vantorick_settings URLS TEMPLATE PASSWORD EXTRA
#   URLS      one or more pool URLs (spaces, commas or new lines between them); a URL without
#             a scheme is taken as stratum+tcp
#   TEMPLATE  WALLET or WALLET.WORKER (the worker is everything after the first dot)
#   PASSWORD  the pool password (may be empty); it never becomes an argument
#   EXTRA     further miner options, split on white space
# On success fills the array VANTORICK_ARGS (mine and its options) and VANTORICK_NOTES (what was
# changed on the way, one line each); on a bad setting prints one line naming it on standard
# error and returns 1, leaving VANTORICK_ARGS empty.
#
# vantorick_worker NAME prints NAME as a worker name pools take in a WALLET.WORKER login:
# letters, digits, '-' and '_', at most 64; anything else becomes '_'. Empty in, empty out.
#
# vantorick_token_file WORD... prints the FILE of the last "--api-token-file FILE" (or
# "--api-token-file=FILE") among the miner's arguments; nothing when there is none.
#
# vantorick_status_reply PORT [TOKEN_FILE] prints the miner's /v1/status on 127.0.0.1:PORT,
# sending the API token (from TOKEN_FILE, else VANTORICK_API_TOKEN) when there is one. The token
# reaches curl through a descriptor, never on its command line, where any user could read it.

# Options the package sets itself: accepting them from the user would break the stats script
# (--api-bind) or contradict the OS's own settings.
VANTORICK_OWNED_OPTIONS=(--api-bind --pool --wallet --worker)

vantorick_worker() {
  local name=${1//[^A-Za-z0-9_-]/_}
  printf '%s' "${name:0:64}"
}

vantorick_setting_error() {
  echo "vantorick: $*" >&2
  return 1
}

# vantorick_extra_words WORD...: returns 1, naming the problem, when a word sets an option the
# package owns or holds a control character.
vantorick_extra_words() {
  local word owned
  for word in "$@"; do
    for owned in "${VANTORICK_OWNED_OPTIONS[@]}"; do
      if [[ $word == "$owned" || $word == "$owned="* ]]; then
        vantorick_setting_error "the extra option $owned is set by the package; remove it from the extra config" || return 1
      fi
    done
    if [[ $word == *[[:cntrl:]]* ]]; then
      vantorick_setting_error "the extra config holds a control character" || return 1
    fi
  done
}

vantorick_pool_url() {
  local url=$1 scheme rest host port
  if [[ $url == *://* ]]; then
    scheme=${url%%://*}
    rest=${url#*://}
  else
    scheme=stratum+tcp
    rest=$url
  fi
  case ${scheme,,} in
    stratum+tcp | stratum+tls | stratum+ssl) ;;
    *) vantorick_setting_error "pool URL '$url' has the scheme '$scheme'; use stratum+tcp, stratum+tls or stratum+ssl" || return 1 ;;
  esac
  rest=${rest%/}
  if [[ $rest == *@* ]]; then
    vantorick_setting_error "pool URL '${url%%@*}@...' holds a user name or password; put the wallet in the template and the password in the password field" || return 1
  fi
  if [[ $rest =~ ^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?):([0-9]{1,5})$ ]]; then
    host=${BASH_REMATCH[1]}
    port=${BASH_REMATCH[3]}
  else
    vantorick_setting_error "pool URL '$url' is not HOST:PORT (for example stratum+tcp://pool.example.org:3333)" || return 1
  fi
  if ((10#$port < 1 || 10#$port > 65535)); then
    vantorick_setting_error "pool URL '$url' has the port $port, outside 1-65535" || return 1
  fi
  printf '%s://%s:%d\n' "${scheme,,}" "$host" "$((10#$port))"
}

vantorick_settings() {
  local urls=$1 template=$2 password=$3 extra=$4
  local -a list=() words=()
  local url normalized wallet worker pools=""
  VANTORICK_ARGS=()
  VANTORICK_NOTES=()

  urls=${urls//,/ }
  read -r -d '' -a list <<<"$urls" || true
  if ((${#list[@]} == 0)); then
    vantorick_setting_error "the pool URL is empty" || return 1
  fi
  if ((${#list[@]} > 8)); then
    vantorick_setting_error "${#list[@]} pool URLs given; at most 8 are used" || return 1
  fi
  for url in "${list[@]}"; do
    normalized=$(vantorick_pool_url "$url") || return 1
    pools+=${pools:+,}$normalized
  done

  if [[ -z ${template//[[:space:]]/} ]]; then
    vantorick_setting_error "the wallet template is empty (WALLET or WALLET.WORKER)" || return 1
  fi
  wallet=${template%%.*}
  worker=""
  if [[ $template == *.* ]]; then worker=${template#*.}; fi
  # Base58 only: an unexpanded template variable (%WAL%) or stray text is caught here.
  if ! [[ $wallet =~ ^[1-9A-HJ-NP-Za-km-z]{20,200}$ ]]; then
    vantorick_setting_error "the wallet '$wallet' is not an Ergo address (base58, from the template '$template')" || return 1
  fi
  local cleaned
  cleaned=$(vantorick_worker "$worker")
  if [[ $template == *.* && -z $cleaned ]]; then
    VANTORICK_NOTES+=("the worker name is empty: the miner's default is used")
  elif [[ $cleaned != "$worker" ]]; then
    VANTORICK_NOTES+=("the worker name '$worker' is used as '$cleaned'")
  fi
  worker=$cleaned

  if [[ $password == *[$'\n\r']* ]]; then
    vantorick_setting_error "the pool password holds a line break" || return 1
  fi

  read -r -d '' -a words <<<"$extra" || true
  vantorick_extra_words "${words[@]}" || return 1

  VANTORICK_ARGS=(mine --pool "$pools" --wallet "$wallet")
  if [[ -n $worker ]]; then VANTORICK_ARGS+=(--worker "$worker"); fi
  VANTORICK_ARGS+=("${words[@]}")
  return 0
}

vantorick_token_file() {
  local file=""
  while (($# > 0)); do
    case $1 in
      --api-token-file) file=${2:-}; (($# >= 2)) && shift ;;
      --api-token-file=*) file=${1#*=} ;;
    esac
    shift
  done
  printf '%s' "$file"
}

vantorick_status_reply() {
  local port=$1 file=${2:-} token=${VANTORICK_API_TOKEN:-}
  if [[ -n $file && -r $file ]]; then
    token=""
    IFS= read -r token <"$file" || true
  fi
  token=${token%$'\r'}
  local -a options=(--silent --connect-timeout 0.3 --max-time 0.5 --max-filesize 1048576)
  if [[ -n $token ]]; then
    curl "${options[@]}" --header @<(printf 'Authorization: Bearer %s\n' "$token") \
      "http://127.0.0.1:$port/v1/status" 2>/dev/null
  else
    curl "${options[@]}" "http://127.0.0.1:$port/v1/status" 2>/dev/null
  fi
}
