// vantorick-testpool: an Ergo Stratum pool on loopback for tests and the demo.
#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "core/pow/uint256.hpp"
#include "test_pool.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vantorick-testpool [--port N] [--height N] [--table-size N] [--target DECIMAL]\n"
    "                          [--extranonce1-size 0...8] [--version V]\n"
    "                          [--cert FILE --key FILE] [--misbehave NAME]...\n"
    "                          [--job-interval SECONDS]\n";

int usageError(const std::string& message) {
  std::cerr << "error: " << message << "\n\n" << kUsage;
  return 2;
}

volatile std::sig_atomic_t stopRequested = 0;

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorick;
  testpool::PoolOptions options;
  int jobInterval = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (name == "--help" || name == "-h") {
        std::cout << kUsage;
        return 0;
      }
      if (i + 1 >= argc) return usageError(name + " needs a value");
      const std::string value = argv[++i];
      if (name == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoul(value));
      } else if (name == "--height") {
        options.height = std::stoll(value);
      } else if (name == "--table-size") {
        options.tableSize = std::stoll(value);
      } else if (name == "--target") {
        const auto target = UInt256::fromEncoded(value);
        if (!target || value.find_first_not_of("0123456789") != std::string::npos) {
          return usageError("--target must be a decimal number below 2^256");
        }
        options.target = *target;
      } else if (name == "--extranonce1-size") {
        options.extraNonce1Size = std::stoi(value);
        if (options.extraNonce1Size < 0 || options.extraNonce1Size > 8) {
          return usageError("--extranonce1-size must be in 0...8");
        }
      } else if (name == "--version") {
        options.version = value;
      } else if (name == "--cert") {
        options.certificateFile = value;
      } else if (name == "--key") {
        options.privateKeyFile = value;
      } else if (name == "--misbehave") {
        const auto m = testpool::misbehaviourFromText(value);
        if (!m) return usageError("unknown misbehaviour " + value);
        options.misbehaviours.insert(*m);
      } else if (name == "--job-interval") {
        jobInterval = std::stoi(value);
      } else {
        return usageError("unknown option " + name);
      }
    }
    if (options.certificateFile.has_value() != options.privateKeyFile.has_value()) {
      return usageError("--cert and --key go together");
    }
    testpool::TestPool pool(options);
    std::cout << "listening " << options.address << ":" << pool.port() << std::endl;
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    int elapsed = 0;
    while (!stopRequested) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (jobInterval > 0 && ++elapsed % jobInterval == 0) pool.announceJob();
    }
    const auto stats = pool.statistics();
    std::cout << "accepted " << stats.accepted << " rejected " << stats.rejected << std::endl;
    return 0;
  } catch (const std::exception& error) {
    return usageError(error.what());
  }
}
