#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/stratum/stratum_types.hpp"

namespace vantorick {

// A source of work as the coordinator holds it: a pool, a pool list or a node.
class MiningStratumClient {
 public:
  virtual ~MiningStratumClient() = default;
  virtual void connect() = 0;
  // Lines already queued (shares among them) still leave, for at most the flush limit.
  virtual void disconnect() = 0;
  // The request id; throws StratumError.
  virtual std::int64_t submit(const ErgoStratumJob& job, std::uint64_t nonce) = 0;
  // The pool's host for the operator, redacted; empty when unknown.
  virtual std::string host() const { return {}; }
  // Whether a share of the job can still be sent, as far as the client knows beyond the
  // coordinator's own rules (a node that already took a block for the candidate cannot).
  virtual bool takesSharesFor(const ErgoStratumJob&) const { return true; }
  // The position in a pool list (from 0) of the pool that issued the job; none outside a list.
  virtual std::optional<std::size_t> positionOf(const ErgoStratumJob&) const {
    return std::nullopt;
  }
};

}  // namespace vantorick
