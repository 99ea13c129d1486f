/*
 * Speaks the client side of a line-based JSON mining protocol without owning a socket: received
 * bytes come in, and request lines, events and close requests go out through callbacks. A
 * connection runs in a fixed order: connectStarted resets it, connectionReady sends subscribe, the
 * subscribe reply supplies the extranonce layout and triggers authorize, and shares are accepted
 * once authorization has succeeded. Incoming bytes are buffered, cut into lines, parsed, and then
 * routed as either a notification or a reply. Parsing errors travel up as StratumError to the line
 * handler, which decides whether the connection survives. Job generations tie submitted shares to
 * jobs that are still valid. Nothing here locks, so the owner has to make calls one at a time.
 */
#include "core/stratum/stratum_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/nonce/nonce_bytes.hpp"
#include "core/stratum/share_target.hpp"

namespace vantorick {
namespace {

using nlohmann::json;

// The integer value of a JSON number, when it has one that fits.
std::optional<std::int64_t> integerValue(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // The cast below would turn larger values negative: 9223372036854775808 is one past the signed
    // maximum and yields nothing.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double outside the int64 range is undefined behaviour. The bounds sit slightly
    // inside the real limit of about 9.223e18, so rounding near the edge cannot let a bad value
    // through.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    // The fraction is cut toward zero, so 7.9 gives 7. Callers that must refuse fractions go
    // through wholeNumber.
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// An integral number, or nothing for fractions.
std::optional<std::int64_t> wholeNumber(const json& value) {
  if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>()) {
    return std::nullopt;
  }
  return integerValue(value);
}

bool allHex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Header version: a number, an 8-digit hexadecimal string, or a signed decimal string.
std::optional<std::int64_t> versionValue(const json& value) {
  if (value.is_number()) return wholeNumber(value);
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Eight hex digits win over the decimal reading: "00000002" is 2, while "12345678" is
  // 0x12345678, or 305419896. A text such as "-1234567" also has eight characters, but its sign is
  // no hex digit, so it goes on to the decimal path.
  if (text.size() == 8 && allHex(text)) return std::stoll(text, nullptr, 16);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Eighteen digits are at most 999999999999999999, which fits in 64 bits, so stoll below cannot
  // throw for range. A lone sign leaves no digits and is refused.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto magnitude = std::stoll(std::string(digits));
  return negative ? -magnitude : magnitude;
}

// The pool's prefix and the miner's own part must fill the 8-byte nonce exactly: a 3-byte prefix
// needs size 5, and an empty prefix needs size 8. Both parts are bounded before they are added, so
// a huge size from the pool cannot overflow the sum.
bool layoutComplete(const Bytes& prefix, std::int64_t size) {
  return size >= 0 && size <= 8 && prefix.size() <= 8 &&
         static_cast<std::int64_t>(prefix.size()) + size == 8;
}

// Reads the code from the array form of an error: [23, "text"] gives 23. A null, object or string
// error has no code, and neither does a fractional number.
std::optional<std::int64_t> shareErrorCode(const json& message) {
  const auto error = message.find("error");
  if (error != message.end() && error->is_array() && !error->empty()) {
    const auto& code = (*error)[0];
    if (code.is_number()) return wholeNumber(code);
  }
  return std::nullopt;
}

std::string shareErrorText(const json& message) {
  if (const auto code = shareErrorCode(message)) {
    return "pool rejected share (code " + std::to_string(*code) + ")";
  }
  return "pool rejected share";
}

std::string printableExcerptOf(std::string_view text);

// The pool's words in an error reply: the message of [code, message, ...], or an object's
// "message", or a plain string.
std::optional<std::string> sharePoolText(const json& message) {
  const auto error = message.find("error");
  if (error == message.end()) return std::nullopt;
  // Stays null when the error has none of the three shapes, for example a JSON null, and the
  // function then returns nothing.
  const json* text = nullptr;
  if (error->is_array() && error->size() >= 2 && (*error)[1].is_string()) text = &(*error)[1];
  if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
    text = &(*error)["message"];
  }
  if (error->is_string()) text = &*error;
  if (text == nullptr) return std::nullopt;
  return printableExcerptOf(text->get_ref<const std::string&>());
}

std::string printableExcerptOf(std::string_view text) {
  return printableExcerpt(text);
}

}  // namespace

