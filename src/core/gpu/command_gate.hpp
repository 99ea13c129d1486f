#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantorick {

// First come, first served turnstile for the GPU commands of a solver whose scheduling is
// serialized: builds, searches and readbacks encode in the order their threads arrive.
class CommandGate {
 public:
  void take() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return servingTicket_ == ticket; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++servingTicket_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards both tickets
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t servingTicket_ = 0;
};

// Holds the gate for a scope, when `take` is true.
class GateHold {
 public:
  GateHold(CommandGate& gate, bool take) : gate_(take ? &gate : nullptr) {
    if (gate_) gate_->take();
  }
  ~GateHold() {
    if (gate_) gate_->release();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  CommandGate* gate_;
};

}  // namespace vantorick
