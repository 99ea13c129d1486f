#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.hpp"
#include "core/common/bytes.hpp"
#include "core/pow/ergo_address.hpp"
#include "core/pow/uint256.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

// How much of a node's own text a message quotes.
inline constexpr std::size_t kNodeTextLimit = 300;

// A failed exchange with a node: its description is for the operator (bounded, printable),
// its cause says what kind of failure it was.
class NodeError : public Error {
 public:
  NodeError(DisconnectCause cause, const std::string& description)
      : Error(description), cause_(cause) {}
  DisconnectCause cause() const { return cause_; }

 private:
  DisconnectCause cause_;
};

// The node's work: GET /mining/candidate.
struct NodeCandidate {
  Bytes message;   // 32 bytes
  UInt256 target;  // b, the network target
  std::int64_t height = 0;
  Bytes publicKey;  // 33 bytes, compressed
  friend bool operator==(const NodeCandidate&, const NodeCandidate&) = default;
};

// What GET /info says that matters to a miner; each may be missing on old versions.
struct NodeInfo {
  std::optional<std::string> network;
  std::optional<std::int64_t> fullHeight;
  std::optional<std::int64_t> headersHeight;
  std::optional<bool> isMining;
};

// Each throws NodeError (cause protocol) naming what is wrong and quoting a bounded excerpt.
// `b` is read from the number's own digits: it is far beyond what a double holds exactly.
NodeCandidate parseNodeCandidate(std::string_view body);
NodeInfo parseNodeInfo(std::string_view body);
// The node's reason for refusing a request: `reason`/`detail` of a JSON error body, else an
// excerpt of the body; bounded and printable.
std::string nodeErrorText(std::string_view body);

// What is wrong with the node for mining, in a few words; nothing when all is well.
std::optional<std::string> nodeInfoWarning(const NodeInfo& info);

// {"n":"<16 hex digits>"}
std::string nodeSolutionBody(std::uint64_t nonce);

// The public key of a pay-to-public-key address (33 bytes); nothing for other addresses.
std::optional<Bytes> publicKeyOfAddress(std::string_view address, ErgoNetwork network);
// The pay-to-public-key address of a 33-byte key.
std::string addressOfPublicKey(std::span<const std::uint8_t> key, ErgoNetwork network);

}  // namespace vantorick
