/*
 * Collects the settings and environment of a run as a flat string map, and runs git as a child
 * process to learn the revision. The map builder fills in the fixed entries first, then adds
 * optional ones only when their source yields a value. The git helper spawns the program without a
 * shell, reads its output through a pipe under one overall deadline, and reaps the child before
 * judging the result.
 */
#include "cli/run_configuration.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "core/stats/http_server.hpp"
#include "core/common/number_text.hpp"

extern char** environ;

namespace vantorick {
namespace {

std::string machineArchitecture() {
  utsname names{};
  return ::uname(&names) == 0 ? names.machine : "unknown";
}

}  // namespace

std::map<std::string, std::string> runConfigurationFields(
    const std::string& profile, const std::string& prebuild,
    const MetalExecutionConfiguration& configuration, DatasetKernel datasetKernel,
    DatasetScheduling datasetScheduling, const CLITuningResolution& tuning) {
  std::map<std::string, std::string> fields{
      {"profile", profile},
      {"prebuild", prebuild},
      {"batch_nonces", numberText(configuration.batchNonces)},
      {"prebuild_batch_nonces", numberText(configuration.prebuildBatchNonces)},
      {"threadgroup_size", numberText(configuration.searchThreadgroupSize)},
      {"build_chunk_elements", numberText(configuration.synchronousBuildChunkElements)},
      {"prefetch_chunk_elements", numberText(configuration.prefetchBuildChunkElements)},
      {"dataset_threadgroup_size", numberText(configuration.datasetThreadgroupSize)},
      {"dataset_kernel", std::string(text(datasetKernel))},
      {"dataset_scheduling", std::string(text(datasetScheduling))},
      {"search_pipeline_depth", numberText(configuration.searchPipelineDepth)},
      {"build_pipeline_depth", numberText(configuration.buildPipelineDepth)},
      {"gpu_architecture", tuning.fingerprint.architectureName},
      {"gpu_generation", std::string(text(tuning.fingerprint.generation))},
      {"gpu_family", tuning.fingerprint.familyName()},
      {"os_build", tuning.fingerprint.operatingSystemBuild},
      {"autotune_mode", std::string(text(tuning.mode))},
      {"tuning_provenance", std::string(text(tuning.resolved.summaryProvenance()))},
      // The machine's real architecture rather than a fixed one.
      {"architecture", machineArchitecture()},
      {"os_version", operatingSystemVersionText()},
  };
  if (tuning.resolved.cacheKey) fields.emplace("autotune_cache_key", *tuning.resolved.cacheKey);
  for (const auto& [key, provenance] : tuning.resolved.provenance) {
    fields.emplace("tuning_source_" + key, std::string(text(provenance)));
  }
  if (const auto digest = executableSHA256()) fields.emplace("executable_sha256", *digest);
  if (const auto revision = gitOutput({"rev-parse", "HEAD"})) {
    fields.emplace("worktree_revision", *revision);
    // Untracked files are left out, so only changes to tracked files produce output; for an
    // unchanged tree gitOutput returns an empty string.
    const auto status = gitOutput({"status", "--porcelain", "--untracked-files=no"});
    fields.emplace("worktree_dirty", booleanText(status && !status->empty()));
  }
  return fields;
}

std::optional<std::string> gitOutput(const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeout,
                                     const std::string& executable) {
  int pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the spawned program. The copy that dup2 places
  // on standard output lacks the flag and stays open there.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{executable, "--no-optional-locks", "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // These pointers refer into the strings of argv, so argv must not change until posix_spawn has
  // returned. The null entry ends the list.
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t child = 0;
  const int spawned =
      ::posix_spawn(&child, executable.c_str(), &actions, nullptr, pointers.data(), environ);
  // The parent also gives up its own write end here; while it stayed open, read would never report
  // end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return std::nullopt;
  }
  std::string output;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is recomputed on each pass, so a child that trickles output cannot stretch the
    // limit: with a 5000 ms timeout and 1200 ms spent, poll waits at most 3800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This test also keeps a negative value from reaching poll, which would take it as a wait
    // without limit.
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd readable{pipe[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    char buffer[4096];
    const auto n = ::read(pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  // The kill has to precede waitpid, which would otherwise block until the child ended by itself.
  // Waiting happens after a timeout too, so no zombie process is left.
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!isValidUTF8(output)) return std::nullopt;
  const auto first = output.find_first_not_of(" \t\r\n\v\f");
  // Output of nothing but whitespace gives an empty string rather than nullopt, which lets a
  // caller tell a silent success from a failure.
  if (first == std::string::npos) return std::string();
  const auto last = output.find_last_not_of(" \t\r\n\v\f");
  return output.substr(first, last - first + 1);
}

}  // namespace vantorick
