# Reads the miner's /v1/status document defensively: whatever the input (garbage, a wrong type
# in any field, a missing `devices` array), `rig` yields numbers and arrays of numbers, zeros
# for missing or unusable counts and null for unknown readings (temperature, fan, bus).

def finite: if type == "number" and (isinfinite | not) and (isnan | not) then . else 0 end;
def count: finite | if . < 0 then 0 else . end;
def object: if type == "object" then . else {} end;
def reading: if type == "number" and (isinfinite | not) and (isnan | not) then . else null end;

def seconds: if type == "string" then (try fromdateiso8601 catch null) else null end;

# "0000:03:00.0" or "03:00.0" -> 3; anything else -> null.
def bus_number:
  if type == "string" and test("^([0-9A-Fa-f]{4}:)?[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}\\.[0-7]$") then
    (split(":") | .[length - 2] | ascii_downcase | explode
     | map(if . >= 97 then . - 87 else . - 48 end)
     | .[0] * 16 + .[1])
  else null end;

def rig:
  object as $s
  | ($s.shares | object) as $shares
  | {
      hashrate: ($s.hashrate | count),
      accepted: ($shares.accepted | count),
      rejected: ($shares.rejected | count),
      invalid: ($s.rejectedCandidates | count),
      uptime: ((($s.sampledAt | seconds) as $to | ($s.startedAt | seconds) as $from
                | if $to == null or $from == null then 0 else $to - $from end) | count),
      devices: ($s.devices | if type == "array" then . else [] end | to_entries | map(
        .key as $place | .value | object | ((.shares | object) as $own | {
        index: (.index | if type == "number" and . >= 0 and . == floor then . else $place end),
        hashrate: (.hashrate | count),
        accepted: ($own.accepted | count),
        rejected: ($own.rejected | count),
        invalid: (.rejectedCandidates | count),
        temperature: (.temperatureCelsius | reading),
        fan: (.fanPercent | reading),
        bus: (.pciBusID | bus_number)
      })))
    };

# The reply as text: the first JSON value, or {} when it is not JSON.
def reply: (try fromjson catch {});
