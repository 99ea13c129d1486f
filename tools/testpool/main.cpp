// vantorick-testpool: an Ergo Stratum pool on loopback for tests and the demo.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "core/pow/uint256.hpp"
#include "test_pool.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vantorick-testpool [--port N] [--height N] [--table-size N] [--target DECIMAL]\n"
    "                          [--extranonce1-size 0...8] [--version V]\n"
    "                          [--cert FILE --key FILE] [--misbehave NAME]...\n"
    "                          [--job-interval SECONDS] [--difficulty D]\n"
    "                          [--multiply-difficulty on|off] [--resend-interval SECONDS]\n"
    "                          [--clean-jobs true|false] [--reject-text TEXT]\n"
    "                          [--accepted-log FILE]\n";

// Returns the exit code, so that main can report and leave in a single return statement.
int usageError(const std::string& message) {
  std::cerr << "error: " << message << "\n\n" << kUsage;
  return 2;
}

// A whole decimal number within [low, high]: no sign, no spaces, no trailing text.
std::optional<std::int64_t> integerOption(const std::string& text, std::int64_t low,
                                          std::int64_t high) {
  // Eighteen digits stay below 2^63, so stoll cannot overflow. Leading zeros count towards the
  // length.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::int64_t value = std::stoll(text);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Each numeric option and its range.
struct Range {
  const char* name;
  std::int64_t low;
  std::int64_t high;
  const char* text;
};
// The bounds also make the later casts lossless: 65535 fits the 16-bit port, and 86400 fits an
// int.
constexpr Range kRanges[] = {
    {"--port", 0, 65535, "0...65535"},
    {"--height", 0, 4294967295LL, "0...4294967295"},
    {"--table-size", 1, 4294967295LL, "1...4294967295"},
    {"--extranonce1-size", 0, 8, "0...8"},
    {"--job-interval", 0, 86400, "0...86400 seconds"},
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorick;
  testpool::PoolOptions options;
  int jobInterval = 0;
  try {
    // Options are handled in order, so --help wins over errors that come after it but not over
    // earlier ones. Apart from help, each option takes the next argument as its value, even one
    // that begins with dashes.
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (name == "--help" || name == "-h") {
        std::cout << kUsage;
        return 0;
      }
      if (i + 1 >= argc) return usageError(name + " needs a value");
      const std::string value = argv[++i];
      // Stays null for an option outside the table; number is then 0 and that option's branch
      // reads the text instead.
      const Range* range = nullptr;
      for (const auto& r : kRanges) {
        if (name == r.name) range = &r;
      }
      std::int64_t number = 0;
      if (range) {
        const auto parsed = integerOption(value, range->low, range->high);
        if (!parsed) return usageError(name + " must be a whole number in " + range->text);
        number = *parsed;
      }
      if (name == "--port") {
        options.port = static_cast<std::uint16_t>(number);
      } else if (name == "--height") {
        options.height = number;
      } else if (name == "--table-size") {
        options.tableSize = number;
      } else if (name == "--target") {
        const auto target = UInt256::fromEncoded(value);
        // The second test keeps the option to plain decimal digits, whatever other forms
        // fromEncoded may take.
        if (!target || value.find_first_not_of("0123456789") != std::string::npos) {
          return usageError("--target must be a decimal number below 2^256");
        }
        options.target = *target;
      } else if (name == "--extranonce1-size") {
        options.extraNonce1Size = static_cast<int>(number);
      } else if (name == "--version") {
        if (value.empty()) return usageError("--version must not be empty");
        options.version = value;
      } else if (name == "--cert") {
        options.certificateFile = value;
      } else if (name == "--key") {
        options.privateKeyFile = value;
      } else if (name == "--misbehave") {
        const auto m = testpool::misbehaviourFromText(value);
        if (!m) return usageError("unknown misbehaviour " + value);
        // Kept in a set, so the option may be repeated to combine several misbehaviours.
        options.misbehaviours.insert(*m);
      } else if (name == "--job-interval") {
        jobInterval = static_cast<int>(number);
      } else if (name == "--difficulty" || name == "--resend-interval") {
        // Counts the characters stod consumed: "1.5x" uses 3 of 4 and is refused. An exception
        // leaves parsed at 0, so an empty value, whose size equals used, still fails the positive
        // test. The finite test is needed because stod takes "inf" and "nan".
        std::size_t used = 0;
        double parsed = 0;
        try {
          parsed = std::stod(value, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != value.size() || !std::isfinite(parsed) || parsed <= 0) {
          return usageError(name + " must be a positive number");
        }
        if (name == "--difficulty") {
          options.difficulty = parsed;
        } else {
          options.resendIntervalSeconds = parsed;
        }
      } else if (name == "--multiply-difficulty") {
        if (value != "on" && value != "off") return usageError("--multiply-difficulty on|off");
        options.multiplyDifficulty = value == "on";
      } else if (name == "--accepted-log") {
        options.acceptedLogFile = value;
      } else if (name == "--reject-text") {
        options.rejectionText = value;
      } else if (name == "--clean-jobs") {
        if (value != "true" && value != "false") return usageError("--clean-jobs true|false");
        options.cleanJobs = value == "true";
      } else {
        return usageError("unknown option " + name);
      }
    }
    // Checked after the loop, so the two options may come in either order.
    if (options.certificateFile.has_value() != options.privateKeyFile.has_value()) {
      return usageError("--cert and --key go together");
    }
    // SIGINT and SIGTERM are taken by the main thread alone, as soon as they come, so that the
    // port is free once the stopped process is gone (a restart on it follows at once). Blocked
    // before the pool starts its thread, which inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // sigtimedwait below also relies on the block: unblocked, either signal would end the process
    // by default before the final counts are printed.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    testpool::TestPool pool(options);
    // Flushed at once, so that a parent reading through a pipe learns the port while the pool
    // runs; with --port 0 it is the one the system picked.
    std::cout << "listening " << options.address << ":" << pool.port() << std::endl;
    const timespec second{1, 0};
    for (int elapsed = 0;;) {
      const int signal = sigtimedwait(&stops, nullptr, &second);
      if (signal == SIGINT || signal == SIGTERM) break;
      // EAGAIN means a second passed without a signal. The test for a positive interval comes
      // before the counting and keeps the modulo from dividing by zero. With an interval of 30,
      // jobs go out at counts 30, 60 and so on; another failure, such as EINTR, just waits again
      // uncounted.
      if (signal < 0 && errno == EAGAIN && jobInterval > 0 && ++elapsed % jobInterval == 0) {
        pool.announceJob();
      }
    }
    // Every share answered is in the count: nothing is answered once the pool has stopped.
    pool.stop();
    // Read after the stop has joined the pool's thread, so the counts can no longer move.
    const auto stats = pool.statistics();
    std::cout << "accepted " << stats.accepted << " rejected " << stats.rejected << std::endl;
    return 0;
  } catch (const std::exception& error) {
    // Exceptions from the pool's constructor land here too, such as a port already in use, and end
    // with exit code 2.
    return usageError(error.what());
  }
}