// Builds a job from the notify array, or returns nothing as soon as one field does not fit.
// Elements 0, 1, 2, 5, 6 and 8 are read (id, height, message, version, target, clean flag). The
// caller supplies the generation and extranonce layout, which are stored in the job so that submit
// can later check a nonce against the layout the job was made for.
std::optional<ErgoStratumJob> parseJob(const json& params, std::uint64_t generation,
                                       const Bytes& extraNoncePrefix,
                                       std::int64_t extraNonce2Size) {
  if (!params.is_array() || params.size() < 9) return std::nullopt;
  if (!layoutComplete(extraNoncePrefix, extraNonce2Size)) return std::nullopt;
  ErgoStratumJob job;
  // Types are checked before get_ref because a mismatch there throws a JSON type error, and
  // handleLine catches only StratumError around message handling.
  if (!params[0].is_string() || params[0].get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  job.id = params[0].get<std::string>();
  const auto height = params[1].is_number() ? wholeNumber(params[1]) : std::nullopt;
  // The height has to fit in 32 unsigned bits.
  if (!height || *height < 0 || *height > 4294967295LL) return std::nullopt;
  job.height = *height;
  if (!params[2].is_string()) return std::nullopt;
  const auto message = bytesFromHex(params[2].get_ref<const std::string&>());
  if (!message || message->size() != 32) return std::nullopt;
  job.message = *message;
  // Versions 2 and later all use Autolykos v2.
  const auto version = versionValue(params[5]);
  if (!version || *version < 2) return std::nullopt;
  job.version = *version;
  if (!params[6].is_string()) return std::nullopt;
  const auto& targetText = params[6].get_ref<const std::string&>();
  auto target = UInt256::fromEncoded(targetText);
  // A decimal target beyond 256 bits means "every hit": the easiest target there is.
  if (!target) {
    target = clampedDecimalTarget(targetText);
    job.targetClamped = target.has_value();
  }
  // Nothing is returned when neither target parser accepts the text, or when the target is zero.
  if (!target || *target == UInt256::zero()) return std::nullopt;
  job.target = *target;
  // Anything other than a JSON true, including 1 or "true", counts as not clean.
  job.cleanJobs = params[8].is_boolean() && params[8].get<bool>();
  job.generation = generation;
  job.extraNoncePrefix = extraNoncePrefix;
  job.extraNonce2Size = extraNonce2Size;
  job.receivedAt = std::chrono::system_clock::now();
  return job;
}

StratumSession::StratumSession(std::string user, std::string password, Callbacks callbacks,
                               Clock::duration pendingShareLifetime,
                               std::function<Clock::time_point()> now)
    : user_(std::move(user)),
      password_(std::move(password)),
      callbacks_(std::move(callbacks)),
      pendingShareLifetime_(pendingShareLifetime),
      now_(std::move(now)) {}

// Drops what belongs to one connection and returns the ids of shares still waiting for a reply,
// collected before the map is cleared. The current extranonce layout is left alone; connectStarted
// clears that. generation_ only ever grows, so a job kept from an earlier connection cannot match
// a generation handed out later.
std::vector<std::int64_t> StratumSession::resetConnectionState() {
  ready_ = false;
  authorized_ = false;
  subscribeInFlight_ = false;
  authorizeInFlight_ = false;
  buffer_.clear();
  buffer_.shrink_to_fit();
  std::vector<std::int64_t> unanswered;
  for (const auto& entry : pendingShareIDs_) unanswered.push_back(entry.first);
  pendingShareIDs_.clear();
  validGenerations_.clear();
  nextExtranonce_.reset();
  ++generation_;
  return unanswered;
}

void StratumSession::connectStarted() {
  resetConnectionState();
  // With an empty prefix and size 0 the layout does not add up to 8, so a notify that arrives
  // before any extranonce is known is refused by parseJob.
  extraNoncePrefix_.clear();
  extraNonce2Size_ = 0;
}

void StratumSession::connectionReady() {
  // Must come before send, which drops requests while the session is not ready.
  ready_ = true;
  callbacks_.emit(StratumEvent::Connected{});
  subscribeInFlight_ = true;
  send(1, "mining.subscribe", json::array({clientAgent}));
}

// Ends the session's side of a connection and hands the unanswered share ids to the event, so that
// the receiver can settle them. It does not ask for the transport to be closed; failConnection
// does that first.
void StratumSession::connectionFailed(const std::string& reason, DisconnectCause cause) {
  auto unanswered = resetConnectionState();
  callbacks_.emit(StratumEvent::Disconnected{reason, std::move(unanswered), cause});
}

// Resets without emitting an event, and the ids of unanswered shares are discarded.
void StratumSession::disconnected() {
  resetConnectionState();
}

void StratumSession::failConnection(const std::string& reason, DisconnectCause cause) {
  callbacks_.closeConnection();
  connectionFailed(reason, cause);
}

// Takes a chunk of any size; a message may be split across calls. False means the connection was
// failed while handling the data, so the caller should stop feeding this one.
bool StratumSession::receive(std::span<const std::uint8_t> bytes) {
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (processBuffer() == Flow::stop) return false;
  // Complete lines are already gone, so what remains is one unfinished line. The limit keeps a
  // pool that never sends a newline from growing the buffer without end.
  if (buffer_.size() > maximumBufferedBytes) {
    const std::string text =
        "Stratum message exceeds " + std::to_string(maximumBufferedBytes) + " buffered bytes";
    callbacks_.emit(StratumEvent::ProtocolError{text});
    failConnection(text, DisconnectCause::protocol);
    return false;
  }
  return true;
}

// Handles complete lines in order and keeps the unfinished tail for the next chunk. With "A\nB\nC"
// buffered, A and B are handled, start ends at 4, and a single erase leaves "C".
StratumSession::Flow StratumSession::processBuffer() {
  std::size_t start = 0;
  Flow flow = Flow::next;
  while (flow == Flow::next) {
    const auto end = buffer_.find('\n', start);
    if (end == std::string::npos) break;
    // A copy rather than a view, because handling the line can clear and shrink buffer_ underneath
    // it.
    const std::string line = buffer_.substr(start, end - start);
    start = end + 1;
    flow = handleLine(line);
  }
  // A failure has already cleared the buffer.
  if (flow == Flow::next) buffer_.erase(0, start);
  return flow;
}

StratumSession::Flow StratumSession::handleLine(std::string_view line) {
  if (line.empty()) return Flow::next;
  // Catches an oversized line that arrived together with its newline, which the check in receive
  // would not see because the line has been consumed by then.
  if (line.size() > maximumBufferedBytes) {
    const std::string text =
        "Stratum message exceeds " + std::to_string(maximumBufferedBytes) + " bytes";
    callbacks_.emit(StratumEvent::ProtocolError{text});
    failConnection(text, DisconnectCause::protocol);
    return Flow::stop;
  }
  json message;
  try {
    message = json::parse(line);
  } catch (const json::parse_error& error) {
    // The parser's own text quotes up to the whole line; a short excerpt is enough.
    callbacks_.emit(StratumEvent::ProtocolError{"Stratum message is not valid JSON (at byte " +
                                                std::to_string(error.byte) +
                                                "): " + excerpt(line)});
    // Bad JSON is reported and skipped; the connection and the lines after it carry on.
    return Flow::next;
  } catch (const json::exception&) {
    // A number too large for any JSON number type, for instance.
    callbacks_.emit(
        StratumEvent::ProtocolError{"Stratum message is not valid JSON: " + excerpt(line)});
    return Flow::next;
  }
  if (!message.is_object()) {
    callbacks_.emit(
        StratumEvent::ProtocolError{StratumError::invalidJob("message is not an object").what()});
    return Flow::next;
  }
  try {
    handleMessage(message);
    // The request is acted on here, after handleMessage has returned, so the session is not reset
    // while the notification is still being processed. Lines buffered behind it are discarded.
    if (reconnectRequested_) {
      reconnectRequested_ = false;
      failConnection("pool asked to reconnect", DisconnectCause::closed);
      return Flow::stop;
    }
  } catch (const StratumError& error) {
    callbacks_.emit(StratumEvent::ProtocolError{error.what()});
    const auto id = message.find("id");
    const auto value = id != message.end() ? integerValue(*id) : std::nullopt;
    // Ids 1 and 2 are subscribe and authorize, without which the connection is of no use, so their
    // errors end it. An error in another message, such as a malformed notify, is only reported.
    if (value == 1 || value == 2) {
      failConnection(error.what(), DisconnectCause::protocol);
      return Flow::stop;
    }
  }
  return Flow::next;
}

void StratumSession::handleMessage(const json& message) {
  const auto method = message.find("method");
  // A string method makes the message a notification even if it also carries an id. Missing or
  // non-array params become an empty array, so handlers need only check the size.
  if (method != message.end() && method->is_string()) {
    const auto params = message.find("params");
    handleNotification(method->get<std::string>(),
                       params != message.end() && params->is_array() ? *params : json::array());
    return;
  }
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number()) return;
  if (const auto value = integerValue(*id)) handleReply(*value, message);
}

