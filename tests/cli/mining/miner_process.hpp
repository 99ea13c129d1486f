// The `vantorick` executable as a child process, its output in files, and what tests of whole
// runs poll it with.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantorick::e2e {

namespace fs = std::filesystem;

constexpr const char* kWallet = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA";
constexpr const char* kPassword = "s3cret pass&word";
constexpr std::int64_t kTableSize = 65536;
// Only a guard against a hang: every wait below ends on what it waits for.
constexpr double kGuardSeconds = 240;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls a condition on files another process writes; the deadline only guards a hang.
inline bool eventually(const std::function<bool()>& condition,
                       double guardSeconds = kGuardSeconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(guardSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One request on a connection of its own; the answer as it came. A token, when not empty, goes
// in the Authorization header as the API asks.
inline std::string httpRequest(std::uint16_t port, const std::string& method,
                               const std::string& path, const std::string& token = {},
                               const std::string& body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, n);
    }
  }
  ::close(fd);
  return response;
}

inline std::string httpGet(std::uint16_t port, const std::string& path,
                           const std::string& token = {}) {
  return httpRequest(port, "GET", path, token);
}

// The body of /v1/status, decoded; a discarded value when there is none.
inline nlohmann::json statusDocument(std::uint16_t port, const std::string& token = {}) {
  const std::string response = httpGet(port, "/v1/status", token);
  const auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  return nlohmann::json::parse(response.substr(body + 4), nullptr, false);
}

// The miner as a child process with its output in files.
class MinerProcess {
 public:
  MinerProcess(const fs::path& directory, const std::string& poolURL,
               const std::vector<std::string>& extra = {},
               const std::vector<std::string>& extraEnvironment = {})
      : directory_(directory) {
    std::vector<std::string> args{
        VANTORICK_EXECUTABLE, "mine",        "--pool",       poolURL,
        "--wallet",           kWallet,       "--autotune",   "off",
        "--api-bind",         "127.0.0.1:0", "--stats-file", events().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> environment{"VANTORICK_TABLE_SIZE=" + std::to_string(kTableSize),
                                         std::string("VANTORICK_POOL_PASSWORD=") + kPassword};
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("VANTORICK_TABLE_SIZE=", 0) != 0 &&
          entry.rfind("VANTORICK_POOL_PASSWORD=", 0) != 0) {
        environment.push_back(entry);
      }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (directory_ / "out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (directory_ / "err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) pid_ = -1;
  }
  ~MinerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  fs::path events() const { return directory_ / "events.jsonl"; }
  std::string out() const { return readFile(directory_ / "out.txt"); }
  std::string err() const { return readFile(directory_ / "err.txt"); }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> records;
    std::ifstream in(events());
    std::string line;
    while (std::getline(in, line)) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded()) records.push_back(record);
    }
    return records;
  }
  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& record : records()) n += record["type"] == type ? 1 : 0;
    return n;
  }

  // The port the statistics endpoint reports on standard error.
  std::uint16_t apiPort() const {
    const std::string marker = "statistics API listening on 127.0.0.1:";
    const std::string text = err();
    const auto at = text.find(marker);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
  }

  void send(int signal) { ::kill(pid_, signal); }

  // Waits for the process to end on its own; its exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Sends the signal and waits for the exit status.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path directory_;
  pid_t pid_ = -1;
};

}  // namespace vantorick::e2e
