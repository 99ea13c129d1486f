/*
 * Serves a small HTTP/1.1 mining API from one thread that runs an Asio context. Each accepted
 * socket becomes a Connection that goes round from read to headerRead, to TestNode::Impl::handle
 * and to respond, then reads again, so a connection has one request in hand at a time. The handler
 * checks the key, counts the request and answers from the current candidate, bending the answer as
 * the chosen misbehaviours say. Test threads change and read the same state through TestNode, so
 * candidate, counts and misbehaviours are touched under one mutex once the thread runs.
 */
#include "test_node.hpp"

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "core/pow/autolykos.hpp"

namespace vantorick::testnode {

using nlohmann::json;

// The match is exact, letter case included, and an unknown name gives nullopt.
std::optional<Misbehaviour> misbehaviourFromText(const std::string& text) {
  static const std::map<std::string, Misbehaviour> names{
      {"slow", Misbehaviour::slow},
      {"server-error", Misbehaviour::serverError},
      {"garbage", Misbehaviour::garbage},
      {"truncated", Misbehaviour::truncated},
      {"missing-field", Misbehaviour::missingField},
      {"huge-target", Misbehaviour::hugeTarget},
      {"zero-target", Misbehaviour::zeroTarget},
      {"huge-body", Misbehaviour::hugeBody},
      {"changing-candidate", Misbehaviour::changingCandidate},
      {"fail-solutions", Misbehaviour::failSolutions},
  };
  const auto it = names.find(text);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

namespace {

// The two limits together cap a connection's input buffer; the body limit is also checked by
// itself against Content-Length.
constexpr std::size_t kMaximumHeaderBytes = 65536;
constexpr std::size_t kMaximumRequestBody = 65536;

struct Response {
  int status = 200;
  std::string body;
};

std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The status goes both into the HTTP status line and into the JSON body, and dump() escapes
// whatever control characters the detail holds.
Response errorResponse(int status, const std::string& detail) {
  return {status,
          json{{"error", status}, {"reason", statusText(status)}, {"detail", detail}}.dump()};
}

// The decimal digits of a 256-bit number.
std::string decimal(const UInt256& value) {
  // Long division by ten on a copy of the limbs, most significant first. Each pass yields the
  // lowest digit left: 123 gives 3, then 2, then 1, and stops when the quotient is zero.
  auto limbs = value.limbs();
  std::string digits;
  for (;;) {
    bool zero = true;
    std::uint64_t remainder = 0;
    for (auto& limb : limbs) {
      // The remainder is at most 9, so this fits in 64 bits and the quotient in 32; the cast below
      // loses nothing.
      const std::uint64_t current = (remainder << 32) | limb;
      limb = static_cast<std::uint32_t>(current / 10);
      remainder = current % 10;
      zero = zero && limb == 0;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + remainder));
    // Tested after the digit is written, so that zero comes out as "0" and not as an empty text.
    if (zero) break;
  }
  return digits;
}

}  // namespace

struct TestNode::Impl {
  // Of these only the misbehaviours change after construction, and they are read and written under
  // the mutex although they stand above it.
  NodeOptions options;
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context};
  std::thread thread;
  // A fixed seed: every run draws the same sequence of messages.
  std::mt19937_64 random{4242};

  mutable std::mutex mutex;  // everything below
  mutable std::condition_variable changed;
  NodeStatistics statistics;
  Candidate current;
  std::chrono::steady_clock::time_point madeAt;
  std::set<std::string> taken;  // nonces taken for the current candidate

  void accept();
  void makeCandidate(bool nextHeight);  // under mutex
  Response handle(const std::string& method, const std::string& path,
                  const std::map<std::string, std::string>& headers, const std::string& body);
  Response candidateResponse();                                                 // under mutex
  Response solution(const std::string& body);                                   // under mutex
  bool has(Misbehaviour m) const { return options.misbehaviours.contains(m); }  // under mutex
};

namespace {

// Lives as long as a pending handler holds its shared pointer; when a handler ends without
// starting another operation, the connection is destroyed.
struct Connection : std::enable_shared_from_this<Connection> {
  TestNode::Impl& node;
  asio::ip::tcp::socket socket;
  asio::streambuf input{kMaximumHeaderBytes + kMaximumRequestBody};
  asio::steady_timer delay;
  // A member because async_write only refers to the bytes: they must stay in place until the write
  // is done.
  std::string output;

  Connection(TestNode::Impl& n, asio::ip::tcp::socket s)
      : node(n), socket(std::move(s)), delay(node.context) {}

  void close() {
    std::error_code ignored;
    socket.close(ignored);
  }

  // The byte count runs to the end of the blank line, but the buffer may already hold part of the
  // body or a further request. A closed peer or a full buffer arrives as an error and ends the
  // connection.
  void read() {
    asio::async_read_until(
        socket, input, "\r\n\r\n",
        [self = shared_from_this()](const std::error_code& error, std::size_t n) {
          if (error) return self->close();
          self->headerRead(n);
        });
  }