void StratumSession::handleNotification(const std::string& method, const json& params) {
  if (method == "mining.set_difficulty") {
    const bool valid = !params.empty() && params[0].is_number() &&
                       std::isfinite(params[0].get<double>()) && params[0].get<double>() > 0;
    if (!valid) throw StratumError::invalidJob("difficulty must be finite and positive");
    callbacks_.emit(StratumEvent::Difficulty{params[0].get<double>()});
  } else if (method == "mining.notify") {
    // A layout staged by set_extranonce takes effect with this job. It is committed only after
    // parsing succeeds, so a malformed notify leaves the current layout, the staged one and the
    // generation as they were.
    const auto& prefix = nextExtranonce_ ? nextExtranonce_->first : extraNoncePrefix_;
    const auto size = nextExtranonce_ ? nextExtranonce_->second : extraNonce2Size_;
    auto job = parseJob(params, generation_ + 1, prefix, size);
    if (!job) throw StratumError::invalidJob("notify parameter layout is unsupported");
    // Jobs under the old extranonce cannot be submitted any more.
    if (nextExtranonce_) {
      extraNoncePrefix_ = nextExtranonce_->first;
      extraNonce2Size_ = nextExtranonce_->second;
      nextExtranonce_.reset();
      validGenerations_.clear();
    }
    generation_ = job->generation;
    // A clean job retires all earlier ones; otherwise older jobs stay submittable until the limit
    // pushes out the oldest. Clearing must come before the push, or the new job would be retired
    // as well.
    if (job->cleanJobs) validGenerations_.clear();
    validGenerations_.push_back(generation_);
    while (validGenerations_.size() > maximumValidJobs) validGenerations_.pop_front();
    callbacks_.emit(StratumEvent::Job{std::move(*job)});
  } else if (method == "mining.set_extranonce") {
    handleSetExtranonce(params);
  } else if (method == "client.reconnect") {
    handleReconnectRequest(params);
  } else if (method == "client.show_message") {
    const std::string text =
        !params.empty() && params[0].is_string() ? params[0].get<std::string>() : "";
    notice("pool_message", printableExcerpt(text));
  }
}

