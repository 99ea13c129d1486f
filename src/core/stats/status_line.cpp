/*
 * Turns a snapshot into short texts for a terminal: a line per rig listing its devices, a word or
 * two for the pool state, and a miner status line fitted to a width. The status line is built in
 * five forms with less and less detail, and format takes the first that fits. Widths are counted
 * in UTF-8 characters, not bytes, so that a cut does not split a character.
 */
#include "core/stats/status_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace vantorick {
namespace {

// Formats twice: the first pass only measures, the second writes into a string of that size. The
// attribute lets the compiler check the arguments against the format.
[[gnu::format(printf, 1, 2)]] std::string printed(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The measuring pass uses up its argument list, so it works on a copy and leaves the original
  // for the second pass.
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A failed measurement is negative and becomes an empty string. The extra byte passed below is
  // for the terminator, which lands on the string's own.
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  return text;
}

// Separators go between pieces only, but an empty piece still gets its own.
std::string joined(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += separator;
    text += pieces[i];
  }
  return text;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as that would match at every position.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// UTF-8 bytes after a character's first have the form 10xxxxxx. In the pair C3 A9 the second masks
// to 0x80 and the first to 0xC0, so the pair counts once.
bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// A mining device reads like "#0 61.25 MH/s 64C 12/1", ending in accepted and rejected shares.
// Other states show their name in place of the rate, and a missing temperature is left out.
std::string deviceStatusLine(const MinerSnapshot& snapshot) {
  std::string line;
  for (const auto& device : snapshot.devices) {
    if (!line.empty()) line.append(" | ");
    line.append("#").append(std::to_string(device.index)).append(" ");
    if (device.state == DeviceState::mining) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.2f MH/s", device.hashrate / 1e6);
      line.append(rate);
    } else {
      line.append(text(device.state));
    }
    if (device.temperatureCelsius) {
      line.append(" ").append(std::to_string(std::lround(*device.temperatureCelsius))).append("C");
    }
    line.append(" ").append(std::to_string(device.shares.accepted)).append("/");
    line.append(std::to_string(device.shares.rejected));
  }
  return line;
}

// The caller passes the time, which must come from the steady clock that reconnectAt uses.
std::string poolStateText(const MinerSnapshot& s, std::chrono::steady_clock::time_point now) {
  switch (s.state) {
    case MinerState::searching:
      return s.paused ? "paused" : "mining";
    case MinerState::reconnecting:
      if (s.reconnectAt) {
        const double left = std::chrono::duration<double>(*s.reconnectAt - now).count();
        // Rounded up, so 4.2 s left reads "5s" and the countdown does not show 0s. Once the time
        // has passed, the text becomes "connecting".
        if (left > 0) return printed("reconnecting in %.0fs", std::ceil(left));
      }
      return "connecting";
    case MinerState::starting:
      if (s.activity) return *s.activity;
      return s.poolConnected ? "waiting for a job" : "connecting";
    case MinerState::buildingDataset:
      return s.activity ? *s.activity : "building";
    case MinerState::exhausted:
    case MinerState::stopped:
    case MinerState::failed:
      break;
  }
  return std::string(text(s.state));
}

std::size_t displayLength(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuation(c); }));
}