  void headerRead(std::size_t headerBytes) {
    std::string header(
        asio::buffers_begin(input.data()),
        asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(headerBytes));
    input.consume(headerBytes);
    std::istringstream lines(header);
    std::string requestLine;
    std::getline(lines, requestLine);
    std::istringstream words(requestLine);
    std::string method;
    std::string path;
    words >> method >> path;
    std::map<std::string, std::string> headers;
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Lower case lets "Content-Length" and "API_KEY" be found however the client spells them.
      // The unsigned cast is needed because tolower is undefined for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      // For a value of spaces alone the search gives npos, and the erase then empties it.
      value.erase(0, value.find_first_not_of(' '));
      headers[name] = value;
    }
    std::size_t length = 0;
    if (const auto found = headers.find("content-length"); found != headers.end()) {
      // Text without leading digits gives 0, hence an empty body; a number too large for the type
      // gives its maximum, which the next check refuses.
      length = static_cast<std::size_t>(std::strtoull(found->second.c_str(), nullptr, 10));
    }
    if (length > kMaximumRequestBody) return close();
    // Captures copies, since it may run from a later read handler when the locals of headerRead
    // are gone.
    const auto bodyRead = [self = shared_from_this(), method, path, headers, length] {
      std::string body(
          asio::buffers_begin(self->input.data()),
          asio::buffers_begin(self->input.data()) + static_cast<std::ptrdiff_t>(length));
      // Takes just this body out; bytes after it belong to the next request and stay for the next
      // read.
      self->input.consume(length);
      self->respond(self->node.handle(method, path, headers, body));
    };
    if (input.size() >= length) return bodyRead();
    // Asks for the missing part alone: with a length of 40 and 25 bytes already here, 15 more.
    // Without the exact count the read would go on until the buffer was full or the peer closed.
    asio::async_read(
        socket, input, asio::transfer_exactly(length - input.size()),
        [self = shared_from_this(), bodyRead](const std::error_code& error, std::size_t) {
          if (error) return self->close();
          bodyRead();
        });
  }

  void respond(Response response) {
    output = "HTTP/1.1 " + std::to_string(response.status) + " " + statusText(response.status) +
             "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(response.body.size()) + "\r\n\r\n" + response.body;
    double wait = 0;
    {
      // Held just long enough to read the setting, never across the wait. The handler has released
      // the mutex by now; it is not recursive.
      std::lock_guard lock(node.mutex);
      if (node.has(Misbehaviour::slow)) wait = node.options.slowSeconds;
    }
    delay.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(wait)));
    delay.async_wait([self = shared_from_this()](const std::error_code&) {
      asio::async_write(self->socket, asio::buffer(self->output),
                        [self](const std::error_code& error, std::size_t) {
                          if (error) return self->close();
                          // The next request is read once the whole answer is out, which keeps
                          // answers in order and leaves output free for reuse.
                          self->read();
                        });
    });
  }
};

}  // namespace

// Each accepted socket arms the next accept. Closing the acceptor delivers an error here, which
// ends the chain.
void TestNode::Impl::accept() {
  acceptor.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (error) return;
    std::make_shared<Connection>(*this, std::move(socket))->read();
    accept();
  });
}

// The height moves first because the table size may be worked out from it. Nonces taken so far are
// forgotten, as they belong to the old message.
void TestNode::Impl::makeCandidate(bool nextHeight) {
  if (nextHeight) current.height += 1;
  current.message.resize(32);
  for (auto& b : current.message) b = static_cast<std::uint8_t>(random());
  current.tableSize = options.tableSize.value_or(AutolykosV2::calcN(2, current.height));
  current.target = options.target;
  taken.clear();
  madeAt = std::chrono::steady_clock::now();
  statistics.candidates += 1;
}

Response TestNode::Impl::candidateResponse() {
  // The change happens on request, not by a timer: a candidate at least a second old is replaced
  // before it is answered, at the same height.
  if (has(Misbehaviour::changingCandidate) &&
      std::chrono::steady_clock::now() - madeAt >= std::chrono::seconds(1)) {
    makeCandidate(false);
  }
  // The order ranks the cases: not mining beats server-error, which beats garbage.
  if (!options.mining) return errorResponse(503, "Candidate block is not available: not mining");
  if (has(Misbehaviour::serverError)) return errorResponse(500, "Internal failure <b>\x01");
  if (has(Misbehaviour::garbage)) return {200, "<html><body>It works!</body></html>\x07"};
  std::string target = decimal(current.target);
  if (has(Misbehaviour::hugeTarget)) target = std::string(80, '9');
  if (has(Misbehaviour::zeroTarget)) target = "0";
  // Written as text, because the target is a bare JSON number of up to 256 bits, which the JSON
  // library's integers cannot hold.
  std::string body = "{\"msg\":\"" + hex(current.message) + "\",";
  if (!has(Misbehaviour::missingField)) body += "\"b\":" + target + ",";
  body += "\"h\":" + std::to_string(current.height) + ",\"pk\":\"" + hex(options.publicKey) + "\"";
  if (has(Misbehaviour::hugeBody)) body += ",\"padding\":\"" + std::string(10 << 20, 'x') + "\"";
  body += "}";
  // Comes last, so it halves whatever was built, padding included, and the closing brace is lost.
  if (has(Misbehaviour::truncated)) body.resize(body.size() / 2);
  return {200, body};
}