void StratumSession::handleSetExtranonce(const json& params) {
  const auto invalid = [] {
    return StratumError::invalidJob("set_extranonce lacks an 8-byte extranonce layout");
  };
  if (params.size() < 2 || !params[0].is_string() || !params[1].is_number()) throw invalid();
  const auto prefix = bytesFromHex(params[0].get_ref<const std::string&>());
  const auto size = wholeNumber(params[1]);
  if (!prefix || !size || !layoutComplete(*prefix, *size)) throw invalid();
  // Staged, not applied: jobs already being mined keep their old prefix until the next valid
  // notify. A second set_extranonce before then replaces the first.
  nextExtranonce_.emplace(*prefix, *size);
}

void StratumSession::handleReconnectRequest(const json& params) {
  std::string host;
  if (!params.empty() && params[0].is_string()) host = params[0].get<std::string>();
  const auto lower = [](const std::string& text) { return asciiLower(text); };
  // A pool may move the rig to another port of its own host, never to someone else's.
  if (!host.empty() && lower(host) != lower(host_)) {
    notice("reconnect_refused", "pool asked to reconnect to another host (" +
                                    printableExcerpt(host, 100) + "); ignored");
    return;
  }
  std::optional<std::uint16_t> port;
  if (params.size() >= 2) {
    std::optional<std::int64_t> value;
    if (params[1].is_number()) value = wholeNumber(params[1]);
    if (params[1].is_string()) {
      const auto& text = params[1].get_ref<const std::string&>();
      // At most five digits, so stoll cannot overflow. "65536" gets through here but is refused by
      // the range check below. A missing or unusable port leaves port empty, and the reconnect
      // still goes ahead.
      if (!text.empty() && text.size() <= 5 &&
          std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        value = std::stoll(text);
      }
    }
    if (value && *value >= 1 && *value <= 65535) port = static_cast<std::uint16_t>(*value);
  }
  double wait = 0;
  if (params.size() >= 3 && params[2].is_number()) {
    const double value = params[2].get<double>();
    // The wait is capped, so a pool cannot park the miner for an arbitrary time; zero, negative or
    // non-numeric values mean no wait.
    if (std::isfinite(value) && value > 0) wait = std::min(value, maximumReconnectWaitSeconds);
  }
  notice("reconnect",
         "pool asked to reconnect" + (port ? " on port " + std::to_string(*port) : std::string()) +
             (wait > 0 ? " in " + std::to_string(static_cast<int>(wait)) + " s" : std::string()));
  // The owner learns the port and wait before handleLine closes the connection, so they are known
  // by the time Disconnected is emitted.
  if (callbacks_.reconnect) callbacks_.reconnect(port, wait);
  reconnectRequested_ = true;
}

