/*
 * Runs a Stratum pool on one thread that owns the acceptor, the timer and the sessions. Each
 * Session reads JSON lines over plain TCP or TLS and answers through a queue of writes: a miner
 * subscribes for its extranonce, authorizes to get a difficulty and a job, then submits shares,
 * which are checked against the jobs still valid. Public methods that act on sessions post their
 * work to that thread, so the session list needs no lock. Jobs and statistics are read by test
 * threads as well and are guarded by the mutex, with a condition variable for waiting on counts.
 */
#include "test_pool.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/pow/autolykos.hpp"

namespace vantorick::testpool {

using nlohmann::json;

// The match is exact, and nullopt lets the caller report an unknown name.
std::optional<Misbehaviour> misbehaviourFromText(const std::string& text) {
  static const std::map<std::string, Misbehaviour> names{
      {"split-writes", Misbehaviour::splitWrites},
      {"merged-writes", Misbehaviour::mergedWrites},
      {"oversized-line", Misbehaviour::oversizedLine},
      {"non-json", Misbehaviour::nonJson},
      {"non-object", Misbehaviour::nonObject},
      {"bad-subscribe", Misbehaviour::badSubscribe},
      {"refuse-authorization", Misbehaviour::refuseAuthorization},
      {"abrupt-close", Misbehaviour::abruptClose},
      {"ignore-shares", Misbehaviour::ignoreShares},
      {"ignore-subscribe", Misbehaviour::ignoreSubscribe},
      {"ignore-authorize", Misbehaviour::ignoreAuthorize},
      {"stall-tls", Misbehaviour::stallTLS},
      {"stream", Misbehaviour::stream},
      {"reject-shares", Misbehaviour::rejectShares},
      {"informational-difficulty", Misbehaviour::informationalDifficulty},
      {"send-reconnect", Misbehaviour::sendReconnect},
      {"send-reconnect-elsewhere", Misbehaviour::sendReconnectElsewhere},
      {"send-set-extranonce", Misbehaviour::sendSetExtranonce},
      {"send-show-message", Misbehaviour::sendShowMessage},
      {"stray-reply", Misbehaviour::strayReply},
  };
  const auto it = names.find(text);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

namespace {

// Share error codes of the usual pool dialect.
constexpr int kOther = 20;
// Also sent when the submit parameters have the wrong shape, since no job is looked up then.
constexpr int kJobNotFound = 21;
constexpr int kDuplicateShare = 22;
// Also sent for a nonce that does not fit the session's extranonce.
constexpr int kLowDifficulty = 23;
constexpr int kUnauthorized = 24;

struct Session;

// floor(b x D), worked out from D's exact binary value; 2^256 - 1 when beyond.
UInt256 multiplied(const UInt256& b, double difficulty) {
  int exponent = 0;
  // For D = 1.5 the fraction is 0.75 and the exponent 1. The mantissa becomes 3 x 2^62 and the
  // exponent -63, so b = 3 gives 9 x 2^62, shifted right 63 times: 4, the floor of 4.5.
  const double fraction = std::frexp(difficulty, &exponent);
  // The fraction is below 1, so the product fits 64 bits, and a double's 53 significant bits pass
  // unrounded. D must be finite and not negative.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));  // D = m x 2^(e-64)
  exponent -= 64;
  // b x m as 12 limbs of 32 bits, least significant first.
  std::array<std::uint32_t, 12> product{};
  // A limb times the mantissa is below 2^96, so the sum with the carry fits easily. The product
  // needs at most 320 of the 384 bits.
  unsigned __int128 carry = 0;
  const auto& limbs = b.limbs();
  for (int i = 0; i < 12; ++i) {
    // limbs() is most significant first, hence the reversed index. From the ninth limb on just the
    // carry is written.
    const unsigned __int128 limb = i < 8 ? limbs[7 - i] : 0;
    const unsigned __int128 value = limb * mantissa + carry;
    product[i] = static_cast<std::uint32_t>(value);
    carry = value >> 32;
  }
  // Then the power of two, one bit at a time: the pool need not be fast.
  const auto shiftLeftOne = [&product] {
    std::uint32_t in = 0;
    for (auto& limb : product) {
      const std::uint32_t out = limb >> 31;
      limb = (limb << 1) | in;
      in = out;
    }
    return in != 0;
  };
  const auto shiftRightOne = [&product] {
    std::uint32_t in = 0;
    // From the top limb down, so that each limb's lowest bit becomes the highest bit of the one
    // below.
    for (int i = 11; i >= 0; --i) {
      const std::uint32_t out = product[i] & 1;
      product[i] = (product[i] >> 1) | (in << 31);
      in = out;
    }
  };
  // Runs for D of 2^64 and more; a bit pushed out of the top means the result is far beyond 256
  // bits.
  for (int i = 0; i < exponent; ++i) {
    if (shiftLeftOne()) return UInt256::max();
  }
  for (int i = 0; i > exponent; --i) shiftRightOne();
  // Anything left above the low eight limbs is 2^256 or more, so the result is capped.
  for (int i = 8; i < 12; ++i) {
    if (product[i] != 0) return UInt256::max();
  }
  UInt256::Limbs out{};
  for (int i = 0; i < 8; ++i) out[7 - i] = product[i];
  return UInt256(out);
}

// A miner spawned by a test must not inherit the pool's sockets: a listener left open in the
// child would take its connections once the pool has stopped, and keep the port from a restart.
void keepFromChildren(int descriptor) {
  ::fcntl(descriptor, F_SETFD, ::fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

struct TestPool::Impl {
  // Once the pool runs only the height changes, on the pool thread and under the mutex; the rest
  // may be read without it.
  PoolOptions options;
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;  // kept: the acceptor closes when the pool stops
  // A fixed seed, so every run draws the same job messages.
  std::mt19937_64 random{12345};

  mutable std::mutex mutex;  // guards statistics and job, read by test threads
  mutable std::condition_variable changed;
  PoolStatistics statistics;
  std::optional<std::ofstream> acceptedLog;  // guarded by mutex
  Job job;
  // Shared by new and resent jobs, so an id does not come back during the pool's life.
  std::uint64_t jobCounter = 0;
  std::map<std::string, Job> validJobs;   // by id: the current job and those not cleaned
  // Keyed by message and not by job id: a job sent again under a new id still shows its old shares
  // as duplicates.
  std::set<std::string> submittedShares;  // message and nonce of every share taken
  std::optional<asio::steady_timer> resendTimer;
  bool reconnectSent = false;
  std::uint32_t sessionCounter = 0;
  std::vector<std::shared_ptr<Session>> sessions;  // open ones; touched on the pool thread only
  bool readingHeld = false;                        // pool thread only
  std::vector<std::shared_ptr<Session>> heldReaders;

  void accept();
  void forget(const Session* session);
  void newJob(bool cleanJobs = true);
  void resendJob();
  void scheduleResend();
  json notifyMessage(bool cleanJobs) const;
  UInt256 shareTarget() const;   // under mutex
  UInt256 notifyTarget() const;  // under mutex
  double announcedDifficulty() const;
  // The change runs with the mutex held, so it must not call update, newJob or notifyMessage,
  // which lock it too. Waiters are woken after the release.
  void update(const std::function<void(PoolStatistics&)>& change) {
    {
      std::lock_guard lock(mutex);
      change(statistics);
    }
    changed.notify_all();
  }
};

namespace {

// Held by the pool's list while open and by the handlers of its pending operations. Its methods
// run on the pool thread, so its fields need no lock.
struct Session : std::enable_shared_from_this<Session> {
  TestPool::Impl& pool;
  asio::ip::tcp::socket socket;
  // Refers to the socket above and is destroyed before it.
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
  asio::streambuf input{TestPool::maximumLineBytes};
  std::array<char, 4096> stalled{};
  // The front is the text being written. A deque leaves it in place while more is added behind it,
  // which the write in progress depends on.
  std::deque<std::string> writes;
  Bytes extraNonce1;
  Bytes previousExtraNonce1;  // still taken for the jobs sent before a set_extranonce
  bool stallCounted = false;
  bool ready = false;  // plain TCP, or TLS after the handshake: writes may start
  bool authorized = false;
  bool open = true;

  Session(TestPool::Impl& p, asio::ip::tcp::socket s) : pool(p), socket(std::move(s)) {}

  bool has(Misbehaviour m) const { return pool.options.misbehaviours.contains(m); }

  // Over TLS nothing is read or written until the handshake is done. The stalling case applies to
  // TLS pools alone, as plain sessions return before it.
  void start() {
    if (!pool.tls) {
      ready = true;
      return read();
    }
    if (has(Misbehaviour::stallTLS)) return readStalled();
    tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket, *pool.tls);
    tls->async_handshake(asio::ssl::stream_base::server,
                         [self = shared_from_this()](const std::error_code& error) {
                           if (error) return self->close();
                           self->ready = true;
                           // Lines for this session may have been queued during the handshake;
                           // they found ready false and need a start here.
                           if (!self->writes.empty()) self->writeNext();
                           self->read();
                         });
  }

  // Takes in the client's handshake bytes and never answers them.
  void readStalled() {
    socket.async_read_some(asio::buffer(stalled), [self = shared_from_this()](
                                                      const std::error_code& error, std::size_t n) {
      if (error) return self->close();
      // Counted once per session, and not before the client has really sent something.
      if (!self->stallCounted && n > 0) {
        self->stallCounted = true;
        self->pool.update([](PoolStatistics& s) { ++s.stalledHandshakes; });
      }
      self->readStalled();
    });
  }

  // May be called repeatedly: closing makes pending operations fail, and their handlers come back
  // here. The last step drops the pool's own reference, so the caller must hold another.
  void close() {
    if (!open) return;
    open = false;
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    pool.forget(this);
  }

  void read() {
    // While reading is held the session parks itself here. A read already under way still handles
    // its one line first.
    if (pool.readingHeld) {
      pool.heldReaders.push_back(shared_from_this());
      return;
    }
    // A line longer than the buffer's limit fails the read, which closes the session.
    auto handler = [self = shared_from_this()](const std::error_code& error, std::size_t) {
      if (error) return self->close();
      std::istream stream(&self->input);
      std::string line;
      // Takes one line and leaves any later ones in the buffer, where the next read finds them
      // without touching the socket.
      std::getline(stream, line);
      self->handle(line);
      // The line may have closed the session, as abrupt-close does.
      if (self->open) self->read();
    };
    if (tls) {
      asio::async_read_until(*tls, input, '\n', handler);
    } else {
      asio::async_read_until(socket, input, '\n', handler);
    }
  }

  void send(std::string bytes) {
    if (!open) return;
    if (has(Misbehaviour::splitWrites)) {
      // Each piece is a write of its own: 20 bytes go out as 7, 7 and 6.
      for (std::size_t at = 0; at < bytes.size(); at += 7) queue(bytes.substr(at, 7));
    } else {
      queue(std::move(bytes));
    }
  }

  // Writes wait for the TLS handshake: the stream allows no write while it runs.
  void queue(std::string bytes) {
    writes.push_back(std::move(bytes));
    // A size of 1 means that no write was running. Otherwise the running one's handler gets to
    // this entry, so there is one write at a time and lines cannot mix.
    if (writes.size() == 1 && ready) writeNext();
  }

  void writeNext() {
    auto handler = [self = shared_from_this()](const std::error_code& error, std::size_t) {
      if (error) return self->close();
      // Removed on completion and not earlier, because the write refers to this very string.
      self->writes.pop_front();
      // Once an authorized streaming session has sent everything, another burst is added, so
      // output goes on as long as the client reads.
      if (self->writes.empty() && self->open && self->authorized &&
          self->has(Misbehaviour::stream)) {
        self->streamBurst();
      }
      if (!self->writes.empty()) self->writeNext();
    };
    if (tls) {
      asio::async_write(*tls, asio::buffer(writes.front()), handler);
    } else {
      asio::async_write(socket, asio::buffer(writes.front()), handler);
    }
  }

  // One difficulty line the client reports, then lines it ignores, about 64 KiB in all.
  void streamBurst() {
    std::string burst =
        json{{"id", nullptr}, {"method", "mining.set_difficulty"}, {"params", {2}}}.dump() + "\n";
    const std::string filler = json{{"id", nullptr},
                                    {"method", "client.show_message"},
                                    {"params", {std::string(1000, 'z')}}}
                                   .dump() +
                               "\n";
    while (burst.size() < 65536) burst += filler;
    pool.update([](PoolStatistics& s) { ++s.difficultyLines; });
    // Goes round queue(), which would start a write itself; writeNext's handler starts one right
    // after this call, and two must not overlap.
    writes.push_back(std::move(burst));
  }

  void reply(const json& id, const json& result, const json& error = nullptr) {
    send(json{{"id", id}, {"result", result}, {"error", error}}.dump() + "\n");
  }

  // Counts before it answers, so a test that has seen the reply also finds the rejection in the
  // statistics.
  void rejectShare(const json& id, int code, const char* text) {
    pool.update([code](PoolStatistics& s) {
      ++s.rejected;
      s.rejectionCodes.push_back(code);
    });
    reply(id, nullptr, json::array({code, text, nullptr}));
  }

  void handle(const std::string& line) {
    // The raw line is kept before parsing, so tests can also see what is ignored below.
    pool.update([&line](PoolStatistics& s) { s.received.push_back(line); });
    const auto message = json::parse(line, nullptr, false);
    // Input that is not a JSON object gets no reply, and neither does a method not listed here.
    if (message.is_discarded() || !message.is_object()) return;
    const json id = message.value("id", json());
    const std::string method = message.value("method", "");
    const json params = message.value("params", json::array());
    if (method == "mining.subscribe") {
      subscribe(id);
    } else if (method == "mining.authorize") {
      authorize(id);
    } else if (method == "mining.submit") {
      submit(id, params);
    }
  }

  void subscribe(const json& id) {
    if (has(Misbehaviour::ignoreSubscribe)) return;
    // A new number for each subscription, from which the extranonce is made: the number's bytes,
    // lowest first and repeating after four, each XORed with its position. Number 1 with size 4
    // gives 01 01 02 03.
    const std::uint32_t number = ++pool.sessionCounter;
    extraNonce1.clear();
    for (int i = 0; i < pool.options.extraNonce1Size; ++i) {
      extraNonce1.push_back(static_cast<std::uint8_t>(number >> (8 * (i % 4))) ^
                            static_cast<std::uint8_t>(i));
    }
    // The last value is the miner's share of the 8-byte nonce: with 4 bytes given here, 4 are
    // left. The explicit arrays keep the library from reading a list of string-led pairs as an
    // object.
    json result = json::array({json::array({json::array({"mining.notify", "1"})}), hex(extraNonce1),
                               8 - pool.options.extraNonce1Size});
    // Lacks the leading list of subscriptions, so each value sits one place too early.
    if (has(Misbehaviour::badSubscribe)) result = json::array({hex(extraNonce1), 3});
    std::string bytes = json{{"id", id}, {"result", result}, {"error", nullptr}}.dump() + "\n";
    // Puts the answer, a difficulty and a job into one string, sent before any authorization.
    if (has(Misbehaviour::mergedWrites)) {
      bytes +=
          json{{"id", nullptr}, {"method", "mining.set_difficulty"}, {"params", {1.5}}}.dump() +
          "\n";
      bytes += pool.notifyMessage(true).dump() + "\n";
    }
    send(bytes);
    // Does not wait for the queued answer, which may be cut off.
    if (has(Misbehaviour::abruptClose)) close();
  }

  // Any worker is taken; its parameters are not looked at. The normal sequence is reply,
  // difficulty, job, so the miner knows the difficulty when work arrives. The misbehaviours then
  // add their lines after it.
  void authorize(const json& id) {
    if (has(Misbehaviour::ignoreAuthorize)) return;
    if (has(Misbehaviour::refuseAuthorization)) return reply(id, false);
    authorized = true;
    pool.update([](PoolStatistics& s) { ++s.authorized; });
    reply(id, true);
    send(json{{"id", nullptr},
              {"method", "mining.set_difficulty"},
              {"params", {pool.announcedDifficulty()}}}
             .dump() +
         "\n");
    send(pool.notifyMessage(true).dump() + "\n");
    if (has(Misbehaviour::sendShowMessage)) {
      send(json{{"id", nullptr},
                {"method", "client.show_message"},
                {"params",
                 {"maintenance\x1b[31m at <script>alert(1)</script>\r\n" + std::string(5000, 'm')}}}
               .dump() +
           "\n");
    }
    // Three answers to nothing asked at this point: one shaped like a subscribe result with
    // another extranonce, a refusal, and one with a far-off id.
    if (has(Misbehaviour::strayReply)) {
      send(json{{"id", 1}, {"result", {json::array(), "ffffffff", 4}}, {"error", nullptr}}.dump() +
           "\n");
      send(json{{"id", 2}, {"result", false}, {"error", nullptr}}.dump() + "\n");
      send(json{{"id", 99999}, {"result", true}, {"error", nullptr}}.dump() + "\n");
    }
    if (has(Misbehaviour::sendSetExtranonce)) {
      previousExtraNonce1 = extraNonce1;
      // XOR with a non-zero byte alters every byte, so the new prefix differs from the old one
      // unless its size is 0. The length stays the same, which submit relies on.
      for (auto& b : extraNonce1) b = static_cast<std::uint8_t>(b ^ 0xa5);
      send(json{{"id", nullptr},
                {"method", "mining.set_extranonce"},
                {"params", {hex(extraNonce1), 8 - pool.options.extraNonce1Size}}}
               .dump() +
           "\n");
      pool.newJob(true);
      send(pool.notifyMessage(true).dump() + "\n");
    }
    // Once in the pool's life and not per session: a miner that obeys comes back as a new session,
    // and would otherwise be sent round without end.
    if (has(Misbehaviour::sendReconnect) && !pool.reconnectSent) {
      pool.reconnectSent = true;
      const auto port = pool.acceptor.local_endpoint().port();
      send(json{{"id", nullptr}, {"method", "client.reconnect"}, {"params", {"", port, 0}}}.dump() +
           "\n");
    }
    if (has(Misbehaviour::sendReconnectElsewhere)) {
      send(json{{"id", nullptr},
                {"method", "client.reconnect"},
                {"params", {"pool.elsewhere.example", 3333, 0}}}
               .dump() +
           "\n");
    }
    // One byte more than 1 MiB before the line ends.
    if (has(Misbehaviour::oversizedLine)) send(std::string(1048577, 'x') + "\n");
    if (has(Misbehaviour::nonJson)) send("this is not json\n");
    if (has(Misbehaviour::nonObject)) send("[1,2,3]\n");
    if (has(Misbehaviour::stream)) {
      streamBurst();
      // Starts the burst if nothing else is queued; otherwise the running write's handler comes to
      // it in turn.
      if (writes.size() == 1) writeNext();
    }
  }

  // The order of the checks decides which code a share with several faults gets: authorization,
  // job, nonce layout, forced rejection, duplicate, then the hit. Of the parameters, 1 is the job
  // id, 2 the miner's part of the nonce and 4 the whole nonce.
  void submit(const json& id, const json& params) {
    if (has(Misbehaviour::ignoreShares)) return;
    if (!authorized) return rejectShare(id, kUnauthorized, "Unauthorized worker");
    const bool shaped = params.is_array() && params.size() >= 5 && params[1].is_string() &&
                        params[2].is_string() && params[4].is_string();
    TestPool::Job job;
    UInt256 target;
    bool known = false;
    {
      // The job is copied out and the mutex released before any rejection, since rejectShare locks
      // it again through update.
      std::lock_guard lock(pool.mutex);
      if (shaped) {
        const auto found = pool.validJobs.find(params[1].get<std::string>());
        known = found != pool.validJobs.end();
        if (known) job = found->second;
      }
      // Worked out from the current job, but every job carries the same target from the options,
      // so it holds for older ones too.
      target = pool.shareTarget();
    }
    if (!known) return rejectShare(id, kJobNotFound, "Job not found");
    const auto nonce = bytesFromHex(params[4].get<std::string>());
    const auto extraNonce2 = bytesFromHex(params[2].get<std::string>());
    const auto begins = [&nonce](const Bytes& prefix) {
      return std::equal(prefix.begin(), prefix.end(), nonce->begin());
    };
    // The order matters: begins reads through the nonce, which must exist and have 8 bytes first.
    // With prefix 01010203 and second part aabbccdd the nonce must be 01010203aabbccdd. An empty
    // earlier prefix is skipped because it would match anything.
    const bool layout =
        nonce && extraNonce2 && nonce->size() == 8 &&
        (begins(extraNonce1) || (!previousExtraNonce1.empty() && begins(previousExtraNonce1))) &&
        Bytes(nonce->begin() + static_cast<std::ptrdiff_t>(extraNonce1.size()), nonce->end()) ==
            *extraNonce2;
    if (!layout) return rejectShare(id, kLowDifficulty, "Invalid nonce");
    if (has(Misbehaviour::rejectShares)) {
      return rejectShare(id, kOther, pool.options.rejectionText.c_str());
    }
    bool duplicate = false;
    {
      std::lock_guard lock(pool.mutex);
      // Built from the decoded bytes, so different spellings of one nonce count as the same share.
      // It is noted before the hit is known; a low share sent twice becomes a duplicate.
      duplicate = !pool.submittedShares.insert(hex(job.message) + hex(*nonce)).second;
    }
    if (duplicate) return rejectShare(id, kDuplicateShare, "Duplicate share");
    // Computed outside the mutex, so test threads are not held up by the hashing.
    const UInt256 hit = AutolykosV2::hit(job.message, *nonce, job.height, job.tableSize);
    if (!(hit < target)) return rejectShare(id, kLowDifficulty, "Low difficulty share");
    // Count and log change under one lock and before the reply, and endl flushes the line, so both
    // show the share by the time the miner hears of it.
    pool.update([&](PoolStatistics& s) {
      ++s.accepted;
      s.acceptedNonces.push_back(hex(*nonce));
      if (pool.acceptedLog) *pool.acceptedLog << hex(*nonce) << std::endl;
    });
    reply(id, true);
  }
};

}  // namespace

void TestPool::Impl::accept() {
  acceptor.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    // Closing the acceptor in stop() ends up here and breaks the chain of accepts.
    if (error) return;
    keepFromChildren(socket.native_handle());
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions.push_back(session);
    update([this](PoolStatistics& s) {
      ++s.connections;
      s.openSessions = sessions.size();
    });
    session->start();
    accept();
  });
}

void TestPool::Impl::forget(const Session* session) {
  std::erase_if(sessions, [session](const auto& s) { return s.get() == session; });
  update([this](PoolStatistics& s) { s.openSessions = sessions.size(); });
}

// Runs on the pool thread, or in the constructor before that thread exists. Cleaning makes shares
// for earlier jobs fail as not found; without it they stay valid.
void TestPool::Impl::newJob(bool cleanJobs) {
  std::lock_guard lock(mutex);
  ++jobCounter;
  job.id = std::to_string(jobCounter);
  job.message.resize(32);
  for (auto& b : job.message) b = static_cast<std::uint8_t>(random());
  job.height = options.height;
  job.tableSize = options.tableSize.value_or(AutolykosV2::calcN(2, options.height));
  job.target = options.target;
  if (cleanJobs) validJobs.clear();
  validJobs[job.id] = job;
}

// The same message goes out under a new id with the clean flag off, and earlier ids stay valid.
void TestPool::Impl::resendJob() {
  {
    std::lock_guard lock(mutex);
    ++jobCounter;
    job.id = std::to_string(jobCounter);
    validJobs[job.id] = job;
  }
  const std::string line = notifyMessage(false).dump() + "\n";
  std::size_t sent = 0;
  for (const auto& s : std::vector(sessions)) {
    if (s->authorized) {
      s->send(line);
      ++sent;
    }
  }
  // A round that reached no authorized session is not counted.
  if (sent > 0) update([](PoolStatistics& s) { ++s.resent; });
}

// Without an interval the timer is never armed. Otherwise each expiry arms the next, until a
// cancel arrives as an error.
void TestPool::Impl::scheduleResend() {
  if (!options.resendIntervalSeconds) return;
  resendTimer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(*options.resendIntervalSeconds)));
  resendTimer->async_wait([this](const std::error_code& error) {
    if (error) return;
    resendJob();
    scheduleResend();
  });
}

