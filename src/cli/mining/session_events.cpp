/*
 * Turns typed field maps into the session's records and passes them to the writer until finish has
 * written the last one. The constructor expands the secrets once into the list that redact walks.
 * That list never changes afterwards, so redact needs no lock, and write calls it before taking
 * lock_.
 */
#include "cli/mining/session_events.hpp"

#include <algorithm>
#include <cctype>

namespace vantorick {
namespace {

// Escapes each byte that is not a letter or digit, as two uppercase hex digits: "p@s" becomes
// "p%40s". The unsigned char keeps isalnum defined and both kHex indices within 0 to 15.
std::string percentEncoded(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : value) {
    if (std::isalnum(c) != 0) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

// Each value as given and percent-encoded (a password inside a URL), longest first so that a
// value containing another is replaced whole.
std::vector<std::string> prepareSensitiveValues(const std::vector<std::string>& values) {
  std::vector<std::string> prepared;
  for (const auto& value : values) {
    // An empty value would match at every position, and the loop in redact would insert markers
    // without end.
    if (value.empty()) continue;
    prepared.push_back(value);
    prepared.push_back(percentEncoded(value));
  }
  std::sort(prepared.begin(), prepared.end());
  // unique drops only neighbouring equals, hence the sort before it. A purely alphanumeric value
  // is its own encoded form and arrives here twice.
  prepared.erase(std::unique(prepared.begin(), prepared.end()), prepared.end());
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return prepared;
}

}  // namespace

SessionEvents::SessionEvents(std::shared_ptr<JSONLEventWriter> writer, std::string sessionID,
                             const std::vector<std::string>& sensitiveValues)
    : writer_(std::move(writer)),
      sessionID_(std::move(sessionID)),
      sensitiveValues_(prepareSensitiveValues(sensitiveValues)) {}

std::string SessionEvents::redact(const std::string& text) const {
  std::string result = text;
  for (const auto& value : sensitiveValues_) {
    std::size_t at = 0;
    while ((at = result.find(value, at)) != std::string::npos) {
      result.replace(at, value.size(), "[redacted]");
      // The length of "[redacted]": the search resumes behind the marker, so a value such as "red"
      // does not match inside the text just inserted.
      at += 10;
    }
  }
  return result;
}

void SessionEvents::write(const std::string& type, std::map<std::string, std::string> fields) {
  for (const char* key : {"message", "reason", "id"}) {
    const auto found = fields.find(key);
    if (found != fields.end()) found->second = redact(found->second);
  }
  // The check and the write share one lock hold, so no record from another thread can land after
  // the one finish writes.
  std::lock_guard lock(lock_);
  if (finished_) return;
  writer_->write(MinerEvent(sessionID_, type, std::move(fields)));
}

void SessionEvents::finish(const std::string& type, std::map<std::string, std::string> fields) {
  std::lock_guard lock(lock_);
  if (finished_) return;
  writer_->write(MinerEvent(sessionID_, type, std::move(fields)));
  finished_ = true;
}

std::map<std::string, std::string> SessionEvents::recipientFields(MiningRecipient recipient) {
  return {{"mining_recipient", std::string(text(recipient))}};
}

}  // namespace vantorick
