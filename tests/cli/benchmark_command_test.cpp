/*
 * Runs the benchmark command end to end and checks its output, event log, HTTP endpoint and
 * failure messages. Most tests go through runCli. Those that need a fake thermal reading or tuner
 * call runBenchmark directly, and those that query a live endpoint or need their own environment
 * start the real executable as a child. The event log is the common witness: each test with a log
 * reads it back once the run is over and compares it with what was printed.
 */
#include "cli/benchmark_command.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/cli_test_support.hpp"
#include "cli/run_configuration.hpp"
#include "core/stats/api_access.hpp"
#include "core/stats/http_server.hpp"
#include "core/stats/miner_snapshot.hpp"

// POSIX leaves this declaration to the program; the children started below inherit their
// environment through it.
extern char** environ;

namespace vantorick {
namespace {

using nlohmann::json;
using testing_support::runCli;
using testing_support::TempDir;

// Small sizes keep each run short, and port 0 lets the system choose a free port. Two tests below
// look for the exact bind text to replace it, so a change here must be made there too.
const std::vector<std::string> kSmall{"--table-size", "65536", "--batch-nonces", "16384",
                                      "--autotune",   "off",   "--api-bind",     "127.0.0.1:0"};

std::vector<std::string> benchmark(std::vector<std::string> extra) {
  std::vector<std::string> arguments{"benchmark"};
  arguments.insert(arguments.end(), kSmall.begin(), kSmall.end());
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Every line must be complete JSON, since parse throws otherwise. A log that cannot be opened
// gives an empty vector, which is why callers check the size before they use front or back.
std::vector<json> events(const std::string& path) {
  std::vector<json> found;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) found.push_back(json::parse(line));
  return found;
}

std::vector<std::string> types(const std::vector<json>& events) {
  std::vector<std::string> found;
  for (const auto& event : events) found.push_back(event["type"]);
  return found;
}

TEST(BenchmarkCommandTest, RunsAndReportsThroughEveryChannel) {
  TempDir directory;
  const std::string log = (directory.path() / "events.jsonl").string();
  const auto result = runCli(benchmark({"--duration", "2", "--stats-file", log}));
  ASSERT_EQ(result.status, 0) << result.err;
  // The trailing newline and end anchor require this line to be the last output. Group 1, the
  // verified count, is compared further down with the session_ended event.
  const std::regex last(
      R"(\nBenchmark complete: \d+\.\d\d MH/s, (\d+) CPU-verified candidates \(timed after )"
      R"(compiling the kernels and a \d+\.\d\d s warm-up search\)\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match, last)) << result.out;
  // Off a terminal every status line is a line of its own, with no carriage return.
  EXPECT_EQ(result.out.find('\r'), std::string::npos);
  // The match begins at the newline that ends the last status line, so cutting it off leaves
  // status lines only.
  std::istringstream lines(result.out.substr(0, result.out.size() - match.length(0)));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      EXPECT_NE(line.find("verified="), std::string::npos) << line;
    }
  }
  EXPECT_NE(result.err.find("statistics API listening on 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;

  const auto written = events(log);
  ASSERT_GE(written.size(), 3u);
  const auto kinds = types(written);
  EXPECT_EQ(kinds.front(), "session_started");
  EXPECT_EQ(kinds[1], "dataset_completed");
  EXPECT_EQ(kinds.back(), "session_ended");
  // The loop covers what lies between the dataset and the end of the session; with exactly three
  // events it checks nothing.
  for (std::size_t i = 2; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "statistics_sample");
  for (const auto& event : written) {
    EXPECT_EQ(event["sessionID"], written.front()["sessionID"]);
    EXPECT_EQ(event["schemaVersion"], 1);
  }
  const json& started = written.front()["fields"];
  EXPECT_EQ(started["mode"], "benchmark");
  EXPECT_EQ(started["table_size"], "65536");
  EXPECT_EQ(started["prebuild"], "off");
  EXPECT_EQ(started["height"], "614399");
  EXPECT_EQ(started["batch_nonces"], "16384");
  EXPECT_EQ(started["search_kernel"], "search");
  EXPECT_EQ(started["autotune_mode"], "off");
  // A SHA-256 digest written in hexadecimal has 64 digits.
  EXPECT_EQ(started["executable_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(written[1]["fields"]["height"], "614399");
  EXPECT_EQ(written[1]["fields"]["source"], "built");
  const json& ended = written.back()["fields"];
  // Field values are strings in the log, so the printed digits are compared as text.
  EXPECT_EQ(ended["verified_candidates"], match[1].str());
  EXPECT_EQ(ended["rejected_candidates"], "0");
  EXPECT_EQ(ended["dropped_candidates"], "0");
  EXPECT_EQ(ended["thermal_pauses"], "0");
  EXPECT_TRUE(ended.contains("warm_up_seconds"));
  EXPECT_EQ(ended["state"], "stopped");
  EXPECT_NE(ended["nonces"], "0");
}

// A hot device slows the efficiency profile down (a pause before each batch) but never stops
// it searching: the run ends with work done and says that its rate was throttled.
TEST(BenchmarkCommandTest, HotDevicePausesButStillSearches) {
  for (const ThermalState state : {ThermalState::serious, ThermalState::critical}) {
    SCOPED_TRACE(static_cast<int>(state));
    TempDir directory;
    const std::string log = (directory.path() / "events.jsonl").string();
    std::ostringstream out, err;
    CommandIO io{out, err};
    std::int64_t readings = 0;
    // The command is called directly, not through runCli, to pass in a thermal reading that always
    // reports the hot state.
    runBenchmark(parseCommandLine(benchmark({"--duration", "1", "--profile", "efficiency",
                                             "--search-pipeline-depth", "1", "--stats-file", log})),
                 io, resolveBenchmarkTuning, [&] {
                   ++readings;
                   return state;
                 });
    EXPECT_GT(readings, 0);
    const auto written = events(log);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back()["type"], "session_ended");
    const json& ended = written.back()["fields"];
    EXPECT_EQ(ended["state"], "stopped");
    EXPECT_NE(ended["nonces"], "0");
    // Each reading reports a hot device, so each must lead to exactly one pause. The event and the
    // warning are both held to the same counter.
    EXPECT_EQ(ended["thermal_pauses"], std::to_string(readings));
    EXPECT_NE(out.str().find("Benchmark complete: "), std::string::npos) << out.str();
    EXPECT_NE(err.str().find("warning: the device was hot: the search paused " +
                             std::to_string(readings) + " times, so the rate is throttled\n"),
              std::string::npos)
        << err.str();
  }
}

TEST(BenchmarkCommandTest, JsonPrintsOnlyTheFinalSnapshot) {
  const auto result = runCli(benchmark({"--duration", "1", "--json"}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find('\r'), std::string::npos);
  ASSERT_EQ(result.out.back(), '\n');
  // parse throws on text before or after the object, so this line also proves that no status line
  // or summary was printed.
  const auto snapshot = json::parse(result.out).get<MinerSnapshot>();
  EXPECT_EQ(snapshot.mode, MinerMode::benchmark);
  EXPECT_EQ(snapshot.state, MinerState::stopped);
  EXPECT_GT(snapshot.nonces, 0u);
  EXPECT_EQ(snapshot.datasetActivations, 1);
  EXPECT_TRUE(snapshot.device.has_value());
  EXPECT_TRUE(snapshot.tuning.has_value());
}

TEST(BenchmarkCommandTest, HeightChangesBuildTheNextHeightInTheBackground) {
  TempDir directory;
  const std::string log = (directory.path() / "events.jsonl").string();
  // Two-second heights in a six-second run leave room for more than one change, but the checks
  // below require only one, because building takes longer on slow devices.
  const auto result = runCli(benchmark(
      {"--duration", "6", "--prebuild", "on", "--height-interval", "2", "--stats-file", log}));
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::pair<std::string, std::string>> datasets;  // type, height
  for (const auto& event : events(log)) {
    if (event["type"] == "dataset_completed" || event["type"] == "dataset_prefetch_started") {
      datasets.emplace_back(event["type"], event["fields"]["height"]);
    }
  }
  // Each activation of height h is followed by the background build of h + 1.
  ASSERT_GE(datasets.size(), 4u);  // the start height and at least one change
  // An even count means that the last activation too was followed by its background build.
  ASSERT_EQ(datasets.size() % 2, 0u);
  for (std::size_t i = 0; i < datasets.size(); i += 2) {
    // Events come in pairs, so i / 2 is the number of height changes so far: i = 2 expects height
    // 614400 completed and then 614401 started.
    const auto height = 614399 + static_cast<std::int64_t>(i / 2);
    EXPECT_EQ(datasets[i],
              std::make_pair(std::string("dataset_completed"), std::to_string(height)));
    EXPECT_EQ(datasets[i + 1],
              std::make_pair(std::string("dataset_prefetch_started"), std::to_string(height + 1)));
  }
}

// Sets an environment variable for one scope (the tests of this program run one at a time).
class ScopedVariable {
 public:
  // The old value is copied before anything changes, because setenv may invalidate the pointer
  // that getenv returned. A value of nullopt removes the variable. Only the name's pointer is
  // kept, so the name must outlive this object.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again, not left behind as an empty one.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of its own scope.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The temporary stream closes the file at the end of its statement, so the content is complete
// before the mode is set. chmod gives the exact mode whatever the umask is, which matters because
// the tests depend on the permission bits.
std::string tokenFile(const TempDir& directory, const std::string& name, mode_t mode) {
  const std::string path = (directory.path() / name).string();
  std::ofstream(path) << "s3cret-token\n";
  ::chmod(path.c_str(), mode);
  return path;
}

// Bind and token errors are usage errors of both commands, before tuning or any dataset; no
// message shows the token.
TEST(BenchmarkCommandTest, BindAndTokenErrorsStopBeforeAnyDatasetIsBuilt) {
  const TempDir directory;
  const std::string shared = tokenFile(directory, "shared", 0640);
  const std::string beyond = ": set VANTORICK_API_TOKEN or pass --api-token-file FILE";
  // A variable of nullopt means that the token variable is absent during the case; message is the
  // text expected right after "error: ".
  struct Case {
    std::vector<std::string> options;
    std::optional<std::string> variable;
    std::string message;
  };
  const Case cases[] = {
      {{"--api-bind", "0.0.0.0:4078"},
       std::nullopt,
       "Statistics API may only bind to loopback without a token, not 0.0.0.0" + beyond},
      {{"--api-bind", "[::]:4078"},
       "",
       "Statistics API may only bind to loopback without a token, not [::]" + beyond},
      {{"--api-bind", "127.0.0.1"}, std::nullopt, "Invalid API bind address: 127.0.0.1"},
      {{"--api-bind", "0.0.0.0:0", "--api-token-file", shared},
       std::nullopt,
       "The API token file " + shared +
           " must not be accessible to group or others (chmod 600 it)"},
      {{"--api-bind", "0.0.0.0:0"},
       "s3cret token",
       "The API token from VANTORICK_API_TOKEN must be 1 to 1024 printable ASCII characters "
       "without spaces"},
  };
  const std::vector<std::vector<std::string>> commands{
      {"benchmark", "--autotune", "off"},
      {"mine", "--pool", "stratum+tcp://127.0.0.1:1", "--wallet",
       "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA", "--autotune", "off"}};
  for (const auto& c : cases) {
    const ScopedVariable variable(kAPITokenVariable, c.variable);
    // Each command is copied here because the options are appended to it; a reference would carry
    // the options of one case into the next.
    for (auto arguments : commands) {
      arguments.insert(arguments.end(), c.options.begin(), c.options.end());
      const auto result = runCli(arguments);
      EXPECT_EQ(result.status, 2) << arguments[0] << " " << c.message;
      // Only the beginning is compared, since more text may follow the error line.
      EXPECT_TRUE(result.err.starts_with("error: " + c.message + "\n")) << result.err;
      // The fragment occurs in the file's token as well as in the variable's value, so one search
      // covers both sources.
      EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
}

// A free loopback port, found by binding port 0 and releasing it again.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks bind for any free one, and getsockname then writes the chosen port back
  // into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sends the bytes over a new connection and reads until the server closes it or 30 s pass without
// data. A refused connection gives an empty string, which lets the polling loops below start
// before the server listens.
std::string request(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // If the server has already closed the connection, MSG_NOSIGNAL makes send fail instead of
  // raising SIGPIPE, which would end the whole test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  }
  ::close(fd);
  return response;
}

// Skips the four bytes of the blank line that ends the headers; a response without one gives an
// empty body.
std::string body(const std::string& response) {
  const auto split = response.find("\r\n\r\n");
  return split == std::string::npos ? "" : response.substr(split + 4);
}

// A loopback port held by a listener of the test, as a second miner on the host holds it.
class BusyPort {
 public:
  // Nothing ever accepts a connection: listening alone is enough to make another bind to this port
  // fail.
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closing the socket frees the port, so the object must live until the last command has been
  // tried.
  ~BusyPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A busy --api-bind fails in one line without the usage text, before tuning or any GPU work:
// with an empty cache, tuning first would print its progress lines.
TEST(BenchmarkCommandTest, BusyAPIPortFailsInOneLineBeforeTuning) {
  const BusyPort busy;
  // Port 0 would mean that the setup failed, and the commands would then bind any free port
  // instead of meeting a busy one.
  ASSERT_NE(busy.port(), 0);
  const std::string bind = "127.0.0.1:" + std::to_string(busy.port());
  // The system's own error text is used, so the expected line does not depend on the platform's
  // wording.
  const std::string expected = "error: Statistics API cannot listen on " + bind + ": " +
                               std::make_error_code(std::errc::address_in_use).message() + "\n";
  TempDir directory;
  const std::string cache = (directory.path() / "autotune.json").string();
  const std::vector<std::string> tuned{"--autotune",       "auto", "--autotune-budget", "30",
                                       "--autotune-cache", cache,  "--api-bind",        bind};
  std::vector<std::vector<std::string>> commands{
      {"benchmark", "--duration", "1", "--table-size", "65536", "--batch-nonces", "16384"},
      {"mine", "--pool", "stratum+tcp://127.0.0.1:1", "--wallet",
       "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA"}};
  // The commands are extended in place, unlike in the token test, because commands[0] is used
  // again below with its tuning and bind options.
  for (auto& arguments : commands) {
    arguments.insert(arguments.end(), tuned.begin(), tuned.end());
    const auto result = runCli(arguments);
    EXPECT_EQ(result.status, 2) << arguments[0];
    EXPECT_EQ(result.err, expected) << arguments[0];
    EXPECT_EQ(result.out, "") << arguments[0];
  }
  // The child runs above show only the output. This direct call passes in a tuner that records
  // being asked, which proves the order of the steps.
  bool tuningAsked = false;
  std::ostringstream out, err;
  CommandIO io{out, err};
  const BenchmarkTuning tuning = [&](const ParsedCommandLine&, const BenchmarkSettings&,
                                     CommandIO&) {
    tuningAsked = true;
    return CLITuningResolution{};
  };
  // The listen error leaves runBenchmark as an exception of its own type, before the tuner is
  // asked.
  EXPECT_THROW(
      runBenchmark(parseCommandLine(commands[0]), io, tuning, [] { return ThermalState::nominal; }),
      HTTPListenError);
  EXPECT_FALSE(tuningAsked);
  EXPECT_FALSE(std::filesystem::exists(cache));
}

// The endpoint of a running benchmark (a child process, ended by a signal once checked).
TEST(BenchmarkCommandTest, EndpointServesWhileTheBenchmarkRuns) {
  TempDir directory;
  const std::uint16_t port = freePort();
  const std::string log = (directory.path() / "events.jsonl").string();
  std::vector<std::string> arguments{VANTORICK_EXECUTABLE};
  for (const auto& argument : benchmark({"--duration", "600", "--stats-file", log})) {
    // The port has to be known before the start, because this child's standard error is not
    // captured. The next test reads the port from there instead.
    arguments.push_back(argument == "127.0.0.1:0" ? "127.0.0.1:" + std::to_string(port) : argument);
  }
  // The pointers refer to the strings in arguments, which must therefore stay unchanged until the
  // child has been started. posix_spawn needs the null pointer at the end.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's status lines would otherwise mix with the test report.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Wait (hang guard only) until the benchmark reports searching.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string health;
  // While the child is still starting, request returns an empty string or another state, so the
  // loop asks again every 50 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    health = request(port, "GET /healthz HTTP/1.1\r\n\r\n");
    if (body(health) == "{\"ok\":true,\"state\":\"searching\"}\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop also ends at its deadline, so the last answer is checked once more here.
  EXPECT_EQ(body(health), "{\"ok\":true,\"state\":\"searching\"}\n");

  const auto status = json::parse(body(request(port, "GET /v1/status HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(status.get<MinerSnapshot>().mode, MinerMode::benchmark);
  const auto devices = json::parse(body(request(port, "GET /v1/devices HTTP/1.1\r\n\r\n")));
  EXPECT_TRUE(devices.is_array());
  EXPECT_FALSE(devices.empty());
  // A doubled space, an unsupported protocol version, a wrong method and a query string: the test
  // asks only that none is answered with 200, not for a particular error.
  for (const std::string malformed :
       {"GET  /metrics HTTP/1.1\r\n\r\n", "GET /metrics HTTP/2.0\r\n\r\n",
        "POST /metrics HTTP/1.1\r\n\r\n", "GET /metrics?a HTTP/1.1\r\n\r\n"}) {
    EXPECT_FALSE(request(port, malformed).starts_with("HTTP/1.1 200")) << malformed;
  }
  // 9000 bytes without a line end go past the server's limit for a request head, which HTTP
  // reports with status 431.
  EXPECT_TRUE(request(port, std::string(9000, 'x')).starts_with("HTTP/1.1 431 "));

  const std::string metrics = (directory.path() / "metrics.txt").string();
  // The temporary stream is closed at the end of this statement, so the file is complete when
  // promtool reads it.
  std::ofstream(metrics) << body(request(port, "GET /metrics HTTP/1.1\r\n\r\n"));
  // Complaints about missing help text are filtered out and the remaining non-empty lines are
  // counted, so a count of 0 means that promtool found nothing else.
  const std::string check = "/usr/bin/promtool check metrics < " + metrics + " 2>&1 | " +
                            "grep -v 'no help text' | grep -c . ";
  FILE* pipe = ::popen(check.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char count[32] = {};
  ASSERT_NE(std::fgets(count, sizeof count, pipe), nullptr);
  ::pclose(pipe);
  EXPECT_STREQ(count, "0\n");

  ::kill(child, SIGTERM);
  int wait = 0;
  ASSERT_EQ(::waitpid(child, &wait, 0), child);
  // The signal ends the process before it can close its session, so only the first event of the
  // log is checked below.
  EXPECT_TRUE(WIFSIGNALED(wait));
  const auto written = events(log);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front()["type"], "session_started");
}

// A benchmark bound to every address with a token: reached through loopback, it answers only
// requests that carry the token (the probe aside), and never shows the token.
TEST(BenchmarkCommandTest, ALANBindWithATokenServesThroughLoopback) {
  TempDir directory;
  const std::string token = tokenFile(directory, "token", 0600);
  const std::string errors = (directory.path() / "err.txt").string();
  std::vector<std::string> arguments{VANTORICK_EXECUTABLE};
  for (const auto& argument : benchmark({"--duration", "600", "--api-token-file", token})) {
    // Port 0 stays in use here, because the port chosen by the system can be read from the
    // captured standard error.
    arguments.push_back(argument == "127.0.0.1:0" ? "0.0.0.0:0" : argument);
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The child keeps writing while the test polls, so each call reads the whole file again.
  const auto readErrors = [&] {
    std::ifstream in(errors);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // The chosen port, then searching (hang guard only).
  const std::regex listening("statistics API listening on 0\\.0\\.0\\.0:(\\d+)\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::uint16_t port = 0;
  std::string health;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch found;
    const std::string text = readErrors();
    // The pattern ends in a newline, so a port number that is only partly written does not match.
    // Once found, the port is kept and the search is skipped.
    if (port == 0 && std::regex_search(text, found, listening)) {
      port = static_cast<std::uint16_t>(std::stoi(found[1]));
    }
    if (port != 0) {
      health = request(port, "GET /healthz HTTP/1.1\r\n\r\n");
      if (body(health) == "{\"ok\":true,\"state\":\"searching\"}\n") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(port, 0) << readErrors();
  EXPECT_EQ(body(health), "{\"ok\":true,\"state\":\"searching\"}\n");
  const std::string status = "GET /v1/status HTTP/1.1\r\n";
  EXPECT_TRUE(request(port, status + "\r\n").starts_with("HTTP/1.1 401 "));
  // A true prefix of the token must be refused like a missing one, so a comparison that stops
  // early would show up here.
  EXPECT_TRUE(
      request(port, status + "Authorization: Bearer s3cret\r\n\r\n").starts_with("HTTP/1.1 401 "));
  const std::string answer = request(port, status + "Authorization: Bearer s3cret-token\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
  EXPECT_EQ(json::parse(body(answer)).get<MinerSnapshot>().mode, MinerMode::benchmark);
  // The benchmark has no control.
  EXPECT_TRUE(request(port,
                      "POST /v1/control/stop HTTP/1.1\r\nAuthorization: Bearer "
                      "s3cret-token\r\n\r\n")
                  .starts_with("HTTP/1.1 403 "));

  ::kill(child, SIGTERM);
  int wait = 0;
  ASSERT_EQ(::waitpid(child, &wait, 0), child);
  // The file is searched after the child has ended, so the check covers everything it wrote,
  // including during the refused requests.
  EXPECT_EQ(readErrors().find("s3cret"), std::string::npos);
}

// The largest batch at the benchmark's verification target (2^240 - 1) finds about 256
// candidates, and the first batch of this run (nonces 0 to 2^24 - 1) holds 270: they cannot all
// fit the result buffer. The rest are counted as dropped, and the run still ends with its final
// record.
TEST(BenchmarkCommandTest, LargestBatchCountsTheCandidatesThatDoNotFit) {
  TempDir directory;
  const std::string log = (directory.path() / "events.jsonl").string();
  // 16777216 is 2^24. A 256-bit hash lies below 2^240 once in 2^16 nonces on average, which gives
  // the expected 2^24 / 2^16 = 256 candidates. Depth 1 leaves one batch in flight at a time.
  const auto result = runCli({"benchmark", "--table-size", "65536", "--batch-nonces", "16777216",
                              "--search-pipeline-depth", "1", "--duration", "1", "--autotune",
                              "off", "--api-bind", "127.0.0.1:0", "--stats-file", log});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto written = events(log);
  ASSERT_FALSE(written.empty());
  ASSERT_EQ(written.back()["type"], "session_ended");
  const json& ended = written.back()["fields"];
  EXPECT_EQ(ended["state"], "stopped");
  EXPECT_EQ(ended["rejected_candidates"], "0");
  const std::int64_t dropped = std::stoll(ended["dropped_candidates"].get<std::string>());
  const std::int64_t verified = std::stoll(ended["verified_candidates"].get<std::string>());
  EXPECT_GT(dropped, 0);
  // Each batch of 2^24 nonces keeps 256; the run searched whole batches only.
  const std::int64_t batches = std::stoll(ended["nonces"].get<std::string>()) / 16777216;
  EXPECT_GE(batches, 1);
  // This is only an upper bound, because a later batch may hold fewer than 256 candidates.
  EXPECT_LE(verified, 256 * batches);
  std::vector<json> reports;
  for (const auto& event : written) {
    if (event["type"] == "candidates_dropped") reports.push_back(event["fields"]);
  }
  ASSERT_EQ(reports.size(), 1u);  // once per run; the count holds every one
  EXPECT_EQ(reports[0]["base_nonce"], "0");
  EXPECT_EQ(reports[0]["nonce_count"], "16777216");
  EXPECT_EQ(reports[0]["kept"], "256");
  // 270 found less 256 kept. The number belongs to these exact inputs, so a change of table size
  // or start height needs a new count.
  EXPECT_EQ(reports[0]["dropped"], "14");
  // The warning gives the total of the whole run, while the single event above describes the first
  // batch only.
  EXPECT_NE(result.err.find("warning: " + std::to_string(dropped) +
                            " GPU candidates did not fit the result buffer"),
            std::string::npos)
      << result.err;
}

// A run that fails (here: a table larger than any device) still ends its session in the log.
TEST(BenchmarkCommandTest, AFailedRunStillEndsItsSession) {
  TempDir directory;
  const std::string log = (directory.path() / "events.jsonl").string();
  // 4294967295 is 2^32 - 1, the largest value of an unsigned 32-bit integer.
  const auto result =
      runCli({"benchmark", "--table-size", "4294967295", "--duration", "1", "--autotune", "off",
              "--api-bind", "127.0.0.1:0", "--stats-file", log});
  ASSERT_EQ(result.status, 2);
  // Refused for its buffers or its working set, depending on the device's limits.
  ASSERT_TRUE(result.err.find("\nerror: Autolykos dataset") != std::string::npos) << result.err;
  const auto written = events(log);
  // No dataset_completed appears, because the run fails while the dataset is being prepared; the
  // session is still closed after the error.
  EXPECT_EQ(types(written),
            (std::vector<std::string>{"session_started", "error", "session_ended"}));
  // The comparison above does not stop the test when it fails, so this check guards the indexing
  // below.
  ASSERT_EQ(written.size(), 3u);
  // The event carries the same text as the error line.
  const std::string message = written[1]["fields"]["message"];
  EXPECT_TRUE(message.starts_with("Autolykos dataset")) << message;
  EXPECT_NE(result.err.find("\nerror: " + message), std::string::npos) << result.err;
  EXPECT_EQ(written[2]["fields"]["state"], "failed");
  EXPECT_EQ(written[2]["fields"]["nonces"], "0");
}

// A child process: its exit status, standard output and standard error.
struct ChildResult {
  // Stays -1 when the child could not be started or was ended by a signal, so it cannot be
  // mistaken for an exit status.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable to its end and waits without a time limit. The output files have fixed names
// in the directory, so a second run there overwrites the first one's.
ChildResult runChild(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& extraEnvironment, const TempDir& directory) {
  std::vector<std::string> all{VANTORICK_EXECUTABLE};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The extra entries go before the inherited ones: where a name occurs twice, getenv in glibc
  // returns the first match, so the test's value wins.
  std::vector<std::string> environment(extraEnvironment);
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  // As with argv, the pointers refer to strings owned by the vector, so it must be complete before
  // they are taken.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Files are used instead of pipes, so the child cannot block on a full pipe while the parent
  // sits in waitpid.
  const std::string out = (directory.path() / "child.out").string();
  const std::string err = (directory.path() / "child.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  ChildResult result;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  int wait = 0;
  if (::waitpid(child, &wait, 0) == child && WIFEXITED(wait)) result.status = WEXITSTATUS(wait);
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

// A cold device compiles its kernels at their first use; compilation on a CPU device takes
// seconds, which inside the timed search left a one-second run at 0.00 MH/s. The compiler's
// cache is disabled, so every run here is cold.
TEST(BenchmarkCommandTest, ShortRunOnAColdDeviceReportsARateAboveZero) {
  TempDir directory;
  const auto result = runChild(
      benchmark({"--duration", "1", "--search-pipeline-depth", "1"}),
      {"POCL_KERNEL_CACHE=0", "POCL_CACHE_DIR=" + (directory.path() / "pocl").string()}, directory);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::regex last(R"(Benchmark complete: (\d+\.\d\d) MH/s, \d+ CPU-verified candidates )"
                        R"(\(timed after compiling the kernels and a (\d+\.\d\d) s warm-up)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match, last)) << result.out;
  // The rate is read as printed, so a tiny rate that shows as 0.00 fails too.
  EXPECT_GT(std::stod(match[1].str()), 0.0) << result.out;
}

TEST(BenchmarkCommandTest, LongDurationsSaturateInsteadOfOverflowing) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // This is the largest int64 value. Counted in seconds it lies far beyond what a clock with
  // nanosecond ticks can hold, so a plain addition would overflow.
  constexpr std::int64_t kLongest = 9223372036854775807;
  EXPECT_EQ(saturatingAdd(now, kLongest), Clock::time_point::max());
  // A time that is already at the maximum must stay there, not wrap around into the past.
  EXPECT_EQ(saturatingAdd(saturatingAdd(now, kLongest), kLongest), Clock::time_point::max());
  EXPECT_EQ(saturatingAdd(now, 10), now + std::chrono::seconds(10));
  EXPECT_GT(saturatingAdd(now, kLongest), now);
  const auto settings = parseBenchmarkSettings(parseCommandLine(
      std::vector<std::string>{"benchmark", "--duration", "9223372036854775807",
                               "--height-interval", "9223372036854775807", "--prebuild", "on"}));
  // The interval is as long as the run itself, so no height change falls inside it, and working
  // that out must not overflow either.
  EXPECT_EQ(settings.heightAdvances(), 0);
}

TEST(GitOutputTest, GivesTrimmedOutputOrNothing) {
  TempDir directory;
  // exec replaces the shell with sleep, so the process that has to be stopped is the sleeping one
  // itself and no grandchild is left behind.
  const std::string slow = directory.write("slow", "#!/bin/sh\nexec sleep 600\n");
  ::chmod(slow.c_str(), 0700);
  // Searching backwards from position 0 tests for a prefix, and value_or turns a missing result
  // into a failed check instead of an exception.
  EXPECT_EQ(gitOutput({"--version"}).value_or("").rfind("git version ", 0), 0u);
  // A command that exits with an error and a program that does not exist both give nullopt, so
  // callers need no separate handling.
  EXPECT_FALSE(gitOutput({"no-such-subcommand"}).has_value());
  EXPECT_FALSE(gitOutput({"--version"}, std::chrono::seconds(5), "/nonexistent/git").has_value());
  // A child that outlives its time-out is stopped and gives nothing.
  EXPECT_FALSE(gitOutput({"status"}, std::chrono::milliseconds(100), slow).has_value());
}

}  // namespace
}  // namespace vantorick
