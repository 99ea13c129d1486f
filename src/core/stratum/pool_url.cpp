#include "core/stratum/pool_url.hpp"

#include <algorithm>
#include <cctype>

#include "core/common/text.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {
namespace {

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool isHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '%';
}

// The text with any user info (a worker and its password, typically) left out, so that no
// message ever shows it.
std::string withoutUserInfo(std::string_view text) {
  const auto separator = text.find("//");
  if (separator == std::string_view::npos) return std::string(text);
  const auto start = separator + 2;
  const auto authorityEnd = text.find_first_of("/?#", start);
  const auto authority =
      text.substr(start, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                : authorityEnd - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "[redacted]@" +
         std::string(text.substr(start + at + 1));
}

}  // namespace

std::string PoolURL::redactedHost() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

PoolURL PoolURL::parse(std::string_view text) {
  const auto invalid = [&text] { return StratumError::invalidURL(withoutUserInfo(text)); };
  // A scheme-relative "//host:port" is a URL without a scheme: it parses, then fails the
  // scheme check with an empty scheme.
  std::string_view scheme;
  std::string_view rest;
  if (text.starts_with("//")) {
    rest = text.substr(2);
  } else {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) throw invalid();
    scheme = text.substr(0, separator);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) {
      throw invalid();
    }
    rest = text.substr(separator + 3);
  }
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  bool hasUserInfo = false;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    hasUserInfo = true;
  }

  PoolURL url;
  std::string_view portText;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw invalid();
    url.host = std::string(authority.substr(1, close - 1));
    const auto afterHost = authority.substr(close + 1);
    if (!afterHost.starts_with(":")) throw invalid();
    portText = afterHost.substr(1);
    const bool ipv6Text =
        !url.host.empty() && std::all_of(url.host.begin(), url.host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        });
    if (!ipv6Text) throw invalid();
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) throw invalid();
    url.host = std::string(authority.substr(0, colon));
    portText = authority.substr(colon + 1);
    if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), isHostCharacter)) {
      throw invalid();
    }
  }
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw invalid();
  }
  const unsigned long port = std::stoul(std::string(portText));
  if (port > 65535) throw invalid();
  url.port = static_cast<std::uint16_t>(port);

  const std::string lower = asciiLower(scheme);
  if (lower == "stratum+tcp") {
    url.tls = false;
  } else if (lower == "stratum+tls" || lower == "stratum+ssl") {
    url.tls = true;
  } else if (lower == "http" || lower == "https") {
    url.tls = lower == "https";
    url.node = true;
  } else {
    throw StratumError::unsupportedScheme(std::string(scheme));
  }
  // It would be silently ignored, and it usually holds a password that must not sit on a
  // command line: the worker and the password have their own places.
  if (hasUserInfo && url.node) {
    throw StratumError::invalidURL(
        withoutUserInfo(text) +
        " (user info is not accepted in a node URL: give the API key in VANTORICK_NODE_API_KEY)");
  }
  if (hasUserInfo) {
    throw StratumError::invalidURL(
        withoutUserInfo(text) +
        " (user info is not accepted in the URL: give the worker with --worker and the password "
        "in VANTORICK_POOL_PASSWORD)");
  }
  // The node's API lives at the root: a path would be dropped, and a mistyped endpoint
  // ("/mining/candidate") is better refused than silently mined around.
  if (url.node && authorityEnd != std::string_view::npos && rest.substr(authorityEnd) != "/") {
    throw StratumError::invalidURL(
        withoutUserInfo(text) + " (a node URL takes no path, query or fragment: http://host:port)");
  }
  return url;
}

}  // namespace vantorick
