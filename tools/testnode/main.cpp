// vantorick-testnode: an Ergo node's mining API on loopback for tests and the demo.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "core/common/bytes.hpp"
#include "core/pow/uint256.hpp"
#include "test_node.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vantorick-testnode [--port N] [--height N] [--table-size N] [--target DECIMAL]\n"
    "                          [--network mainnet|testnet] [--pk HEX33] [--not-synced]\n"
    "                          [--not-mining] [--misbehave NAME]...\n"
    "The API key the node requires, if any, comes from VANTORICK_NODE_API_KEY.\n";

int usageError(const std::string& message) {
  std::cerr << "error: " << message << "\n\n" << kUsage;
  return 2;
}

// Accepts digits alone, so signs, spaces and hex prefixes are refused. The largest 18-digit number
// is below 2^63, which keeps std::stoll from throwing; leading zeros count toward the 18.
std::optional<std::int64_t> integerOption(const std::string& text, std::int64_t low,
                                          std::int64_t high) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::int64_t value = std::stoll(text);
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

// Returns 0 after --help or a signalled stop and 2 for errors. Options apply from left to right,
// so a repeated one overwrites the earlier value, except --misbehave, which accumulates.
int main(int argc, char** argv) {
  using namespace vantorick;
  testnode::NodeOptions options;
  // An empty variable counts as unset and leaves the default in options untouched.
  if (const char* key = std::getenv("VANTORICK_NODE_API_KEY"); key != nullptr && *key != 0) {
    options.apiKey = key;
  }
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (name == "--help" || name == "-h") {
        std::cout << kUsage;
        return 0;
      }
      if (name == "--not-synced") {
        options.synced = false;
        continue;
      }
      if (name == "--not-mining") {
        options.mining = false;
        continue;
      }
      // Flags that take no value must be handled above this line, since from here on the next
      // argument is consumed as the value.
      if (i + 1 >= argc) return usageError(name + " needs a value");
      const std::string value = argv[++i];
      if (name == "--port") {
        const auto port = integerOption(value, 0, 65535);
        if (!port) return usageError("--port must be a whole number in 0...65535");
        options.port = static_cast<std::uint16_t>(*port);
      } else if (name == "--height") {
        const auto height = integerOption(value, 0, 4294967294LL);
        if (!height) return usageError("--height must be a whole number in 0...4294967294");
        options.height = *height;
      } else if (name == "--table-size") {
        const auto size = integerOption(value, 1, 4294967295LL);
        if (!size) return usageError("--table-size must be a whole number in 1...4294967295");
        options.tableSize = *size;
      } else if (name == "--target") {
        const auto target = UInt256::fromEncoded(value);
        // The order matters: target is dereferenced only once it is known to hold a value. The
        // digit check limits the option to decimal, whatever other forms fromEncoded reads.
        if (!target || value.find_first_not_of("0123456789") != std::string::npos ||
            *target == UInt256::zero()) {
          return usageError("--target must be a decimal number in 1...2^256-1");
        }
        options.target = *target;
      } else if (name == "--network") {
        if (value != "mainnet" && value != "testnet")
          return usageError("--network mainnet|testnet");
        options.network = value;
      } else if (name == "--pk") {
        const auto key = bytesFromHex(value);
        // 33 bytes are 66 hex digits.
        if (!key || key->size() != 33) return usageError("--pk must be 33 bytes of hex");
        options.publicKey = *key;
      } else if (name == "--misbehave") {
        const auto m = testnode::misbehaviourFromText(value);
        if (!m) return usageError("unknown misbehaviour " + value);
        options.misbehaviours.insert(*m);
      } else {
        return usageError("unknown option " + name);
      }
    }
    // SIGINT and SIGTERM are taken by the main thread alone (the node's thread inherits the
    // mask), so that the port is free once the stopped process is gone.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Has to run before TestNode is built, because a thread copies its creator's mask when it
    // starts. A signal that arrives before sigwait stays pending instead of ending the process at
    // once.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    testnode::TestNode node(options);
    // The port is asked of the node and not taken from options, since --port accepts 0. endl
    // flushes, so a parent process reading a pipe sees the line before this one blocks.
    std::cout << "listening " << options.address << ":" << node.port() << std::endl;
    int signal = 0;
    sigwait(&stops, &signal);
    // Read while the node still exists; it is destroyed when main returns.
    const auto stats = node.statistics();
    std::cout << "accepted " << stats.accepted << " rejected " << stats.rejected << std::endl;
    return 0;
  } catch (const std::exception& error) {
    // An exception from building the node also lands here, so a failed start prints its message
    // with the usage text and returns 2.
    return usageError(error.what());
  }
}
