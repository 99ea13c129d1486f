/*
 * Recomputes a stored proof-of-work hit and compares it with the one recorded in a JSON fixture.
 * The command handler first loads the fixture, which reads the whole file and checks the type of
 * each field, then hands it to the replay step, which decodes the hex and runs the hash. Trouble
 * with the file or its JSON shape raises FixtureReadError; undecodable hex and a differing hit
 * raise a CLIError, so hex text is not examined until the replay step.
 */
#include "cli/replay.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/cli_error.hpp"
#include "cli/commands.hpp"
#include "cli/usage.hpp"
#include "core/pow/autolykos.hpp"
#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

class FixtureReadError : public Error {
 public:
  using Error::Error;
};

// Fixtures are a few hundred bytes; the cap keeps a device file from exhausting memory.
constexpr std::size_t kMaximumFixtureBytes = 16 * 1024 * 1024;

std::string readWholeFile(const std::string& path) {
  const auto failure = [&path](const std::string& reason) {
    return FixtureReadError("could not read fixture file \"" + path + "\": " + reason);
  };
  std::error_code error;
  // The error_code overload does not throw, so a path that cannot be examined counts as no
  // directory and falls through to the open below.
  if (std::filesystem::is_directory(path, error)) throw failure("it is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw failure(std::strerror(errno));
  std::string contents;
  char buffer[65536];
  // A short final read sets failbit while gcount stays positive, so the last partial block is
  // kept: a 70000-byte file gives 65536 bytes, then 4464. An empty file ends the loop at once and
  // yields an empty string.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    contents.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (contents.size() > kMaximumFixtureBytes) throw failure("it is larger than 16 MiB");
  }
  if (file.bad()) throw failure("read error");
  return contents;
}

[[noreturn]] void decodingFailure(const std::string& detail) {
  throw FixtureReadError("could not decode fixture: " + detail);
}

const nlohmann::json& requiredKey(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) decodingFailure(std::string("key \"") + key + "\" is missing");
  return *it;
}

std::string stringValue(const nlohmann::json& object, const char* key) {
  const auto& value = requiredKey(object, key);
  if (!value.is_string()) decodingFailure(std::string("\"") + key + "\" must be a string");
  return value.get<std::string>();
}

std::int64_t integerValue(const nlohmann::json& value, const char* key) {
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes
  // is_number_integer but would not survive the conversion to int64_t. Negative values need no
  // bound, and a float such as 1.0 is refused.
  const bool fits = value.is_number_integer() &&
                    (!value.is_number_unsigned() ||
                     value.get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) decodingFailure(std::string("\"") + key + "\" must be a 64-bit integer");
  return value.get<std::int64_t>();
}

}  // namespace

ReplayFixture loadReplayFixture(const std::string& path) {
  const std::string text = readWholeFile(path);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) decodingFailure("the file is not valid JSON");
  if (!json.is_object()) decodingFailure("the top level must be a JSON object");

  ReplayFixture fixture;
  fixture.messageHex = stringValue(json, "messageHex");
  fixture.nonceHex = stringValue(json, "nonceHex");
  fixture.height = integerValue(requiredKey(json, "height"), "height");
  // An absent key and an explicit null both leave tableSize empty; a value of another type is
  // still rejected.
  if (const auto it = json.find("tableSize"); it != json.end() && !it->is_null()) {
    fixture.tableSize = integerValue(*it, "tableSize");
  }
  fixture.expectedHitHex = stringValue(json, "expectedHitHex");
  return fixture;
}

std::string replayFixture(const ReplayFixture& fixture) {
  const auto message = bytesFromHex(fixture.messageHex);
  // Each decode runs only if the one before it succeeded, so testing the last optional covers all
  // three.
  const auto nonce = message ? bytesFromHex(fixture.nonceHex) : std::nullopt;
  const auto expected = nonce ? UInt256::fromEncoded(fixture.expectedHitHex) : std::nullopt;
  if (!expected) throw CLIError::fixture("invalid hex");

  const UInt256 hit = AutolykosV2::hit(*message, *nonce, fixture.height, fixture.tableSize);
  if (hit != *expected) {
    throw CLIError::fixture("expected " + expected->hex() + ", got " + hit.hex());
  }
  return "Replay valid: height=" + std::to_string(fixture.height) + " nonce=" + fixture.nonceHex +
         " hit=" + hit.hex();
}

void runReplay(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(replayOptions(), parsed);
  const std::string path = parsed.requiredOption("fixture");
  io.out << replayFixture(loadReplayFixture(path)) << '\n';
}

}  // namespace vantorick