// Shares are held to b x D, except when the difficulty is for information only: then to b itself.
UInt256 TestPool::Impl::shareTarget() const {
  if (options.misbehaviours.contains(Misbehaviour::informationalDifficulty)) return job.target;
  return multiplied(job.target, options.difficulty);
}

// Goes together with announcedDifficulty. With D = 4 the pool normally sends 4b and announces 1;
// with multiplyDifficulty it sends b and announces 4, leaving the product to the miner; with
// informational-difficulty it also sends b and 4 but holds shares to b.
UInt256 TestPool::Impl::notifyTarget() const {
  if (options.multiplyDifficulty ||
      options.misbehaviours.contains(Misbehaviour::informationalDifficulty)) {
    return job.target;
  }
  return multiplied(job.target, options.difficulty);
}

double TestPool::Impl::announcedDifficulty() const {
  // Must stay the same condition as in notifyTarget, or the miner would apply D twice or not at
  // all.
  const bool apart = options.multiplyDifficulty ||
                     options.misbehaviours.contains(Misbehaviour::informationalDifficulty);
  return apart ? options.difficulty : 1.0;
}

namespace {

// The target travels as a decimal text, as pools send it.
std::string decimal(const UInt256& value) {
  UInt256::Limbs limbs = value.limbs();
  std::string digits;
  // Starts false so that the loop runs at least once and zero gives "0".
  bool zero = false;
  while (!zero) {
    std::uint64_t remainder = 0;
    zero = true;
    for (auto& limb : limbs) {
      const std::uint64_t current = remainder << 32 | limb;
      limb = static_cast<std::uint32_t>(current / 10);
      remainder = current % 10;
      if (limb != 0) zero = false;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + remainder));
  }
  return digits;
}

}  // namespace

