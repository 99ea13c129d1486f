#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <variant>

namespace vantorick {

// Answers to requests whose id is not known yet: a pool can answer a share before the call
// that sent it has returned the id. An answer is kept only while a send is under way; once
// the last one has ended, whatever nobody claimed is a stray answer, and kept it could later
// settle another share that happens to get the same id. At most `capacity` are kept.
//
// Not thread-safe: the owner guards it with the lock that guards its sent requests.
template <typename Key, typename Answer = std::monostate>
class EarlyAnswers {
 public:
  explicit EarlyAnswers(std::size_t capacity) : capacity_(capacity) {}

  void sendStarted() { ++sending_; }
  // The last send under way drops the answers nobody claimed.
  void sendEnded() {
    if (sending_ > 0) --sending_;
    if (sending_ == 0) answers_.clear();
  }
  bool sending() const { return sending_ > 0; }

  // An answer to an id nobody waits for: kept (the first one for the key) only while a send
  // is under way and the buffer has room. True when kept.
  bool keep(const Key& key, Answer answer) {
    if (sending_ == 0 || answers_.size() >= capacity_) return false;
    return answers_.emplace(key, std::move(answer)).second;
  }
  // The answer that came before the send of `key` returned, if one did; it is removed.
  std::optional<Answer> take(const Key& key) {
    const auto found = answers_.find(key);
    if (found == answers_.end()) return std::nullopt;
    Answer answer = std::move(found->second);
    answers_.erase(found);
    return answer;
  }
  // A new connection: no answer of the old one may settle a share of the new one. Sends
  // under way stay counted.
  void clear() { answers_.clear(); }
  std::size_t size() const { return answers_.size(); }

 private:
  std::map<Key, Answer> answers_;
  std::size_t capacity_;
  int sending_ = 0;
};

}  // namespace vantorick
