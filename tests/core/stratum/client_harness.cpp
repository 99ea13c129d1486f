/*
 * Sets up network conditions that a normal test pool cannot give: a port that leaves connection
 * requests unanswered, and a second run of the current test in its own network and mount
 * namespaces. Two more helpers watch kernel state, one by polling a condition and one by counting
 * unanswered connects in /proc/net/tcp. The code needs Linux and the unshare program.
 */
#include "core/stratum/client_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vantorick {

namespace {

// Takes numeric IPv4 text only, since inet_pton does not resolve names.
sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Spawns a program and gives its exit status, or -1.
int run(const std::vector<std::string>& arguments, char** environment) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environment) != 0) return -1;
  int status = 0;
  // Death by a signal also gives -1, so a crashed child never passes for exit status 0.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr const char* kChildVariable = "VANTORICK_PRIVATE_NAMESPACES";

}  // namespace

SilentListener::SilentListener(const std::string& address, std::uint16_t port) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto a = socketAddress(address, port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 0) != 0) {
    ADD_FAILURE() << "cannot listen on " << address << ":" << port;
    return;
  }
  socklen_t length = sizeof a;
  // With port 0 the kernel chooses one at bind; reading it back gives the filler its target.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
  // One connection fills the queue of a backlog of 0.
  filler_ = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "cannot fill the listener's queue";
  }
}

SilentListener::~SilentListener() {
  // Descriptors start at -1, so after an early return in the constructor only what was opened is
  // closed.
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
}

bool pollUntil(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition comes before the clock, so it is checked at least once even with 0 seconds.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::size_t pendingConnects(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  std::size_t count = 0;
  char remote[16];
  // The address is in hexadecimal as a little-endian machine stores it, and the port has four
  // digits: 3333 becomes 0D05.
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "02") ++count;  // SYN_SENT
  }
  return count;
}

bool inPrivateNamespaces(const std::string& hosts) {
  // The parent sets this variable below; without it each child would start another.
  if (std::getenv(kChildVariable) != nullptr) {
    // The child: bring loopback up and put the hosts file in place.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    ioctl(s, SIOCGIFFLAGS, &request);
    request.ifr_flags |= IFF_UP;
    EXPECT_EQ(ioctl(s, SIOCSIFFLAGS, &request), 0) << "cannot bring loopback up";
    close(s);
    if (!hosts.empty()) {
      const auto file =
          std::filesystem::temp_directory_path() / ("vantorick-hosts-" + std::to_string(getpid()));
      std::ofstream(file) << hosts;
      EXPECT_EQ(mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
          << "cannot bind a hosts file";
      // The bind mount keeps the file's content reachable after its name is gone.
      std::filesystem::remove(file);
    }
    return true;
  }
  // A trial run tells missing permission apart from a failing test.
  if (run({"unshare", "-n", "-m", "true"}, environ) != 0) {
    // GTEST_SKIP returns without a value, so it needs a void function around it.
    [] {
      GTEST_SKIP() << "private network namespaces are not allowed here (unshare -n -m failed); "
                      "this test needs them to take loopback down and to name test addresses";
    }();
    return false;
  }
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> environment{std::string(kChildVariable) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken once the vector is complete, because growth could move the strings.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Resolved here, because within unshare the link would name that program instead.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(run({"unshare", "-n", "-m", self, filter, "--gtest_brief=1"}, envp.data()), 0)
      << "the test failed in its namespaces (its output is above)";
  return false;
}

}  // namespace vantorick