json TestPool::Impl::notifyMessage(bool cleanJobs) const {
  // Locks the mutex itself, so callers must not hold it; notifyTarget below needs it held.
  std::lock_guard lock(mutex);
  return json{{"id", nullptr},
              {"method", "mining.notify"},
              {"params",
               {job.id, job.height, hex(job.message), "", "", options.version,
                decimal(notifyTarget()), "", cleanJobs}}};
}

// The thread starts last, so everything before it needs no lock, and a throw on the way leaves no
// thread to join.
TestPool::TestPool(PoolOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.certificateFile && impl_->options.privateKeyFile) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(*impl_->options.certificateFile);
    impl_->tls->use_private_key_file(*impl_->options.privateKeyFile, asio::ssl::context::pem);
  }
  // Must come before the first accept, as authorize sends the current job.
  impl_->newJob();
  if (impl_->options.acceptedLogFile) {
    // Opened for appending, so lines from an earlier run are kept.
    impl_->acceptedLog.emplace(*impl_->options.acceptedLogFile, std::ios::app);
    if (!*impl_->acceptedLog)
      throw std::runtime_error("test pool: the accepted-share log cannot be opened");
  }
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address),
                                         impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  keepFromChildren(impl_->acceptor.native_handle());
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // Set before listening: accepted sockets inherit them and the handshake announces them.
  if (impl_->options.receiveBufferBytes) {
    impl_->acceptor.set_option(
        asio::socket_base::receive_buffer_size(*impl_->options.receiveBufferBytes));
  }
  if (impl_->options.maximumSegmentBytes) {
    const int bytes = *impl_->options.maximumSegmentBytes;
    if (setsockopt(impl_->acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &bytes,
                   sizeof bytes) != 0) {
      throw std::runtime_error("test pool: TCP_MAXSEG refused");
    }
  }
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->resendTimer.emplace(impl_->context);
  impl_->scheduleResend();
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

