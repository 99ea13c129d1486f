// The config file through the real executable: precedence of the command line over the file
// over the environment, as `config --print` reports it, and bad files that stop `mine` before
// anything starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_test_support.hpp"

namespace vantorick {
namespace {

using testing_support::TempDir;

// Shared by both tests, which splice it into JSON text and, in the first one, also expect it back
// unredacted in the printed settings.
constexpr const char* kWallet = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA";

struct Outcome {
  // Stays -1 when the program did not exit by itself, for example when a signal killed it, so it
  // cannot be mistaken for an exit code.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the bytes unchanged, line ends included. A file that cannot be opened yields an empty
// string rather than an error.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The executable in `directory` with only the given VANTORICK_ variables set.
Outcome runVantorick(const TempDir& directory, const std::vector<std::string>& environment,
                     const std::string& arguments) {
  // The shell changes into the directory first, so relative names such as rig.json, pool-password
  // and the two output files all resolve there. The path sits in single quotes and must not
  // contain one itself.
  std::string command = "cd '" + directory.path().string() + "' && env";
  // Clears what the developer's own shell may have exported. The -u options have to come before
  // the assignments, because env stops reading options at its first operand.
  for (const char* name : {"VANTORICK_CONFIG", "VANTORICK_DEVICE", "VANTORICK_POOL_PASSWORD"}) {
    command += std::string(" -u ") + name;
  }
  for (const auto& variable : environment) command += " '" + variable + "'";
  command += std::string(" ") + VANTORICK_EXECUTABLE + " " + arguments + " >out.txt 2>err.txt";
  // std::system returns a wait status, not the exit code. An exit with 2 typically arrives as 512,
  // and WEXITSTATUS turns it back into 2.
  const int raw = std::system(command.c_str());
  Outcome result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = readAll(directory.path() / "out.txt");
  result.err = readAll(directory.path() / "err.txt");
  return result;
}

// Matches a whole line, so "temp-limit = 70" is not found inside a longer line that ends the same
// way. The newline put in front lets the first line match too; a last line without its newline
// does not count.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(ConfigEndToEnd, TheCommandLineWinsOverTheFileOverTheEnvironment) {
  const TempDir directory;
  const std::string secret = directory.write("pool-password", "s3cret-from-file\n");
  // The password file must be closed to group and others, or the program refuses it and prints no
  // settings.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // The raw string is closed and reopened around kWallet. The second pool URL carries a user and
  // password so that redaction inside a URL is exercised as well.
  directory.write("rig.json", std::string(R"({
    "pool": ["stratum+tcp://a.example:3333", "stratum+ssl://user:pw@b.example:443"],
    "wallet": ")") + kWallet + R"(",
    "worker": "from-file",
    "temp-limit": 85,
    "watchdog": 10,
    "pool-password-file": "pool-password",
    "devices": {"0": {"temp-limit": 70, "batch-nonces": 4096}}
  })");
  // The sources overlap on purpose: worker and temp-limit are in the file and on the command line,
  // the password is in a file and in the environment.
  const Outcome result = runVantorick(directory,
                                      {"VANTORICK_CONFIG=rig.json", "VANTORICK_DEVICE=0",
                                       "VANTORICK_POOL_PASSWORD=s3cret-from-environment"},
                                      "config --print --worker from-command-line --temp-limit 90");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The limit shows two levels at once: 90 from the command line replaces the file's general 85,
  // while the section for device 0 still reports its own 70.
  for (const std::string& line : {
           std::string("config = rig.json  (environment)"),
           std::string("pool = stratum+tcp://a.example:3333,stratum+ssl://[redacted]@b.example:443"
                       "  (file)"),
           "wallet = " + std::string(kWallet) + "  (file)",
           std::string("worker = from-command-line  (command line)"),
           std::string("temp-limit = 90  (command line)"),
           std::string("watchdog = 10  (file)"),
           std::string("devices = 0  (environment)"),  // the file's object selects nothing
           std::string("pool-password-file = pool-password  (file)"),
           std::string("pool-password = [redacted]  (file)"),
           std::string("stats-interval = 60  (default)"),
           std::string("devices.\"0\".batch-nonces = 4096  (file)"),
           std::string("devices.\"0\".temp-limit = 70  (file)"),
       }) {
    EXPECT_TRUE(hasLine(result.out, line)) << line << "\n" << result.out;
  }
  // Both passwords begin with the same text, so one search covers the one that was used and the
  // one that lost.
  EXPECT_EQ(result.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(result.out.find("pw@"), std::string::npos);

  // A device list in the file wins over VANTORICK_DEVICE and loses to --devices; without a
  // password file the environment's password is used.
  directory.write("list.json", R"({"devices": "all"})");
  const Outcome fromFile = runVantorick(
      directory, {"VANTORICK_DEVICE=0", "VANTORICK_POOL_PASSWORD=s3cret-from-environment"},
      "config --print --config list.json");
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_TRUE(hasLine(fromFile.out, "config = list.json  (command line)")) << fromFile.out;
  EXPECT_TRUE(hasLine(fromFile.out, "devices = all  (file)")) << fromFile.out;
  EXPECT_TRUE(hasLine(fromFile.out, "pool-password = [redacted]  (environment)"));
  // With no password variable and no password file, the report falls back to the default.
  const Outcome fromCommandLine = runVantorick(directory, {"VANTORICK_DEVICE=0"},
                                               "config --print --config list.json --devices 0");
  EXPECT_TRUE(hasLine(fromCommandLine.out, "devices = 0  (command line)")) << fromCommandLine.out;
  EXPECT_TRUE(hasLine(fromCommandLine.out, "pool-password = the placeholder  (default)"));
  EXPECT_TRUE(hasLine(fromCommandLine.out, "temp-limit = none  (default)"));
}

// Each bad file ends `mine` with status 2 and its message alone: no usage text, no listener.
TEST(ConfigEndToEnd, MineStartsNothingOnABadFile) {
  const TempDir directory;
  const std::string secret = directory.write("pool-password", "s3cret\n");
  // Group read is enough for a refusal. Only the case that names this file in its configuration
  // depends on the mode.
  ASSERT_EQ(::chmod(secret.c_str(), 0640), 0);
  // An unfinished JSON object ending in a comma; each case appends one bad member and the closing
  // brace. Port 0 asks the system for any free port, so a listener started by mistake would not
  // clash with another.
  const std::string start = std::string(R"({"pool": "stratum+tcp://127.0.0.1:1", "wallet": ")") +
                            kWallet + R"(", "api-bind": "127.0.0.1:0", )";
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {start + R"("temp-limit": 130})",
       "error: rig.json: temp-limit: expected a number from 30 to 120\n"},
      {start + R"("wachdog": 10})",
       "error: rig.json: wachdog: unknown key; did you mean "
       "\"watchdog\"?\n"},
      {start + R"("pool-password": "s3cret"})",
       "error: rig.json: pool-password: a secret does not belong in the config file in the "
       "clear; set VANTORICK_POOL_PASSWORD, or name a file readable only by its owner with "
       "\"pool-password-file\"\n"},
      {start + R"("pool-password-file": "pool-password"})",
       "error: rig.json: pool-password-file pool-password: others than its owner may open it "
       "(mode 0640); make it readable only by its owner: chmod 600 pool-password\n"},
      {start + R"("devices": {"0000:7f:00.0": {"enabled": false}}})",
       "error: rig.json: devices.\"0000:7f:00.0\": no such device; devices present: 0 ("},
  };
  for (const auto& c : cases) {
    // Each round replaces rig.json, so a case sees only its own fault.
    directory.write("rig.json", c.file);
    const Outcome result = runVantorick(directory, {}, "mine --config rig.json --autotune off");
    EXPECT_EQ(result.status, 2) << c.file;
    // Compares only the beginning, because the list of devices after the last message's open
    // bracket depends on the machine.
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace vantorick