Response TestNode::Impl::solution(const std::string& body) {
  // Answered before the body is looked at, and counted neither as accepted nor as rejected.
  if (has(Misbehaviour::failSolutions)) return errorResponse(500, "solution store unavailable");
  // Parsing without exceptions: bad JSON gives a discarded value, which is no object and ends as a
  // malformed solution.
  const json request = json::parse(body, nullptr, false);
  const std::string nonceText =
      request.is_object() && request.contains("n") && request["n"].is_string()
          ? request["n"].get<std::string>()
          : std::string();
  const auto nonce = bytesFromHex(nonceText);
  if (!nonce || nonce->size() != 8) {
    statistics.rejected += 1;
    return errorResponse(400, "Malformed solution: \"n\" must be 16 hex digits");
  }
  // The nonce is noted before its hit is checked, so an invalid one sent again is reported as a
  // duplicate.
  if (!taken.insert(nonceText).second) {
    statistics.rejected += 1;
    return errorResponse(400, "Duplicate solution for this candidate");
  }
  const UInt256 hit = AutolykosV2::hit(current.message, *nonce, current.height, current.tableSize);
  // A hit equal to the target is refused; it must be strictly below.
  if (!(hit < current.target)) {
    statistics.rejected += 1;
    return errorResponse(400, "Invalid solution: hit " + hit.hex() + " is not below b");
  }
  statistics.accepted += 1;
  makeCandidate(true);  // the block is found: the chain moves on
  return {200, "{}"};
}

// Holds the mutex for the whole request, the hit included, so that newCandidate cannot swap the
// candidate between the check and its acceptance.
Response TestNode::Impl::handle(const std::string& method, const std::string& path,
                                const std::map<std::string, std::string>& headers,
                                const std::string& body) {
  std::lock_guard lock(mutex);
  statistics.requests += 1;
  Response response;
  if (options.apiKey) {
    const auto key = headers.find("api_key");
    if (key == headers.end() || key->second != *options.apiKey) {
      statistics.refusedKeys += 1;
      // This early return skips the notification at the end, so waiters are woken here.
      changed.notify_all();
      return errorResponse(403, "Invalid api key");
    }
  }
  if (method == "GET" && path == "/info") {
    statistics.infoRequests += 1;
    // The candidate is for the block after the last header: height 614400 reports 614399, and a
    // node out of sync has fullHeight 614299.
    const std::int64_t headersHeight = current.height - 1;
    response = {200, json{{"name", "test-node"},
                          {"network", options.network},
                          {"headersHeight", headersHeight},
                          {"fullHeight", options.synced ? headersHeight : headersHeight - 100},
                          {"isMining", options.mining},
                          {"appVersion", "test"}}
                         .dump()};
  } else if (method == "GET" && path == "/mining/candidate") {
    statistics.candidateRequests += 1;
    response = candidateResponse();
  } else if (method == "POST" && path == "/mining/solution") {
    statistics.solutionRequests += 1;
    response = solution(body);
  } else {
    response = errorResponse(404, "The requested resource could not be found");
  }
  changed.notify_all();
  return response;
}

// Runs without the mutex, as no other thread exists yet. A failed bind throws before the thread
// starts, and the pending accept gives run() work, without which it would return at once.
TestNode::TestNode(NodeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.publicKey.empty()) {
    impl_->options.publicKey.assign(33, 0x5a);
    impl_->options.publicKey[0] = 0x03;
  }
  impl_->current.height = impl_->options.height;
  impl_->makeCandidate(false);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address),
                                         impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

// The acceptor is closed on its own thread, since it is not made for use from two at once. The
// join must end before the members go, because handlers use them.
TestNode::~TestNode() {
  asio::post(impl_->context, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    impl->context.stop();
  });
  impl_->thread.join();
}

// Asks the socket, so it gives the port the system picked when the option was 0.
std::uint16_t TestNode::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string TestNode::url() const {
  return "http://" + impl_->options.address + ":" + std::to_string(port());
}

void TestNode::setMisbehaviours(std::set<Misbehaviour> misbehaviours) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.misbehaviours = std::move(misbehaviours);
}

void TestNode::newCandidate(bool nextHeight) {
  std::lock_guard lock(impl_->mutex);
  impl_->makeCandidate(nextHeight);
}

TestNode::Candidate TestNode::candidate() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->current;
}

NodeStatistics TestNode::statistics() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->statistics;
}

// The predicate runs with the mutex held, so it must not call methods of this node that lock it.
// The result is the predicate's last value: false means the time ran out.
bool TestNode::waitFor(const std::function<bool(const NodeStatistics&)>& predicate,
                       double seconds) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return predicate(impl_->statistics); });
}

}  // namespace vantorick::testnode