void StratumSession::notice(const std::string& kind, const std::string& text) {
  callbacks_.emit(StratumEvent::Notice{kind, text});
}

// A reply counts only while its request is waiting, and only once, because the flag or map entry
// is removed before the reply is handled. A repeated subscribe reply therefore ends up as a stray,
// as does a reply to a share that has already expired.
void StratumSession::handleReply(std::int64_t id, const json& message) {
  if (id == 1 && subscribeInFlight_) {
    subscribeInFlight_ = false;
    handleSubscribeResult(message);
  } else if (id == 2 && authorizeInFlight_) {
    authorizeInFlight_ = false;
    handleAuthorizeResult(message);
  } else if (pendingShareIDs_.erase(id) == 1) {
    handleShareReply(id, message);
  } else {
    // Acting on it could switch the extranonce under the jobs being mined.
    notice("stray_reply",
           "ignored a reply to request " + std::to_string(id) + ", which is not waiting for one");
  }
}

void StratumSession::handleSubscribeResult(const json& message) {
  const auto invalid = [] {
    return StratumError::invalidJob("subscribe response lacks an 8-byte extranonce layout");
  };
  const auto result = message.find("result");
  if (result == message.end() || !result->is_array() || result->size() < 3) throw invalid();
  // The layout is read from the end, so the number of elements before it may vary: in [[],
  // "0a1b2c", 5] the prefix is 3 bytes and the size 5, together 8.
  const auto& prefixText = (*result)[result->size() - 2];
  const auto& sizeValue = (*result)[result->size() - 1];
  if (!prefixText.is_string() || !sizeValue.is_number()) throw invalid();
  const auto prefix = bytesFromHex(prefixText.get_ref<const std::string&>());
  const auto size = integerValue(sizeValue);
  if (!prefix || !size || !layoutComplete(*prefix, *size)) throw invalid();
  extraNoncePrefix_ = *prefix;
  extraNonce2Size_ = *size;
  // Set before sending so that the reply is recognised; handleReply treats an id 2 without this
  // flag as stray.
  authorizeInFlight_ = true;
  send(2, "mining.authorize", json::array({user_, password_}));
}