TestPool::~TestPool() {
  stop();
}

void TestPool::stop() {
  // After the join the thread is no longer joinable, so a second call, such as the destructor's,
  // does nothing. Not to be called on the pool thread, which cannot join itself.
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->context, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    impl->resendTimer->cancel();
    // Goes through a copy, because close() removes the session from the list being walked.
    for (const auto& s : std::vector(impl->sessions)) s->close();
    impl->context.stop();
  });
  impl_->thread.join();
}

std::uint16_t TestPool::port() const {
  return impl_->port;
}

void TestPool::announceJob(std::optional<bool> cleanJobs) {
  asio::post(impl_->context, [impl = impl_.get(), cleanJobs] {
    // A value given by the caller overrides the one in the options.
    const bool clean = cleanJobs.value_or(impl->options.cleanJobs);
    impl->newJob(clean);
    const std::string line = impl->notifyMessage(clean).dump() + "\n";
    for (const auto& s : std::vector(impl->sessions)) {
      if (s->authorized) s->send(line);
    }
  });
}

void TestPool::announceNextBlock() {
  asio::post(impl_->context, [impl = impl_.get()] {
    {
      // The inner block releases the mutex before newJob, which locks it again.
      std::lock_guard lock(impl->mutex);
      impl->options.height += 1;
    }
    impl->newJob();
    const std::string line = impl->notifyMessage(true).dump() + "\n";
    for (const auto& s : std::vector(impl->sessions)) {
      if (s->authorized) s->send(line);
    }
  });
}

