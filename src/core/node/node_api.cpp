/*
 * Turns what an Ergo node sends into typed values, and values back into the text it expects. The
 * body parsers first demand a JSON object through parseObject and report trouble as a NodeError
 * that quotes a short excerpt. A candidate is read in two passes, because its target can be too
 * large for the document's number types: the first pass yields the other members, the second the
 * target's digits. The address functions at the end convert between a 33-byte key and its Base58
 * text and share one header byte. No state is kept between calls.
 */
#include "core/node/node_api.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/pow/blake2b256.hpp"
#include "core/stratum/stratum_session.hpp"

namespace vantorick {
namespace {

using nlohmann::json;

// The excerpt gets a third of the limit, 300 / 3 = 100, so the quoted body stays short beside the
// words that say what is wrong.
NodeError malformed(const std::string& what, std::string_view body) {
  return NodeError(DisconnectCause::protocol,
                   what + ": " + printableExcerpt(body, kNodeTextLimit / 3));
}

// Reads the raw text of the top-level member "b" as the parser saw it: a big integer
// becomes a double in the document, but the parser hands over its digits as well.
class TargetDigits : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> digits;  // the last "b" seen; empty when not a plain number
  bool seen = false;

  bool null() override { return value({}); }
  bool boolean(bool) override { return value({}); }
  bool number_integer(number_integer_t number) override { return value(std::to_string(number)); }
  bool number_unsigned(number_unsigned_t number) override { return value(std::to_string(number)); }
  // An integer too big for 64 bits arrives here with its source text, so 70 digits survive intact.
  // 1.5 and 1e70 arrive here too; the digit check in parseNodeCandidate turns them away.
  bool number_float(number_float_t, const string_t& text) override { return value(text); }
  bool string(string_t&) override { return value({}); }
  bool binary(binary_t&) override { return value({}); }
  bool start_object(std::size_t) override {
    // Must come before the depth grows: value() acts at depth 1 only, so an object given as "b"
    // would otherwise count as missing instead of as not a number.
    value({});
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Depth 1 is the inside of the outermost object; a "b" in a nested object is ignored.
    isTarget_ = depth_ == 1 && name == "b";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value({});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Takes the value that follows a key. A repeated "b" overwrites the earlier one, and a value
  // without plain digits leaves digits empty while seen still turns true, which keeps "missing"
  // and "wrong type" apart.
  bool value(std::optional<std::string> text) {
    if (isTarget_ && depth_ == 1) {
      seen = true;
      digits = std::move(text);
    }
    isTarget_ = false;
    return true;
  }
  int depth_ = 0;
  bool isTarget_ = false;
};

json parseObject(std::string_view body, const std::string& what) {
  // Without exceptions, bad syntax gives a discarded value, which the next line turns into a
  // NodeError.
  json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw malformed(what + " is not JSON", body);
  if (!document.is_object()) throw malformed(what + " is not a JSON object", body);
  return document;
}

// The unsigned test has to come first, since the library counts unsigned numbers as integers too
// and a value above INT64_MAX would be converted without a range check. Fractions, and floats such
// as 5.0, give nothing.
std::optional<std::int64_t> wholeNumber(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// Throws at the first member that is missing or out of range, so a caller never sees a half-filled
// candidate.
NodeCandidate parseNodeCandidate(std::string_view body) {
  const json document = parseObject(body, "the node's candidate");
  NodeCandidate candidate;
  // The returned reference points into document, which outlives its uses here.
  const auto text = [&](const char* key) -> const std::string& {
    const auto found = document.find(key);
    if (found == document.end()) {
      throw malformed(std::string("the node's candidate has no \"") + key + "\"", body);
    }
    if (!found->is_string()) {
      throw malformed(std::string("the node's candidate \"") + key + "\" is not a string", body);
    }
    return found->get_ref<const std::string&>();
  };
  const auto message = bytesFromHex(text("msg"));
  if (!message || message->size() != 32) {
    throw malformed("the node's candidate \"msg\" is not 32 bytes of hex", body);
  }
  candidate.message = *message;
  const auto key = bytesFromHex(text("pk"));
  if (!key || key->size() != 33 || ((*key)[0] != 2 && (*key)[0] != 3)) {
    throw malformed("the node's candidate \"pk\" is not a 33-byte compressed key", body);
  }
  candidate.publicKey = *key;
  const auto height = document.find("h");
  if (height == document.end()) throw malformed("the node's candidate has no \"h\"", body);
  const auto h = wholeNumber(*height);
  if (!h || *h < 0 || *h > 4294967295LL) {
    throw malformed("the node's candidate \"h\" is not a height", body);
  }
  candidate.height = *h;

  TargetDigits digits;
  // Second pass over the same body, which parseObject has already accepted as an object.
  json::sax_parse(body, &digits);
  if (!digits.seen) throw malformed("the node's candidate has no \"b\"", body);
  // value_or returns a temporary; binding it to a const reference keeps it alive to the end of the
  // function.
  const std::string& b = digits.digits.value_or("");
  // 2^256 - 1 has 78 digits, so longer text cannot fit. 78 nines pass this test and are still too
  // large, which is why the result of fromEncoded is checked as well.
  const bool plain = !b.empty() && b.size() <= 78 &&
                     std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto target = plain ? UInt256::fromEncoded(b) : std::nullopt;
  if (!target) {
    throw malformed("the node's candidate \"b\" is not a whole number below 2^256", body);
  }
  if (*target == UInt256::zero()) throw malformed("the node's candidate \"b\" is 0", body);
  candidate.target = *target;
  return candidate;
}

// Lenient where parseNodeCandidate is strict: a member that is absent or of the wrong type stays
// empty, and the call throws only when the body is not a JSON object.
NodeInfo parseNodeInfo(std::string_view body) {
  const json document = parseObject(body, "the node's /info");
  NodeInfo info;
  if (const auto found = document.find("network"); found != document.end() && found->is_string()) {
    info.network = printableExcerpt(found->get<std::string>(), 40);
  }
  for (const auto& [key, field] : {std::pair{"fullHeight", &NodeInfo::fullHeight},
                                   std::pair{"headersHeight", &NodeInfo::headersHeight}}) {
    if (const auto found = document.find(key); found != document.end()) {
      info.*field = wholeNumber(*found);
    }
  }
  if (const auto found = document.find("isMining");
      found != document.end() && found->is_boolean()) {
    info.isMining = found->get<bool>();
  }
  return info;
}

std::string nodeErrorText(std::string_view body) {
  const json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // A body that is not JSON is a discarded value, not an object, and so falls through to the plain
  // excerpt. With reason "a" and detail "b" the text is "a: b".
  if (document.is_object()) {
    std::string text;
    for (const char* key : {"reason", "detail"}) {
      const auto found = document.find(key);
      if (found == document.end() || !found->is_string()) continue;
      if (!text.empty()) text += ": ";
      text += found->get<std::string>();
    }
    if (!text.empty()) return printableExcerpt(text, kNodeTextLimit);
  }
  const std::string excerpt = printableExcerpt(body, kNodeTextLimit);
  return excerpt.empty() ? "no reason given" : excerpt;
}

std::optional<std::string> nodeInfoWarning(const NodeInfo& info) {
  if (info.fullHeight && info.headersHeight && *info.fullHeight < *info.headersHeight) {
    return "node not synced (blocks " + std::to_string(*info.fullHeight) + " of " +
           std::to_string(*info.headersHeight) + ")";
  }
  // Reached when the first test lacked a number: headers are known but no full height was given.
  if (!info.fullHeight && info.headersHeight) return "node not synced (no full blocks yet)";
  // An empty optional does not equal false, so a node that leaves isMining out draws no warning.
  if (info.isMining == false) return "node not mining (isMining is false)";
  return std::nullopt;
}

std::string nodeSolutionBody(std::uint64_t nonce) {
  // 16 digits and the terminating NUL. Leading zeros are kept: 255 becomes 00000000000000ff.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(nonce));
  return std::string("{\"n\":\"") + digits + "\"}";
}

namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Each byte multiplies the number so far by 256 and is added to it. Bytes 1, 0 give digits {1},
// then 256 = 4 * 58 + 24, stored as {24, 4} and written "5R".
std::string base58(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> digits;  // base 58, least significant first
  for (const auto byte : bytes) {
    unsigned carry = byte;
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry != 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string text;
  // Leading zero bytes add nothing to the number, so each is written as a '1' to preserve the
  // length.
  for (const auto byte : bytes) {
    if (byte != 0) break;
    text += '1';
  }
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += kBase58[*it];
  return text;
}

std::uint8_t p2pkHeader(ErgoNetwork network) {
  return network == ErgoNetwork::mainnet ? 0x01 : 0x11;
}

}  // namespace

std::optional<Bytes> publicKeyOfAddress(std::string_view address, ErgoNetwork network) {
  if (!ErgoAddress::isPlausible(address, network)) return std::nullopt;
  const auto decoded = ErgoAddress::decodeBase58(address);
  // 38 bytes are 1 of header, 33 of key and 4 of checksum; the key is the slice from 1 up to 34.
  if (!decoded || decoded->size() != 38 || (*decoded)[0] != p2pkHeader(network)) {
    return std::nullopt;
  }
  return Bytes(decoded->begin() + 1, decoded->begin() + 34);
}

// The key's length is not checked here: the caller must pass 33 bytes to get an address that
// publicKeyOfAddress can read back.
std::string addressOfPublicKey(std::span<const std::uint8_t> key, ErgoNetwork network) {
  Bytes payload{p2pkHeader(network)};
  payload.insert(payload.end(), key.begin(), key.end());
  // The hash covers header and key, so it is taken before its own first 4 bytes are appended.
  const auto checksum = Blake2b256::hash(payload);
  payload.insert(payload.end(), checksum.begin(), checksum.begin() + 4);
  return base58(payload);
}

}  // namespace vantorick
