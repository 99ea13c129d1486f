#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/common/bytes.hpp"
#include "core/pow/uint256.hpp"

namespace vantorick::testpool {

// Ways the pool can misbehave, for tests of the client.
enum class Misbehaviour {
  splitWrites,          // every message goes out in small separate writes
  mergedWrites,         // the subscribe reply, difficulty and job leave in one write
  oversizedLine,        // after authorizing, a line of more than 1 MiB
  nonJson,              // after authorizing, a line that is not JSON
  nonObject,            // after authorizing, a JSON array
  badSubscribe,         // a subscribe reply without an extranonce layout
  refuseAuthorization,  // authorize answered false
  abruptClose,          // the connection is closed right after the subscribe reply
  ignoreShares,         // submissions are never answered
  ignoreSubscribe,      // the subscribe request is never answered
  ignoreAuthorize,      // the authorize request is never answered
  stallTLS,             // TLS connections are accepted, but the pool never answers the handshake
  stream,               // after authorizing, lines are sent without pause until the session ends
  rejectShares,         // every well-formed submission is rejected (code 20)
  informationalDifficulty,  // sends its difficulty, but checks shares against the job target
  sendReconnect,            // once, after authorizing: client.reconnect to its own host
  sendReconnectElsewhere,   // after authorizing: client.reconnect to another host
  sendSetExtranonce,        // after authorizing: mining.set_extranonce, then a new job
  sendShowMessage,          // after authorizing: client.show_message with control characters
  strayReply,               // after authorizing: replies to ids 1 and 2 nobody asked for
};

std::optional<Misbehaviour> misbehaviourFromText(const std::string& text);

struct PoolOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  std::int64_t height = 614400;
  std::optional<std::int64_t> tableSize;  // the height's own when absent
  UInt256 target = UInt256::max();
  int extraNonce1Size = 4;
  std::string version = "2";                   // the header version as sent in mining.notify
  std::optional<std::string> certificateFile;  // TLS when both are given
  std::optional<std::string> privateKeyFile;
  std::set<Misbehaviour> misbehaviours;
  // The pool's difficulty D. Multiplying: it sends D apart from the job target b and accepts
  // a hit below b x D. Not multiplying: it sends difficulty 1 and puts b x D into the notify.
  double difficulty = 1;
  bool multiplyDifficulty = true;
  // Re-sends the current job (same message, a new id, clean_jobs false) this often.
  std::optional<double> resendIntervalSeconds;
  bool cleanJobs = true;  // the flag of new jobs
  // The error text of the reject-shares misbehaviour.
  std::string rejectionText = "Rejected by policy";
  // Socket options of accepted connections. A small segment size keeps the client's send
  // buffer small too, so that a pool that holds its reading soon stops the client's writes.
  std::optional<int> receiveBufferBytes;
  std::optional<int> maximumSegmentBytes;
  // Each accepted share's nonce (hex) is appended to this file, one a line, and flushed before
  // the answer leaves: a record that outlives a killed pool.
  std::optional<std::string> acceptedLogFile;
};

struct PoolStatistics {
  std::size_t connections = 0;        // accepted in total
  std::size_t openSessions = 0;       // held by the pool right now
  std::size_t stalledHandshakes = 0;  // stalled TLS connections whose client has begun
  std::size_t difficultyLines = 0;    // set_difficulty lines sent
  std::size_t authorized = 0;
  std::size_t accepted = 0;
  std::vector<std::string> acceptedNonces;  // hex, in the order they were accepted
  std::size_t rejected = 0;
  std::size_t resent = 0;  // jobs re-sent
  std::vector<int> rejectionCodes;
  std::vector<std::string> received;  // every line received, in order
};

// A real Ergo Stratum pool on loopback: its own thread and Asio context. Shares are checked
// with the CPU reference.
class TestPool {
 public:
  // The longest line a session buffers; a client that sends more is disconnected.
  static constexpr std::size_t maximumLineBytes = 65536;

  explicit TestPool(PoolOptions options);
  ~TestPool();
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  std::uint16_t port() const;
  // Closes every session and stops serving: nothing is answered afterwards, so the statistics
  // read then are final. The destructor does it too.
  void stop();

  // Announces a new job (a fresh message) to every authorized session; clean_jobs as the
  // options say unless given.
  void announceJob(std::optional<bool> cleanJobs = std::nullopt);
  // Announces a job of the next block height (clean jobs).
  void announceNextBlock();
  // Sends raw bytes to every connected session (over TLS once its handshake is done).
  void sendRaw(const std::string& bytes);
  // Returns once the pool has handled everything asked of it before this call.
  void sync();
  // Closes every session at once.
  void closeAll();
  // Sessions read nothing more (after the line being read) until released: what clients send
  // waits in the socket buffers and then in the clients themselves.
  void holdReading();
  void releaseReading();
  void setDifficulty(double difficulty);
  // The target a share must beat: floor(b x D) for a multiplying pool, b otherwise.
  UInt256 shareTarget() const;

  PoolStatistics statistics() const;
  // Waits until the predicate holds for the statistics, at most `seconds`.
  bool waitFor(const std::function<bool(const PoolStatistics&)>& predicate, double seconds) const;

  // The current job, for tests that mine it.
  struct Job {
    std::string id;
    Bytes message;
    std::int64_t height;
    std::int64_t tableSize;
    UInt256 target;
  };
  Job currentJob() const;

  struct Impl;  // public so the session type can name it; defined in the source only

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorick::testpool