// Reaches unauthorized sessions too and adds nothing, so the caller supplies the line end. The
// bytes are copied for the later run.
void TestPool::sendRaw(const std::string& bytes) {
  asio::post(impl_->context, [impl = impl_.get(), bytes] {
    for (const auto& s : std::vector(impl->sessions)) s->send(bytes);
  });
}

// Handlers run in the order they were posted, so work this thread posted earlier has run on
// return; its socket writes may still be going on. Needs a running pool, and must not be called on
// the pool thread, which would wait for itself.
void TestPool::sync() {
  std::promise<void> done;
  asio::post(impl_->context, [&done] { done.set_value(); });
  done.get_future().wait();
}

void TestPool::closeAll() {
  asio::post(impl_->context, [impl = impl_.get()] {
    for (const auto& s : std::vector(impl->sessions)) s->close();
  });
}

void TestPool::holdReading() {
  asio::post(impl_->context, [impl = impl_.get()] { impl->readingHeld = true; });
  // Makes the hold effective on return: from then on no session starts a new read.
  sync();
}

void TestPool::releaseReading() {
  asio::post(impl_->context, [impl = impl_.get()] {
    // Cleared before the loop, or read() would park each session again.
    impl->readingHeld = false;
    const auto held = std::move(impl->heldReaders);
    impl->heldReaders.clear();
    for (const auto& s : held) {
      if (s->open) s->read();
    }
  });
}

// Sends the line and no more: the limit that shares are checked against stays as it was.
void TestPool::setDifficulty(double difficulty) {
  sendRaw(
      json{{"id", nullptr}, {"method", "mining.set_difficulty"}, {"params", {difficulty}}}.dump() +
      "\n");
}

UInt256 TestPool::shareTarget() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shareTarget();
}

PoolStatistics TestPool::statistics() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->statistics;
}

// The predicate runs under the mutex and must not call methods of this pool that lock it. One that
// already holds returns at once; false means the time ran out.
bool TestPool::waitFor(const std::function<bool(const PoolStatistics&)>& predicate,
                       double seconds) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return predicate(impl_->statistics); });
}

TestPool::Job TestPool::currentJob() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->job;
}

}  // namespace vantorick::testpool