// Stops at the first byte of the character after the last one wanted, so the final character keeps
// all its bytes. A text with no more than count characters comes back whole.
std::string displayPrefix(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isContinuation(text[i])) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// The order matters to format: the forms go from most to least detail, and the last one is also
// what gets cut. Hash rates are shown in millions per second.
std::array<std::string, 5> MinerStatusLineFormatter::candidates(const MinerSnapshot& s,
                                                                const std::string& suffix) {
  const double h = s.hashrate / 1e6;
  const double a = s.averageHashrate / 1e6;
  const double e = s.effectiveHashrate / 1e6;
  const double d = s.searchDutyCycle() * 100;
  std::string prefetchLong = "prefetch=off";
  std::string prefetchShort = "pre=off";
  if (s.prefetchHeight) {
    double progress = s.prefetchProgress;
    // Written as a negated test so that NaN, which fails every comparison, also becomes 0. With
    // the cap below, progress stays between 0 and 100%.
    if (!(progress > 0)) progress = 0;
    const double p = std::min(progress, 1.0) * 100;
    prefetchLong = printed("prefetch=%5.1f%%", p);
    prefetchShort = printed("pre=%.0f%%", p);
  }
  std::string temperatureLong = "temp=n/a";
  std::string temperatureShort = "temp=n/a";
  if (s.socTemperatureMaximumCelsius) {
    const double t = *s.socTemperatureMaximumCelsius;
    const double k = s.socTemperatureSessionPeakCelsius.value_or(t);
    temperatureLong = printed("temp=%4.1f/%4.1fC", t, k);
    temperatureShort = printed("temp=%.0f/%.0fC", t, k);
  }
  // Accepted shares against the number expected: 6 accepted with 5.0 expected give 120.0%. Before
  // anything is expected there is nothing to divide by.
  const std::string luck = s.shares.expected > 0
                               ? printed("luck=%5.1f%%", static_cast<double>(s.shares.accepted) /
                                                             s.shares.expected * 100)
                               : "luck=n/a";
  const bool donating = s.donation.percent >= 1;
  const bool donationActive = s.donation.activeRecipient == MiningRecipient::donation;
  const std::string percent = std::to_string(s.donation.percent);
  const std::string donationLong =
      "donation=" + percent + "% role=" + (donationActive ? "donation" : "user");
  const std::string donationShort = "don=" + percent + "%/" + (donationActive ? "d" : "u");
  // Shortens the labels for the tightest form: "shares=4 verified=2" becomes "sh=4 v=2".
  const std::string shortSuffix =
      replacedAll(replacedAll(suffix, "shares=", "sh="), "verified=", "v=");

  std::vector<std::string> full{
      printed("current=%6.2f  avg=%6.2f  effective=%6.2f MH/s  duty=%5.1f%%  %s  %s  "
              "expected=%.2f  %s  nonces=%llu",
              h, a, e, d, prefetchLong.c_str(), temperatureLong.c_str(), s.shares.expected,
              luck.c_str(), static_cast<unsigned long long>(s.nonces))};
  std::vector<std::string> compact{
      printed("cur=%.2f avg=%.2f eff=%.2f MH/s duty=%.1f%% %s %s exp=%.2f %s", h, a, e, d,
              prefetchShort.c_str(), temperatureShort.c_str(), s.shares.expected, luck.c_str())};
  std::vector<std::string> brief{printed("cur=%.2f eff=%.2f MH/s %s %s", h, e,
                                         prefetchShort.c_str(), temperatureShort.c_str())};
  // Added before the suffix, so the suffix stays last. The two narrowest forms leave the donation
  // out.
  if (donating) {
    full.push_back(donationLong);
    compact.push_back(donationShort);
    brief.push_back(donationShort);
  }
  full.push_back(suffix);
  compact.push_back(suffix);
  brief.push_back(suffix);
  return {joined(full, "  "), joined(compact, " "), joined(brief, " "),
          printed("%.2f/%.2f MH/s %s %s", h, e, prefetchShort.c_str(), suffix.c_str()),
          printed("e=%.2fM %s", e, shortSuffix.c_str())};
}

std::string MinerStatusLineFormatter::format(const MinerSnapshot& snapshot,
                                             const std::string& suffix,
                                             std::optional<long long> maximumColumns) {
  const auto lines = candidates(snapshot, suffix);
  if (!maximumColumns) return lines[0];
  // A width of 0 or less becomes 1; cast directly, a negative one would turn into a huge limit
  // that any line fits.
  const auto limit = static_cast<std::size_t>(std::max<long long>(*maximumColumns, 1));
  for (const auto& line : lines) {
    if (displayLength(line) <= limit) return line;
  }
  // Not even the shortest form fits, so its beginning is shown and the rest is dropped.
  return displayPrefix(lines[4], limit);
}

}  // namespace vantorick