void StratumSession::handleAuthorizeResult(const json& message) {
  const auto result = message.find("result");
  if (result == message.end() || !result->is_boolean() || !result->get<bool>()) {
    // Anything but a literal true lands here. handleLine catches the error and, as the reply has
    // id 2, fails the connection.
    throw StratumError::invalidJob("pool authorization rejected");
  }
  authorized_ = true;
  callbacks_.emit(StratumEvent::Authorized{});
}

void StratumSession::handleShareReply(std::int64_t id, const json& message) {
  const auto result = message.find("result");
  // Only a literal true means accepted. Everything else is a rejection, with the pool's code and
  // text attached where the error field supplies them.
  if (result != message.end() && result->is_boolean() && result->get<bool>()) {
    callbacks_.emit(StratumEvent::ShareResult{id, true, std::nullopt});
  } else {
    callbacks_.emit(StratumEvent::ShareResult{id, false, shareErrorText(message),
                                              sharePoolText(message), shareErrorCode(message)});
  }
}

// Sends one share and returns the id that its ShareResult will carry. The job must still be in
// validGenerations_, and the first nonce bytes must equal the prefix stored in the job, since the
// pool assigned that part. Refusals throw before an id is used or a line is written.
std::int64_t StratumSession::submit(const ErgoStratumJob& job, std::uint64_t nonce) {
  const auto bytes = nonceBytes(nonce);
  const bool prefixMatches =
      job.extraNoncePrefix.size() <= 8 &&
      std::equal(job.extraNoncePrefix.begin(), job.extraNoncePrefix.end(), bytes.begin());
  const bool valid = std::find(validGenerations_.begin(), validGenerations_.end(),
                               job.generation) != validGenerations_.end();
  if (!ready_ || !authorized_ || !valid || !prefixMatches) throw StratumError::notReady();
  // Runs before the limit check so that shares the pool never answered do not block new ones for
  // good.
  expirePendingShares();
  if (pendingShareIDs_.size() >= maximumPendingShares) {
    throw StratumError::tooManyPendingShares(static_cast<std::int64_t>(pendingShareIDs_.size()));
  }
  const std::int64_t id = nextID_++;
  // Recorded before sending so that the reply finds its entry; the time is what expiry is measured
  // from.
  pendingShareIDs_.emplace(id, now_());
  // The nonce bytes after the prefix: a 3-byte prefix leaves the last 5. The prefix check above
  // has already ensured that the length is at most 8, so the subtraction cannot wrap.
  const std::span<const std::uint8_t> extraNonce2(bytes.data() + job.extraNoncePrefix.size(),
                                                  8 - job.extraNoncePrefix.size());
  send(id, "mining.submit",
       json::array({user_, job.id, hex(extraNonce2), "undefined", hex(bytes)}));
  return id;
}

// Forgets shares whose age has reached the lifetime, exactly equal included. No event is emitted
// for them, and they no longer appear among the unanswered ids of a later disconnect.
void StratumSession::expirePendingShares() {
  const auto oldest = now_() - pendingShareLifetime_;
  std::erase_if(pendingShareIDs_, [oldest](const auto& entry) { return entry.second <= oldest; });
}

void StratumSession::send(std::int64_t id, const std::string& method, json params) {
  if (!ready_) return;
  const json request = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  // The newline ends the message. dump() without an indent writes a single line and escapes
  // newlines inside strings, so a user name or job id cannot split a request in two.
  callbacks_.writeLine(request.dump() + "\n");
}

}  // namespace vantorick
